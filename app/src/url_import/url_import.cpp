// The front of video import: the request, the registry, the events and the commands that start
// and resume an import job.
#include "url_import/url_import.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/json/json_value.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"
#include "service/config_commands.hpp"
#include "service/http_client.hpp"
#include "service/telemetry.hpp"
#include "state/pipeline_config_codec.hpp"
#include "url_import/import_log.hpp"
#include "url_import/request_fields.hpp"

namespace url_import {
using common::text::is_ascii_space;
using common::text::is_blank;
using common::text::to_lower_ascii;
using common::text::trim;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using state::ClipTask;

namespace {

constexpr const char* kRegistryPoisoned = "URL import registry poisoned";
constexpr const char* kHandoffPoisoned = "URL import analysis registry poisoned";
constexpr const char* kAlreadyRunning = "This video import is already running.";
constexpr const char* kStaleAttempt = "This imported video's automatic analysis attempt is no longer active.";

state::AppConfig effective_config(const ImportServices& s, const UrlImportRequest& request) {
  state::AppConfig config = s.store->config().value_or(state::AppConfig{});
  if (request.recognitionMode) config.recognitionMode = service::normalize_recognition_mode(*request.recognitionMode);
  if (is_blank(config.serverUrl)) config.serverUrl = service::normalize_server_url(request.serverUrl);
  if (is_blank(config.installId) && request.installId && !is_blank(*request.installId))
    config.installId = std::string(trim(*request.installId));
  return config;
}

void report_telemetry(const ImportServices& s, const state::AppConfig& config, std::string_view name,
                      const std::string& id, std::string_view source_type, bool auto_analyze, bool resume,
                      const ordered_json& extra = ordered_json::object()) {
  if (!s.telemetry || s.rt->pause.is_task_paused(id)) return;
  ordered_json properties = {{"sourceType", source_type}, {"autoAnalyze", auto_analyze}, {"resume", resume}};
  for (const auto& [key, value] : extra.items()) properties[key] = value;
  s.telemetry->report_client_event_best_effort(config, name, id, common::json::Value(std::move(properties)),
                                               std::nullopt);
}

ordered_json progress_payload(const std::string& id, const ImportEvent& e, double progress) {
  return {{"localId", id},
          {"status", e.status},
          {"progress", progress},
          {"message", e.message},
          {"serverJobId", nullptr},
          {"error", e.status == "failed" ? ordered_json(e.message) : ordered_json(nullptr)}};
}

ordered_json path_or_null(const std::optional<fs::path>& p) { return p ? ordered_json(p->string()) : ordered_json(); }

ordered_json import_payload(const std::string& id, const ImportEvent& e, double progress,
                            const std::optional<ClipTask>& task, const std::optional<std::string>& attempt) {
  ordered_json payload = {{"importJobId", id}, {"localId", id}, {"status", e.status}, {"sourceType", e.source_type},
                          {"progress", progress}, {"message", e.message}};
  payload["autoAnalyze"] = task && task->urlImport && task->urlImport->autoAnalyze;
  if (attempt) payload["analysisAttemptId"] = *attempt;
  payload["recognitionMode"] = task ? ordered_json(service::normalize_recognition_mode(task->llmMode.text()).text()) : ordered_json();
  payload["productionPreferences"] =
      common::json::write_json(task ? task->productionPreferences : state::ProductionPreferences{});
  payload["outputPath"] = path_or_null(e.output_path);
  payload["outputDir"] = path_or_null(e.output_dir);
  payload["errorCode"] = e.error_code ? ordered_json(*e.error_code) : ordered_json();
  return payload;
}

void apply_event(ClipTask& t, const ImportEvent& e, double progress) {
  t.status = e.status;
  t.progress = progress;
  t.message = e.message;
  if (e.output_path) t.sourceVideoPath = e.output_path->string();
  if (t.urlImport) {
    t.urlImport->sourceType = e.source_type;
    if (e.output_dir) t.urlImport->outputDir = e.output_dir->string();
    t.urlImport->errorCode = e.error_code;
  }
  if (e.status == "failed")
    t.error = e.message;
  else
    t.error.reset();
  t.updatedAt = state::now_string();
}

void start_job(const std::shared_ptr<ImportServices>& s, ImportRun run, ImportRegistry::Guard guard) {
  auto holder = std::make_shared<ImportRegistry::Guard>(std::move(guard));
  auto body = [s, run = std::move(run), holder]() mutable {
    runtime::Guard scope(s->rt->activities, run.local_id);
    auto result = run_url_import(*s, run);
    // A paused import keeps the state the pause gave it; a stopped one (its project is being
    // deleted) reports nothing either.
    if (!result && !s->rt->pause.is_task_paused(run.local_id) && result.error().code != kImportStopped) {
      const UrlImportError& e = result.error();
      log(s->log, "error",
          std::string(run.resume ? "url_import_resume_failed" : "url_import_failed") + " importJobId=" + run.local_id +
              " errorCode=" + e.code + " error=" + e.message);
      const std::string label = e.label.value_or("unknown");
      report_telemetry(*s, effective_config(*s, run.request), "url_import_failed", run.local_id, label,
                       run.request.autoAnalyze, run.resume, {{"errorCode", e.code}});
      emit_import_event(*s, run.local_id,
                        {.status = "failed", .source_type = label, .progress = 0, .message = e.message,
                         .error_code = e.code, .persist = true});
    }
    holder.reset();
  };
  if (!s->start_job(std::move(body))) log(s->log, "error", "url_import_job_not_started importJobId=" + run.local_id);
}

// The link's source type; the tests' loopback pages stand for a video site.
std::expected<UrlSourceType, UrlImportError> classify(const ImportServices& s, const std::string& url) {
  if (s.TEST_video_site && s.TEST_video_site(url)) return UrlSourceType::kYoutube;
  return classify_url(url);
}

std::expected<std::string, std::string> settle_import_id(const std::optional<std::string>& given) {
  if (!given) return common::crypto::uuid_v4();
  std::string text(trim(*given));
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) text = text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" +
                                text.substr(16, 4) + "-" + text.substr(20);
  if (text.size() != 36) return std::unexpected(std::string("Invalid local task ID"));
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return std::unexpected(std::string("Invalid local task ID"));
  }
  return to_lower_ascii(text);
}

ClipTask new_import_task(const std::string& id, const UrlImportRequest& request, const state::AppConfig& config,
                         UrlSourceType type, const fs::path& source_dir, const fs::path& output,
                         const fs::path& temp_dir) {
  ClipTask t;
  t.localId = id;
  t.projectOrigin = "url_import";
  t.status = "downloading";
  t.progress = 0.02;
  t.message = "Preparing video import...";
  t.urlImport = state::UrlImportState{.sourceUrl = std::string(trim(request.url)),
                                      .sourceType = std::string(source_type_text(type)),
                                      .autoAnalyze = request.autoAnalyze,
                                      .outputDir = source_dir.string(),
                                      .errorCode = std::nullopt};
  t.userId = config.userId;
  t.serverUrl = config.serverUrl;
  t.candidateStrategy = config.candidateStrategy;
  t.llmMode = service::normalize_recognition_mode(request.recognitionMode.value_or(config.recognitionMode.text()));
  t.productionPreferences = request.productionPreferences;
  t.sourceVideoPath = output.string();
  t.previewVideoPath = (temp_dir / "preview.mp4").string();
  t.createdAt = state::now_string();
  t.updatedAt = t.createdAt;
  return t;
}

}  // namespace

std::expected<UrlImportRequest, common::Error> read_import_request(const ordered_json& value) {
  if (!value.is_object())
    return std::unexpected(common::Error::invalid_input("invalid type: expected struct UrlImportRequest"));
  UrlImportRequest r;
  auto local_id = optional_text_field(value, "localId");
  auto url = required_text_field(value, "url");
  auto server = required_text_field(value, "serverUrl");
  auto install = optional_text_field(value, "installId");
  auto proxy = optional_text_field(value, "proxyMode");
  auto mode = optional_text_field(value, "recognitionMode");
  for (const auto* failed : {&local_id, &install, &proxy, &mode})
    if (!*failed) return std::unexpected(failed->error());
  if (!url) return std::unexpected(url.error());
  if (!server) return std::unexpected(server.error());
  r.localId = *local_id;
  r.url = *url;
  r.serverUrl = *server;
  r.installId = *install;
  r.proxyMode = *proxy;
  r.recognitionMode = *mode;
  if (auto it = value.find("autoAnalyze"); it != value.end()) {
    if (!it->is_boolean())
      return std::unexpected(common::Error::invalid_input("invalid type for `autoAnalyze`: expected a boolean"));
    r.autoAnalyze = it->get<bool>();
  }
  if (auto it = value.find("productionPreferences"); it != value.end()) {
    auto prefs = state::read_preferences_value(*it);
    if (!prefs) return std::unexpected(prefs.error());
    r.productionPreferences = *prefs;
  }
  return r;
}

// ---- registry ------------------------------------------------------------------------------

ImportRegistry::Guard::~Guard() {
  if (registry_ == nullptr) return;
  if (auto active = registry_->active_.lock())
    (*active)->erase(id_);
  else
    registry_->log_.log_error(kCategory, kRegistryPoisoned, id_);
  registry_->count_.fetch_sub(1, std::memory_order_seq_cst);
}

std::expected<ImportRegistry::Guard, common::Error> ImportRegistry::begin(const std::string& id) {
  auto active = active_.lock();
  if (!active) return std::unexpected(common::Error::failed(std::string(service::kPoisonedLock)));
  if ((*active)->contains(id)) return std::unexpected(common::Error::busy(kAlreadyRunning));
  (*active)->insert(id);
  (void)clear_handoff(id, std::nullopt);
  count_.fetch_add(1, std::memory_order_seq_cst);
  return Guard(this, id);
}

bool ImportRegistry::is_active(const std::string& id) {
  auto active = active_.lock();
  if (!active) throw std::runtime_error(kRegistryPoisoned);
  return (*active)->contains(id);
}

std::vector<std::string> ImportRegistry::active_ids() {
  auto active = active_.lock();
  if (!active) throw std::runtime_error(kRegistryPoisoned);
  return {(*active)->begin(), (*active)->end()};
}

std::string ImportRegistry::register_handoff(const std::string& id) {
  auto pending = pending_.lock();
  if (!pending) throw std::runtime_error(kHandoffPoisoned);
  std::string attempt = common::crypto::uuid_v4();
  (**pending)[id] = attempt;
  return attempt;
}

std::expected<void, common::Error> ImportRegistry::validate_handoff(const std::string& id, const std::string& attempt) {
  auto pending = pending_.lock();
  if (!pending) return std::unexpected(common::Error::failed(std::string(service::kPoisonedLock)));
  auto it = (*pending)->find(id);
  if (it == (*pending)->end() || it->second != attempt) return std::unexpected(common::Error::not_found(kStaleAttempt));
  return {};
}

bool ImportRegistry::clear_handoff(const std::string& id, const std::optional<std::string>& expected) {
  auto pending = pending_.lock();
  if (!pending) throw std::runtime_error(kHandoffPoisoned);
  auto it = (*pending)->find(id);
  if (it == (*pending)->end() || (expected && it->second != *expected)) return false;
  (*pending)->erase(it);
  return true;
}

std::vector<std::string> ImportRegistry::pending_handoff_ids() {
  auto pending = pending_.lock();
  if (!pending) throw std::runtime_error(kHandoffPoisoned);
  std::vector<std::string> ids;
  for (const auto& [id, attempt] : **pending) ids.push_back(id);
  return ids;
}

// ---- services and events ---------------------------------------------------------------------

ImportServices::ImportServices(std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<state::TaskStore> tasks)
    : rt(std::move(runtime)), store(std::move(tasks)), log(rt->log_sink()), registry(rt->imports.count, log) {
  tool_search_path = rt->environment.search_path.value_or(common::kDefaultSearchPath);
  start_job = [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

std::vector<std::string> downloader_base_args(const std::optional<fs::path>& deno) {
  std::vector<std::string> args = {"--no-config"};
  if (deno) args.insert(args.end(), {"--js-runtimes", "deno:" + common::text::lossy_utf8(deno->string())});
  return args;
}

ImportHttp import_http(const ImportServices& s, const std::optional<std::string>& proxy_mode) {
  NetworkOptions options = s.network;
  options.proxy_mode = service::normalize_proxy_mode(proxy_mode.value_or("none"));
  return ImportHttp(std::move(options));
}

std::expected<TransferResult, UrlImportError> send_import_get(
    ImportServices& s, const ImportHttp& http, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, BodySink& sink, const TransferFailure& failure) {
  // The job has ended when run_async returns (also after a pause aborted it), so the failure it
  // recorded is read after it.
  std::optional<TransferError> transport;
  auto sent = s.rt->pause.run_async<TransferResult>(
      [&](common::threads::JobContext& ctx) -> std::expected<TransferResult, common::Error> {
        auto result = http.get(ctx, url, headers, sink);
        if (!result) {
          transport = result.error();
          return std::unexpected(common::Error::failed(result.error().message));
        }
        return *result;
      });
  if (sent) return *sent;
  if (sent.error().is_paused() || sent.error().is_cancelled())
    return std::unexpected(UrlImportError::paused(sent.error().message()));
  if (transport && transport->refused_address)
    return std::unexpected(UrlImportError::make(kAddressBlocked, kAddressBlockedMessage, failure.label));
  if (transport && transport->refusal == runtime::Refusal::kCertificate)
    return std::unexpected(UrlImportError::make(kCertificateRefused, kCertificateRefusedMessage, failure.label));
  if (transport && transport->refusal == runtime::Refusal::kScheme)
    return std::unexpected(UrlImportError::make(kInsecureRedirect, kInsecureRedirectMessage, failure.label));
  return std::unexpected(UrlImportError::make(failure.code, failure.prefix + sent.error().message(), failure.label));
}

void report_url_import_telemetry(const ImportServices& s, const UrlImportRequest& request, std::string_view name,
                                 const std::string& local_id, std::string_view source_type, bool resume,
                                 const ordered_json& extra) {
  report_telemetry(s, effective_config(s, request), name, local_id, source_type, request.autoAnalyze, resume, extra);
}

std::expected<void, UrlImportError> ensure_import_running(const ImportServices& s) {
  if (s.rt->pause.is_work_paused()) return std::unexpected(UrlImportError::paused());
  if (auto id = runtime::current_task_id(); id && s.rt->cancels.is_cancelled(*id))
    return std::unexpected(UrlImportError::make(kImportStopped, "The video import was stopped."));
  return {};
}

void emit_import_event(ImportServices& s, const std::string& id, const ImportEvent& e) {
  std::optional<common::threads::RwLock::Guard> admission;
  if (e.status == "downloaded") {
    auto admitted = s.rt->pause.admit_task(id);
    if (!admitted) return;
    admission.emplace(std::move(*admitted));
  }
  if (s.rt->pause.is_task_paused(id)) return;
  const double progress = std::isfinite(e.progress) ? std::clamp(e.progress, 0.0, 1.0) : 0.0;
  auto change = [&](ClipTask& t) {
    if (!s.rt->pause.is_task_paused(id)) apply_event(t, e, progress);
  };
  (void)(e.persist ? s.store->update_task(id, change) : s.store->update_task_transient(id, change));
  if (s.rt->pause.is_task_paused(id)) return;
  const std::optional<ClipTask> task = s.store->task(id);
  std::optional<std::string> attempt;
  if (e.status == "downloaded" && task && task->urlImport && task->urlImport->autoAnalyze)
    attempt = s.registry.register_handoff(id);
  if (!s.emit) return;
  s.emit("task-progress", progress_payload(id, e, progress));
  s.emit("url-import-event", import_payload(id, e, progress, task, attempt));
}

// ---- the commands --------------------------------------------------------------------------

std::expected<ordered_json, common::Error> start_url_import(const std::shared_ptr<ImportServices>& s,
                                                            const UrlImportRequest& request) {
  auto id = settle_import_id(request.localId);
  if (!id) return std::unexpected(common::Error::invalid_input(id.error()));
  auto admission = s->rt->pause.admit_task(*id);
  if (!admission) return std::unexpected(admission.error());
  if (s->store->task(*id))
    return std::unexpected(common::Error::invalid_input("A project with this task ID already exists."));
  const std::string url(trim(request.url));
  if (url.empty()) return std::unexpected(common::Error::invalid_input("Enter a video URL to import."));
  auto type = classify(*s, url);
  if (!type) return std::unexpected(common::Error::invalid_input(type.error().message));
  const state::AppConfig config = effective_config(*s, request);
  auto work = runtime::task_work_dir(s->rt->app_paths, *id);
  if (!work) return std::unexpected(work.error());
  std::error_code ec;
  const fs::path source_dir = *work / "source";
  fs::create_directories(source_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  auto temp = runtime::task_temp_dir(s->rt->app_paths, *id);
  if (!temp) return std::unexpected(temp.error());
  fs::create_directories(*temp, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  auto output = unique_import_output_path(source_dir, url, *type);
  if (!output) return std::unexpected(common::Error::failed(output.error().message));
  ClipTask task = new_import_task(*id, request, config, *type, source_dir, *output, *temp);
  if (auto stored = s->store->upsert_task(task); !stored) return std::unexpected(stored.error());
  log(s->log, "info", "url_import_submitted importJobId=" + *id + " urlHash=" + short_hash(url));
  report_telemetry(*s, config, "url_import_started", *id, source_type_text(*type), request.autoAnalyze, false);
  auto guard = s->registry.begin(*id);
  if (!guard) return std::unexpected(guard.error());
  UrlImportRequest settled = request;
  settled.localId = *id;
  settled.url = url;
  start_job(s, ImportRun{*id, settled, *output, *type, false}, std::move(*guard));
  return ordered_json{{"importJobId", *id}};
}

std::expected<ClipTask, common::Error> resume_import(const std::shared_ptr<ImportServices>& s,
                                                     const std::string& local_id) {
  const std::string id(trim(local_id));
  auto admission = s->rt->pause.admit_task(id);
  if (!admission) return std::unexpected(admission.error());
  if (s->registry.is_active(id)) return std::unexpected(common::Error::busy(kAlreadyRunning));
  auto task = s->store->task(id);
  if (!task) return std::unexpected(common::Error::not_found("Project not found"));
  if (!task->urlImport) return std::unexpected(common::Error::invalid_input("This project is not a URL import."));
  static const std::set<std::string> kResumable = {"interrupted", "downloading", "downloaded", "failed", "paused"};
  if (!kResumable.contains(task->status))
    return std::unexpected(common::Error::invalid_input("This URL import cannot continue in its current state."));
  auto type = classify(*s, task->urlImport->sourceUrl);
  if (!type) return std::unexpected(common::Error::invalid_input(type.error().message));
  const state::AppConfig stored = s->store->config().value_or(state::AppConfig{});
  UrlImportRequest request;
  request.localId = id;
  request.url = task->urlImport->sourceUrl;
  request.serverUrl = is_blank(stored.serverUrl) ? task->serverUrl : stored.serverUrl;
  if (!is_blank(stored.installId)) request.installId = std::string(trim(stored.installId));
  request.proxyMode = stored.proxyMode.text();
  request.autoAnalyze = task->urlImport->autoAnalyze;
  request.recognitionMode = task->llmMode.text();
  request.productionPreferences = task->productionPreferences;
  const fs::path output = task->sourceVideoPath;
  emit_import_event(*s, id,
                    {.status = "downloading", .source_type = std::string(source_type_text(*type)),
                     .progress = std::max(task->progress, 0.02), .message = "Resuming video import...",
                     .output_dir = output.parent_path(), .persist = true});
  report_telemetry(*s, effective_config(*s, request), "url_import_resumed", id, source_type_text(*type),
                   request.autoAnalyze, true);
  auto guard = s->registry.begin(id);
  if (!guard) return std::unexpected(guard.error());
  start_job(s, ImportRun{id, request, output, *type, true}, std::move(*guard));
  return s->store->task(id).value_or(*task);
}

bool acknowledge_url_import_analysis(ImportServices& s, const std::string& local_id, const std::string& attempt) {
  auto admission = s.rt->pause.admit_task(local_id);
  if (!admission) return false;
  return s.registry.clear_handoff(local_id, attempt);
}

std::expected<void, common::Error> open_url_import_folder(ImportServices& s, const fs::path& path) {
  std::error_code ec;
  fs::path folder = path;
  if (!fs::is_directory(path, ec)) {
    folder = path.parent_path();
    if (folder.empty() || !fs::is_directory(folder, ec))
      return std::unexpected(common::Error::not_found("Import folder was not found."));
  }
  if (!s.open_folder)
    return std::unexpected(common::Error::unavailable("Failed to open folder: no file manager is available"));
  if (auto opened = s.open_folder(folder); !opened)
    return std::unexpected(common::Error::failed("Failed to open folder: " + opened.error().message()));
  return {};
}

}  // namespace url_import
