/*
 * Turns requests for still images into cached JPEG files and reports a path or an error for each
 * item. ensure_task_thumbnails checks the task, finds the video behind each item and passes the
 * usable ones to the generator one by one. The generator builds the file name from key, time and
 * source signature, returns an existing image at once, and otherwise extracts a new one under its
 * lock into a temporary file that is renamed into place. Since the name carries the signature,
 * nothing has to be invalidated: a changed source simply misses the cache. The rest turns results
 * into JSON and back.
 */
#include "project/data/thumbnails.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <map>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "media/kestrova_ffi.hpp"
#include "project/project_files.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"

namespace project::data {

namespace fs = std::filesystem;

namespace {

using common::files::remove_quietly;

// Lowest byte first: the value 0x0102 written with 2 bytes gives 02 01. The width is the caller's
// choice and not the value's, so the hashed fields keep fixed lengths.
void append_le(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(static_cast<unsigned>(value >> (8 * i)) & 0xFF);
}

// The time as whole milliseconds, halves away from zero.
uint64_t time_millis(double seconds) {
  // 0.0625 s is 62.5 ms and becomes 63.
  double ms = std::round(seconds * 1000.0);
  // Converting a double beyond the range of uint64_t is undefined, so the value is capped just
  // below 2^64 (about 1.845e19). Negative and NaN times must not get here; ensure_one rejects them
  // first.
  return ms >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ms);
}

// No value gives 640; otherwise the bounds apply, so 100 becomes 160 and 4000 becomes 1920.
int32_t clamped_dimension(const std::optional<int32_t>& value) {
  if (!value) return 640;
  return *value < 160 ? 160 : (*value > 1920 ? 1920 : *value);
}

// failed and made keep the rule that a result has exactly one of path and error set.
ThumbnailResult failed(const std::string& key, std::string error) { return {key, std::nullopt, std::move(error)}; }
ThumbnailResult made(const std::string& key, const fs::path& path) {
  return {key, common::text::lossy_utf8(path.native()), std::nullopt};
}

}  // namespace

// Wraps the media core's function in a lambda of the ThumbnailExtract shape, so the other
// constructor can put a different extraction in its place.
ThumbnailGenerator::ThumbnailGenerator()
    : extract_([](const fs::path& source, const fs::path& output, double time_sec,
                  int32_t dimension) -> std::expected<void, common::Error> {
        return media::extract_thumbnail(source, output, time_sec, dimension);
      }) {}

// stat follows links, so a link to a large enough regular file counts. The size stands in for
// decoding the image: exactly 128 bytes is refused, and so is a path that cannot be read.
bool usable_thumbnail(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 128;
}

// The order of the hashed parts is path, size, time, version; changing it renames every cached
// image. Cutting the digest to 12 hex digits keeps 48 bits of it.
std::string thumbnail_source_signature(const fs::path& path, const std::optional<std::string>& version) {
  common::crypto::Hasher hasher;
  hasher.update(common::text::lossy_utf8(path.native()));
  struct stat st;
  // A source that cannot be read still gets a signature, from its path and version alone; the
  // failure then shows up in the extraction.
  if (::stat(path.c_str(), &st) == 0) {
    std::string bytes;
    append_le(bytes, static_cast<uint64_t>(st.st_size), 8);
    // A time before 1970 is left out, because a negative count would wrap round in the unsigned
    // arithmetic.
    if (st.st_mtim.tv_sec >= 0) {
      // Widened before the multiplication so that the product cannot overflow: 2 s and 5 ns give
      // 2000000005.
      unsigned __int128 nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                                static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
      append_le(bytes, nanos, 16);
    }
    hasher.update(bytes);
  }
  if (version) hasher.update(*version);
  return hasher.finish_hex().substr(0, 12);
}

// Works through the key one UTF-8 sequence at a time, so a character of several bytes becomes a
// single "-". For example " café 1" turns into "-caf--1" and, once trimmed, "caf--1".
std::string sanitize_thumbnail_key(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    size_t n = common::text::utf8_sequence_length(key, i);
    char c = key[i];
    bool keep =
        n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    out += keep ? c : '-';
    // A length of 0 still moves on by one byte, otherwise the loop would never end.
    i += n ? n : 1;
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "frame";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // The text is pure ASCII by now, so cutting at a byte count cannot split a character.
  if (out.size() > 80) out.resize(80);
  return out;
}

std::vector<ThumbnailResult> ThumbnailGenerator::ensure_thumbnails_blocking(
    const fs::path& source, const fs::path& cache_dir,
    const std::vector<project::exports::ThumbnailRequestItem>& items) {
  std::vector<ThumbnailResult> out;
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(cache_dir, ec);
  if (ec) {
    // The folder's error is repeated for each item, which keeps the promise of one result per
    // item.
    for (const auto& item : items) out.push_back(failed(item.key, "Cannot create thumbnail cache: " + ec.message()));
    return out;
  }
  // Worked out once, so items without a cacheVersion share a single metadata lookup.
  std::string signature = thumbnail_source_signature(source, std::nullopt);
  for (const auto& item : items) out.push_back(ensure_one(source, cache_dir, signature, item));
  return out;
}

// Checks for a cached image twice, before and after taking the lock. The first check lets a cached
// image be returned without waiting for an extraction that is running; the second catches an image
// that another thread finished during the wait.
ThumbnailResult ThumbnailGenerator::ensure_one(const fs::path& source, const fs::path& cache_dir,
                                               const std::string& base_signature,
                                               const project::exports::ThumbnailRequestItem& item) {
  if (!std::isfinite(item.timeSec) || item.timeSec < 0) return failed(item.key, "Invalid thumbnail time");
  // An item with its own version needs its own signature, as the version is part of the hash.
  std::string version = item.cacheVersion ? thumbnail_source_signature(source, item.cacheVersion) : base_signature;
  // Key "cover" at 1.5 s gives "cover-1500-" followed by the 12 digits and ".jpg".
  fs::path target = cache_dir / (sanitize_thumbnail_key(item.key) + "-" + std::to_string(time_millis(item.timeSec)) +
                                 "-" + version + ".jpg");
  if (usable_thumbnail(target)) return made(item.key, target);
  auto guard = generation_lock_.lock();
  if (!guard) return failed(item.key, "Thumbnail worker unavailable: poisoned lock: another task failed inside");
  if (usable_thumbnail(target)) return made(item.key, target);
  return generate_locked(source, cache_dir, target, item);
}

// Runs with generation_lock_ held by ensure_one. Each way out either renames the temporary file to
// the target or removes it.
ThumbnailResult ThumbnailGenerator::generate_locked(const fs::path& source, const fs::path& cache_dir,
                                                    const fs::path& target,
                                                    const project::exports::ThumbnailRequestItem& item) {
  // The temporary file lies in the cache folder itself, so the rename stays within one directory
  // and the target name never shows a half-written image. The UUID keeps names from colliding.
  fs::path temp = cache_dir / (".thumbnail-" + common::crypto::uuid_v4() + ".tmp");
  if (auto extracted = extract_(source, temp, item.timeSec, clamped_dimension(item.maxDimension)); !extracted) {
    remove_quietly(temp);
    return failed(item.key, extracted.error().message());
  }
  // An extraction can report success and still leave no file or a tiny one; that must not enter
  // the cache, where later checks would refuse it each time.
  if (!usable_thumbnail(temp)) {
    remove_quietly(temp);
    return failed(item.key, "Generated thumbnail is empty");
  }
  // The lock belongs to this generator alone, so the target may have been made by other means
  // meanwhile; that image is kept.
  if (usable_thumbnail(target)) {
    remove_quietly(temp);
    return made(item.key, target);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    remove_quietly(temp);
    return failed(item.key, "Cannot cache thumbnail: " + ec.message());
  }
  return made(item.key, target);
}

// Errors that concern the whole request are returned before an image is made; a missing video or
// clip only fails its own item. The activity guard lives until the function returns and so covers
// the extraction too.
std::expected<std::vector<ThumbnailResult>, common::Error> ensure_task_thumbnails(
    const common::files::AppPaths& folders, const state::TaskStore& store, const TaskThumbnailInputs& inputs,
    const project::exports::EnsureTaskThumbnailsRequest& request) {
  if (!inputs.generator) return std::unexpected(common::Error::unavailable("Thumbnail worker unavailable"));
  std::string id(common::text::trim_white_space(request.localId));
  // Held before the record is read: a deletion that starts later waits for the images, and
  // one that ended before has already removed the record.
  std::optional<runtime::ActivityGuard> activity;
  if (inputs.activities) {
    activity = inputs.activities->activity_unless_removing(id);
    if (!activity) return std::unexpected(common::Error::busy(std::string(runtime::kProjectBeingDeleted)));
  }
  auto task = store.task(id);
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  if (request.items.size() > kMaxThumbnailItems)
    return std::unexpected(common::Error::invalid_input("Too many thumbnail requests"));
  auto work_dir = runtime::task_work_dir(folders, id);
  if (!work_dir) return std::unexpected(work_dir.error());
  fs::path cache_dir = *work_dir / "thumbnails";

  // Stays empty without render_states, and then each clip item fails. If a clip id occurs twice,
  // the first state is kept.
  std::map<std::string, RenderedClipState> renders;
  if (inputs.render_states)
    for (auto& state : inputs.render_states(id)) renders.emplace(state.clipId, std::move(state));

  // Results can come in another order than the items: if the first item needs extraction and the
  // second has no clip, the second's error comes first. Callers must match them by key.
  std::vector<ThumbnailResult> results;
  std::vector<std::pair<fs::path, project::exports::ThumbnailRequestItem>> work;
  for (const auto& item : request.items) {
    if (!item.clipId) {
      if (json_file_ready(task->sourceVideoPath))
        work.emplace_back(task->sourceVideoPath, item);
      else
        results.push_back(failed(item.key, "Source video file not found"));
      continue;
    }
    auto it = renders.find(*item.clipId);
    if (it != renders.end() && it->second.status == "ready" && it->second.outputPath &&
        json_file_ready(*it->second.outputPath)) {
      // The request is const, so the version is set on a copy. Using updatedAt gives a clip
      // rendered again a new image name even if its file keeps the same path, size and time.
      project::exports::ThumbnailRequestItem clip_item = item;
      clip_item.cacheVersion = it->second.updatedAt;
      work.emplace_back(*it->second.outputPath, std::move(clip_item));
    } else {
      results.push_back(failed(item.key, "Rendered clip is not available for thumbnail generation"));
    }
  }
  // One item per call, since each may have a different source.
  for (const auto& [source, item] : work)
    for (auto& result : inputs.generator->ensure_thumbnails_blocking(source, cache_dir, {item}))
      results.push_back(std::move(result));
  // Access is granted only after all images exist. One refusal fails the command, but the images
  // stay cached for the next request.
  for (const auto& result : results) {
    if (!result.path || !inputs.allow_asset) continue;
    if (auto allowed = inputs.allow_asset(*result.path); !allowed) return std::unexpected(allowed.error());
  }
  return results;
}

// Absent values are written as null and not left out, because the reader requires all three keys.
nlohmann::ordered_json thumbnail_results_json(const std::vector<ThumbnailResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json record;
    record["key"] = r.key;
    record["path"] = r.path ? nlohmann::ordered_json(*r.path) : nullptr;
    record["error"] = r.error ? nlohmann::ordered_json(*r.error) : nullptr;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace project::data

// The specialization has to come before read_thumbnail_results, whose read_text call uses it for
// the element type; that is why the namespace is closed and opened again around it.
template <>
struct common::json::RecordDef<project::data::ThumbnailResult> {
  static const RecordDefinition<project::data::ThumbnailResult>& get() {
    using R = project::data::ThumbnailResult;
    static const RecordDefinition<R> def{
        "ThumbnailResult",
        {field("key", &R::key, Presence::Required), field("path", &R::path, Presence::Required),
         field("error", &R::error, Presence::Required)},
        false};
    return def;
  }
};

namespace project::data {

// The reason for a failed read is dropped; the caller only learns that there are no results.
std::optional<std::vector<ThumbnailResult>> read_thumbnail_results(std::string_view text) {
  auto out = common::json::read_text<std::vector<ThumbnailResult>>(text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace project::data
