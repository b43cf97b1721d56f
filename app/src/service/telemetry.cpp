#include "service/telemetry.hpp"

#include <cmath>
#include <thread>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/text/redaction.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "media/kestrova_ffi.hpp"
#include "runtime/task_runner.hpp"
#include "service/install_key.hpp"
#include "service/telemetry_http.hpp"
#include "state/task_store.hpp"

namespace service {
namespace fs = std::filesystem;
using common::json::Json;

namespace {

constexpr uint64_t kTelemetryTimeoutSeconds = 8;

// Every text of every string value, without recursion (properties come from the page too).
void redact_strings(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      *value = common::text::redact_paths(value->get_ref<const std::string&>());
    } else if (value->is_structured()) {
      for (auto& item : *value) pending.push_back(&item);
    }
  }
}

// The event as it may leave the machine: no path of the user's in any text of it.
TelemetryEvent without_paths(TelemetryEvent event) {
  if (event.stage) event.stage = common::text::redact_paths(*event.stage);
  if (event.errorSummary) event.errorSummary = common::text::redact_paths(*event.errorSummary);
  redact_strings(event.properties.get());
  return event;
}
constexpr size_t kGameTextLimit = 100;

bool is_blank(std::string_view text) { return common::text::trim_white_space(text).empty(); }

std::optional<std::string> trimmed_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  const std::string_view trimmed = common::text::trim_white_space(*token);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A JSON document on disk; none when it cannot be read or parsed.
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = common::files::read_file(path);
  if (!text) return std::nullopt;
  Json value = common::json::parse_or_discarded<Json>(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A stored path of the project, trimmed; none when absent or blank.
std::optional<fs::path> task_path(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const std::string_view trimmed = common::text::trim_white_space(*stored);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

// A top-level "duration_sec" greater than 0 and finite.
std::optional<double> positive_duration(const std::optional<Json>& document) {
  if (!document || !document->is_object()) return std::nullopt;
  auto it = document->find("duration_sec");
  if (it == document->end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> transcode_state_duration(const Services& services, const std::string& local_id) {
  if (!services.task_temp_dir) return std::nullopt;
  auto temp = services.task_temp_dir(local_id);
  if (!temp) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(*temp / "transcode-state", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().ends_with(".transcode.json")) continue;
    if (auto duration = positive_duration(read_json_file(it->path()))) return duration;
  }
  return std::nullopt;
}

// The recognised game's texts of a manifest: the top-level key, else the key of the first
// session that is an object; a text counts when it is not blank, cut to 100 characters.
void add_game_properties(const fs::path& manifest, Json& properties) {
  auto document = read_json_file(manifest);
  if (!document || !document->is_object()) return;
  const Json* session = nullptr;
  if (auto sessions = document->find("sessions"); sessions != document->end() && sessions->is_array())
    for (const auto& item : *sessions)
      if (item.is_object()) {
        session = &item;
        break;
      }
  auto text_of = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = common::text::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return cut_chars(trimmed, kGameTextLimit);
  };
  const std::pair<const char*, const char*> keys[] = {
      {"game_name", "gameName"}, {"game_slug", "gameSlug"}, {"genre", "gameGenre"}};
  for (const auto& [manifest_key, property] : keys) {
    auto value = text_of(*document, manifest_key);
    if (!value && session) value = text_of(*session, manifest_key);
    if (value) properties[property] = *value;
  }
}

std::optional<std::vector<ClipSummary>> clip_list(const std::optional<std::string>& stored) {
  auto path = task_path(stored);
  if (!path) return std::nullopt;
  auto document = read_json_file(*path);
  if (!document || !document->is_object()) return std::nullopt;
  auto highlights = document->find("highlights");
  if (highlights == document->end() || !highlights->is_array() || highlights->empty()) return std::nullopt;
  std::vector<ClipSummary> out;
  size_t position = 0;
  for (const auto& item : *highlights) {
    ++position;
    if (!item.is_object()) continue;
    ClipSummary clip;
    if (auto id = item.find("id");
        id != item.end() && id->is_string() && !is_blank(id->get_ref<const std::string&>())) {
      clip.clipId = std::string(common::text::trim_white_space(id->get_ref<const std::string&>()));
    } else {
      char name[32];
      std::snprintf(name, sizeof name, "clip-%03zu", position);
      clip.clipId = name;
    }
    auto number = [&item](const char* key) -> std::optional<double> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    const double start = number("start_sec").value_or(0);
    const double end = number("end_sec").value_or(start);
    clip.clipDurationSec = end - start < 0 ? 0 : end - start;
    out.push_back(std::move(clip));
  }
  return out;
}

}  // namespace

Services Services::defaults(const common::files::AppPaths& folders, common::log::LogSink log) {
  Services services;
  services.data_dir = folders.data;
  services.hardware_profile = [] { return std::optional<local_ai::runtime::LocalLlmHardwareProfile>(); };
  services.probe_media = [](const fs::path& path) -> std::optional<SourceProbe> {
    auto info = media::probe_media(path);
    if (!info) return std::nullopt;
    return SourceProbe{info->width, info->height, info->frame_rate, info->bitrate_bps, info->duration_sec};
  };
  services.task_temp_dir = [folders](const std::string& local_id) -> std::optional<fs::path> {
    auto dir = runtime::task_temp_dir(folders, local_id);
    if (!dir) return std::nullopt;
    return *dir;
  };
  services.now = [] { return std::chrono::steady_clock::now(); };
  services.log = [log = std::move(log)](std::string_view level, std::string_view category, std::string_view message) {
    log.write_line(level, category, message);
  };
  return services;
}

std::vector<ClipSummary> generated_clip_summaries(const state::ClipTask& task) {
  if (auto clips = clip_list(task.highlightScriptPath)) return std::move(*clips);
  if (auto clips = clip_list(task.manifestPath)) return std::move(*clips);
  return {};
}

bool sent_without_usage_analytics(const state::ClipTask& task) {
  return task.llmMode == state::RecognitionKind::OrvaneCloud;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point earlier, std::chrono::steady_clock::time_point later) {
  if (later <= earlier) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(later - earlier).count();
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

std::shared_ptr<Telemetry> Telemetry::create(Services services) {
  return std::shared_ptr<Telemetry>(new Telemetry(std::move(services)));
}

// ---- events and sending --------------------------------------------------------------------

TelemetryEvent Telemetry::build_event(const state::AppConfig& settings, const state::ClipTask& task,
                                      std::string_view event_name, std::optional<std::string> stage,
                                      std::optional<std::string> status, std::optional<uint64_t> stage_duration_ms,
                                      std::optional<uint64_t> total_duration_ms,
                                      std::optional<std::string> error_summary) const {
  TelemetryEvent event;
  event.eventId = common::crypto::uuid_v4();
  event.localTaskId = task.localId;
  event.eventName = std::string(event_name);
  event.stage = stage ? std::optional<std::string>(common::text::redact_paths(*stage)) : std::nullopt;
  event.status = status ? std::move(status) : std::optional<std::string>(task.status);
  event.occurredAt = state::now_string();
  event.stageDurationMs = stage_duration_ms;
  event.totalDurationMs = total_duration_ms;
  event.errorSummary =
      error_summary ? std::optional<std::string>(common::text::redact_paths(*error_summary)) : std::nullopt;
  event.recognitionMode = task.llmMode.text();
  event.candidateStrategy = task.candidateStrategy;

  Json properties = Json::object();
  properties["progress"] = std::isfinite(task.progress) ? Json(task.progress) : Json(nullptr);
  properties["message"] = common::text::redact_paths(task.message);
  properties["serverJobId"] = task.serverJobId ? Json(*task.serverJobId) : Json(nullptr);
  properties["usageReservationKey"] = task.usageReservationKey ? Json(*task.usageReservationKey) : Json(nullptr);
  properties["userId"] = settings.userId;
  if (event_name == "task_failed") {
    if (auto profile = hardware_profile()) {
      Json hardware = local_ai::runtime::hardware_profile_json(*profile);
      if (hardware.is_object()) {
        hardware.erase("hardwareTier");
        properties["localAiHardware"] = std::move(hardware);
      }
    }
    event.errorCode = error_code_for(task.error.value_or(""), task.llmMode);
  }
  event.properties = common::json::Value(std::move(properties));

  event.sourceDurationSec = task.sourceDurationSec;
  if (!event.sourceDurationSec)
    if (auto manifest = task_path(task.manifestPath))
      event.sourceDurationSec = positive_duration(read_json_file(*manifest));
  if (!event.sourceDurationSec) event.sourceDurationSec = transcode_state_duration(services_, task.localId);
  return event;
}

Result Telemetry::submit_event(const state::AppConfig& settings, const std::optional<std::string>& access_token,
                               const TelemetryEvent& event) const {
  auto client = service::blocking_client(settings.proxyMode, kTelemetryTimeoutSeconds);
  if (!client) return std::unexpected(client.error());
  const std::string body = write_envelope(settings.installId, without_paths(event));
  return post_signed_json(services_.data_dir, *client, settings, access_token, kEventsPath, body);
}

void Telemetry::submit_best_effort(const state::AppConfig& settings, std::optional<std::string> access_token,
                                   TelemetryEvent event) const {
  if (is_blank(settings.serverUrl) || is_blank(settings.installId)) return;
  start_thread([settings, token = trimmed_token(access_token), event = std::move(event)](const Telemetry& self) {
    if (auto sent = self.submit_event(settings, token, event); !sent)
      self.log_warning("local task telemetry skipped: " + sent.error().message());
  });
}

Result Telemetry::report_client_event(const state::AppConfig& settings, std::string_view event_name,
                                      const std::optional<std::string>& local_task_id,
                                      const common::json::Value& properties,
                                      const std::optional<std::string>& occurred_at,
                                      const std::optional<std::string>& access_token) const {
  if (!settings.usageAnalytics) return {};
  if (is_blank(settings.serverUrl) || is_blank(settings.installId))
    return std::unexpected(common::Error::failed("client telemetry is not configured"));
  std::string when;
  if (occurred_at) {
    when = std::string(common::text::trim_white_space(*occurred_at));
    if (!is_rfc3339(when)) return std::unexpected(common::Error::invalid_input("Invalid client telemetry timestamp"));
  } else {
    when = state::now_string();
  }
  return submit_event(settings, access_token, client_event(event_name, local_task_id, properties, std::move(when)));
}

void Telemetry::report_client_event_best_effort(const state::AppConfig& settings, std::string_view event_name,
                                                const std::optional<std::string>& local_task_id,
                                                const common::json::Value& properties,
                                                const std::optional<std::string>& access_token) const {
  if (!settings.usageAnalytics) return;
  start_thread([settings, name = std::string(event_name), local_task_id, properties,
                token = trimmed_token(access_token)](const Telemetry& self) {
    if (auto sent = self.report_client_event(settings, name, local_task_id, properties, std::nullopt, token); !sent)
      self.log_warning("client telemetry skipped: " + sent.error().message());
  });
}

// ---- the project lifecycle -----------------------------------------------------------------

void Telemetry::report_task_analysis_submitted(const state::AppConfig& settings, const state::ClipTask& task,
                                               const std::optional<std::string>& access_token) {
  if (!settings.usageAnalytics && !sent_without_usage_analytics(task)) return;
  const auto now = services_.now();
  if (auto timings = timings_.lock()) (**timings)[task.localId] = TaskTiming{now, now};
  TelemetryEvent event = build_event(settings, task, "task_analysis_submitted", "analysis_submitted", std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt);
  // Unlike the best-effort sender, a blank address or identifier is sent (and fails, logged).
  start_thread(
      [settings, task, token = trimmed_token(access_token), event = std::move(event)](const Telemetry& self) mutable {
        if (settings.usageAnalytics) self.add_source_media_properties(task, event);
        if (auto sent = self.submit_event(settings, token, event); !sent)
          self.log_warning("local task telemetry skipped: " + sent.error().message());
      });
}

void Telemetry::report_task_stage(const state::AppConfig& settings, const state::ClipTask& task, std::string_view stage,
                                  const std::optional<std::string>& status,
                                  const std::optional<std::string>& access_token) {
  if (!settings.usageAnalytics) return;
  const auto now = services_.now();
  uint64_t stage_ms = 0, total_ms = 0;
  if (auto timings = timings_.lock()) {
    auto [it, fresh] = (*timings)->try_emplace(task.localId, TaskTiming{now, now});
    stage_ms = elapsed_ms(it->second.stage_started, now);
    total_ms = elapsed_ms(it->second.started, now);
    it->second.stage_started = now;
  }
  submit_best_effort(
      settings, access_token,
      build_event(settings, task, "task_stage", std::string(stage), status, stage_ms, total_ms, std::nullopt));
}

void Telemetry::report_task_finished(const state::AppConfig& settings, const state::ClipTask& task, bool succeeded,
                                     const std::optional<std::string>& access_token) {
  if (!settings.usageAnalytics && !sent_without_usage_analytics(task)) return;
  const auto [stage_ms, total_ms] = finish_stage_timing(task.localId);
  TelemetryEvent event = build_event(settings, task, succeeded ? "task_completed" : "task_failed", "finished",
                                     task.status, stage_ms, total_ms, task.error);
  if (succeeded) {
    Json& properties = event.properties.get();
    Json clips = Json::array();
    for (const auto& clip : generated_clip_summaries(task)) {
      Json item = Json::object();
      item["clipDurationSec"] = clip.clipDurationSec;
      item["clipId"] = clip.clipId;
      clips.push_back(std::move(item));
    }
    properties["generatedClipCount"] = clips.size();
    properties["generatedClips"] = std::move(clips);
    if (settings.usageAnalytics) properties["clipRenderSpecTelemetryVersion"] = 1;
    if (auto manifest = task_path(task.manifestPath)) add_game_properties(*manifest, properties);
  }
  submit_best_effort(settings, access_token, std::move(event));
}

void Telemetry::report_task_cancelled(const state::AppConfig& settings, const state::ClipTask& task,
                                      const std::optional<std::string>& access_token) {
  if (!settings.usageAnalytics && !sent_without_usage_analytics(task)) return;
  const auto [stage_ms, total_ms] = finish_stage_timing(task.localId);
  submit_best_effort(
      settings, access_token,
      build_event(settings, task, "task_cancelled", "finished", task.status, stage_ms, total_ms, task.error));
}

std::pair<uint64_t, uint64_t> Telemetry::finish_stage_timing(const std::string& local_id) {
  const auto now = services_.now();
  auto timings = timings_.lock();
  if (!timings) return {0, 0};
  auto it = (*timings)->find(local_id);
  if (it == (*timings)->end()) return {0, 0};
  const std::pair<uint64_t, uint64_t> out{elapsed_ms(it->second.stage_started, now),
                                          elapsed_ms(it->second.started, now)};
  (*timings)->erase(it);
  return out;
}

bool Telemetry::has_stage_timing(const std::string& local_id) {
  auto timings = timings_.lock();
  return timings && (*timings)->count(local_id) != 0;
}

void Telemetry::add_source_media_properties(const state::ClipTask& task, TelemetryEvent& event) const {
  if (!services_.probe_media) return;
  auto probe = services_.probe_media(task.sourceVideoPath);
  if (!probe) return;
  const bool probe_duration = probe->duration_sec > 0 && std::isfinite(probe->duration_sec);
  if (!event.sourceDurationSec && probe_duration) event.sourceDurationSec = probe->duration_sec;
  std::optional<double> duration =
      probe_duration ? std::optional<double>(probe->duration_sec) : event.sourceDurationSec;
  std::optional<int64_t> bitrate;
  if (probe->bitrate_bps != 0) {
    bitrate = probe->bitrate_bps;
  } else if (duration && *duration > 0 && std::isfinite(*duration)) {
    std::error_code ec;
    const auto size = fs::file_size(task.sourceVideoPath, ec);
    if (!ec) bitrate = std::llround(static_cast<double>(size) * 8.0 / *duration);
  }
  Json& properties = event.properties.get();
  if (!properties.is_object()) return;
  if (probe->width != 0) properties["sourceWidth"] = probe->width;
  if (probe->height != 0) properties["sourceHeight"] = probe->height;
  if (probe->frame_rate > 0 && std::isfinite(probe->frame_rate)) properties["sourceFrameRate"] = probe->frame_rate;
  if (bitrate) properties["sourceBitrateBps"] = *bitrate;
  if (duration) properties["sourceDurationSec"] = *duration;
}

// ---- threads -------------------------------------------------------------------------------

void Telemetry::start_thread(std::function<void(const Telemetry&)> work) const {
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    ++threads_;
  }
  std::thread([self = shared_from_this(), work = std::move(work)] {
    // A send never ends the program: whatever escapes it is logged like a failed send.
    try {
      work(*self);
    } catch (const std::exception& e) {
      self->log_warning(std::string("local task telemetry skipped: ") + e.what());
    } catch (...) {
      self->log_warning("local task telemetry skipped: unknown failure");
    }
    std::lock_guard<std::mutex> lock(self->threads_mutex_);
    --self->threads_;
    self->threads_done_.notify_all();
  }).detach();
}

void Telemetry::TEST_wait_idle() const {
  std::unique_lock<std::mutex> lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return threads_ == 0; });
}

void Telemetry::log_warning(std::string_view message) const { log("warn", "telemetry", message); }

void Telemetry::log(std::string_view level, std::string_view category, std::string_view message) const {
  if (services_.log) services_.log(level, category, message);
}

std::optional<local_ai::runtime::LocalLlmHardwareProfile> Telemetry::hardware_profile() const {
  return services_.hardware_profile ? services_.hardware_profile() : std::nullopt;
}

}  // namespace service
