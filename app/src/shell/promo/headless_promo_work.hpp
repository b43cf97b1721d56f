#pragma once
// The work of a headless promo's own analysis: a folder "tasks/<id>" in the data directory
// that carries over a kill. Its record "headless-promo.json" names the video it is for (path,
// size, modification time) and how far the promo came; its lock "headless-promo.lock" is held
// by the promo that works in it.
//
//   auto work = PromoWork::claim(data_dir, key, out);  // resumes the unfinished promo of the key
//   ... analyse into work->work_dir() ...
//   work->mark_rendering(outcome);  // the analysis is done: a kill from here resumes at the renders
//   ... render ...
//   work->mark_completed();         // or, when any step failed: work->discard();
//
// A claim first removes the work of promos that failed (their removal did not finish) or were
// abandoned (their video is gone or changed), and the half-written renders
// ("*.rendering.tmp.mp4") of the folder it resumes. A completed promo's folder is never touched:
// its report names the clips rendered from it.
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

namespace shell::promo {

// What makes two promos the same work.
struct PromoKey {
  std::string sourceVideo;  // canonical
  uint64_t sourceSize = 0;
  int64_t sourceModifiedNs = 0;
  bool profanityFilter = false;

  bool operator==(const PromoKey&) const = default;
};

// The key of a video as it is on disk now; the system's error text when it cannot be read.
std::expected<PromoKey, std::string> promo_key_of(const std::filesystem::path& canonical_source, bool profanity_filter);

// "headless-promo.json".
struct PromoRecord {
  std::string sourceVideo;
  uint64_t sourceSize = 0;
  int64_t sourceModifiedNs = 0;
  bool profanityFilter = false;
  std::string phase = "analysing";  // "analysing", "rendering", "completed" or "failed"
  // The analysis's documents, from "rendering" on.
  std::optional<std::string> manifestPath, highlightScriptPath, videoSpecPath;

  PromoKey key() const { return {sourceVideo, sourceSize, sourceModifiedNs, profanityFilter}; }
};

// The record in a file's text; the reading error's text when it is not one.
std::expected<PromoRecord, std::string> read_promo_record(std::string_view text);
std::string write_promo_record(const PromoRecord& record);

class PromoWork {
 public:
  // The folder of an unfinished promo of `key` whose lock is free, else a new "tasks/<uuid>".
  // Lines about resumed and removed work go to `out`.
  static std::expected<PromoWork, std::string> claim(const std::filesystem::path& data_dir, const PromoKey& key,
                                                     std::ostream& out);
  PromoWork(PromoWork&& other) noexcept;
  PromoWork& operator=(PromoWork&&) = delete;
  ~PromoWork();  // releases the lock

  const std::string& id() const { return id_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // True when the folder is an earlier promo's.
  bool resumed() const { return resumed_; }
  // The record as claimed (its documents tell a resumed promo whose analysis was done).
  const PromoRecord& record() const { return record_; }

  std::expected<void, std::string> mark_rendering(const PromoRecord& with_documents);
  std::expected<void, std::string> mark_completed();
  // The promo failed: its folder and its rendered clips go (the record says "failed" first, so
  // that the next claim finishes a removal this one could not).
  void discard();

 private:
  PromoWork(std::filesystem::path data_dir, std::string id, PromoRecord record, int lock_fd, bool resumed);
  std::expected<void, std::string> save();

  std::filesystem::path data_dir_;
  std::string id_;
  std::filesystem::path work_dir_;
  PromoRecord record_;
  int lock_fd_ = -1;
  bool resumed_ = false;
};

}  // namespace shell::promo
