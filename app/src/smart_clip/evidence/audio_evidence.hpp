#pragma once
// Audio evidence of the refined candidates: a short WAV file per candidate window, cut from
// the analysis audio (mono 16-bit PCM at 16 kHz behind a 44-byte header), kept in the
// analysis folder's "candidate-audio-evidence" and named by the window's milliseconds, so a
// window that did not change reuses its file.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace smart_clip::evidence {

// "candidate-v2-{start ms}-{end ms}.wav", each at least nine digits.
std::string candidate_audio_file_name(double start_sec, double end_sec);

// Writes (or reuses) one clip per candidate and sets its `evidence_audio_path`. A WAV without
// samples changes nothing; every file system failure ends the call with the system's text.
std::expected<void, common::Error> attach_candidate_audio_evidence(const std::filesystem::path& analysis_dir,
                                                                   const std::filesystem::path& analysis_wav,
                                                                   std::vector<nlohmann::json>& candidates);

}  // namespace smart_clip::evidence
