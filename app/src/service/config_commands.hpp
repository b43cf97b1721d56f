#pragma once
// The settings commands: `load_config` with the two repairs the settings screen relies on,
// `save_config`, which brings every setting into its canonical form before the store keeps
// it (the provider key goes to the credential store, never into state.json), and
// `open_external_url`, which opens web links and the contact e-mail in the user's programs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "state/pipeline_config.hpp"
#include "state/task_store.hpp"

namespace service {

// The link to the maker's contact address, accepted by open_external_url.
inline constexpr std::string_view kContactMailto = "mailto:support@kestrova.app";

// "sliding_window" (also for "rolling_window"), "emotion_anchor", anything else "auto".
std::string normalize_candidate_strategy(std::string_view strategy);
// "orvanecloud" (also for "cloud"), "custom" (also for "provider"), anything else "local".
state::RecognitionMode normalize_recognition_mode(std::string_view mode);

// The arguments of save_config; absent ones fall back to the stored value or the default.
struct SaveConfigArgs {
  std::optional<std::string> userId;
  std::string serverUrl;
  std::optional<bool> enableHardwareDecode;
  std::string candidateStrategy;
  std::optional<std::string> proxyMode;
  std::optional<std::string> clipStorageLocation;
  std::optional<std::string> whisperModel;
  std::optional<std::string> recognitionMode;
  std::optional<std::string> localAiBackend;
  std::optional<std::string> localRecognitionModel;
  std::optional<std::string> localSpeakerEnrollmentPath;
  std::optional<std::string> providerBaseUrl;
  std::optional<std::string> providerApiKey;
  std::optional<std::string> providerModel;
  std::optional<uint64_t> providerContextTokens;
  std::optional<std::string> cloudRecognitionModel;
  std::optional<state::NotificationPreferences> localNotifications;
  std::optional<state::NotificationPreferences> emailNotifications;
  std::optional<bool> preventSystemSleep;
  std::optional<bool> usageAnalytics;
  std::optional<state::ProductionPreferences> productionDefaults;
};

// The configuration save_config would store, from the stored one (which may be absent); a clip
// folder that neither names is the default clip folder of the data folder `data_dir`.
state::AppConfig build_config(const SaveConfigArgs& args, const std::optional<state::AppConfig>& stored,
                              const std::filesystem::path& data_dir);

// The stored configuration after its repairs (Whisper model "small", a requested onboarding
// restart carried out), none before the first save. A repair that cannot be stored is
// still returned.
std::optional<state::AppConfig> load_config(state::TaskStore& store);
// Stores the canonical configuration (with the build's service address) and returns it; the
// save is logged to `log`.
std::expected<state::AppConfig, common::Error> save_config(state::TaskStore& store, const SaveConfigArgs& args,
                                                           const common::log::LogSink& log);

// The onboarding object of a restarted onboarding.
nlohmann::ordered_json fresh_onboarding();

// Opens an http(s) address or the contact link with `opener` (the desktop's "xdg-open"), and
// says so in `log`.
std::expected<void, common::Error> open_external_url(const std::string& url, const common::log::LogSink& log,
                                                     const std::string& opener = "xdg-open");

// The member `key` of an object as a float when it is a JSON number; none otherwise.
std::optional<double> numeric_field(const nlohmann::ordered_json& value, std::string_view key);

// Clamps of the provider settings.
uint64_t clamp_context_tokens(uint64_t tokens);  // 32768..65536

}  // namespace service
