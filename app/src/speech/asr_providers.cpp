#include "speech/asr_providers.hpp"

#include <nlohmann/json.hpp>

#include "common/text/text_lists.hpp"
#include "common/text/utf8.hpp"
#include "speech/chunked_transcription.hpp"

namespace speech {

namespace {

constexpr const char* kStateUnavailable = "Local ASR provider state is unavailable";

using common::text::join;

std::expected<nlohmann::json, common::Error> chunked(const SpeechContext& speech, AsrEndpoint endpoint,
                                                     const AsrRequest& request, nlohmann::json identity) {
  endpoint.language = request.language;
  return transcribe_with_chunks(speech, endpoint,
                                {.audio_path = request.audio_path,
                                 .work_dir = request.work_dir,
                                 .parallelism = request.max_concurrency,
                                 .identity = std::move(identity)});
}

}  // namespace

AsrCapabilities local_whisper_capabilities() {
  return {.timeout_seconds = 3600, .max_concurrency = 1, .retry_count = 2, .word_timestamps = true};
}

LocalWhisperAsrProvider::LocalWhisperAsrProvider(SpeechContext speech, std::string model, AsrCapabilities capabilities,
                                                 std::shared_ptr<SpeechServerRuntime> runtime)
    : speech_(std::move(speech)), model_(std::move(model)), capabilities_(capabilities), runtime_(std::move(runtime)) {}

nlohmann::json LocalWhisperAsrProvider::fingerprint() const { return {{"model", model_}, {"provider", "local"}}; }

// The remembered address, or the address of a server started now (under the lock, so a
// concurrent first call waits for this start and then uses its address).
std::expected<std::string, common::Error> LocalWhisperAsrProvider::server_address() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return std::unexpected(common::Error::failed(kStateUnavailable));
  if (address_) return *address_;
  try {
    auto started = runtime_->ensure_whisper(model_);
    if (!started) {
      // An interrupted start stays an interruption; any other failure leaves no server to ask.
      const common::Error& e = started.error();
      if (e.is_paused() || e.is_cancelled() || e.is_exiting()) return std::unexpected(e);
      return std::unexpected(common::Error::unavailable(e.message()));
    }
    address_ = *started;
    return *started;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

bool LocalWhisperAsrProvider::remember(std::optional<std::string> address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return false;
  address_ = std::move(address);
  return true;
}

std::expected<nlohmann::json, common::Error> LocalWhisperAsrProvider::transcribe(const AsrRequest& request) {
  auto address = server_address();
  if (!address) return std::unexpected(address.error());
  std::string base_url = *address;
  std::vector<std::string> failures;
  for (;;) {
    AsrEndpoint endpoint{.base_url = base_url,
                         .model = kRequestModel,
                         .timeout_seconds = capabilities_.timeout_seconds,
                         .retry_count = capabilities_.retry_count};
    auto document = chunked(speech_, endpoint, request, fingerprint());
    if (document) {
      if (!remember(base_url)) return std::unexpected(common::Error::failed(kStateUnavailable));
      return document;
    }
    // A pause or cancellation is not an inference failure: no backend is given up for it.
    if (document.error().is_paused() || document.error().is_cancelled()) return std::unexpected(document.error());
    failures.push_back(document.error().message());
    if (!runtime_->whisper_can_fallback()) {
      return std::unexpected(common::Error::failed("Whisper inference failed (" + join(failures, "; ") + ")"));
    }
    auto restarted = runtime_->restart_whisper_with_fallback(model_);
    if (!restarted) {
      return std::unexpected(common::Error::failed("Whisper inference failed (" + join(failures, "; ") +
                                                   "); fallback could not start (" + restarted.error().message() +
                                                   ")"));
    }
    base_url = *restarted;
  }
}

void LocalWhisperAsrProvider::shutdown() {
  runtime_->stop_whisper();
  (void)remember(std::nullopt);
}

nlohmann::json OpenAiCompatibleAsrProvider::fingerprint() const {
  return {{"model", settings_.model}, {"provider", settings_.id}};
}

std::expected<nlohmann::json, common::Error> OpenAiCompatibleAsrProvider::transcribe(const AsrRequest& request) {
  AsrEndpoint endpoint{.base_url = settings_.base_url,
                       .api_key = settings_.api_key,
                       .model = settings_.model,
                       .timeout_seconds = settings_.capabilities.timeout_seconds,
                       .retry_count = settings_.capabilities.retry_count};
  return chunked(speech_, endpoint, request, fingerprint());
}

std::expected<std::shared_ptr<AsrProvider>, common::Error> LocalAsrPlugin::prepare() const {
  return std::make_shared<LocalWhisperAsrProvider>(speech_, model_, local_whisper_capabilities(), runtime_);
}

std::expected<std::shared_ptr<AsrProvider>, common::Error> RemoteAsrPlugin::prepare() const {
  if (common::text::trim_white_space(settings_.base_url).empty() ||
      common::text::trim_white_space(settings_.api_key).empty()) {
    return std::unexpected(common::Error::invalid_input(settings_.label + " configuration is incomplete"));
  }
  return std::make_shared<OpenAiCompatibleAsrProvider>(
      speech_, OpenAiCompatibleAsrProvider::Settings{.id = settings_.id,
                                                     .label = settings_.label,
                                                     .base_url = settings_.base_url,
                                                     .model = settings_.model,
                                                     .api_key = settings_.api_key,
                                                     .capabilities = settings_.capabilities});
}

}  // namespace speech
