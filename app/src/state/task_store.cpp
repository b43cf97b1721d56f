/*
 * Holds the projects and settings in memory behind one lock and mirrors them to a JSON file.
 * Opening reads the file, fetches the provider key from the credential store when the file has
 * none, and moves stored service addresses to the current one. A persisting change edits the
 * in-memory state under the data lock, releases it, then calls save. Save copies the state, routes
 * the key through the credential store and replaces the file. A second lock spans the whole save
 * and guards the key bookkeeping. It is taken before the data lock, and new code must keep that
 * order.
 */
#include "state/task_store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/files/atomic_file.hpp"
#include "common/internal_error.hpp"
#include "common/files/paths.hpp"
#include "common/text/utf8.hpp"
#include "common/log/logger.hpp"
#include "state/task_store_codec.hpp"

#ifndef KESTROVA_SERVICE_URL
// The guard lets a build define another address on the compiler command line; this one applies
// only when none is given.
#define KESTROVA_SERVICE_URL "https://api.kestrova.app"
#endif

namespace fs = std::filesystem;

namespace state {

// ---- time stamps and the default clip folder ---------------------------------------------

std::string now_string() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

std::string default_clip_storage_location(const fs::path& data_dir) {
  // A videos folder whose path is not UTF-8 is passed over rather than mangled.
  if (const auto videos = common::files::user_videos_dir(); videos && common::text::is_valid_utf8_path(*videos))
    return (*videos / "Kestrova").string();
  if (!data_dir.empty()) return (data_dir / "Kestrova").string();
  // With neither a videos folder nor a data folder the result is relative, so it depends on the
  // working directory.
  return (fs::path(".") / "Kestrova").string();
}

std::string builtin_service_url() { return KESTROVA_SERVICE_URL; }

// These texts initialise members of ClipTask and AppConfig in the header, so changing one changes
// what a newly built record starts with.
std::string default_candidate_strategy() { return "auto"; }
std::string default_proxy_mode() { return "none"; }
std::string default_whisper_model() { return "small"; }
std::string default_recognition_mode() { return "local"; }
std::string default_local_ai_backend() { return "auto"; }
std::string default_local_recognition_model() { return "medium"; }
std::string default_cloud_recognition_model() { return "balanced"; }

// ---- the store -----------------------------------------------------------------------------

namespace {

common::Error poisoned() { return common::Error::failed(std::string(kPoisonedLock)); }

// Readers return plain values and have no way to hand back an error, so a poisoned lock becomes an
// exception there. Methods that return a Result use poisoned() instead.
[[noreturn]] void stop_poisoned() { throw common::InternalError(std::string(kStorePoisoned)); }

// A progress that is not a number, or outside 0..1, would make the file unreadable or
// nonsensical; the file always gets a finite fraction.
void make_progress_finite(std::vector<ClipTask>& tasks) {
  for (auto& t : tasks) {
    // This must come before the clamp: comparisons with NaN are false, so std::clamp would hand
    // NaN back unchanged. Examples: NaN gives 0, -0.2 gives 0, 1.7 and infinity give 1.
    if (std::isnan(t.progress)) t.progress = 0;
    t.progress = std::clamp(t.progress, 0.0, 1.0);
  }
}

}  // namespace

TaskStore::TaskStore(fs::path path, StoreServices services, StoreData data, CredentialState credentials)
    : path_(std::move(path)), services_(std::move(services)), data_(std::move(data)), save_lock_(credentials) {}

void TaskStore::log(std::string_view level, std::string_view category, std::string_view message) const {
  // The log function is optional, and calling an empty std::function throws, hence the test.
  if (services_.log) services_.log(level, category, message);
}

std::shared_ptr<TaskStore> TaskStore::open(const fs::path& path, StoreServices services) {
  StoreData data;
  CredentialState credentials;
  // Reports an unusable file and sets a copy aside. The state then stays empty, so nothing below
  // marks it changed and opening does not write. The copy is made now because the first later save
  // replaces the file.
  auto damaged = [&](const std::string& reason) {
    const std::string line = "failed to parse Kestrova state file " + path.string() + ": " + reason;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (services.log) services.log("warn", "config", line);
    common::files::keep_corrupt_copy(path);
  };

  // Only a missing file is a fresh start; one that exists but cannot be read is kept aside.
  auto text = common::files::read_state_text(path);
  // Three outcomes: an error means the file exists but could not be read, an empty optional means
  // there is no file, and a text goes on to the parser.
  if (!text) {
    damaged(text.error().message());
  } else if (*text) {
    if (auto parsed = read_store_text(**text, path.parent_path()))
      data = std::move(*parsed);
    else
      damaged(parsed.error().message);
  }

  bool changed = false;
  if (data.config) {
    AppConfig& config = *data.config;
    // Remembers what the file holds for the key before memory is filled from elsewhere. A save
    // that cannot move the key writes this value back.
    credentials.in_file = config.providerApiKey;
    // A key in the file takes precedence, and the credential store is then not asked. In that case
    // `kept` stays without a value, meaning unknown, so the next save tries to store the key.
    if (config.providerApiKey.empty()) {
      if (services.credentials) {
        auto kept = services.credentials->lookup(std::string(kProviderApiKeyItem));
        if (kept) {
          // An item that does not exist becomes "" in both places. That differs from "unknown": a
          // later save with an empty key then knows there is nothing to remove.
          config.providerApiKey = kept->value_or("");
          credentials.kept = kept->value_or("");
        } else {
          credentials.unreadable = true;
          if (services.log)
            services.log("warn", "config",
                         "could not read the provider API key from the credential store: " + kept.error().message());
        }
      } else {
        // Without a credential store nothing is known about an item, so this counts as a failed
        // lookup and an empty key will not trigger a removal.
        credentials.unreadable = true;
      }
    }
    // A key still held in the file stays in memory and moves to the credential store at the
    // next save.
    if (config.serverUrl != services.service_url) {
      config.serverUrl = services.service_url;
      changed = true;
    }
  }
  for (auto& task : data.tasks) {
    // Tasks that may not follow keep their recorded address, since their reservation or upload
    // target belongs to that service.
    if (task.can_follow_current_server() && task.serverUrl != services.service_url) {
      task.serverUrl = services.service_url;
      changed = true;
    }
  }

  // `services` is moved from here on, so later messages have to go through the store's own log
  // method.
  std::shared_ptr<TaskStore> store(new TaskStore(path, std::move(services), std::move(data), credentials));
  if (changed) {
    // A failure here is only a warning: the store opens with the new addresses in memory, and the
    // next successful save writes them.
    if (auto saved = store->save(); !saved)
      store->log("warn", "config",
                 "could not persist the current environment's server address: " + saved.error().message());
  }
  return store;
}

StoreServices TaskStore::app_services(const fs::path& path, common::log::LogSink log) {
  StoreServices services;
  services.credentials = state::secret_service(path.parent_path().string());
  services.log = [log = std::move(log)](std::string_view level, std::string_view category, std::string_view message) {
    log.write_line(level, category, message);
  };
  return services;
}

std::shared_ptr<TaskStore> TaskStore::open(const fs::path& path) { return open(path, app_services(path)); }

void TaskStore::say_key_refused(const std::string& error) const {
  const std::string line = error +
                           "; the provider API key cannot be kept safely without a credential store, so the stored "
                           "key stays where it was until one answers";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  log("warn", "config", line);
}

// Moves the provider key of `config` to the credential store and leaves the placeholder.
// A refusal fails only a save that changes the key; any other save goes on and leaves the key
// pending in memory, while the file keeps what it held for it: the key is never written in
// clear text where it was not, and never dropped from where it was.
TaskStore::Result<void> TaskStore::keep_credentials(std::optional<AppConfig>& config, CredentialState& state,
                                                    KeyChange key_change) {
  if (!config) return {};
  std::string& key = config->providerApiKey;
  const std::string item(kProviderApiKeyItem);
  // After a refusal, ordinary saves stop asking the credential store. Only a save that carries a
  // key change tries again.
  const bool retry = key_change == KeyChange::Yes || !state.refused;
  auto keep_file_as_it_is = [&] { key = state.in_file; };
  auto refused = [&](std::string error) -> Result<void> {
    // Read before the flag is set, so a run of refusals is reported once. A later success clears
    // the flag, and a new refusal is then reported again.
    const bool first = !state.refused;
    state.refused = true;
    if (key_change == KeyChange::Yes) return std::unexpected(common::Error::failed(std::move(error)));
    if (first) say_key_refused(error);
    keep_file_as_it_is();
    return {};
  };
  if (!key.empty()) {
    // `config` belongs to the save's copy, so emptying the key here puts the placeholder in the
    // file while the store's memory keeps the real key.
    const std::string value = std::exchange(key, std::string());
    // The credential store already has this value, so no call is needed. Saves that only touch
    // tasks normally end here.
    if (state.kept == value) return {};
    if (!retry) {
      keep_file_as_it_is();
      return {};
    }
    if (!services_.credentials) return refused("could not keep the provider API key: no credential store is available");
    if (auto stored = services_.credentials->store(item, value); !stored)
      return refused("could not keep the provider API key in the credential store: " + stored.error().message());
    // Recorded only after the store accepted the value. Example: the file held "K" and `kept` was
    // unknown; now `kept` is "K", the file gets "", and the next save returns at the comparison
    // above.
    state.kept = value;
    state.unreadable = false;
    state.refused = false;
    return {};
  }
  // An empty key: the user cleared it, so the old item goes too. When the store could not be
  // read at start-up, the empty key only means "unknown" and the item is left alone.
  if (state.unreadable || state.kept == std::string() || !retry) return {};
  if (services_.credentials) {
    auto removed = services_.credentials->remove(item);
    if (!removed) {
      // With `kept` unknown, this process never saw an item, so a failed removal is passed over.
      // With a known value, the failure is treated as a refusal.
      if (state.kept.has_value())
        return refused("could not remove the provider API key from the credential store: " + removed.error().message());
      return {};
    }
  }
  state.kept = std::string();
  state.refused = false;
  return {};
}

TaskStore::Result<void> TaskStore::save() { return save(KeyChange::No); }

TaskStore::Result<void> TaskStore::save(KeyChange key_change) {
  // Held until the file is written, so saves run one at a time and an older snapshot cannot
  // overwrite a newer one.
  auto save_guard = save_lock_.lock();
  if (!save_guard) return std::unexpected(poisoned());
  StoreData copy;
  {
    // The data lock covers only the copy, so other callers are not held up by the credential store
    // or the disk.
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    copy = **data;
  }
  make_progress_finite(copy.tasks);
  // Runs before the file is written: a refused key change leaves the file untouched, and a key
  // leaves the file only after the credential store has accepted it.
  if (auto kept = keep_credentials(copy.config, **save_guard, key_change); !kept) return std::unexpected(kept.error());
  std::string bytes;
  try {
    bytes = write_store_text(copy);
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed(e.what()));
  }
  // `in_file` is updated only after a successful write, so it keeps matching what is really on
  // disk.
  if (auto written = common::files::write_atomically(path_, bytes); !written) return std::unexpected(written.error());
  (**save_guard).in_file = copy.config ? copy.config->providerApiKey : std::string();
  return {};
}

std::optional<ClipTask> TaskStore::task(const std::string& local_id) const {
  auto data = data_.lock();
  if (!data) stop_poisoned();
  for (const auto& t : (*data)->tasks)
    if (t.localId == local_id) return t;
  return std::nullopt;
}

std::vector<ClipTask> TaskStore::tasks() const {
  // Sorting works on the copy after the lock is released, so the stored order is unaffected. Tasks
  // with the same createdAt keep their stored order.
  std::vector<ClipTask> copy;
  {
    auto data = data_.lock();
    if (!data) stop_poisoned();
    copy = (*data)->tasks;
  }
  // Texts compare byte by byte, a longer text counting as later than its prefix.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const ClipTask& a, const ClipTask& b) { return a.createdAt > b.createdAt; });
  return copy;
}

std::optional<AppConfig> TaskStore::config() const {
  auto data = data_.lock();
  if (!data) stop_poisoned();
  return (*data)->config;
}

AppConfig TaskStore::config_or_defaults() const {
  if (auto stored = config()) return std::move(*stored);
  // Nothing is stored here. The defaults draw a new installId, so repeated calls before the first
  // saved configuration return different ones.
  AppConfig defaults = AppConfig::defaults(data_dir());
  defaults.serverUrl = services_.service_url;
  return defaults;
}

// Replaces the whole record with the same localId in place, or appends a new one. updatedAt is
// kept as the caller set it, and a failed save leaves the change in memory.
TaskStore::Result<ClipTask> TaskStore::upsert_task(ClipTask task) {
  {
    // The inner scope ends the lock before save(), which takes the same lock itself. The other
    // methods that save follow this pattern.
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    auto& tasks = (*data)->tasks;
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ClipTask& t) { return t.localId == task.localId; });
    if (it != tasks.end())
      *it = task;
    else
      tasks.push_back(task);
  }
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return task;
}

TaskStore::Result<std::optional<ClipTask>> TaskStore::change_task(const std::string& local_id,
                                                                  const TaskChange& change) {
  auto data = data_.lock();
  if (!data) return std::unexpected(poisoned());
  for (auto& t : (*data)->tasks) {
    if (t.localId != local_id) continue;
    // The callback runs under the data lock, so it should be brief and must not call back into
    // this store. updatedAt is set afterwards and overrides any value the callback gave it.
    change(t);
    t.updatedAt = now_string();
    return std::optional<ClipTask>(t);
  }
  return std::optional<ClipTask>();
}

// Changes memory only. Since save() writes the whole state, the change reaches the file with the
// next save made for any reason.
TaskStore::Result<std::optional<ClipTask>> TaskStore::update_task_transient(const std::string& local_id,
                                                                            const TaskChange& change) {
  return change_task(local_id, change);
}

TaskStore::Result<std::optional<ClipTask>> TaskStore::update_task(const std::string& local_id,
                                                                  const TaskChange& change) {
  auto changed = change_task(local_id, change);
  // An unknown id yields an empty optional, not an error, and no write takes place.
  if (!changed || !changed->has_value()) return changed;
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return changed;
}

TaskStore::Result<std::optional<ClipTask>> TaskStore::remove_task(const std::string& local_id) {
  ClipTask removed;
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    auto& tasks = (*data)->tasks;
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ClipTask& t) { return t.localId == local_id; });
    if (it == tasks.end()) return std::optional<ClipTask>();
    // Moved out before the erase so that a failed save can put it back. Example: removing B from
    // A, B, C with a failing save leaves A, C, B.
    removed = std::move(*it);
    tasks.erase(it);
  }
  if (auto saved = save(); !saved) {
    // The task stays known, at the end of the list.
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    (*data)->tasks.push_back(std::move(removed));
    return std::unexpected(saved.error());
  }
  return std::optional<ClipTask>(std::move(removed));
}

namespace {

// The view points into the stored settings, so it is valid only under the data lock and until they
// are replaced. Missing settings count as an empty key.
std::string_view stored_key(const std::optional<AppConfig>& config) {
  return config ? std::string_view(config->providerApiKey) : std::string_view();
}

}  // namespace

TaskStore::Result<AppConfig> TaskStore::save_config(AppConfig config) {
  config.serverUrl = services_.service_url;
  KeyChange key_change = KeyChange::No;
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    // Compared before the assignment below, which would make both sides equal. Example: after "K2"
    // is refused it stays in memory, so saving "K2" again here is no change and the save succeeds
    // with the key still pending.
    if (stored_key((*data)->config) != config.providerApiKey) key_change = KeyChange::Yes;
    (*data)->config = config;
  }
  if (auto saved = save(key_change); !saved) return std::unexpected(saved.error());
  return config;
}

TaskStore::Result<AppConfig> TaskStore::save_config_preserving_onboarding(AppConfig config) {
  config.serverUrl = services_.service_url;
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    // The stored onboarding values win over the caller's, so a stale settings form cannot reset
    // them. With no settings stored yet, the caller's values stand.
    if (const auto& stored = (*data)->config) {
      config.onboarding = stored->onboarding;
      config.restartOnboarding = stored->restartOnboarding;
    }
    (*data)->config = config;
  }
  // The user saves the key shown on the settings screen: one still pending is tried again.
  if (auto saved = save(KeyChange::Yes); !saved) return std::unexpected(saved.error());
  return config;
}

TaskStore::Result<AppConfig> TaskStore::update_config(const ConfigChange& change) {
  AppConfig copy;
  KeyChange key_change = KeyChange::No;
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    auto& config = (*data)->config;
    if (!config) return std::unexpected(common::Error::failed(std::string(kConfigNotInitialized)));
    // Has to be a copy, because the callback edits the stored settings in place.
    const std::string before = config->providerApiKey;
    change(*config);
    // Set after the callback, so a callback cannot move the settings to another service address.
    config->serverUrl = services_.service_url;
    if (config->providerApiKey != before) key_change = KeyChange::Yes;
    copy = *config;
  }
  if (auto saved = save(key_change); !saved) return std::unexpected(saved.error());
  return copy;
}

namespace {

bool is_one_of(const std::string& status, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), status) != values.end();
}

}  // namespace

// Selects tasks by status alone. Progress and updatedAt stay as they were, a previous error is
// cleared, and the result holds copies of the changed tasks. When none match, the file is not
// written.
TaskStore::Result<std::vector<ClipTask>> TaskStore::mark_unfinished_local_pipeline_tasks_interrupted() {
  std::vector<ClipTask> changed;
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    for (auto& t : (*data)->tasks) {
      if (!is_one_of(t.status, {"queued", "created", "running", "uploading", "transcoding", "downloading",
                                "waiting_models", "verifying_local_ai"}))
        continue;
      t.status = "interrupted";
      t.message = "Local processing was interrupted. Continue to resume from saved progress.";
      t.error.reset();
      changed.push_back(t);
    }
  }
  if (!changed.empty()) {
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
  }
  return changed;
}

TaskStore::Result<std::vector<ClipTask>> TaskStore::mark_local_pipeline_interrupted_for(
    const std::set<std::string>& local_ids) {
  std::vector<ClipTask> changed;
  {
    auto data = data_.lock();
    if (!data) return std::unexpected(poisoned());
    for (auto& t : (*data)->tasks) {
      // A listed id is marked whatever its status; other tasks only in one of these early states.
      // Example: an unlisted "running" task is left alone, while an unlisted "queued" one is
      // interrupted.
      if (!local_ids.contains(t.localId) &&
          !is_one_of(t.status, {"queued", "created", "uploading", "transcoding", "downloading"}))
        continue;
      t.status = "interrupted";
      t.message = "Local processing was interrupted. Click to resume.";
      t.error.reset();
      changed.push_back(t);
    }
  }
  if (!changed.empty()) {
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
  }
  return changed;
}

}  // namespace state
