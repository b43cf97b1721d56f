#include "shell/promo/headless_promo_work.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files/atomic_file.hpp"
#include "common/files/file_identity.hpp"
#include "common/json/json_record.hpp"
#include "common/files/storage_ids.hpp"
#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "common/json/json_reader.hpp"

template <>
struct common::json::RecordDef<shell::promo::PromoRecord> {
  static const RecordDefinition<shell::promo::PromoRecord>& get() {
    using T = shell::promo::PromoRecord;
    constexpr auto R = Presence::Required;
    static const RecordDefinition<T> def{"PromoRecord",
                                         {
                                             field("sourceVideo", &T::sourceVideo, R),
                                             field("sourceSize", &T::sourceSize, R),
                                             field("sourceModifiedNs", &T::sourceModifiedNs, R),
                                             field("sourceContentSha256", &T::sourceContentSha256),
                                             field("profanityFilter", &T::profanityFilter, R),
                                             field("profanityListSha256", &T::profanityListSha256),
                                             field("phase", &T::phase, R),
                                             field("manifestPath", &T::manifestPath),
                                             field("highlightScriptPath", &T::highlightScriptPath),
                                             field("videoSpecPath", &T::videoSpecPath),
                                         },
                                         false};
    return def;
  }
};

namespace shell::promo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecordName = "headless-promo.json";
constexpr const char* kLockName = "headless-promo.lock";
constexpr std::string_view kRenderTemporarySuffix = ".rendering.tmp.mp4";

// The folder's lock, taken without waiting; -1 when another promo holds it (or it cannot be made).
int try_lock(const fs::path& folder) {
  int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_lock(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

fs::path rendered_clips_of(const fs::path& data_dir, const std::string& id) {
  return data_dir / "rendered-clips" / common::files::safe_storage_id(id);
}

// Removes a promo's folder and its rendered clips; the first failure's text.
std::optional<std::string> remove_promo_files(const fs::path& data_dir, const std::string& id) {
  for (const fs::path& folder : {rendered_clips_of(data_dir, id), data_dir / "tasks" / id}) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return folder.string() + ": " + ec.message();
  }
  return std::nullopt;
}

// Half-written renders a kill left in the promo's rendered clips.
void remove_render_temporaries(const fs::path& folder, std::ostream& out) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().ends_with(kRenderTemporarySuffix))
      found.push_back(it->path());
  }
  for (const auto& path : found) {
    fs::remove(path, ec);
    out << "Removed an unfinished render " << path.string() << "\n";
  }
}

// Why a promo's folder may go: it failed, or its video is gone or changed. A folder whose
// record is damaged never goes: its work may be whole (see rebuilt_record).
std::optional<std::string> removal_reason(const std::expected<PromoRecord, common::Error>& record) {
  if (!record) return std::nullopt;
  if (record->phase == "failed") return std::string("it failed");
  auto now = promo_key_of(record->sourceVideo, {record->profanityFilter, record->profanityListSha256});
  if (!now || !now->same_work(record->key())) return std::string("its video is gone or changed");
  return std::nullopt;
}

std::expected<PromoRecord, common::Error> read_record_file(const fs::path& folder) {
  auto text = common::files::read_file(folder / kRecordName);
  if (!text) return std::unexpected(common::Error::failed(text.error().message));
  return read_promo_record(*text);
}

// A JSON document of the folder, read whole; none when it is missing or damaged.
std::optional<json> whole_document(const fs::path& path) {
  auto text = common::files::read_file(path);
  if (!text) return std::nullopt;
  auto value = common::json::parse_or_discarded<json>(*text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Whether the analysis's input contract names this video by its identity (an analysis not yet
// finished keeps it).
bool contract_names(const fs::path& folder, const PromoKey& key) {
  auto contract = whole_document(folder / "local-pipeline-input.json");
  if (!contract) return false;
  const json source = contract->value("input", json::object()).value("source", json::object());
  return source.value("content_sha256", std::string()) == key.sourceContentSha256 &&
         source.value("size", uint64_t{0}) == key.sourceSize &&
         source.value("modified_ms", int64_t{-1}) == key.sourceModifiedNs / 1'000'000;
}

// Whether the promo's rendered clips were all cut from this video (their checkpoints name its
// size and modification time), and there is at least one.
bool clips_cut_from(const fs::path& clips, const PromoKey& key) {
  size_t found = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(clips, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "master.render.json") continue;
    auto checkpoint = whole_document(it->path());
    if (!checkpoint || checkpoint->value("sourceBytes", uint64_t{0}) != key.sourceSize ||
        checkpoint->value("sourceModifiedNanos", std::string()) != std::to_string(key.sourceModifiedNs))
      return false;
    ++found;
  }
  return found > 0;
}

// The record of a folder whose own record is damaged, made again for `key` from what the work
// left: none unless its documents name this video (the input contract of an unfinished
// analysis, or the checkpoints of the clips rendered from a finished one) with these options (the
// manifest's profanity filter, the list kept beside the analysis). A finished analysis whose
// documents are whole goes on at its renders, every clip still matching reused; otherwise the
// analysis resumes from its stored nodes.
std::optional<PromoRecord> rebuilt_record(const fs::path& data_dir, const std::string& id, const PromoKey& key) {
  const fs::path folder = data_dir / "tasks" / id;
  if (!contract_names(folder, key) && !clips_cut_from(rendered_clips_of(data_dir, id), key)) return std::nullopt;
  const auto manifest = whole_document(folder / "manifest.json");
  if (manifest && manifest->contains("profanity_filter") &&
      manifest->value("profanity_filter", false) != key.profanityFilter)
    return std::nullopt;
  const fs::path list = folder / "profanity-list.json";
  if (!key.profanityListSha256.empty() && common::crypto::file_sha256_hex(list).value_or("") != key.profanityListSha256)
    return std::nullopt;
  PromoRecord record{.sourceVideo = key.sourceVideo,
                     .sourceSize = key.sourceSize,
                     .sourceModifiedNs = key.sourceModifiedNs,
                     .sourceContentSha256 = key.sourceContentSha256,
                     .profanityFilter = key.profanityFilter,
                     .profanityListSha256 = key.profanityListSha256};
  const fs::path script = folder / "highlight-script.json", spec = folder / "video-spec.json";
  if (whole_document(script) && whole_document(spec)) {
    record.phase = "rendering";
    if (manifest) record.manifestPath = (folder / "manifest.json").string();
    record.highlightScriptPath = script.string();
    record.videoSpecPath = spec.string();
  }
  return record;
}

}  // namespace

bool PromoKey::same_work(const PromoKey& other) const {
  return !sourceContentSha256.empty() && sourceSize == other.sourceSize &&
         sourceModifiedNs == other.sourceModifiedNs && sourceContentSha256 == other.sourceContentSha256 &&
         profanityFilter == other.profanityFilter && profanityListSha256 == other.profanityListSha256;
}

std::expected<PromoKey, common::Error> promo_key_of(const fs::path& canonical_source, const PromoOptions& options) {
  auto identity = common::files::identity_of(canonical_source);
  if (!identity) return std::unexpected(identity.error());
  return PromoKey{.sourceVideo = canonical_source.string(),
                  .sourceSize = identity->size,
                  .sourceModifiedNs = identity->modified_ns,
                  .sourceContentSha256 = identity->content_sha256,
                  .profanityFilter = options.profanityFilter,
                  .profanityListSha256 = options.profanityListSha256};
}

std::expected<PromoRecord, common::Error> read_promo_record(std::string_view text) {
  auto record = common::json::read_text<PromoRecord>(text);
  if (!record) return std::unexpected(common::Error::invalid_input(record.error().message));
  return std::move(*record);
}

std::string write_promo_record(const PromoRecord& record) { return common::json::write_pretty(record); }

std::expected<PromoWork, common::Error> PromoWork::claim(const fs::path& data_dir, const PromoKey& key,
                                                         std::ostream& out, common::log::LogSink log) {
  std::optional<PromoWork> completed, unfinished;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "tasks", ec)) {
    const std::string id = entry.path().filename().string();
    if (!entry.is_directory(ec) || entry.is_symlink(ec) || !fs::exists(entry.path() / kRecordName, ec)) continue;
    if (!common::files::check_task_folder_id(id)) continue;
    int fd = try_lock(entry.path());
    if (fd < 0) continue;  // a promo works in it now
    auto record = read_record_file(entry.path());
    if (!record) {
      // Set aside and rebuilt when the documents show it is this video's work; kept as it is
      // otherwise (another video's promo may still take it up).
      auto rebuilt = rebuilt_record(data_dir, id, key);
      if (!rebuilt || unfinished) {
        log.log_event(
            "warn", "headless-promo",
            "the record of headless promo " + id + " is damaged (" + record.error().message() + "); its work is kept");
        close_lock(fd);
        continue;
      }
      std::error_code moved;
      fs::rename(entry.path() / kRecordName, entry.path() / (std::string(kRecordName) + ".corrupt"), moved);
      out << "The record of headless promo " << id << " is damaged (" << record.error().message() << "); it is kept as "
          << kRecordName << ".corrupt and rebuilt from the analysis documents\n";
      log.log_event("warn", "headless-promo",
                    "rebuilt the damaged record of headless promo " + id + " phase=" + rebuilt->phase);
      unfinished.emplace(PromoWork(data_dir, id, std::move(*rebuilt), fd, true, log));
      if (auto saved = unfinished->save(); !saved)
        log.log_event("warn", "headless-promo", "cannot save the rebuilt record: " + saved.error().message());
      continue;
    }
    const bool same = record->key().same_work(key);
    if (record && record->phase == "completed") {
      if (same && key.reusable_when_completed() && !completed)
        completed.emplace(PromoWork(data_dir, id, std::move(*record), fd, true, log));
      else
        close_lock(fd);
    } else if (same && record->phase != "failed" && !unfinished) {
      unfinished.emplace(PromoWork(data_dir, id, std::move(*record), fd, true, log));
    } else if (auto reason = removal_reason(record)) {
      if (auto failed = remove_promo_files(data_dir, id))
        log.log_event("warn", "headless-promo", "failed to remove promo work " + *failed);
      else
        out << "Removed the work of headless promo " << id << ": " << *reason << "\n";
      close_lock(fd);
    } else {
      close_lock(fd);
    }
  }
  std::optional<PromoWork>& chosen = completed ? completed : unfinished;
  if (chosen) {
    if (completed) {
      chosen->reused_completed_ = true;
    } else {
      out << "Resuming unfinished headless promo " << chosen->id() << "\n";
    }
    // The video may lie elsewhere now: the record names it where this promo found it.
    chosen->record_.sourceVideo = key.sourceVideo;
    remove_render_temporaries(rendered_clips_of(data_dir, chosen->id()), out);
    return std::move(*chosen);
  }
  const std::string id = common::crypto::uuid_v4();
  fs::create_directories(data_dir / "tasks" / id, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  int fd = try_lock(data_dir / "tasks" / id);
  if (fd < 0)
    return std::unexpected(common::Error::failed("cannot lock the promo folder " + (data_dir / "tasks" / id).string()));
  PromoRecord record{.sourceVideo = key.sourceVideo,
                     .sourceSize = key.sourceSize,
                     .sourceModifiedNs = key.sourceModifiedNs,
                     .sourceContentSha256 = key.sourceContentSha256,
                     .profanityFilter = key.profanityFilter,
                     .profanityListSha256 = key.profanityListSha256};
  PromoWork work(data_dir, id, std::move(record), fd, false, std::move(log));
  if (auto saved = work.save(); !saved) return std::unexpected(saved.error());
  return work;
}

PromoWork::PromoWork(fs::path data_dir, std::string id, PromoRecord record, int lock_fd, bool resumed,
                     common::log::LogSink log)
    : data_dir_(std::move(data_dir)),
      id_(std::move(id)),
      work_dir_(data_dir_ / "tasks" / id_),
      record_(std::move(record)),
      lock_fd_(lock_fd),
      resumed_(resumed),
      log_(std::move(log)) {}

PromoWork::PromoWork(PromoWork&& other) noexcept
    : data_dir_(std::move(other.data_dir_)),
      id_(std::move(other.id_)),
      work_dir_(std::move(other.work_dir_)),
      record_(std::move(other.record_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      resumed_(other.resumed_),
      reused_completed_(other.reused_completed_),
      log_(std::move(other.log_)) {}

PromoWork::~PromoWork() { close_lock(lock_fd_); }

std::expected<void, common::Error> PromoWork::save() {
  if (auto done = common::files::write_atomically(work_dir_ / kRecordName, write_promo_record(record_)); !done)
    return std::unexpected(done.error());
  return {};
}

fs::path PromoWork::rendered_clips_dir() const { return rendered_clips_of(data_dir_, id_); }

std::vector<fs::path> PromoWork::rendered_clips() const {
  std::vector<fs::path> clips;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(rendered_clips_dir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.ends_with(".mp4") && name.find(".tmp") == std::string::npos)
      clips.push_back(it->path());
  }
  return clips;
}

std::expected<void, common::Error> PromoWork::mark_rendering(const PromoRecord& with_documents) {
  record_.manifestPath = with_documents.manifestPath;
  record_.highlightScriptPath = with_documents.highlightScriptPath;
  record_.videoSpecPath = with_documents.videoSpecPath;
  record_.phase = "rendering";
  return save();
}

std::expected<void, common::Error> PromoWork::mark_completed() {
  record_.phase = "completed";
  return save();
}

void PromoWork::discard() {
  if (reused_completed_) return;  // the earlier promo's report still names its clips
  record_.phase = "failed";
  (void)save();
  if (auto failed = remove_promo_files(data_dir_, id_))
    log_.log_event("warn", "headless-promo", "failed to remove promo work " + *failed);
}

}  // namespace shell::promo
