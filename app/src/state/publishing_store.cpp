#include "state/publishing_store.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/files/atomic_file.hpp"
#include "common/internal_error.hpp"
#include "common/json/json_record.hpp"
#include "state/credential_store.hpp"
#include "common/log/logger.hpp"

namespace state {
namespace {
constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
}  // namespace
}  // namespace state

namespace common::json {

using namespace state;

template <>
struct RecordDef<PublishingMetrics> {
  static const RecordDefinition<PublishingMetrics>& get() {
    using R = PublishingMetrics;
    static const RecordDefinition<R> def{"PublishingMetrics",
                                         {
                                             field("viewCount", &R::view_count, Presence::Optional),
                                             field("likeCount", &R::like_count, Presence::Optional),
                                             field("commentCount", &R::comment_count, Presence::Optional),
                                             field("fetchedAt", &R::fetched_at, Presence::Optional),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<PublishingTask> {
  static const RecordDefinition<PublishingTask>& get() {
    using R = PublishingTask;
    constexpr auto req = Presence::Required;
    constexpr auto opt = Presence::Optional;
    static const RecordDefinition<R> def{"PublishingTask",
                                         {
                                             field("localPublishId", &R::local_publish_id, req),
                                             field("platform", &R::platform, req),
                                             field("sourceVideoPath", &R::source_video_path, req),
                                             field("sourceProjectId", &R::source_project_id, opt),
                                             field("sourceClipId", &R::source_clip_id, opt),
                                             field("thumbnailPath", &R::thumbnail_path, opt),
                                             field("title", &R::title, req),
                                             field("description", &R::description, req),
                                             field("categoryId", &R::category_id, req),
                                             field("privacyStatus", &R::privacy_status, req),
                                             field("scheduledAt", &R::scheduled_at, opt),
                                             field("selectedChannelId", &R::selected_channel_id, opt),
                                             field("youtubeVideoId", &R::youtube_video_id, opt),
                                             field("youtubeUrl", &R::youtube_url, opt),
                                             field("status", &R::status, req),
                                             field("uploadProgress", &R::upload_progress, req),
                                             field("currentErrorCode", &R::current_error_code, opt),
                                             field("currentErrorMessage", &R::current_error_message, opt),
                                             field("createdAt", &R::created_at, req),
                                             field("updatedAt", &R::updated_at, req),
                                             field("publishedAt", &R::published_at, opt),
                                             field("lastMetricSyncedAt", &R::last_metric_synced_at, opt),
                                             field("metrics", &R::metrics, opt),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<YoutubePendingOAuth> {
  static const RecordDefinition<YoutubePendingOAuth>& get() {
    using R = YoutubePendingOAuth;
    constexpr auto req = Presence::Required;
    static const RecordDefinition<R> def{"YoutubePendingOAuth",
                                         {
                                             field("state", &R::state, req),
                                             field("codeVerifier", &R::code_verifier, req),
                                             field("redirectUri", &R::redirect_uri, req),
                                             field("createdAt", &R::created_at, req),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<PublishingSchedulePreset> {
  static const RecordDefinition<PublishingSchedulePreset>& get() {
    using R = PublishingSchedulePreset;
    constexpr auto req = Presence::Required;
    static const RecordDefinition<R> def{"PublishingSchedulePreset",
                                         {
                                             field("id", &R::id, req),
                                             field("intervalDays", &R::interval_days, req),
                                             field("time", &R::time, req),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<PublishingSettings> {
  static const RecordDefinition<PublishingSettings>& get() {
    using R = PublishingSettings;
    constexpr auto opt = Presence::Optional;
    static const RecordDefinition<R> def{
        "PublishingSettings",
        {
            field("lastPlatform", &R::last_platform, opt),
            field("youtubeDefaultChannelId", &R::youtube_default_channel_id, opt),
            field("youtubeMetricLastRequestedAt", &R::youtube_metric_last_requested_at, opt),
            field("youtubeClientId", &R::youtube_client_id, opt),
            field("youtubeClientSecret", &R::youtube_client_secret, opt),
            field("youtubePendingOauth", &R::youtube_pending_oauth, opt),
            field("schedulePresets", &R::schedule_presets, Presence::Default),
        }};
    return def;
  }
};

template <>
struct RecordDef<YoutubeToken> {
  static const RecordDefinition<YoutubeToken>& get() {
    using R = YoutubeToken;
    constexpr auto req = Presence::Required;
    static const RecordDefinition<R> def{"YoutubeToken",
                                         {
                                             field("accessToken", &R::access_token, req),
                                             field("refreshToken", &R::refresh_token, Presence::Optional),
                                             field("expiresAt", &R::expires_at, req),
                                             field("scopes", &R::scopes, req),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<YoutubeAuthorizedChannel> {
  static const RecordDefinition<YoutubeAuthorizedChannel>& get() {
    using R = YoutubeAuthorizedChannel;
    constexpr auto req = Presence::Required;
    static const RecordDefinition<R> def{"YoutubeAuthorizedChannel",
                                         {
                                             field("channelId", &R::channel_id, req),
                                             field("title", &R::title, req),
                                             field("thumbnailUrl", &R::thumbnail_url, Presence::Optional),
                                             field("scopes", &R::scopes, req),
                                             field("connectedAt", &R::connected_at, req),
                                             field("token", &R::token, req),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<YoutubeAuthorizedChannelSummary> {
  static const RecordDefinition<YoutubeAuthorizedChannelSummary>& get() {
    using R = YoutubeAuthorizedChannelSummary;
    static const RecordDefinition<R> def{"YoutubeAuthorizedChannelSummary",
                                         {
                                             field("channelId", &R::channel_id),
                                             field("title", &R::title),
                                             field("thumbnailUrl", &R::thumbnail_url),
                                             field("scopes", &R::scopes),
                                             field("connectedAt", &R::connected_at),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<YoutubeAccount> {
  static const RecordDefinition<YoutubeAccount>& get() {
    using R = YoutubeAccount;
    constexpr auto opt = Presence::Optional;
    static const RecordDefinition<R> def{"YoutubeAccount",
                                         {
                                             field("accountId", &R::account_id, opt),
                                             field("displayName", &R::display_name, opt),
                                             field("avatarUrl", &R::avatar_url, opt),
                                             field("scopes", &R::scopes, Presence::Required),
                                             field("connectedAt", &R::connected_at, Presence::Required),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<PublishingState> {
  static const RecordDefinition<PublishingState>& get() {
    using R = PublishingState;
    static const RecordDefinition<R> def{"PublishingState",
                                         {
                                             field("settings", &R::settings),
                                             field("tasks", &R::tasks),
                                             field("youtubeAccounts", &R::youtube_accounts),
                                             field("youtubeAccount", &R::youtube_account),
                                         }};
    return def;
  }
};

template <>
struct RecordDef<PublishingStoreData> {
  static const RecordDefinition<PublishingStoreData>& get() {
    using R = PublishingStoreData;
    static const RecordDefinition<R> def{"StoreData",
                                         {
                                             field("settings", &R::settings, Presence::Required),
                                             field("tasks", &R::tasks, Presence::Required),
                                             field("youtubeAccounts", &R::youtube_accounts, Presence::Default),
                                             field("youtubeAccount", &R::youtube_account, Presence::Default),
                                             field("youtubeToken", &R::youtube_token, Presence::Default),
                                         }};
    return def;
  }
};

}  // namespace common::json

namespace state {

// ---- JSON forms ------------------------------------------------------------------------------

std::expected<PublishingStoreData, common::Error> read_store_data(std::string_view text) {
  auto data = common::json::read_text<PublishingStoreData>(text);
  if (!data) return std::unexpected(common::Error::invalid_input(data.error().message));
  return std::move(*data);
}

std::string write_store_data(const PublishingStoreData& data) { return common::json::write_pretty(data); }

std::expected<PublishingSettings, common::Error> read_settings_value(const Json& value) {
  auto settings = common::json::read_value<PublishingSettings>(value);
  if (!settings) return std::unexpected(common::Error::invalid_input(settings.error().message));
  return std::move(*settings);
}

Json settings_json(const PublishingSettings& settings) { return common::json::write_json(settings); }

Json state_json(const PublishingState& state) { return common::json::write_json(state); }

std::string write_state_compact(const PublishingState& state) { return common::json::write_compact(state); }

// ---- credential items ------------------------------------------------------------------------

std::string channel_access_token_item(std::string_view channel_id) {
  return "publishing.channel." + std::string(channel_id) + ".accessToken";
}

std::string channel_refresh_token_item(std::string_view channel_id) {
  return "publishing.channel." + std::string(channel_id) + ".refreshToken";
}

namespace {

// One credential value of the document and the item that keeps it.
struct CredentialSlot {
  std::string item;
  std::string* text = nullptr;                     // "" is the placeholder
  std::optional<std::string>* optional = nullptr;  // null (or "") is the placeholder
};

template <class Data>
void token_slots(YoutubeToken& token, std::string access_item, std::string refresh_item, Data& out) {
  out.push_back(CredentialSlot{std::move(access_item), &token.access_token, nullptr});
  out.push_back(CredentialSlot{std::move(refresh_item), nullptr, &token.refresh_token});
}

std::vector<CredentialSlot> credential_slots(PublishingStoreData& data) {
  std::vector<CredentialSlot> slots;
  for (auto& channel : data.youtube_accounts) {
    token_slots(channel.token, channel_access_token_item(channel.channel_id),
                channel_refresh_token_item(channel.channel_id), slots);
  }
  if (data.youtube_token) token_slots(*data.youtube_token, kLegacyAccessTokenItem, kLegacyRefreshTokenItem, slots);
  if (data.settings.youtube_client_secret) {
    slots.push_back(CredentialSlot{kClientSecretItem, &*data.settings.youtube_client_secret, nullptr});
  }
  if (data.settings.youtube_pending_oauth) {
    slots.push_back(CredentialSlot{kCodeVerifierItem, &data.settings.youtube_pending_oauth->code_verifier, nullptr});
  }
  return slots;
}

bool is_placeholder(const CredentialSlot& slot) {
  if (slot.text != nullptr) return slot.text->empty();
  return !slot.optional->has_value() || (*slot.optional)->empty();
}

std::string slot_value(const CredentialSlot& slot) {
  return slot.text != nullptr ? *slot.text : slot.optional->value_or("");
}

void set_slot(const CredentialSlot& slot, std::string value) {
  if (slot.text != nullptr) {
    *slot.text = std::move(value);
  } else {
    *slot.optional = std::move(value);
  }
}

void clear_slot(const CredentialSlot& slot) {
  if (slot.text != nullptr) {
    slot.text->clear();
  } else {
    slot.optional->reset();
  }
}

// Fills every placeholder from the credential store. A value stored in the file itself is
// kept: it is the current one and moves to the credential store at the next save.
void fill_credentials(PublishingStoreData& data, state::CredentialStore& credentials, const common::log::LogSink& log) {
  for (const auto& slot : credential_slots(data)) {
    if (!is_placeholder(slot)) continue;
    auto found = credentials.lookup(slot.item);
    if (!found) {
      log.write_line("warn", "publishing", "could not read publishing credential item=" + slot.item,
                     found.error().message());
      continue;
    }
    if (*found) set_slot(slot, std::move(**found));
  }
}

// Moves every credential value of `data` to the credential store and leaves the placeholder.
std::expected<void, common::Error> stash_credentials(PublishingStoreData& data, state::CredentialStore& credentials,
                                                     const common::log::LogSink& log) {
  for (const auto& slot : credential_slots(data)) {
    if (is_placeholder(slot)) continue;
    auto kept = credentials.store(slot.item, slot_value(slot));
    if (!kept) {
      log.write_line("error", "publishing", "credential store refused publishing credential item=" + slot.item,
                     kept.error().message());
      return std::unexpected(common::Error::failed(
          "failed to keep the publishing credentials in the credential store: " + kept.error().message()));
    }
    clear_slot(slot);
  }
  // Settings the user cleared leave no secret behind.
  std::vector<std::string> gone;
  if (!data.settings.youtube_client_secret) gone.emplace_back(kClientSecretItem);
  if (!data.settings.youtube_pending_oauth) gone.emplace_back(kCodeVerifierItem);
  for (const auto& item : gone) {
    auto removed = credentials.remove(item);
    if (!removed) {
      log.write_line("warn", "publishing", "could not remove publishing credential item=" + item,
                     removed.error().message());
    }
  }
  return {};
}

// The older layout's single account becomes the first channel.
void migrate_single_account(PublishingStoreData& data) {
  if (!data.youtube_accounts.empty() || !data.youtube_account || !data.youtube_token ||
      !data.youtube_account->account_id) {
    return;
  }
  const YoutubeAccount& account = *data.youtube_account;
  YoutubeAuthorizedChannel channel;
  channel.channel_id = *account.account_id;
  channel.title = account.display_name.value_or("YouTube channel");
  channel.thumbnail_url = account.avatar_url;
  channel.scopes = account.scopes;
  channel.connected_at = account.connected_at;
  channel.token = *data.youtube_token;
  data.youtube_accounts.push_back(std::move(channel));
  if (!data.settings.youtube_default_channel_id) data.settings.youtube_default_channel_id = *account.account_id;
}

}  // namespace

YoutubeAuthorizedChannelSummary youtube_account_summary(const YoutubeAuthorizedChannel& channel) {
  return YoutubeAuthorizedChannelSummary{channel.channel_id, channel.title, channel.thumbnail_url, channel.scopes,
                                         channel.connected_at};
}

// ---- the store -------------------------------------------------------------------------------

PublishingStore::PublishingStore(std::filesystem::path path, std::shared_ptr<state::CredentialStore> credentials,
                                 common::log::LogSink log)
    : path_(std::move(path)), credentials_(std::move(credentials)), log_(std::move(log)) {}

std::shared_ptr<PublishingStore> PublishingStore::create(std::filesystem::path path,
                                                         std::shared_ptr<state::CredentialStore> credentials,
                                                         common::log::LogSink log) {
  if (!credentials) credentials = state::secret_service(path.parent_path().string());
  std::shared_ptr<PublishingStore> store(new PublishingStore(std::move(path), std::move(credentials), std::move(log)));
  store->load();
  return store;
}

void PublishingStore::load() {
  auto damaged = [this](const std::string& reason) {
    std::fprintf(stderr, "failed to parse Kestrova publishing state file %s: %s\n", path_.c_str(), reason.c_str());
    log_.write_line("error", "publishing", "failed to parse publishing state file path=" + path_.string(), reason);
    common::files::keep_corrupt_copy(path_);
  };
  // Only a missing file is a fresh start: one that exists but cannot be read, or is not
  // UTF-8, is kept aside like one that does not parse, so that no save overwrites it unseen.
  auto text = common::files::read_state_text(path_);
  if (!text) return damaged(text.error().message());
  if (!*text) return;
  auto data = read_store_data(**text);
  if (!data) return damaged(data.error().message());
  fill_credentials(*data, *credentials_, log_);
  migrate_single_account(*data);
  auto guard = data_.lock();
  if (guard) **guard = std::move(*data);
}

std::expected<void, common::Error> PublishingStore::save() {
  auto save_guard = save_lock_.lock();
  if (!save_guard) return std::unexpected(common::Error::failed(kPoisonedLock));
  std::error_code ec;
  const auto folder = path_.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return std::unexpected(common::Error::failed("failed to create folder " + folder.string() + ": " + ec.message()));
  }
  PublishingStoreData copy;
  {
    auto guard = data_.lock();
    if (!guard) return std::unexpected(common::Error::failed(kPoisonedLock));
    copy = **guard;
  }
  if (auto stashed = stash_credentials(copy, *credentials_, log_); !stashed) return std::unexpected(stashed.error());
  return common::files::write_atomically(path_, write_store_data(copy));
}

PublishingState PublishingStore::state() {
  auto guard = data_.lock();
  if (!guard) throw common::InternalError("publishing store poisoned");
  const PublishingStoreData& data = **guard;
  PublishingState out;
  const YoutubeAuthorizedChannel* current = nullptr;
  if (data.settings.youtube_default_channel_id) {
    for (const auto& channel : data.youtube_accounts) {
      if (channel.channel_id == *data.settings.youtube_default_channel_id) {
        current = &channel;
        break;
      }
    }
  }
  if (current == nullptr && !data.youtube_accounts.empty()) current = &data.youtube_accounts.front();
  out.settings = data.settings;
  out.tasks = data.tasks;
  std::stable_sort(out.tasks.begin(), out.tasks.end(),
                   [](const PublishingTask& a, const PublishingTask& b) { return a.created_at > b.created_at; });
  for (const auto& channel : data.youtube_accounts) out.youtube_accounts.push_back(youtube_account_summary(channel));
  if (current != nullptr) {
    out.youtube_account = YoutubeAccount{current->channel_id, current->title, current->thumbnail_url, current->scopes,
                                         current->connected_at};
  } else {
    out.youtube_account = data.youtube_account;
  }
  return out;
}

std::expected<PublishingState, common::Error> PublishingStore::replace_settings(PublishingSettings settings) {
  {
    auto guard = data_.lock();
    if (!guard) return std::unexpected(common::Error::failed(kPoisonedLock));
    (*guard)->settings = std::move(settings);
  }
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  try {
    return state();
  } catch (const common::InternalError& e) {
    return std::unexpected(common::Error::failed(e.what()));
  }
}

std::expected<PublishingState, common::Error> save_publishing_settings(PublishingStore& store,
                                                                       PublishingSettings settings) {
  return store.replace_settings(std::move(settings));
}

}  // namespace state
