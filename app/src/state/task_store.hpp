#pragma once
// The application's state store: the projects (tasks) and the settings, kept in one
// process-wide object behind a lock and persisted in "state.json" in the application data
// directory. Callers only ever receive copies.
//
// Also the small helpers every component shares: the record time stamps and the default clip
// folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json/json_value.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"
#include "state/credential_store.hpp"
#include "state/pipeline_config.hpp"

namespace state {

// ---- time stamps and the default clip folder ---------------------------------------------

// Whole seconds since the UNIX epoch as decimal text ("0" before the epoch).
std::string now_string();
// "Kestrova" in the user's videos folder, else in `data_dir` (the program's data folder; empty
// when none could be resolved), else "./Kestrova".
std::string default_clip_storage_location(const std::filesystem::path& data_dir);

// The base address of the remote service this build talks to.
std::string builtin_service_url();

// Default texts shared by the records.
std::string default_candidate_strategy();       // "auto"
std::string default_proxy_mode();               // "none"
std::string default_whisper_model();            // "small"
std::string default_recognition_mode();         // "local"
std::string default_local_ai_backend();         // "auto"
std::string default_local_recognition_model();  // "medium"
std::string default_cloud_recognition_model();  // "balanced"

// ---- records -------------------------------------------------------------------------------
// Members carry their JSON keys. Reading is strict (see common/json/json_record.hpp).

struct UrlImportState {
  std::string sourceUrl;
  std::optional<std::string> sourceType;
  bool autoAnalyze = false;
  std::optional<std::string> outputDir;
  std::optional<std::string> errorCode;

  friend bool operator==(const UrlImportState&, const UrlImportState&) = default;
};

struct ClipTask {
  std::string localId;
  std::optional<std::string> usageReservationKey;
  std::optional<double> sourceDurationSec;
  std::optional<std::string> projectOrigin;
  std::optional<uint32_t> sampleVersion;
  bool hidden = false;
  std::optional<UrlImportState> urlImport;
  std::string userId;
  std::string serverUrl;
  std::string candidateStrategy = default_candidate_strategy();
  RecognitionMode llmMode = default_recognition_mode();
  state::ProductionPreferences productionPreferences;
  std::string sourceVideoPath;
  std::string previewVideoPath;
  std::optional<std::string> serverJobId;
  std::optional<std::string> serverUploadUrl;
  std::optional<std::string> serverUploadMethod;
  std::optional<std::string> serverObjectKey;
  // A JSON object; written with its members in ascending key order.
  std::optional<common::json::Value> serverUploadHeaders;
  std::string status;
  double progress = 0;
  std::string message;
  std::optional<std::string> manifestPath;
  std::optional<std::string> highlightScriptPath;
  std::optional<std::string> editingScriptPath;
  std::optional<std::string> videoSpecPath;
  std::optional<std::string> editProjectPath;
  std::optional<std::string> editedVideoSpecPath;
  std::optional<std::string> finalVideoPath;
  std::optional<std::string> error;
  // Why the project's clips carry no captions (speech recognition could not be had when its
  // analysis was prepared); absent when speech was ready. Written only when present.
  std::optional<std::string> captionsUnavailable;
  std::string createdAt;
  std::string updatedAt;

  // Whether the task may move to the current service address: a local or custom-provider
  // task with no reservation and no upload target on the service.
  bool can_follow_current_server() const;

  friend bool operator==(const ClipTask&, const ClipTask&) = default;
};

struct NotificationPreferences {
  bool shortsReady = false;
  bool exportReady = false;
  bool productUpdates = false;

  friend bool operator==(const NotificationPreferences&, const NotificationPreferences&) = default;
};

struct AppConfig {
  std::string userId;
  std::string serverUrl;
  std::string installId;
  bool enableHardwareDecode = true;
  std::string candidateStrategy = default_candidate_strategy();
  ProxyMode proxyMode = default_proxy_mode();
  std::string clipStorageLocation;
  std::string whisperModel = default_whisper_model();
  RecognitionMode recognitionMode = default_recognition_mode();
  std::string localAiBackend = default_local_ai_backend();
  std::string localRecognitionModel = default_local_recognition_model();
  std::string localSpeakerEnrollmentPath;
  std::string providerBaseUrl;
  std::string providerApiKey;  // a credential: the file keeps "" and the keyring the value
  std::string providerModel;
  uint64_t providerContextTokens = 32768;
  // Cloud run credentials: carried in memory for one analysis run, never written.
  std::string orvaneCloudLlmBaseUrl;
  std::string orvaneCloudLlmApiKey;
  std::string orvaneCloudLlmModel;
  uint64_t orvaneCloudLlmContextTokens = 0;
  uint64_t orvaneCloudLlmTimeoutSeconds = 0;
  uint32_t orvaneCloudLlmRetryCount = 0;
  std::string orvaneCloudAsrBaseUrl;
  std::string orvaneCloudAsrApiKey;
  std::string orvaneCloudAsrModel;
  uint64_t orvaneCloudAsrTimeoutSeconds = 0;
  uint32_t orvaneCloudAsrRetryCount = 0;
  uint64_t orvaneCloudCandidateMaxPerHour = 0;
  std::string cloudRecognitionModel = default_cloud_recognition_model();
  NotificationPreferences localNotifications;
  NotificationPreferences emailNotifications;
  bool preventSystemSleep = true;
  bool usageAnalytics = true;
  std::optional<state::ProductionPreferences> productionDefaults;
  std::optional<common::json::Value> onboarding;  // objects held with their keys sorted
  bool restartOnboarding = false;

  // The defaults: built-in service address, a newly drawn installId, the default clip folder
  // of the data folder `data_dir` (default_clip_storage_location).
  static AppConfig defaults(const std::filesystem::path& data_dir);

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// JSON forms. Readers give invalid input with the error text (with " at line L column C" for
// text).
std::expected<ClipTask, common::Error> read_task_text(std::string_view text);
std::expected<ClipTask, common::Error> read_task_value(const nlohmann::ordered_json& value);
std::string write_task(const ClipTask& task, bool pretty);
nlohmann::ordered_json task_to_value(const ClipTask& task);
std::string write_tasks(const std::vector<ClipTask>& tasks, bool pretty);

// The optional settings record: null gives none. A missing clipStorageLocation takes the
// default clip folder of the data folder `data_dir`.
std::expected<std::optional<AppConfig>, common::Error> read_config_text(std::string_view text,
                                                                        const std::filesystem::path& data_dir);
// The 24 written fields (no cloud run credentials), compact: the settings screen's form,
// which carries the provider key.
std::string write_config_ui(const AppConfig& config);
nlohmann::ordered_json config_to_value(const AppConfig& config);
// An already parsed notification switch set; null gives none.
std::expected<std::optional<NotificationPreferences>, common::Error> read_notifications_value(
    const nlohmann::ordered_json& value);

// ---- the store -----------------------------------------------------------------------------

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kStorePoisoned = "store poisoned";
inline constexpr std::string_view kConfigNotInitialized = "Application configuration is not initialized";

// What the store needs from the rest of the application.
struct StoreServices {
  // Where credential values go; none means a non-empty provider key cannot be saved.
  std::shared_ptr<state::CredentialStore> credentials;
  // One line of the daily log: level, category, message.
  std::function<void(std::string_view, std::string_view, std::string_view)> log;
  // The service address every stored setting and task follows: the built-in one, or, when the
  // program was started for automation, the loopback address it was given (see app_startup).
  std::string service_url = builtin_service_url();
};

// The root of state.json.
struct StoreData {
  std::optional<AppConfig> config;
  std::vector<ClipTask> tasks;
};

// Name of the credential item that holds the settings' provider key.
inline constexpr std::string_view kProviderApiKeyItem = "providerApiKey";

class TaskStore {
 public:
  using TaskChange = std::function<void(ClipTask&)>;
  using ConfigChange = std::function<void(AppConfig&)>;
  // Failures are failed, with the text users and the log see.
  template <class T>
  using Result = std::expected<T, common::Error>;

  // Loads `path` (see the .cpp for what a missing or damaged file does). Never fails.
  static std::shared_ptr<TaskStore> open(const std::filesystem::path& path, StoreServices services);
  // The application's store: credentials in the Secret Service (filed under the state file's
  // folder), warnings in the daily log (app_services, whose service_url a caller may change).
  static std::shared_ptr<TaskStore> open(const std::filesystem::path& path);
  // `log` receives the store's lines (empty: the installed session).
  static StoreServices app_services(const std::filesystem::path& path, common::log::LogSink log = {});

  // Writes the whole state to the file (through "<file>.tmp" and a rename). A provider key
  // that the credential store refuses does not fail it: the key stays pending in memory, and
  // the file keeps for it what it held before (the placeholder, or a key an older file still
  // holds), so that no save leaves the key nowhere (see `save_config` and the other settings
  // operations). The refusal is said once, on standard error and in the log.
  Result<void> save();

  // Readers; a poisoned store throws InternalError("store poisoned").
  std::optional<ClipTask> task(const std::string& local_id) const;
  std::vector<ClipTask> tasks() const;  // latest createdAt first
  std::optional<AppConfig> config() const;
  // The settings, else their defaults (AppConfig::defaults of data_dir()).
  AppConfig config_or_defaults() const;

  Result<ClipTask> upsert_task(ClipTask task);
  Result<std::optional<ClipTask>> update_task(const std::string& local_id, const TaskChange& change);
  Result<std::optional<ClipTask>> update_task_transient(const std::string& local_id, const TaskChange& change);
  Result<std::optional<ClipTask>> remove_task(const std::string& local_id);

  // The settings operations. The one whose save changes the provider key fails when the
  // credential store refuses the new key (the file then stays as it was, the change stays in
  // memory); every other save writes the placeholder and goes on, and a refused key is tried
  // again only by the next save that changes it. A change is: a key other than the stored
  // one (`save_config`, `update_config`), or, for the settings screen's own save
  // (`save_config_preserving_onboarding`), a key the credential store does not hold yet.
  Result<AppConfig> save_config(AppConfig config);
  Result<AppConfig> save_config_preserving_onboarding(AppConfig config);
  Result<AppConfig> update_config(const ConfigChange& change);

  Result<std::vector<ClipTask>> mark_unfinished_local_pipeline_tasks_interrupted();
  Result<std::vector<ClipTask>> mark_local_pipeline_interrupted_for(const std::set<std::string>& local_ids);

  const std::filesystem::path& path() const { return path_; }
  // The state file's folder: the program's data folder, whose default clip folder the
  // settings take where they name none (read from the file, or config_or_defaults).
  std::filesystem::path data_dir() const { return path_.parent_path(); }

  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

 private:
  // What the keyring holds for the provider key, as far as this process knows.
  struct CredentialState {
    std::optional<std::string> kept;  // none: unknown
    bool unreadable = false;          // the lookup at start-up failed: never clear the item blindly
    bool refused = false;             // the pending key was refused; only a save that changes it retries
    std::string in_file;              // what state.json holds for the key: "" or a key kept there before
  };
  // Whether a save carries a change of the provider key (and so fails when it is refused).
  enum class KeyChange { No, Yes };

  TaskStore(std::filesystem::path path, StoreServices services, StoreData data, CredentialState credentials);
  Result<void> save(KeyChange key_change);
  Result<std::optional<ClipTask>> change_task(const std::string& local_id, const TaskChange& change);
  // Puts the provider key of `config` where it is kept and leaves in `config` what the file
  // gets for it.
  Result<void> keep_credentials(std::optional<AppConfig>& config, CredentialState& state, KeyChange key_change);
  // Tells once that a key cannot be kept safely (standard error and the log).
  void say_key_refused(const std::string& error) const;
  void log(std::string_view level, std::string_view category, std::string_view message) const;

  std::filesystem::path path_;
  StoreServices services_;
  mutable common::threads::Mutex<StoreData> data_;
  common::threads::Mutex<CredentialState> save_lock_;  // the save lock; guards the keyring bookkeeping
};

}  // namespace state
