#include "service/config_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "service/http_client.hpp"

extern char** environ;

namespace service {

using state::AppConfig;

namespace {

// One of `known` as given, else `fallback`.
std::string one_of(const std::string& value, std::initializer_list<const char*> known, const char* fallback) {
  for (const char* k : known)
    if (value == k) return value;
  return fallback;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string normalize_candidate_strategy(std::string_view strategy) {
  const std::string s = common::text::trimmed(strategy);
  if (s == "sliding_window" || s == "rolling_window") return "sliding_window";
  if (s == "emotion_anchor") return "emotion_anchor";
  return "auto";
}

state::RecognitionMode normalize_recognition_mode(std::string_view mode) {
  const state::RecognitionMode read(common::text::trimmed(mode));
  if (state::is_cloud(read)) return state::RecognitionKind::OrvaneCloud;
  if (read == state::RecognitionKind::Custom || read == state::RecognitionKind::Provider)
    return state::RecognitionKind::Custom;
  return state::RecognitionKind::Local;
}

uint64_t clamp_context_tokens(uint64_t tokens) { return std::clamp<uint64_t>(tokens, 32768, 65536); }

AppConfig build_config(const SaveConfigArgs& a, const std::optional<AppConfig>& stored,
                       const std::filesystem::path& data_dir) {
  AppConfig c;
  auto keep = [&]<class T>(const std::optional<std::string>& given, T AppConfig::*member, auto normalise,
                           const std::type_identity_t<T>& fallback) -> T {
    if (given) return normalise(*given);
    return stored ? (*stored).*member : fallback;
  };
  std::string given_user = a.userId ? common::text::trimmed(*a.userId) : std::string();
  if (!given_user.empty()) {
    c.userId = given_user;
  } else if (stored && !common::text::trim_white_space(stored->userId).empty()) {
    c.userId = stored->userId;
  } else {
    c.userId = "anonymous";
  }
  c.serverUrl = normalize_server_url(a.serverUrl);
  c.installId = stored && !common::text::trim_white_space(stored->installId).empty() ? stored->installId
                                                                                     : common::crypto::uuid_v4();
  c.enableHardwareDecode = a.enableHardwareDecode.value_or(true);
  c.candidateStrategy = normalize_candidate_strategy(a.candidateStrategy);
  c.proxyMode = keep(a.proxyMode, &AppConfig::proxyMode, normalize_proxy_mode, "none");
  c.clipStorageLocation = keep(a.clipStorageLocation, &AppConfig::clipStorageLocation, common::text::trimmed,
                               state::default_clip_storage_location(data_dir));
  c.whisperModel = "small";
  c.recognitionMode = keep(a.recognitionMode, &AppConfig::recognitionMode, normalize_recognition_mode, "local");
  c.localAiBackend = keep(
      a.localAiBackend, &AppConfig::localAiBackend,
      [](const std::string& v) {
        return one_of(common::text::to_lower_ascii(common::text::trimmed(v)), {"cpu", "cuda", "vulkan"}, "auto");
      },
      "auto");
  c.localRecognitionModel = keep(
      a.localRecognitionModel, &AppConfig::localRecognitionModel,
      [](const std::string& v) {
        return one_of(common::text::trimmed(v), {"small", "large", "advanced"}, "medium");
      },
      "medium");
  c.localSpeakerEnrollmentPath =
      keep(a.localSpeakerEnrollmentPath, &AppConfig::localSpeakerEnrollmentPath, common::text::trimmed, "");
  c.providerBaseUrl = keep(
      a.providerBaseUrl, &AppConfig::providerBaseUrl,
      [](const std::string& v) { return strip_trailing_slashes(common::text::trimmed(v)); }, "");
  c.providerApiKey = keep(a.providerApiKey, &AppConfig::providerApiKey, common::text::trimmed, "");
  c.providerModel = keep(a.providerModel, &AppConfig::providerModel, common::text::trimmed, "");
  if (a.providerContextTokens) {
    c.providerContextTokens = clamp_context_tokens(*a.providerContextTokens);
  } else {
    c.providerContextTokens = clamp_context_tokens(stored ? stored->providerContextTokens : 32768);
  }
  c.cloudRecognitionModel = keep(
      a.cloudRecognitionModel, &AppConfig::cloudRecognitionModel,
      [](const std::string& v) {
        return one_of(common::text::trimmed(v), {"precision", "fast"}, "balanced");
      },
      "balanced");
  c.localNotifications = a.localNotifications
                             ? *a.localNotifications
                             : (stored ? stored->localNotifications : state::NotificationPreferences{});
  c.emailNotifications = a.emailNotifications
                             ? *a.emailNotifications
                             : (stored ? stored->emailNotifications : state::NotificationPreferences{});
  c.preventSystemSleep = a.preventSystemSleep.value_or(stored ? stored->preventSystemSleep : true);
  c.usageAnalytics = a.usageAnalytics.value_or(stored ? stored->usageAnalytics : true);
  c.productionDefaults =
      a.productionDefaults ? a.productionDefaults : (stored ? stored->productionDefaults : std::nullopt);
  if (stored) {
    c.onboarding = stored->onboarding;
    c.restartOnboarding = stored->restartOnboarding;
  }
  // The cloud run credentials stay empty: only a task run's copy carries them.
  return c;
}

nlohmann::ordered_json fresh_onboarding() {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  const char* flags[] = {"autoPublishTutorialCompleted",
                         "checklistDismissed",
                         "editorCoachDismissed",
                         "ownVideoSelected",
                         "publishingAccountGuideDismissed",
                         "publishingAccountGuideRequested",
                         "publishingAccountStepCompleted",
                         "publishingPracticeCompleted",
                         "publishingPracticeRequested",
                         "sampleCoachDismissed",
                         "sampleEditorOpened",
                         "sampleInstalled",
                         "sampleProjectOpened"};
  o["computeChoice"] = nullptr;
  for (const char* f : flags) o[f] = false;
  o["postNavigationGuideStep"] = nullptr;
  o["status"] = "not_started";
  o["version"] = 4;
  // Keys in sorted order.
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) sorted[k] = o[k];
  return sorted;
}

std::optional<AppConfig> load_config(state::TaskStore& store) {
  auto config = store.config();
  if (!config) return std::nullopt;
  bool changed = false;
  if (config->whisperModel != "small") {
    config->whisperModel = "small";
    changed = true;
  }
  if (config->restartOnboarding) {
    config->onboarding = common::json::Value(fresh_onboarding());
    config->restartOnboarding = false;
    changed = true;
  }
  if (changed) (void)store.save_config(*config);
  return config;
}

std::expected<AppConfig, common::Error> save_config(state::TaskStore& store, const SaveConfigArgs& args,
                                                    const common::log::LogSink& log) {
  AppConfig config = build_config(args, store.config(), store.data_dir());
  auto flag = [](bool b) { return b ? "true" : "false"; };
  const std::string user = common::text::trimmed(config.userId);
  log.write_line("info", "config",
                 std::string("save config signed_in=") + flag(!user.empty() && user != "anonymous") +
                     " server_configured=" + flag(!common::text::trim_white_space(config.serverUrl).empty()) +
                     " install_configured=" + flag(!common::text::trim_white_space(config.installId).empty()) +
                     " hardware_decode=" + flag(config.enableHardwareDecode) +
                     " candidate_strategy=" + config.candidateStrategy + " proxy_mode=" + config.proxyMode.text());
  auto saved = store.save_config_preserving_onboarding(std::move(config));
  if (!saved) return std::unexpected(saved.error());
  return std::move(*saved);
}

std::expected<void, common::Error> open_external_url(const std::string& url, const common::log::LogSink& log,
                                                     const std::string& opener) {
  const std::string target = common::text::trimmed(url);
  const char* message = nullptr;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    message = "opening external URL in system browser";
  } else if (common::text::to_lower_ascii(target) == common::text::to_lower_ascii(kContactMailto)) {
    message = "opening contact email in system mail app";
  } else {
    return std::unexpected(
        common::Error::invalid_input("Only http(s) URLs and the Kestrova contact email can be opened externally"));
  }
  log.write_line("info", "app", message);
  std::string program = opener, argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(common::Error::failed("failed to open browser: " + std::string(std::strerror(rc))));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(common::Error::failed("failed to open browser: " + std::string(std::strerror(errno))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string described = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                              : "signal: " + std::to_string(WTERMSIG(status));
    return std::unexpected(common::Error::failed("open exited with status " + described));
  }
  return {};
}

std::optional<double> numeric_field(const nlohmann::ordered_json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace service
