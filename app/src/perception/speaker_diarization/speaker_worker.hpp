#pragma once
// The speaker-diarization worker: a copy of `app` started as
//   app --kestrova-speaker-diarization-worker <request.json> <response.json>
// reads one request, runs its operation ("full_audio" or "match_clips") and publishes
// {"output":…,"error":…} in one rename (written first as "<response>.json.tmp"). Every failure
// of the work is reported inside the response; only a response that cannot be written or moved
// into place shows in the exit status (3, the reason on standard error).
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace perception::speaker_diarization {

enum class WorkerOperation { FullAudio, MatchClips };
enum class WorkerProvider { Cpu, DirectMl };

struct WorkerRequest {
  WorkerOperation operation = WorkerOperation::FullAudio;
  std::optional<std::vector<float>> primary_embedding;  // present for "match_clips"
  std::string audio_path;
  std::string asr_payload;  // the document the operation works on, as compact JSON text
  std::string output_dir;
  std::optional<std::string> enrollment_path;
  WorkerProvider provider = WorkerProvider::Cpu;
  std::optional<uint32_t> directml_device_id;  // accepted, without effect
  std::string proxy_mode = "none";
};

// "cpu" or "directml", as the models are told.
const char* provider_text(WorkerProvider provider);

// Strict reader: the error is the decoder's message ("missing field `provider`", …).
std::expected<WorkerRequest, common::Error> read_request(std::string_view text);
std::string write_request(const WorkerRequest& request);

// The two operations; each gives the operation's JSON result or its failure text.
class WorkerOperations {
 public:
  virtual ~WorkerOperations() = default;
  virtual std::expected<nlohmann::json, common::Error> full_audio(const WorkerRequest& request) = 0;
  virtual std::expected<nlohmann::json, common::Error> match_clips(const WorkerRequest& request) = 0;
};

// The failure texts of an operation that threw instead of answering: memory that ran out, and
// any other exception (its own text follows).
inline constexpr const char* kOutOfMemory = "Speaker worker ran out of memory";
inline constexpr const char* kWorkFailed = "Speaker worker failed: ";

// The operation's result, with an exception out of it turned into its failure text.
std::expected<nlohmann::json, common::Error> guarded_operation(
    const std::function<std::expected<nlohmann::json, common::Error>()>& operation);

// One request; 0 once a response was published (also when the operation threw), 3 otherwise.
int run_worker_entry(const std::string& request_path, const std::string& response_path, WorkerOperations& operations);

}  // namespace perception::speaker_diarization
