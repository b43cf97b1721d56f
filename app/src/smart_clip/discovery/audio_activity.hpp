#pragma once
// Audio half of the activity scan: loudness and liveliness of every scan window of the
// analysis WAV, and a per-session rating of how trustworthy the session's audio is.
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "smart_clip/recall_settings.hpp"
#include "smart_clip/signal_types.hpp"

namespace smart_clip::discovery {

// The analysis audio is mono signed 16-bit PCM at kAnalysisSampleRate (16 kHz)
// with the canonical 44-byte header.

// One record per window, in window order. A missing or unreadable file, or one without a
// single sample, gives all-zero records; a file that exists but is not canonical 16 kHz mono
// 16-bit PCM WAV is an error naming the file.
std::expected<std::vector<AudioActivity>, common::Error> audio_activity_scores(
    const std::string& wav_path, const std::vector<SignalWindow>& windows);

// One rating in 0..1 per AudioActivity record; every window of a session gets its session's.
std::vector<double> session_audio_reliability_scores(const std::vector<SignalWindow>& windows,
                                                     const std::vector<AudioActivity>& activity);

}  // namespace smart_clip::discovery
