#pragma once
// The work of a headless promo's own analysis: a folder "tasks/<id>" in the data directory
// that carries over a kill and serves the next promo of the same video. Its record
// "headless-promo.json" names the video it is for (path, size, modification time and a hash of
// its first and last MiB, common/files/file_identity.hpp), the options that change the result and how
// far the promo came; its lock "headless-promo.lock" is held by the promo that works in it.
//
//   auto work = PromoWork::claim(data_dir, key, out, log);  // the finished or unfinished work of the key
//   if (work->record().phase == "completed") ... the analysis and its clips are there ...
//   ... analyse into work->work_dir() ...
//   work->mark_rendering(outcome);  // the analysis is done: a kill from here resumes at the renders
//   ... render ...
//   work->mark_completed();         // or, when the analysis failed: work->discard();
//
// A promo that fails after its analysis keeps its folder as "rendering": the next claim of
// the same video resumes it, with the clips it finished.
//
// A claim takes the completed promo of the same video and options (wherever the video lies now)
// before an unfinished one; a completed promo is never removed (its report names its clips), also
// when a later promo that reused it fails. A claim first removes the work of promos that failed
// (their removal did not finish) or were abandoned (their video is gone or changed), and the
// half-written renders ("*.rendering.tmp.mp4") of the folder it takes.
//
// Thread rules: one promo uses its PromoWork from one thread; promos in other processes are
// kept apart by the lock (a folder whose lock is held is neither claimed nor removed).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace shell::promo {

// What makes two promos the same work.
struct PromoKey {
  std::string sourceVideo;  // canonical; where the video was, not part of its identity
  uint64_t sourceSize = 0;
  int64_t sourceModifiedNs = 0;
  std::string sourceContentSha256;  // of its first and last MiB
  bool profanityFilter = false;
  // SHA-256 of the profanity list file given; empty when none was given (a list downloaded
  // from the service may change between promos, so a completed promo with one is not reused).
  std::string profanityListSha256;

  bool operator==(const PromoKey&) const = default;
  // The same video (by its identity, wherever it lies) with the same options.
  bool same_work(const PromoKey& other) const;
  // A completed promo of this key may serve a later promo of it.
  bool reusable_when_completed() const { return !profanityFilter || !profanityListSha256.empty(); }
};

// The options of a promo that change its result.
struct PromoOptions {
  bool profanityFilter = false;
  std::string profanityListSha256;
};

// The key of a video as it is on disk now; the system's error text when it cannot be read.
std::expected<PromoKey, common::Error> promo_key_of(const std::filesystem::path& canonical_source,
                                                    const PromoOptions& options);

// "headless-promo.json".
struct PromoRecord {
  std::string sourceVideo;
  uint64_t sourceSize = 0;
  int64_t sourceModifiedNs = 0;
  std::string sourceContentSha256;  // empty in the records of older builds: never the same work
  bool profanityFilter = false;
  std::string profanityListSha256;
  std::string phase = "analysing";  // "analysing", "rendering", "completed" or "failed"
  // The analysis's documents, from "rendering" on.
  std::optional<std::string> manifestPath, highlightScriptPath, videoSpecPath;

  PromoKey key() const {
    return {sourceVideo, sourceSize, sourceModifiedNs, sourceContentSha256, profanityFilter, profanityListSha256};
  }
};

// The record in a file's text; the reading error's text when it is not one.
std::expected<PromoRecord, common::Error> read_promo_record(std::string_view text);
std::string write_promo_record(const PromoRecord& record);

class PromoWork {
 public:
  // The folder of an unfinished promo of `key` whose lock is free, else a new "tasks/<uuid>".
  // Lines about resumed and removed work go to `out`; warnings (a damaged record, work that
  // could not be removed) to `log` (empty: the installed session), also later ones of the work.
  static std::expected<PromoWork, common::Error> claim(const std::filesystem::path& data_dir, const PromoKey& key,
                                                       std::ostream& out, common::log::LogSink log = {});
  PromoWork(PromoWork&& other) noexcept;
  PromoWork& operator=(PromoWork&&) = delete;
  ~PromoWork();  // releases the lock

  const std::string& id() const { return id_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // True when the folder is an earlier promo's.
  bool resumed() const { return resumed_; }
  // True when the folder is a completed promo's, taken to serve this one.
  bool reused_completed() const { return reused_completed_; }
  // The record as claimed (its documents tell a resumed promo whose analysis was done).
  const PromoRecord& record() const { return record_; }

  // The folder the promo's clips are rendered into, and the finished clips in it now.
  std::filesystem::path rendered_clips_dir() const;
  std::vector<std::filesystem::path> rendered_clips() const;

  std::expected<void, common::Error> mark_rendering(const PromoRecord& with_documents);
  std::expected<void, common::Error> mark_completed();
  // The promo's analysis failed: its folder and its rendered clips go (the record says "failed"
  // first, so that the next claim finishes a removal this one could not). A completed promo taken
  // to serve this one stays as it was.
  void discard();

 private:
  PromoWork(std::filesystem::path data_dir, std::string id, PromoRecord record, int lock_fd, bool resumed,
            common::log::LogSink log);
  std::expected<void, common::Error> save();

  std::filesystem::path data_dir_;
  std::string id_;
  std::filesystem::path work_dir_;
  PromoRecord record_;
  int lock_fd_ = -1;
  bool resumed_ = false;
  bool reused_completed_ = false;
  common::log::LogSink log_;
};

}  // namespace shell::promo
