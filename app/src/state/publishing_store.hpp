#pragma once
// The publishing state: clips queued for publishing on YouTube, the publishing settings,
// the authorised channels with their OAuth tokens, and the one account of the document's
// older layout. `PublishingStore` keeps it in memory behind a lock, persists it in
// "publishing-state.json" in the data folder, and hands the interface `PublishingState`
// snapshots that carry no token.
//
// Credential values (channel access and refresh tokens, the OAuth client secret, the
// pending authorisation's code verifier) live in the credential store, one item per value;
// the file keeps each such key with an empty placeholder ("" or, for a refresh token, null).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "common/threads/poison.hpp"

namespace state {
class CredentialStore;
}

namespace state {

using Json = nlohmann::ordered_json;

struct PublishingMetrics {
  std::optional<uint64_t> view_count;
  std::optional<uint64_t> like_count;
  std::optional<uint64_t> comment_count;
  std::optional<std::string> fetched_at;
  bool operator==(const PublishingMetrics&) const = default;
};

struct PublishingTask {
  std::string local_publish_id;
  std::string platform;
  std::string source_video_path;
  std::optional<std::string> source_project_id;
  std::optional<std::string> source_clip_id;
  std::optional<std::string> thumbnail_path;
  std::string title;
  std::string description;
  std::string category_id;
  std::string privacy_status;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> selected_channel_id;
  std::optional<std::string> youtube_video_id;
  std::optional<std::string> youtube_url;
  std::string status;
  double upload_progress = 0;
  std::optional<std::string> current_error_code;
  std::optional<std::string> current_error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> published_at;
  std::optional<std::string> last_metric_synced_at;
  std::optional<PublishingMetrics> metrics;
  bool operator==(const PublishingTask&) const = default;
};

struct YoutubePendingOAuth {
  std::string state;
  std::string code_verifier;  // credential
  std::string redirect_uri;
  std::string created_at;
  bool operator==(const YoutubePendingOAuth&) const = default;
};

struct PublishingSchedulePreset {
  std::string id;
  uint32_t interval_days = 0;
  std::string time;
  bool operator==(const PublishingSchedulePreset&) const = default;
};

struct PublishingSettings {
  std::optional<std::string> last_platform;
  std::optional<std::string> youtube_default_channel_id;
  std::optional<std::string> youtube_metric_last_requested_at;
  std::optional<std::string> youtube_client_id;
  std::optional<std::string> youtube_client_secret;  // credential
  std::optional<YoutubePendingOAuth> youtube_pending_oauth;
  std::vector<PublishingSchedulePreset> schedule_presets;
  bool operator==(const PublishingSettings&) const = default;
};

struct YoutubeToken {
  std::string access_token;                  // credential
  std::optional<std::string> refresh_token;  // credential
  uint64_t expires_at = 0;
  std::vector<std::string> scopes;
  bool operator==(const YoutubeToken&) const = default;
};

struct YoutubeAuthorizedChannel {
  std::string channel_id;
  std::string title;
  std::optional<std::string> thumbnail_url;
  std::vector<std::string> scopes;
  std::string connected_at;
  YoutubeToken token;
  bool operator==(const YoutubeAuthorizedChannel&) const = default;
};

struct YoutubeAuthorizedChannelSummary {
  std::string channel_id;
  std::string title;
  std::optional<std::string> thumbnail_url;
  std::vector<std::string> scopes;
  std::string connected_at;
  bool operator==(const YoutubeAuthorizedChannelSummary&) const = default;
};

struct YoutubeAccount {
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::vector<std::string> scopes;
  std::string connected_at;
  bool operator==(const YoutubeAccount&) const = default;
};

// The snapshot for the interface.
struct PublishingState {
  PublishingSettings settings;
  std::vector<PublishingTask> tasks;
  std::vector<YoutubeAuthorizedChannelSummary> youtube_accounts;
  std::optional<YoutubeAccount> youtube_account;
};

// The whole document.
struct PublishingStoreData {
  PublishingSettings settings;
  std::vector<PublishingTask> tasks;
  std::vector<YoutubeAuthorizedChannel> youtube_accounts;
  std::optional<YoutubeAccount> youtube_account;  // older layout
  std::optional<YoutubeToken> youtube_token;      // older layout
};

// ---- JSON forms ------------------------------------------------------------------------------
// Reading errors are invalid input with the reader's texts ("missing field `tasks` at line 3
// column 1").
std::expected<PublishingStoreData, common::Error> read_store_data(std::string_view text);
std::string write_store_data(const PublishingStoreData& data);  // the file form: pretty, no final line end
// The `settings` argument of `save_publishing_settings`, already parsed.
std::expected<PublishingSettings, common::Error> read_settings_value(const Json& value);
// The interface forms (compact when dumped).
Json settings_json(const PublishingSettings& settings);
Json state_json(const PublishingState& state);
std::string write_state_compact(const PublishingState& state);

// ---- the store -------------------------------------------------------------------------------

YoutubeAuthorizedChannelSummary youtube_account_summary(const YoutubeAuthorizedChannel& channel);

class PublishingStore {
 public:
  // Reads the document at `path`; never fails and never writes (an unreadable file gives the
  // empty state; an unparsable one also a ".corrupt" copy and a line on standard error).
  // Credentials are kept in `credentials`; by default the Secret Service, filed under the
  // data folder that holds `path`. The store's lines go to `log` (empty: the installed session).
  static std::shared_ptr<PublishingStore> create(std::filesystem::path path,
                                                 std::shared_ptr<state::CredentialStore> credentials = {},
                                                 common::log::LogSink log = {});

  // Writes the current state; failed with the error text (the file then stays as it was).
  std::expected<void, common::Error> save();

  // A snapshot without tokens. Throws InternalError "publishing store poisoned".
  PublishingState state();

  // Replaces the settings whole and saves; the new snapshot or the save's error text (the
  // new settings then stay in memory and reach the file with the next successful save).
  std::expected<PublishingState, common::Error> replace_settings(PublishingSettings settings);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct PublishingStoreInternals;  // tests reach the locks through it

  PublishingStore(std::filesystem::path path, std::shared_ptr<state::CredentialStore> credentials,
                  common::log::LogSink log);
  void load();

  std::filesystem::path path_;
  std::shared_ptr<state::CredentialStore> credentials_;
  const common::log::LogSink log_;
  common::threads::Mutex<PublishingStoreData> data_;
  common::threads::Mutex<int> save_lock_;
};

// The `save_publishing_settings` operation.
std::expected<PublishingState, common::Error> save_publishing_settings(PublishingStore& store,
                                                                       PublishingSettings settings);

// Names of the credential store items.
std::string channel_access_token_item(std::string_view channel_id);
std::string channel_refresh_token_item(std::string_view channel_id);
inline constexpr const char* kLegacyAccessTokenItem = "publishing.youtubeToken.accessToken";
inline constexpr const char* kLegacyRefreshTokenItem = "publishing.youtubeToken.refreshToken";
inline constexpr const char* kClientSecretItem = "publishing.youtubeClientSecret";
inline constexpr const char* kCodeVerifierItem = "publishing.youtubePendingOauth.codeVerifier";

}  // namespace state
