// JSON forms of the task store's records.
#include <cmath>

#include "common/text/text.hpp"
#include "common/crypto/uuid.hpp"
#include "state/task_store.hpp"
#include "state/task_store_codec.hpp"

using common::json::Field;
using common::json::field;
using common::json::field_default;
using common::json::Json;
using common::json::Node;
using common::json::Presence;
using common::json::RecordDefinition;

namespace state {
namespace {

// A JSON object member held with its keys sorted (upload headers).
template <class T>
Field<T> sorted_object_field(std::string_view key, std::optional<common::json::Value> T::*member) {
  Field<T> f;
  f.key = key;
  f.presence = Presence::Default;
  f.read = [member](const Node& n, T& out) {
    if (n.kind == Node::Kind::Null) {
      (out.*member).reset();
      return;
    }
    if (n.kind != Node::Kind::Object) common::json::fail_type(n, "a map");
    out.*member = common::json::Value(common::json::sorted_keys(common::json::to_json(n)));
  };
  f.write = [member](const T& in) {
    return in.*member ? common::json::sorted_keys((in.*member)->get()) : Json(nullptr);
  };
  return f;
}

// Any JSON value, its objects held with sorted keys; null is none (the onboarding document).
template <class T>
Field<T> any_value_field(std::string_view key, std::optional<common::json::Value> T::*member) {
  Field<T> f;
  f.key = key;
  f.presence = Presence::Default;
  f.read = [member](const Node& n, T& out) {
    if (n.kind == Node::Kind::Null) {
      (out.*member).reset();
      return;
    }
    out.*member = common::json::Value(common::json::sorted_keys(common::json::to_json(n)));
  };
  f.write = [member](const T& in) { return in.*member ? (in.*member)->get() : Json(nullptr); };
  return f;
}

constexpr std::string_view kCloudKeys[] = {
    "orvaneCloudLlmBaseUrl",        "orvaneCloudLlmApiKey",         "orvaneCloudLlmModel",
    "orvaneCloudLlmContextTokens",  "orvaneCloudLlmTimeoutSeconds", "orvaneCloudLlmRetryCount",
    "orvaneCloudAsrBaseUrl",        "orvaneCloudAsrApiKey",         "orvaneCloudAsrModel",
    "orvaneCloudAsrTimeoutSeconds", "orvaneCloudAsrRetryCount",     "orvaneCloudCandidateMaxPerHour",
};

// The settings' fields; a missing clipStorageLocation takes the default clip folder of the
// data folder `data_dir`. Built for each read, since the folder is the reader's.
RecordDefinition<AppConfig> config_definition(const std::filesystem::path& data_dir) {
  using C = AppConfig;
  RecordDefinition<C> d;
  d.name = "AppConfig";
  Field<C> install = field("installId", &C::installId);
  install.set_default = [](C& c) { c.installId = common::crypto::uuid_v4(); };
  Field<C> clips = field("clipStorageLocation", &C::clipStorageLocation);
  clips.set_default = [data_dir](C& c) { c.clipStorageLocation = default_clip_storage_location(data_dir); };
  d.fields = {
      field("userId", &C::userId, Presence::Required),
      field("serverUrl", &C::serverUrl, Presence::Required),
      install,
      field("enableHardwareDecode", &C::enableHardwareDecode),
      field("candidateStrategy", &C::candidateStrategy),
      field("proxyMode", &C::proxyMode),
      clips,
      field("whisperModel", &C::whisperModel),
      field("recognitionMode", &C::recognitionMode),
      field("localAiBackend", &C::localAiBackend),
      field("localRecognitionModel", &C::localRecognitionModel),
      field("localSpeakerEnrollmentPath", &C::localSpeakerEnrollmentPath),
      field("providerBaseUrl", &C::providerBaseUrl),
      field("providerApiKey", &C::providerApiKey),
      field("providerModel", &C::providerModel),
      field("providerContextTokens", &C::providerContextTokens),
      field("orvaneCloudLlmBaseUrl", &C::orvaneCloudLlmBaseUrl),
      field("orvaneCloudLlmApiKey", &C::orvaneCloudLlmApiKey),
      field("orvaneCloudLlmModel", &C::orvaneCloudLlmModel),
      field("orvaneCloudLlmContextTokens", &C::orvaneCloudLlmContextTokens),
      field("orvaneCloudLlmTimeoutSeconds", &C::orvaneCloudLlmTimeoutSeconds),
      field("orvaneCloudLlmRetryCount", &C::orvaneCloudLlmRetryCount),
      field("orvaneCloudAsrBaseUrl", &C::orvaneCloudAsrBaseUrl),
      field("orvaneCloudAsrApiKey", &C::orvaneCloudAsrApiKey),
      field("orvaneCloudAsrModel", &C::orvaneCloudAsrModel),
      field("orvaneCloudAsrTimeoutSeconds", &C::orvaneCloudAsrTimeoutSeconds),
      field("orvaneCloudAsrRetryCount", &C::orvaneCloudAsrRetryCount),
      field("orvaneCloudCandidateMaxPerHour", &C::orvaneCloudCandidateMaxPerHour),
      field("cloudRecognitionModel", &C::cloudRecognitionModel),
      field("localNotifications", &C::localNotifications),
      field("emailNotifications", &C::emailNotifications),
      field("preventSystemSleep", &C::preventSystemSleep),
      field("usageAnalytics", &C::usageAnalytics),
      field("productionDefaults", &C::productionDefaults),
      any_value_field("onboarding", &C::onboarding),
      field("restartOnboarding", &C::restartOnboarding),
  };
  return d;
}

// The definition that writes the settings (writing applies no default).
const RecordDefinition<AppConfig>& written_config_definition() {
  static const RecordDefinition<AppConfig> def = config_definition(std::filesystem::path());
  return def;
}

// The optional settings record of `n` (null: none), defaults filled as above.
std::optional<AppConfig> read_config_node(const Node& n, const std::filesystem::path& data_dir) {
  if (n.kind == Node::Kind::Null) return std::nullopt;
  AppConfig fresh;
  common::json::read_record(n, fresh, config_definition(data_dir));
  return fresh;
}

// The fields of state.json's root; its settings read as above.
RecordDefinition<StoreData> store_definition(const std::filesystem::path& data_dir) {
  using S = StoreData;
  Field<S> config;
  config.key = "config";
  config.read = [data_dir](const Node& n, S& out) { out.config = read_config_node(n, data_dir); };
  config.write = [](const S& in) { return common::json::write_json(in.config); };
  return RecordDefinition<S>{"StoreData", {config, field("tasks", &S::tasks, Presence::Required)}, true};
}

template <class T>
std::expected<T, common::Error> message_of(std::expected<T, common::json::ReadError> r) {
  if (!r) return std::unexpected(common::Error::invalid_input(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace

// ---- record helpers ------------------------------------------------------------------------

namespace {
bool blank(const std::optional<std::string>& s) {
  if (!s) return true;
  return common::text::is_blank(*s);
}
}  // namespace

bool ClipTask::can_follow_current_server() const {
  if (!uses_local_ai(llmMode)) return false;
  if (!blank(usageReservationKey) || !blank(serverObjectKey) || !blank(serverUploadUrl) || !blank(serverUploadMethod))
    return false;
  if (serverUploadHeaders && !(serverUploadHeaders->get().is_object() && serverUploadHeaders->get().empty()))
    return false;
  return true;
}

AppConfig AppConfig::defaults(const std::filesystem::path& data_dir) {
  AppConfig c;
  c.serverUrl = builtin_service_url();
  c.installId = common::crypto::uuid_v4();
  c.clipStorageLocation = default_clip_storage_location(data_dir);
  return c;
}

// ---- public readers and writers ------------------------------------------------------------

std::expected<ClipTask, common::Error> read_task_text(std::string_view text) {
  return message_of(common::json::read_text<ClipTask>(text));
}
std::expected<ClipTask, common::Error> read_task_value(const nlohmann::ordered_json& value) {
  return message_of(common::json::read_value<ClipTask>(value));
}
std::string write_task(const ClipTask& task, bool pretty) {
  return pretty ? common::json::write_pretty(task) : common::json::write_compact(task);
}
nlohmann::ordered_json task_to_value(const ClipTask& task) { return common::json::write_json(task); }
std::string write_tasks(const std::vector<ClipTask>& tasks, bool pretty) {
  return pretty ? common::json::write_pretty(tasks) : common::json::write_compact(tasks);
}

std::expected<std::optional<AppConfig>, common::Error> read_config_text(std::string_view text,
                                                                        const std::filesystem::path& data_dir) {
  return message_of(common::json::read_text_with<std::optional<AppConfig>>(
      text, [&](const Node& n) { return read_config_node(n, data_dir); }));
}

std::expected<StoreData, common::json::ReadError> read_store_text(std::string_view text,
                                                                  const std::filesystem::path& data_dir) {
  const RecordDefinition<StoreData> def = store_definition(data_dir);
  return common::json::read_text_with<StoreData>(text, [&](const Node& n) {
    StoreData data;
    common::json::read_record(n, data, def);
    return data;
  });
}

std::string write_store_text(const StoreData& data) {
  return common::json::dump_pretty(common::json::write_record(data, store_definition(std::filesystem::path())));
}
std::string write_config_ui(const AppConfig& config) { return common::json::write_compact(config); }
nlohmann::ordered_json config_to_value(const AppConfig& config) { return common::json::write_json(config); }

std::expected<std::optional<NotificationPreferences>, common::Error> read_notifications_value(
    const nlohmann::ordered_json& value) {
  return message_of(common::json::read_value<std::optional<NotificationPreferences>>(value));
}

}  // namespace state

// ---- record definitions ----------------------------------------------------------------------

const RecordDefinition<state::UrlImportState>& common::json::RecordDef<state::UrlImportState>::get() {
  using U = state::UrlImportState;
  static const RecordDefinition<U> def{"UrlImportState",
                                       {
                                           field("sourceUrl", &U::sourceUrl, Presence::Required),
                                           field("sourceType", &U::sourceType),
                                           field("autoAnalyze", &U::autoAnalyze),
                                           field("outputDir", &U::outputDir),
                                           field("errorCode", &U::errorCode),
                                       },
                                       true};
  return def;
}

const RecordDefinition<state::ClipTask>& common::json::RecordDef<state::ClipTask>::get() {
  using T = state::ClipTask;
  constexpr Presence R = Presence::Required;
  constexpr Presence O = Presence::Optional;
  static const RecordDefinition<T> def{
      "ClipTask",
      {
          field("localId", &T::localId, R),
          field("usageReservationKey", &T::usageReservationKey),
          field("sourceDurationSec", &T::sourceDurationSec),
          field("projectOrigin", &T::projectOrigin),
          field("sampleVersion", &T::sampleVersion),
          field("hidden", &T::hidden),
          field("urlImport", &T::urlImport),
          field("userId", &T::userId, R),
          field("serverUrl", &T::serverUrl, R),
          field("candidateStrategy", &T::candidateStrategy),
          field("llmMode", &T::llmMode),
          field("productionPreferences", &T::productionPreferences),
          field("sourceVideoPath", &T::sourceVideoPath, R),
          field("previewVideoPath", &T::previewVideoPath, R),
          field("serverJobId", &T::serverJobId, O),
          field("serverUploadUrl", &T::serverUploadUrl),
          field("serverUploadMethod", &T::serverUploadMethod),
          field("serverObjectKey", &T::serverObjectKey),
          state::sorted_object_field("serverUploadHeaders", &T::serverUploadHeaders),
          field("status", &T::status, R),
          field("progress", &T::progress, R),
          field("message", &T::message, R),
          field("manifestPath", &T::manifestPath, O),
          field("highlightScriptPath", &T::highlightScriptPath, O),
          field("editingScriptPath", &T::editingScriptPath, O),
          field("videoSpecPath", &T::videoSpecPath),
          field("editProjectPath", &T::editProjectPath),
          field("editedVideoSpecPath", &T::editedVideoSpecPath),
          field("finalVideoPath", &T::finalVideoPath),
          field("error", &T::error, O),
          field("createdAt", &T::createdAt, R),
          field("updatedAt", &T::updatedAt, R),
          // Added after records were first stored: last, so that the array form of a record
          // written before it (or without it) still reads with every value in its place.
          field_omit_absent("captionsUnavailable", &T::captionsUnavailable),
      },
      true};
  return def;
}

const RecordDefinition<state::NotificationPreferences>& common::json::RecordDef<state::NotificationPreferences>::get() {
  using N = state::NotificationPreferences;
  static const RecordDefinition<N> def{"NotificationPreferences",
                                       {
                                           field("shortsReady", &N::shortsReady),
                                           field("exportReady", &N::exportReady),
                                           field("productUpdates", &N::productUpdates),
                                       },
                                       true};
  return def;
}

Json common::json::Codec<state::AppConfig>::write(const state::AppConfig& v) {
  Json obj = common::json::write_record(v, state::written_config_definition());
  for (std::string_view key : state::kCloudKeys) obj.erase(std::string(key));
  return obj;
}
