#pragma once
// Downloads of the two local models, shared by everyone who asks for them: the settings screen
// (trigger "local_processing_setup") and the model preparation of projects ("task_auto").
//
// Each model has one download slot. Taking it is the single check that keeps a second download
// of the same model out ("This model is already downloading in the background"); a project's
// preparation that meets a running download waits for it instead (wait_for_shared_download).
// A download first prepares the runtime package of the model's server (nothing to fetch when the
// user chose their own server; skipped when this build cannot install packages), then fetches,
// verifies and installs the model files through the resource store, updating its slot and emitting
// "whisper-model-download-progress" / "gemma-model-download-progress" as it goes, and
// "model-download-tasks-changed" (payload null) when it starts and when it ends. Every attempt
// is reported (download_reports.hpp) and ends with one "local-ai" log line.
//
//   local_ai_models::ModelDownloads downloads({&files, &runtimes, &resource_store, emit, &sink});
//   auto status = downloads.download_whisper_model("small", "system", "local_processing_setup");
//
// Interruptions: a download stopped by a pause or a cancellation leaves no error in its slot
// and is reported as paused. A download stopped because the program exits (the resource
// store's exit error) counts as a failure: its error stays in the slot and is reported as
// failed. Partial files are kept either way and the next download resumes them.
//
// Thread safety: every member is safe for concurrent use. Each slot has its own mutex, held
// only for short reads and writes, never across a transfer. The object is built once at
// start-up and outlives every download it runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/threads/poison.hpp"
#include "local_ai/models/download_reports.hpp"
#include "local_ai/models/local_ai_models.hpp"

namespace runtime {
class PauseGate;
}

namespace local_ai::models {

inline constexpr std::string_view kAlreadyDownloading = "This model is already downloading in the background";
inline constexpr std::string_view kTasksChangedEvent = "model-download-tasks-changed";
inline constexpr std::string_view kWhisperProgressEvent = "whisper-model-download-progress";
inline constexpr std::string_view kGemmaProgressEvent = "gemma-model-download-progress";

enum class DownloadModel { kWhisper, kGemma };

// What a slot shows, and each half of the listing.
struct ModelDownloadTaskStatus {
  bool running = false;
  std::optional<std::string> model;  // the speech model as the caller gave it; none for Gemma
  uint64_t receivedBytes = 0;
  uint64_t totalBytes = 0;
  double progress = 0;
  std::string message;
  std::optional<std::string> error;

  bool operator==(const ModelDownloadTaskStatus&) const = default;
};

struct ModelDownloadTasks {
  ModelDownloadTaskStatus whisper;
  ModelDownloadTaskStatus gemma;
};

nlohmann::ordered_json to_json(const ModelDownloadTaskStatus& status);
nlohmann::ordered_json to_json(const ModelDownloadTasks& tasks);

// Emits a UI event; a failure to deliver is the emitter's to ignore.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct ModelDownloadServices {
  const ModelStore* files = nullptr;
  const RuntimeSetup* runtimes = nullptr;
  // Resource activities, and the pause gate every wait asks.
  const local_ai::resources::ResourceStore* resources = nullptr;
  EventEmitter emit;                                        // none: no events
  local_ai::models::DownloadReportSink* reports = nullptr;  // none: no reports
  // How often a waiter looks at a running download (a pause wakes it at once).
  std::chrono::milliseconds wait_poll{250};
};

// Whether `error` ends a model download as an interruption, and which ("paused",
// "cancelled"): a pause or a cancellation. An exit of the resource store is a failure here.
std::optional<std::string_view> download_interruption(const common::Error& error, const ::runtime::PauseGate* gate);

class ModelDownloads {
 public:
  explicit ModelDownloads(ModelDownloadServices services) : services_(std::move(services)) {}
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  const ModelDownloadServices& services() const { return services_; }
  const ::runtime::PauseGate& pause() const;

  // The download commands. `proxy_mode` none means "none".
  std::expected<WhisperModelStatus, common::Error> download_whisper_model(const std::string& model,
                                                                          const std::optional<std::string>& proxy_mode,
                                                                          const std::optional<std::string>& trigger);
  std::expected<GemmaModelStatus, common::Error> download_gemma_model(const std::optional<std::string>& proxy_mode,
                                                                      const std::optional<std::string>& trigger);

  // Both slots, a stopped download rebuilt from the bytes the store retains.
  std::expected<ModelDownloadTasks, common::Error> tasks() const;

  // Waits (polling) until the model's running download ends and gives its outcome: success, the
  // error of a failed download, or the interruption that stopped it. Stops with the pause
  // gate's error when work is paused.
  std::expected<void, common::Error> wait_for_shared_download(DownloadModel which) const;

  // ---- the steps of a download (public for the preparation and for tests) ----
  // Takes the slot: refused when work is paused, the slot is unavailable or already running.
  std::expected<void, common::Error> begin_download_task(DownloadModel which, std::optional<std::string> model,
                                                         uint64_t retained, uint64_t expected);
  // Releases the slot with the outcome (none: success).
  void finish_download_task(DownloadModel which, const std::optional<common::Error>& error);
  // Updates the slot and emits the model's progress event.
  void emit_progress(const std::string& model, uint64_t received, uint64_t total, const std::string& message);
  void emit_gemma_progress(uint64_t received, uint64_t total, const std::string& message);

  // A copy of the slot; none when it is unavailable.
  std::optional<ModelDownloadTaskStatus> slot_status(DownloadModel which) const;
  // How many callers wait for the model's running download right now.
  int waiters(DownloadModel which) const;

 private:
  struct Slot {
    ModelDownloadTaskStatus status;
    // The last outcome's error, interruptions included (the status shows only failures).
    std::optional<common::Error> outcome;
    int waiters = 0;
  };
  common::threads::Mutex<Slot>& slot(DownloadModel which) const;
  std::expected<void, common::Error> poll_until_done(DownloadModel which) const;
  void update_progress(DownloadModel which, const std::optional<std::string>& model, uint64_t received, uint64_t total,
                       const std::string& message);
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  template <class Status>
  friend class ModelDownloadRun;

  ModelDownloadServices services_;
  mutable common::threads::Mutex<Slot> whisper_;
  mutable common::threads::Mutex<Slot> gemma_;
};

}  // namespace local_ai::models
