#pragma once
// Chunked transcription: one WAV file cut at voice activity into chunks, each chunk sent
// through the transcription client (several at once when the provider allows it), the
// answers merged into one document whose times are seconds from the start of the file.
//
//   auto document = speech::transcribe_with_chunks(speech, endpoint, {
//       .audio_path = "analysis-audio.wav", .work_dir = clip_dir, .parallelism = 2,
//       .identity = provider->fingerprint()});
//
// Files, in "<work_dir>/asr-chunks": "speech-000.wav" (the chunk's audio), "speech-000.json"
// (its answer), "speech-000.window.json" (the window, the provider and the model the two were
// made for). A later call reuses a chunk's audio and answer only when the window and identity
// recorded beside them still match, so a repeated or resumed transcription sends only the
// chunks that have no answer yet, and a changed window or provider transcribes again.
//
// Thread rules: with parallelism p > 1 the chunks run in batches of p threads, each bound to
// the calling thread's task and counted as its activity; a batch never overlaps the next.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "speech/transcription_client.hpp"

namespace speech {

struct ChunkedRequest {
  std::filesystem::path audio_path;
  std::filesystem::path work_dir;
  uint64_t parallelism = 1;
  // Recorded beside every chunk (the provider's fingerprint: provider and model).
  nlohmann::json identity = nlohmann::json::object();
};

std::expected<nlohmann::json, common::Error> transcribe_with_chunks(const SpeechContext& speech,
                                                                    const AsrEndpoint& endpoint,
                                                                    const ChunkedRequest& request);

// The window [start, start + duration) of a whole 16 kHz mono 16-bit WAV file (`wav` holds its
// bytes) written to `path` with the input's 44-byte header and corrected sizes.
std::expected<void, common::Error> write_wav_chunk(std::string_view wav, const std::filesystem::path& path,
                                                   double start_sec, double duration_sec);

// The files of one window of audio: the cut audio, the record of what it and the answers made
// from it were made for (window, provider, model...), and those answers (files or folders).
struct WindowFiles {
  std::filesystem::path audio;
  std::filesystem::path record;
  std::vector<std::filesystem::path> answers;
};

// The window's audio, cut from `wav` (the bytes of the whole file) as write_wav_chunk does it.
// While the record in `files.record` equals `record` the audio is kept (cut again only when it
// is missing) and so are its answers; otherwise the old answers are removed first, the audio cut
// again and `record` written, so an answer is never reused for another window or provider.
std::expected<void, common::Error> prepare_window_audio(std::string_view wav, const WindowFiles& files,
                                                        const nlohmann::json& record, double start_sec,
                                                        double duration_sec);

// Checks one chunk answer before it is kept: a JSON object whose segments (objects or null)
// have times that are finite, non-negative numbers, each segment ending no earlier than it
// starts and starting no earlier than the one before it. "Invalid ASR response: ..." otherwise;
// such an answer is neither cached nor merged, so the next call asks again.
std::expected<void, common::Error> check_asr_answer(const nlohmann::json& answer);

// One segment of a chunk answer moved by `offset` seconds, as the merge does it: "start" and
// "end" (and those of its words) that are numbers become floating-point numbers + offset, and
// "offset_sec" is set; a null segment becomes {"offset_sec": offset}.
nlohmann::json offset_segment(const nlohmann::json& segment, double offset);

}  // namespace speech
