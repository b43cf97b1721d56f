#include "service/update_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "common/files/atomic_file.hpp"
#include "common/files/installation.hpp"
#include "common/files/quiet_files.hpp"
#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/utf8.hpp"

extern char** environ;

namespace service {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kHelperName = "kestrova-update-helper";

using common::files::errno_text;
using common::files::is_file;
using common::files::path_text;

// A marker counts when a regular file of that name exists; its content is never read.
bool marker(const fs::path& updater, const char* name) { return is_file(updater / name); }

std::expected<void, std::string> write_marker(const fs::path& updater, const char* name) {
  if (auto done = common::files::write_atomically(updater / name, "1"); !done)
    return std::unexpected(done.error().message());
  return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool started_state(std::string_view s) {
  return s == "helper_ready" || s == "downloading" || s == "verifying" || s == "ready" || s == "waiting_for_main_exit";
}
bool active_state(std::string_view s) {
  return started_state(s) || s == "installing" || s == "relaunching" || s == "restart_requested";
}
bool restartable_state(std::string_view s) { return s == "ready" || s == "waiting_for_main_exit"; }

// The record's member `key` when it is a string.
std::optional<std::string> text_member(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Json, std::string> parse_record(std::string_view text) {
  auto node = common::json::parse_node(text);
  if (!node) return std::unexpected(node.error().message);
  return common::json::to_json(*node);
}

std::expected<void, std::string> check_request(const StartRequest& r) {
  if (r.updateMode == UpdateKind::Other) return std::unexpected(std::string("Invalid update mode"));
  if (r.updateMode == UpdateKind::Force && r.silent)
    return std::unexpected(std::string("Forced updates cannot run silently"));
  if (r.environment != "test" && r.environment != "local" && r.environment != "production" &&
      r.environment != "development")
    return std::unexpected(std::string("Invalid update environment"));
  if (!r.downloadUrl.starts_with("https://")) return std::unexpected(std::string("Update download URL must use HTTPS"));
  if (r.sha256.size() != 64 || !std::all_of(r.sha256.begin(), r.sha256.end(), is_hex))
    return std::unexpected(std::string("Update service returned an invalid SHA256"));
  return {};
}

Json request_record(const Environment& env, const StartRequest& r, const fs::path& install,
                    const fs::path& executable) {
  Json bounds = nullptr;
  if (env.main_window) {
    bounds = Json::object();
    bounds["x"] = env.main_window->x;
    bounds["y"] = env.main_window->y;
    bounds["width"] = env.main_window->width;
    bounds["height"] = env.main_window->height;
  }
  std::string sha = r.sha256;
  std::transform(sha.begin(), sha.end(), sha.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
  Json out = Json::object();
  out["schemaVersion"] = 1;
  out["updateMode"] = r.updateMode.text();
  out["environment"] = r.environment;
  out["currentVersion"] = r.currentVersion;
  out["targetVersion"] = r.targetVersion;
  out["downloadUrl"] = r.downloadUrl;
  out["sha256"] = sha;
  out["sizeBytes"] = r.sizeBytes ? Json(*r.sizeBytes) : Json(nullptr);
  out["releaseNotes"] = r.releaseNotes ? Json(*r.releaseNotes) : Json(nullptr);
  out["mainWindowBounds"] = bounds;
  out["mainPid"] = env.pid;
  out["installPath"] = path_text(install);
  out["executablePath"] = path_text(executable);
  out["relaunchAfterInstall"] = r.updateMode == UpdateKind::Force;
  out["silent"] = r.silent;
  return out;
}

std::expected<void, std::string> remove_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  if (!fs::remove(path, ec) && ec) return std::unexpected(ec.message());
  return {};
}

// Starts the helper on its own (own session, standard streams on /dev/null); its process id.
std::expected<pid_t, std::string> spawn_helper(const fs::path& program, const fs::path& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string program_text = program.native(), flag = "--request", request_text = request.native();
  char* argv[] = {program_text.data(), flag.data(), request_text.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("Failed to start update helper: " + errno_text(rc));
  return pid;
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Polls the state file until the helper reports a started state for `target`.
std::expected<void, std::string> wait_for_helper_ready(pid_t child, const fs::path& state_path,
                                                       const std::string& target, std::chrono::milliseconds wait,
                                                       bool& collected) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = common::files::read_file(state_path)) {
      if (auto record = parse_record(*text)) {
        auto version = text_member(*record, "targetVersion");
        auto state = text_member(*record, "state");
        if (version == target && state) {
          if (started_state(*state)) return {};
          if (*state == "failed" || *state == "rollback")
            return std::unexpected(text_member(*record, "error").value_or("Update helper failed during startup"));
        }
      }
    }
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done < 0) {
      collected = true;  // nothing left to collect
      return std::unexpected("Failed to inspect update helper: " + errno_text(errno));
    }
    if (done == child) collected = true;
    if (done == child) return std::unexpected("Update helper exited during startup with " + describe_exit(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(std::string("Update helper did not become ready in time"));
}

// The helper runs on after the wait; a thread of its own collects its exit status.
void reap_later(pid_t child) {
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::expected<Environment, common::Error> process_environment(const common::files::AppPaths& folders,
                                                              const std::optional<std::string>& helper_path) {
  auto data = folders.data_dir();
  if (!data) return std::unexpected(data.error());
  Environment env;
  env.data_dir = *data;
  if (helper_path && common::text::is_valid_utf8(*helper_path)) env.helper_path_env = helper_path;
  env.resource_dir = folders.resource;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.executable = self;
  env.pid = static_cast<uint32_t>(::getpid());
  return env;
}

std::optional<fs::path> running_installation() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto install = resolve_install_path(self);
  if (!install) return std::nullopt;
  return *install;
}

std::expected<std::string, common::Error> safe_version(std::string_view version) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  };
  if (version.empty() || !std::all_of(version.begin(), version.end(), allowed))
    return std::unexpected(common::Error::invalid_input("Invalid update version"));
  return std::string(version);
}

std::expected<std::string, common::Error> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(common::Error::failed(errno_text(errno)));
  common::crypto::Hasher hasher;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hasher.update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected(common::Error::failed(errno_text(errno)));
  return hasher.finish_hex();
}

std::expected<fs::path, common::Error> resolve_bundled_helper(const Environment& env) {
  std::vector<fs::path> candidates;
  if (env.helper_path_env) candidates.emplace_back(*env.helper_path_env);
  if (env.resource_dir) {
    candidates.push_back(*env.resource_dir / "update-helper" / kHelperName);
    candidates.push_back(*env.resource_dir / kHelperName);
  }
  if (env.executable && env.executable->has_parent_path()) {
    fs::path folder = env.executable->parent_path();
    candidates.push_back(folder / kHelperName);
    if (folder.has_parent_path()) candidates.push_back(folder.parent_path() / "Helpers" / kHelperName);
  }
  for (const auto& candidate : candidates)
    if (is_file(candidate)) return candidate;
  return std::unexpected(common::Error::not_found("Bundled Kestrova update helper was not found"));
}

std::expected<void, common::Error> copy_helper_if_changed(const fs::path& source, const fs::path& destination) {
  auto wanted = file_sha256(source);
  if (!wanted) return std::unexpected(wanted.error());
  if (is_file(destination)) {
    if (auto have = file_sha256(destination); have && *have == *wanted) return {};
  }
  fs::path temporary = destination;
  temporary.replace_extension("new");
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  auto copied = file_sha256(temporary);
  if (!copied || *copied != *wanted) {
    fs::remove(temporary, ec);
    return std::unexpected(common::Error::failed("Copied update helper failed integrity verification"));
  }
  fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  if (auto removed = remove_if_present(destination); !removed)
    return std::unexpected(common::Error::failed(removed.error()));
  fs::rename(temporary, destination, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

std::expected<fs::path, common::Error> resolve_install_path(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.filename() != "bin" || !folder.has_parent_path() || folder.parent_path() == folder ||
      folder.parent_path().filename().empty())
    return std::unexpected(common::Error::failed("Kestrova is not running from an installation folder"));
  return folder.parent_path();
}

std::expected<bool, common::Error> helper_alive(const fs::path& updater_dir) {
  int fd = ::open((updater_dir / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  bool held_elsewhere = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held_elsewhere = errno == EWOULDBLOCK;
  ::close(fd);  // releases a lock this process obtained
  return held_elsewhere;
}

std::expected<Json, common::Error> start_update_helper(const Environment& env, const StartRequest& r) {
  if (auto ok = check_request(r); !ok) return std::unexpected(common::Error::invalid_input(ok.error()));
  // An installation this user cannot replace is kept current by the system's package manager:
  // nothing is copied, written or started, so nothing is downloaded either.
  if (env.executable)
    if (auto install = resolve_install_path(*env.executable); install && !common::files::replaceable_by_user(*install))
      return std::unexpected(common::Error::failed(std::string(common::files::kUpdatedByPackageManager)));
  const fs::path updater = env.data_dir / "updater";
  std::error_code ec;
  fs::create_directories(updater / "bin", ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  auto helper = resolve_bundled_helper(env);
  if (!helper) return std::unexpected(helper.error());
  auto version = safe_version(r.targetVersion);
  if (!version) return std::unexpected(version.error());
  const fs::path copy = updater / "bin" / (std::string(kHelperName) + "-" + *version);
  if (auto copied = copy_helper_if_changed(*helper, copy); !copied) return std::unexpected(copied.error());
  if (!env.executable)
    return std::unexpected(common::Error::failed("Kestrova is not running from an installation folder"));
  auto install = resolve_install_path(*env.executable);
  if (!install) return std::unexpected(install.error());
  const fs::path request_path = updater / ("update-request-" + *version + ".json");
  const std::string text = common::json::dump_pretty(request_record(env, r, *install, *env.executable));
  if (auto written = common::files::write_atomically(request_path, text); !written)
    return std::unexpected(written.error());
  for (const char* stale : {"relaunch-after-install", "installing", "update-state.json", "restart-requested"})
    if (auto removed = remove_if_present(updater / stale); !removed)
      return std::unexpected(common::Error::failed(removed.error()));
  auto child = spawn_helper(copy, request_path);
  if (!child) return std::unexpected(common::Error::failed(child.error()));
  const fs::path state_path = updater / "update-state.json";
  bool collected = false;
  auto ready = wait_for_helper_ready(*child, state_path, r.targetVersion, env.ready_wait, collected);
  // The helper keeps running on its own; its exit status is collected when it ends.
  if (!collected) reap_later(*child);
  if (!ready) return std::unexpected(common::Error::failed(ready.error()));
  Json out = Json::object();
  out["started"] = true;
  out["statePath"] = path_text(state_path);
  out["targetVersion"] = r.targetVersion;
  return out;
}

std::expected<Json, common::Error> get_update_helper_state(const fs::path& data_dir) {
  const fs::path updater = data_dir / "updater";
  std::optional<Json> record;
  for (int attempt = 1; attempt <= 4 && !record; ++attempt) {
    auto text = common::files::read_file(updater / "update-state.json");
    if (!text && !text.error().missing) return std::unexpected(common::Error::failed(text.error().message));
    if (text) {
      auto parsed = parse_record(*text);
      if (parsed) {
        record = std::move(*parsed);
        break;
      }
      if (attempt == 4) return std::unexpected(common::Error::invalid_input(parsed.error()));
    } else if (attempt == 4) {
      Json idle = Json::object();
      idle["state"] = "idle";
      return idle;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string state = text_member(*record, "state").value_or("");
  if (record->is_object() && marker(updater, "restart-requested") && restartable_state(state)) {
    state = "restart_requested";
    (*record)["state"] = state;
    (*record)["message"] = "Restart requested by the update helper";
  }
  if (record->is_object() && active_state(state) && marker(updater, "installing")) {
    auto alive = helper_alive(updater);
    if (!alive || !*alive) {
      (*record)["state"] = "failed";
      (*record)["message"] = "Update helper stopped unexpectedly";
      (*record)["error"] = "The update helper exited before the update completed.";
    }
  }
  return std::move(*record);
}

std::expected<void, common::Error> restart_for_update(const fs::path& data_dir, const std::function<void(int)>& exit) {
  const fs::path updater = data_dir / "updater";
  auto text = common::files::read_file(updater / "update-state.json");
  if (!text)
    return std::unexpected(text.error().missing ? common::Error::not_found(text.error().message)
                                                : common::Error::failed(text.error().message));
  auto record = parse_record(*text);
  if (!record) return std::unexpected(common::Error::invalid_input(record.error()));
  if (!restartable_state(text_member(*record, "state").value_or("")))
    return std::unexpected(common::Error::failed("The update is not ready to install"));
  if (auto written = write_marker(updater, "relaunch-after-install"); !written)
    return std::unexpected(common::Error::failed(written.error()));
  exit(0);
  return {};
}

std::expected<bool, common::Error> cleanup_macos_update_backup(const fs::path& data_dir, const fs::path& executable) {
  const fs::path updater = data_dir / "updater";
  std::error_code ec;
  if (!fs::is_directory(updater, ec) || marker(updater, "installing")) return false;
  // Held for the whole clean-up, so that no helper starts installing meanwhile.
  int fd = ::open((updater / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(common::Error::failed(errno_text(errno)));
  std::unique_ptr<int, void (*)(int*)> lock(&fd, [](int* f) { ::close(*f); });
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  auto install = resolve_install_path(executable);
  if (!install) return std::unexpected(install.error());
  if (install->filename() != "kestrova")
    return std::unexpected(common::Error::failed("Refusing to clean an unexpected application path"));
  fs::path backup = *install;
  backup += ".backup";
  auto status = fs::symlink_status(backup, ec);
  if (!fs::exists(status)) return false;
  if (!fs::is_directory(status))
    return std::unexpected(common::Error::failed("The update backup path is not an application directory"));
  fs::remove_all(backup, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return true;
}

bool defer_startup_for_active_update(const common::files::AppPaths& folders) {
  auto data = folders.data_dir();
  if (!data) return false;
  const fs::path updater = *data / "updater";
  if (!marker(updater, "installing")) return false;
  auto alive = helper_alive(updater);
  if (!alive || !*alive) return false;
  return write_marker(updater, "relaunch-after-install").has_value();
}

}  // namespace service
