#pragma once
// Video import: an HTTPS link becomes a new project whose source video is downloaded into the
// project's work folder, directly (an MP4 file, resumed with byte ranges), from an HLS
// playlist, or through the downloader tool for video sites; then validated with ffmpeg and
// handed over to analysis.
//
// Start-up builds one ImportServices and passes it to the import commands. The registry of
// running imports and of finished imports waiting for their analysis lives in it (not in
// process-wide variables); its count of running imports is the runtime's `imports.count`,
// which the quit question, the idle-sleep guard and the pause commands read.
//
//   auto services = std::make_shared<url_import::ImportServices>(rt, store);
//   services->emit = [app](auto& event, auto& payload) { app->emit(event, payload); };
//   auto answer = url_import::start_url_import(services, request);  // {"importJobId": ...}
//
// Thread rules: every function may be called from any thread. Each import job runs on a thread
// of its own, bound to its project's task scope, so that pausing the project stops its
// requests, waits and child processes.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"
#include "state/task_store.hpp"
#include "url_import/import_error.hpp"
#include "url_import/import_http.hpp"
#include "url_import/url_rules.hpp"

namespace runtime {
struct Runtime;
}
namespace service {
class Telemetry;
}

namespace url_import {

// The argument `request` of start_url_import.
struct UrlImportRequest {
  std::optional<std::string> localId;
  std::string url;
  std::string serverUrl;
  std::optional<std::string> installId;
  std::optional<std::string> proxyMode;
  bool autoAnalyze = false;
  std::optional<std::string> recognitionMode;
  state::ProductionPreferences productionPreferences;
};
// The command's argument; invalid input with the reader's text when it is not one.
std::expected<UrlImportRequest, common::Error> read_import_request(const nlohmann::ordered_json& value);

// The request for the downloader tool runtime, and what it gives.
struct ToolUpdateRequest {
  std::string serverUrl;
  std::optional<std::string> installId;
  std::optional<std::string> proxyMode;
};
struct OnlineVideoRuntime {
  std::optional<std::filesystem::path> yt_dlp;
  std::optional<std::filesystem::path> deno;  // only the signed runtime package brings one
  std::optional<std::string> version;
  bool updated = false;
  // Where it comes from: "runtime" (the signed package), "settings" (the user's choice) or
  // "path" (found on the search path).
  std::string origin = "runtime";
};
// The downloader's first arguments on every command line: no configuration files, and the
// runtime's script runtime when it brings one.
std::vector<std::string> downloader_base_args(const std::optional<std::filesystem::path>& deno);

// The running imports and the finished ones whose automatic analysis has not started yet.
class ImportRegistry {
 public:
  // `log`: where a poisoned registry is reported.
  ImportRegistry(std::atomic<uint64_t>& running_count, common::log::LogSink log)
      : count_(running_count), log_(std::move(log)) {}

  // Holds one project in the running set; releasing it removes the project again.
  class Guard {
   public:
    Guard(ImportRegistry* registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    Guard(Guard&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    ImportRegistry* registry_;
    std::string id_;
  };

  // Busy, "This video import is already running.", when the project's import runs; clears the
  // project's older hand-over.
  std::expected<Guard, common::Error> begin(const std::string& id);
  bool is_active(const std::string& id);
  std::vector<std::string> active_ids();

  // A new analysis attempt for the project (replacing an older one).
  std::string register_handoff(const std::string& id);
  // Not found when `attempt` is not the project's current one.
  std::expected<void, common::Error> validate_handoff(const std::string& id, const std::string& attempt);
  // Removes the project's entry (only when it holds `expected`, when given); whether one went.
  bool clear_handoff(const std::string& id, const std::optional<std::string>& expected);
  std::vector<std::string> pending_handoff_ids();

 private:
  std::atomic<uint64_t>& count_;
  const common::log::LogSink log_;
  common::threads::Mutex<std::set<std::string>> active_;
  common::threads::Mutex<std::map<std::string, std::string>> pending_;
};

// Back-off and limits of the transfers; tests shorten the back-off unit and the preview probe.
struct ImportTuning {
  std::chrono::milliseconds backoff_unit{1000};  // wait after attempt n: 2^(n-1) units
  int attempts = 5;
  uint64_t max_video_bytes = 21474836480ULL;  // 20 GiB; exactly this much is accepted
  size_t max_segments = 3000;
  int max_playlists = 3;
  uint64_t max_playlist_bytes = 16ULL << 20;
  uint64_t max_segment_bytes = 4ULL << 30;
  // How long the downloader may take to answer --version, and a probe run (the duration, a
  // preview) to end.
  std::chrono::milliseconds tool_answer_within{15000};
  std::chrono::milliseconds tool_probe_within{120000};
  // The downloader is stopped as stalled when fewer than tool_stall_bytes reach its folder in
  // tool_stall_timeout (whatever it prints meanwhile: progress at 0 B/s, retry notices); the
  // merging of the streams is not bounded so. A whole download, merging included, ends within
  // tool_download_within (the import clients' time-out), and its files stay within
  // max_video_bytes.
  std::chrono::milliseconds tool_stall_timeout{120000};
  uint64_t tool_stall_bytes = 64 * 1024;
  std::chrono::milliseconds tool_download_within{3600 * 1000};
  // The longest an HLS import may take as a whole (its segments in all stay bounded by
  // max_video_bytes, each transfer's silence by the network options' low-speed time).
  std::chrono::seconds hls_time_limit{4 * 3600};
  // The time a link preview's playlist probe may take.
  long preview_probe_timeout_seconds = 15;
};

struct ImportServices {
  ImportServices(std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<state::TaskStore> tasks);

  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<state::TaskStore> store;
  // Where the import's lines go: the runtime's log sink (runtime::Runtime::log_sink).
  common::log::LogSink log;
  ImportRegistry registry;
  // A UI event to every window; failures are ignored. None: no event is sent.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // Best-effort reports; none: not sent.
  std::shared_ptr<service::Telemetry> telemetry;
  // The ffmpeg program that validates, converts and merges; none: "ffmpeg was not found.".
  std::function<std::optional<std::filesystem::path>()> find_ffmpeg;
  // The downloader tool runtime (`required`: a usable one is demanded).
  std::function<std::expected<OnlineVideoRuntime, UrlImportError>(const ToolUpdateRequest&, bool required)>
      ensure_tool;
  // Starts an import job; false when it could not be started. Default: a detached thread.
  std::function<bool(std::function<void()>)> start_job;
  // Base64 Ed25519 public key that signs downloader tool packages; empty: none is trusted.
  std::string tool_public_key;
  // The folders searched for the user's `yt-dlp` (PATH's form); by default the program's PATH.
  std::string tool_search_path;
  // Folders the downloader's write sandbox also lets it write (tests only: their stand-ins'
  // logs); the program sets none.
  std::vector<std::filesystem::path> TEST_downloader_writable;
  // Links the tests' loopback pages stand for a video site with (tests only); none: only the
  // sites' own hosts are video sites.
  std::function<bool(std::string_view url)> TEST_video_site;
  // Serialises every use of the downloader tool runtime's folder.
  std::mutex tool_lock;
  // CA file and loopback access of the transfers (tests only).
  NetworkOptions network;
  ImportTuning tuning;
  // "open" of the import folder (xdg-open); fails with the start failure.
  std::function<std::expected<void, common::Error>(const std::filesystem::path&)> open_folder;
};

// ---- the commands ------------------------------------------------------------------------
std::expected<nlohmann::ordered_json, common::Error> start_url_import(const std::shared_ptr<ImportServices>& s,
                                                                      const UrlImportRequest& request);
std::expected<state::ClipTask, common::Error> resume_import(const std::shared_ptr<ImportServices>& s,
                                                            const std::string& local_id);
bool acknowledge_url_import_analysis(ImportServices& s, const std::string& local_id, const std::string& attempt);
std::expected<void, common::Error> open_url_import_folder(ImportServices& s, const std::filesystem::path& path);

// ---- what the import paths share ------------------------------------------------------------
// One status report of an import: updates the project and sends "task-progress" and
// "url-import-event".
struct ImportEvent {
  std::string status;
  std::string source_type;
  double progress = 0;
  std::string message;
  std::optional<std::filesystem::path> output_path;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::string> error_code;
  bool persist = false;
};
void emit_import_event(ImportServices& s, const std::string& local_id, const ImportEvent& event);

// A best-effort telemetry event of an import (nothing while the project is paused).
void report_url_import_telemetry(const ImportServices& s, const UrlImportRequest& request, std::string_view name,
                                 const std::string& local_id, std::string_view source_type, bool resume,
                                 const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// Paused (import_paused) when the calling thread's work is paused.
std::expected<void, UrlImportError> ensure_import_running(const ImportServices& s);

// One run of an import, on the job's thread.
struct ImportRun {
  std::string local_id;
  UrlImportRequest request;
  std::filesystem::path output_path;
  UrlSourceType type = UrlSourceType::kDirectMp4;
  bool resume = false;
};
std::expected<void, UrlImportError> run_url_import(ImportServices& s, const ImportRun& run);

std::expected<void, UrlImportError> download_direct_mp4(ImportServices& s, const ImportRun& run);
std::expected<void, UrlImportError> convert_m3u8_with_ffmpeg(ImportServices& s, const ImportRun& run);
std::expected<void, UrlImportError> download_with_yt_dlp(ImportServices& s, const ImportRun& run,
                                                         const std::filesystem::path& yt_dlp,
                                                         const std::optional<std::filesystem::path>& deno);
std::expected<void, UrlImportError> validate_video(ImportServices& s, const std::filesystem::path& path,
                                                   std::string_view source_type);
std::expected<void, UrlImportError> verify_downloaded_duration(ImportServices& s, const std::filesystem::path& path,
                                                               std::optional<double> expected,
                                                               std::string_view source_type);

// The import's transfers for the request's proxy mode.
ImportHttp import_http(const ImportServices& s, const std::optional<std::string>& proxy_mode);

// One GET of an import, run on the asynchronous runtime so that a pause aborts it. A failed
// transfer becomes `code` with `prefix` and the transport's text (the codes the paths retry);
// the refusals keep codes of their own that no path retries: address_blocked,
// certificate_refused, insecure_redirect. Every error carries `label`; a pause carries none.
struct TransferFailure {
  std::string code;
  std::string prefix;
  std::optional<std::string> label;
};
std::expected<TransferResult, UrlImportError> send_import_get(
    ImportServices& s, const ImportHttp& http, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, BodySink& sink, const TransferFailure& failure);

}  // namespace url_import
