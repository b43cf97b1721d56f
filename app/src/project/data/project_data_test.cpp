/*
 * Exercises the project data layer against a real task store and real files in a scratch folder:
 * loading of artifacts, library figures, task thumbnails and project covers. Most tests replace
 * frame extraction by a recorder that writes filler bytes, so the number and order of its calls
 * show what was cached and what was made anew. The last test runs the actual extraction on a short
 * clip generated with ffmpeg. Tests change a task through the reference from add() and must call
 * save() before the store sees the change.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/threads/async_runtime.hpp"
#include "project/data/artifacts.hpp"
#include "project/data/covers.hpp"
#include "project/data/thumbnails.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using state::ClipTask;

using testing_support::write_text;

// Gives each test its own store, a source file of 1000 bytes and a TMPDIR inside the scratch
// folder. The bytes are no video, which is enough because the recorder never decodes them.
class ProjectDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tasks' temporary folders go below the scratch folder too.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", home_.root().c_str(), 1);
    store_ = state::TaskStore::open(home_.data_dir() / "state.json",
                                    {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
    source_ = home_.root() / "game.mp4";
    write_text(source_, std::string(1000, 'v'));
  }
  // The reference stays valid when further tasks are added, because push_back on a deque does not
  // move its elements; a vector would break the tests that hold several. Nothing reaches the store
  // until save().
  ClipTask& add(const std::string& id) {
    tasks_.push_back({});
    ClipTask& t = tasks_.back();
    t.localId = id;
    t.status = "completed";
    t.sourceVideoPath = source_.string();
    return t;
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here is
  // recorded but does not end the calling test.
  void save(const ClipTask& t) { ASSERT_TRUE(store_->upsert_task(t)); }
  // The variable belongs to the whole process, so it is put back, or removed if it was not set
  // before, to keep later tests away from a deleted scratch folder.
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Dereferences the result without a check, so it is meant only for ids that give a valid folder.
  fs::path work(const std::string& id) { return *runtime::task_work_dir(testing_support::environment_folders(), id); }

  testing_support::ScratchDataHome home_;
  std::shared_ptr<state::TaskStore> store_;
  fs::path source_;
  std::deque<ClipTask> tasks_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(ProjectDataTest, ArtifactsLoadAndNormalise) {
  ClipTask& t = add("a");
  save(t);
  EXPECT_EQ(project::data::load_task_artifacts_blocking(*store_, "b").error().message(), "Task not found");
  write_text(work("a") / "manifest.json", "{}");
  // The manifest file exists, yet the answer is the same as without one: the loader goes by the
  // path in the task record, not by what lies in the folder.
  EXPECT_EQ(project::data::load_task_artifacts_blocking(*store_, "a").error().message(), "Manifest not downloaded yet");

  t.manifestPath = (work("a") / "manifest.json").string();
  t.highlightScriptPath = (work("a") / "highlight-script.json").string();
  save(t);
  // The manifest can now be read, but the recorded highlight script has not been written. A script
  // that the record names must be readable, or the whole load fails.
  auto missing = project::data::load_task_artifacts_blocking(*store_, "a");
  ASSERT_FALSE(missing);

  // Two cases in one manifest: the empty "highlights" must be filled from the script with its
  // three entries, while the non-empty "sessions" must keep "own" and not take "other".
  write_text(work("a") / "manifest.json", R"({"highlights":[],"sessions":[{"id":"own"}],"duration_sec":0})");
  write_text(work("a") / "highlight-script.json",
             R"({"highlights":[{"id":1},{"id":2},{"id":3}],"sessions":[{"id":"other"}]})");
  t.editingScriptPath = (work("a") / "editing-script.json").string();
  save(t);
  // The editing script holds the key under its manifest name, which is not looked at. Only
  // "segments" is copied, as the second version of the file shows below.
  write_text(work("a") / "editing-script.json", R"({"editing_segments":[{"x":1}]})");
  auto bundle = project::data::load_task_artifacts_blocking(*store_, "a");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->manifest["highlights"].size(), 3u);
  EXPECT_EQ(bundle->manifest["sessions"][0]["id"], "own");
  EXPECT_FALSE(bundle->manifest.contains("editing_segments"));
  write_text(work("a") / "editing-script.json", R"({"segments":[{"x":1}]})");
  EXPECT_EQ(project::data::load_task_artifacts_blocking(*store_, "a")->manifest["editing_segments"].size(), 1u);

  // A manifest that is not an object has no keys to fill, so it must come back unchanged even
  // though the script has highlights.
  auto array =
      project::data::normalize_artifact_bundle(json::array(), json{{"highlights", json::array({1})}}, std::nullopt);
  EXPECT_EQ(array.manifest, json::array());
}

TEST_F(ProjectDataTest, LibraryStatsFallBackToTranscodeStateAndNulls) {
  ClipTask& a = add("a");
  a.manifestPath = (work("a") / "manifest.json").string();
  write_text(*a.manifestPath, R"({"highlights":[{},{}],"duration_sec":95})");
  save(a);
  ClipTask& b = add("b");
  b.manifestPath = (work("b") / "manifest.json").string();
  // Both values are present but useless: an object is not a list of clips, so the count stays
  // empty, and a duration of 0 sends the lookup to the transcode records.
  write_text(*b.manifestPath, R"({"highlights":{},"duration_sec":0})");
  b.sourceVideoPath = (home_.root() / "deleted.mp4").string();
  save(b);
  fs::path state = *runtime::task_temp_dir(home_.paths(), "b") / "transcode-state";
  // Makes sure that TMPDIR took effect before files are written below this folder and, at the end,
  // the folder is removed with all its contents.
  ASSERT_EQ(state.string().rfind(home_.root().string(), 0), 0u) << state;
  // Only the second file can answer: the first has a negative duration and the third lacks the
  // ".transcode.json" ending, so neither -1 nor 7 may appear, whatever order the folder is listed
  // in.
  write_text(state / "one.transcode.json", R"({"duration_sec":-1})");
  write_text(state / "two.transcode.json", R"({"duration_sec":120.5})");
  write_text(state / "three.json", R"({"duration_sec":7})");
  ClipTask& c = add("c");
  save(c);

  EXPECT_EQ(project::data::transcode_source_duration_sec(state), 120.5);
  auto stats = project::data::get_project_library_stats_blocking(home_.paths(), *store_);
  ASSERT_EQ(stats.size(), 3u);
  // Looked up by id, so the test does not depend on the order in which the store lists its tasks.
  std::map<std::string, project::data::ProjectLibraryStats> by_id;
  for (auto& s : stats) by_id[s.localId] = s;
  EXPECT_EQ(by_id["a"].clipCount, 2u);
  EXPECT_EQ(by_id["a"].sourceDurationSec, 95.0);
  EXPECT_EQ(by_id["a"].sourceSizeBytes, 1000u);
  EXPECT_FALSE(by_id["b"].clipCount);
  EXPECT_EQ(by_id["b"].sourceDurationSec, 120.5);
  EXPECT_FALSE(by_id["b"].sourceSizeBytes);
  EXPECT_FALSE(by_id["c"].clipCount);
  EXPECT_FALSE(by_id["c"].sourceDurationSec);
  // Unknown figures are written as null and not left out, and the keys keep their order. The size
  // is known even without a manifest, because it comes from the source file.
  EXPECT_EQ(project::data::project_library_stats_json({by_id["c"]}).dump(),
            R"([{"localId":"c","clipCount":null,"sourceDurationSec":null,"sourceSizeBytes":1000}])");
  fs::remove_all(state);
  // A folder that does not exist gives no duration and no exception.
  EXPECT_FALSE(project::data::transcode_source_duration_sec(state));
  fs::remove_all(home_.data_dir());
}

// Extraction stand-in: writes a file of the given size and records the calls.
struct RecordingExtract {
  // Extractions can come from several threads or from a prewarm job, so each call is recorded
  // under this lock.
  std::mutex mutex;
  std::vector<std::pair<double, int32_t>> calls;
  // Large enough to be accepted as an image; a test lowers it to 100 to have the image refused.
  size_t bytes = 500;
  // The returned function points back to this object, so the recorder must outlive every generator
  // built from it.
  project::data::ThumbnailExtract fn() {
    return [this](const fs::path&, const fs::path& out, double t, int32_t dim) -> std::expected<void, common::Error> {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(t, dim);
      write_text(out, std::string(bytes, 'j'));
      return {};
    };
  }
};

TEST_F(ProjectDataTest, ThumbnailNamesLimitsAndReuse) {
  RecordingExtract extract;
  project::data::ThumbnailGenerator generator(extract.fn());
  save(add("a"));
  project::data::TaskThumbnailInputs inputs{&generator, nullptr, nullptr};
  project::exports::EnsureTaskThumbnailsRequest request{"nope", {}};
  EXPECT_EQ(project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request).error().message(),
            "Task not found");
  // The blanks around the id must be trimmed, or the next two checks would end in "Task not found"
  // instead.
  request.localId = "  a ";
  // One request over the limit. Together with the far larger list below, it shows that a list is
  // refused as a whole and not cut down, with no frame extracted for it.
  request.items.assign(201, {"k", 1});
  EXPECT_EQ(project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request).error().message(),
            "Too many thumbnail requests");
  request.items.assign(10000, {"k", 1});
  EXPECT_EQ(project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request).error().message(),
            "Too many thumbnail requests");
  EXPECT_TRUE(extract.calls.empty());

  // Each item probes one rule: characters replaced in the key, a key with nothing usable, a key
  // that is too long, a negative time and a time that is not a number. The dimensions 100, 4000
  // and -5 lie outside the accepted range.
  request.items = {{"Clip #1 / intro", 7.25, 100},
                   {"###", 0.0015, 4000},
                   {std::string(100, 'a'), 1, -5},
                   {"neg", -0.5},
                   {"nan", std::nan("")}};
  auto results = project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 5u);
  std::string sig = project::data::thumbnail_source_signature(source_, std::nullopt);
  // Each unsuitable character becomes its own dash, without merging: " #" gives two and " / "
  // three. The time follows in milliseconds, so 7.25 s is 7250.
  EXPECT_EQ(fs::path(*(*results)[0].path).filename(), "Clip--1---intro-7250-" + sig + ".jpg");
  // The key has no usable character, so "frame" stands in for it. 0.0015 s is 1.5 ms and is
  // rounded to 2.
  EXPECT_EQ(fs::path(*(*results)[1].path).filename(), "frame-2-" + sig + ".jpg");
  // The key is cut from 100 to 80 characters; the time and the signature are still added in full.
  EXPECT_EQ(fs::path(*(*results)[2].path).filename(), std::string(80, 'a') + "-1000-" + sig + ".jpg");
  EXPECT_EQ((*results)[3].error, "Invalid thumbnail time");
  EXPECT_EQ((*results)[4].error, "Invalid thumbnail time");
  // Dimensions are brought into 160 to 1920: 100 and -5 become 160, and 4000 becomes 1920. The two
  // items with invalid times never reach the extraction, so there are three calls for five items.
  EXPECT_EQ(extract.calls, (std::vector<std::pair<double, int32_t>>{{7.25, 160}, {0.0015, 1920}, {1, 160}}));
  EXPECT_EQ(fs::path(*(*results)[0].path).parent_path(), work("a") / "thumbnails");

  // The same request again: cached, no extraction. A touched source: new names.
  ASSERT_TRUE(project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request));
  EXPECT_EQ(extract.calls.size(), 3u);
  // The size stays the same and only the modification time moves, which must be enough to change
  // the signature, and so every name, and to make the three images again.
  fs::last_write_time(source_, fs::last_write_time(source_) + std::chrono::seconds(5));
  auto touched = project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request);
  EXPECT_NE((*touched)[0].path, (*results)[0].path);
  EXPECT_EQ(extract.calls.size(), 6u);
  // Letters outside ASCII are not kept, and what replaces them at either end is trimmed, so only
  // the "t" is left.
  EXPECT_EQ(project::data::sanitize_thumbnail_key("\u00e9t\u00e9"), "t");
}

TEST_F(ProjectDataTest, ThumbnailErrorsAndClipRenders) {
  RecordingExtract extract;
  project::data::ThumbnailGenerator generator(extract.fn());
  ClipTask& t = add("a");
  save(t);
  fs::path rendered = home_.root() / "clip.mp4";
  write_text(rendered, "rendered");
  std::string updated = "2026-01-01T00:00:00Z";
  // Both clips point to the same existing file, so the refusal of the second can only come from
  // its state.
  std::vector<project::data::RenderedClipState> states = {{"ready-clip", "ready", rendered.string(), updated},
                                                          {"busy-clip", "rendering", rendered.string(), updated}};
  std::vector<std::string> allowed;
  project::data::TaskThumbnailInputs inputs{&generator, [&](const std::string&) { return states; },
                                            [&](const fs::path& p) -> std::expected<void, common::Error> {
                                              allowed.push_back(p.string());
                                              return {};
                                            }};
  project::exports::EnsureTaskThumbnailsRequest request{"a", {}};
  // The text "ignored" must not count: the expected name below is built from the time in the
  // clip's state.
  request.items = {{"r", 1, std::nullopt, "ready-clip", "ignored"}, {"b", 1, std::nullopt, "busy-clip"}};
  auto results = project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request);
  ASSERT_TRUE(results);
  // The order differs from the request: items refused before extraction come first, so "b"
  // precedes "r". Callers have to match results by key and not by position.
  EXPECT_EQ((*results)[0].key, "b");
  EXPECT_EQ((*results)[0].error, "Rendered clip is not available for thumbnail generation");
  EXPECT_EQ(fs::path(*(*results)[1].path).filename(),
            "r-1000-" + project::data::thumbnail_source_signature(rendered, updated) + ".jpg");
  // The asset callback sees just the image that was made and is not called for the refused item.
  EXPECT_EQ(allowed, std::vector<std::string>{*(*results)[1].path});
  // The rendered file itself is untouched; a new update time in its state is enough to give the
  // image another name.
  states[0].updatedAt = "2026-01-02T00:00:00Z";
  EXPECT_NE((*project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request))[1].path,
            (*results)[1].path);

  // A missing source answers its error first; a tiny image is refused and left nowhere.
  t.sourceVideoPath = (home_.root() / "gone.mp4").string();
  save(t);
  request.items = {{"s", 1}, {"r", 2, std::nullopt, "ready-clip"}};
  results = project::data::ensure_task_thumbnails(home_.paths(), *store_, inputs, request);
  EXPECT_EQ((*results)[0].error, "Source video file not found");
  // 100 bytes are too few to count as an image. The item fails, and the cache folder must end up
  // empty, with neither a temporary file nor a final one.
  extract.bytes = 100;
  auto empty = generator.ensure_thumbnails_blocking(source_, home_.root() / "cache", {{"e", 3}});
  EXPECT_EQ(empty[0].error, "Generated thumbnail is empty");
  EXPECT_TRUE(fs::is_empty(home_.root() / "cache"));
  // A plain file stands where a parent folder is needed, so the cache folder cannot be created.
  // Only the start of the message is compared, because the rest comes from the system.
  write_text(home_.root() / "file", "x");
  auto blocked = generator.ensure_thumbnails_blocking(source_, home_.root() / "file" / "cache", {{"e", 3}});
  EXPECT_EQ(blocked[0].error->rfind("Cannot create thumbnail cache: ", 0), 0u);
}

TEST(ProjectCoverTimesTest, ChoosesSpreadBestHighlights) {
  // No "end_sec", so each frame time is exactly the start and the expected lists can use the
  // starts as they are.
  auto h = [](double start, double score) { return json{{"start_sec", start}, {"score", score}}; };
  struct Case {
    json manifest;
    std::vector<double> times;
  };
  // The first two cases have no highlights, so the times are 12, 50 and 82 percent of 200 s, or
  // all 0. In the third the gap is 8% of 600, or 48 s, which skips 110 after 100. In the fourth
  // 100 is too close to 110 but returns in the second pass, and 72 fills up. In the last, 400
  // leads by score and the others follow by time.
  const Case cases[] = {
      {{{"duration_sec", 200}}, {24, 100, 164}},
      {{{"duration_sec", 0}}, {0, 0, 0}},
      {{{"duration_sec", 600}, {"highlights", {h(100, 0.9), h(110, 0.8), h(300, 0.7), h(500, 0.6)}}}, {100, 300, 500}},
      {{{"duration_sec", 600}, {"highlights", {h(100, 0.5), h(110, 0.9)}}}, {110, 100, 72}},
      {{{"duration_sec", 600}, {"highlights", {h(400, 0.9), h(100, 0.5), h(250, 0.4)}}}, {400, 100, 250}},
  };
  for (const auto& c : cases) EXPECT_EQ(project::data::project_cover_times(c.manifest), c.times) << c.manifest.dump();
  struct TimeCase {
    json highlight;
    double time;
  };
  // The cases cover the lower bound of 0.15 s, the cap at half of a very short highlight, the
  // upper bound of 0.35 s, a missing end, and a negative start raised to 0.
  const TimeCase times[] = {{{{"start_sec", 30}, {"end_sec", 31}}, 30.15},
                            {{{"start_sec", 30}, {"end_sec", 30.25}}, 30.125},
                            {{{"start_sec", 30}, {"end_sec", 90}}, 30.35},
                            {{{"start_sec", 30}}, 30},
                            {{{"start_sec", -4}}, 0}};
  for (const auto& c : times) EXPECT_DOUBLE_EQ(project::data::highlight_thumbnail_time(c.highlight), c.time);
}

TEST_F(ProjectDataTest, CoversWithoutHighlightsAndTheCachedList) {
  RecordingExtract extract;
  project::data::ThumbnailGenerator generator(extract.fn());
  ClipTask& t = add("a");
  save(t);
  EXPECT_EQ(
      project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, "x", nullptr).error().message(),
      "Task not found");
  // No manifest yet: the poster.
  auto poster = project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, " a ", nullptr);
  ASSERT_TRUE(poster) << poster.error();
  ASSERT_EQ(poster->size(), 1u);
  EXPECT_EQ(extract.calls, (std::vector<std::pair<double, int32_t>>{{0.35, 640}}));
  // A manifest without highlights: the cached poster list lasts until the prewarm drops it.
  write_text(work("a") / "manifest.json", R"({"duration_sec":200})");
  ASSERT_EQ(project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, "a", nullptr)->size(),
            1u);
  // Calls the prewarm directly, on this thread, so the new list is complete before the next line
  // asks for it.
  project::data::prewarm_project_cover_thumbnails(
      generator, {source_, work("a"), work("a") / "manifest.json", work("a") / "highlight-script.json", std::nullopt});
  auto covers = project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, "a", nullptr);
  ASSERT_EQ(covers->size(), 3u);
  EXPECT_EQ((*covers)[2].key, "project-cover-2");
  // One poster and three covers. The first cover has the poster's key but another time, so the
  // poster's image is not reused for it.
  ASSERT_EQ(extract.calls.size(), 4u);
  EXPECT_EQ(extract.calls[1].first, 24);
  EXPECT_EQ(extract.calls[2].first, 100);
  EXPECT_EQ(extract.calls[3].first, 164);
  auto list = json::parse(std::ifstream(work("a") / "thumbnails" / "project-cover.json"));
  EXPECT_EQ(list.size(), 3u);
  // A deleted image rebuilds the list.
  fs::remove(*(*covers)[1].path);
  // The task record names no manifest, so the rebuild finds it in the work folder and derives the
  // same times. Two images are still there, and only the deleted one is extracted: four calls
  // become five.
  ASSERT_TRUE(project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, "a", nullptr));
  EXPECT_EQ(extract.calls.size(), 5u);
  // A manifest that does not parse: the poster.
  t.manifestPath = (work("a") / "broken.json").string();
  save(t);
  write_text(*t.manifestPath, "{");
  // Both files have to go: the manifest in the work folder could serve as a substitute, and the
  // cached list would answer before any manifest was read.
  fs::remove(work("a") / "manifest.json");
  fs::remove(work("a") / "thumbnails" / "project-cover.json");
  EXPECT_EQ(project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, "a", nullptr)->size(),
            1u);
  t.sourceVideoPath = (home_.root() / "gone.mp4").string();
  save(t);
  EXPECT_EQ(
      project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, generator, "a", nullptr).error().message(),
      "Source video file not found");
}

TEST_F(ProjectDataTest, PoisonedGenerationLockAndPartlyFailedCovers) {
  RecordingExtract extract;
  project::data::ThumbnailGenerator generator(extract.fn());
  {
    // The guard lives only in this block, so the lock is free again, though poisoned, when the
    // generator asks for it.
    auto guard = generator.TEST_generation_lock().lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  auto poisoned = generator.ensure_thumbnails_blocking(source_, home_.root() / "cache", {{"k", 1}});
  // The lock's failure is reported as the error of the item; the call itself still returns a list.
  EXPECT_EQ(poisoned[0].error, "Thumbnail worker unavailable: poisoned lock: another task failed inside");
  // Poisoning outlasts the guard, so it has to be cleared explicitly.
  generator.TEST_generation_lock().clear_poison();

  int calls = 0;
  // Fails just the second extraction. The frames before and after it must still be made, and each
  // result must stay at the position of its request.
  project::data::ThumbnailGenerator flaky([&](const fs::path& s, const fs::path& out, double t, int32_t d) {
    if (++calls == 2)
      return std::expected<void, common::Error>(std::unexpected(common::Error::failed("thumbnail failed (-3)")));
    return extract.fn()(s, out, t, d);
  });
  save(add("a"));
  write_text(work("a") / "manifest.json", R"({"duration_sec":100})");
  auto covers = project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, flaky, "a", nullptr);
  ASSERT_TRUE(covers) << covers.error();
  EXPECT_TRUE((*covers)[0].path);
  EXPECT_EQ((*covers)[1].error, "thumbnail failed (-3)");
  EXPECT_TRUE((*covers)[2].path);
  // A list with a failed frame is not stored, so a later call gets another chance to make it.
  EXPECT_FALSE(fs::exists(work("a") / "thumbnails" / "project-cover.json"));
  // All failing: the first error is the answer.
  project::data::ThumbnailGenerator broken([](const fs::path&, const fs::path&, double, int32_t) {
    return std::expected<void, common::Error>(std::unexpected(common::Error::failed("no decoder")));
  });
  // The two images made before would otherwise be reused and count as success, and the error of
  // the broken generator would never surface.
  fs::remove_all(work("a") / "thumbnails");
  EXPECT_EQ(
      project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, broken, "a", nullptr).error().message(),
      "no decoder");
}

TEST_F(ProjectDataTest, ConcurrentCoverBuildsAndTheScheduledPrewarm) {
  RecordingExtract extract;
  auto generator = std::make_shared<project::data::ThumbnailGenerator>(extract.fn());
  ClipTask& t = add("a");
  t.manifestPath = (work("a") / "manifest.json").string();
  // The highlight gives 10 + 0.35 = 10.35 s, and the fallbacks add 36 and 150 s, so a build needs
  // exactly three images.
  write_text(*t.manifestPath, R"({"duration_sec":300,"highlights":[{"start_sec":10,"end_sec":20,"score":0.9}]})");
  save(t);
  // Two builders of one cover list (the page's call and a prewarm) both end with a valid list.
  std::vector<std::thread> threads;
  std::vector<bool> ok(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      ok[i] =
          project::data::ensure_project_cover_thumbnails(home_.paths(), *store_, *generator, "a", nullptr).has_value();
    });
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
  // Six callers want the same three images. A caller that finds an image already made must reuse
  // it, or the count would go up to 18.
  EXPECT_EQ(extract.calls.size(), 3u) << "each image is made once";
  EXPECT_EQ(json::parse(std::ifstream(work("a") / "thumbnails" / "project-cover.json")).size(), 3u);
  // The list and the images are written through temporary files; one left behind would mean that a
  // builder lost track of its own.
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(work("a") / "thumbnails"))
    if (e.path().extension() == ".tmp") ++temporaries;
  EXPECT_EQ(temporaries, 0u);

  // The prewarm after an analysis drops the list and builds it from the new manifest.
  write_text(*t.manifestPath, R"({"duration_sec":300,"highlights":[{"start_sec":200,"end_sec":210,"score":0.9}]})");
  // No activities are passed, so the job starts without being counted. It runs on the executor,
  // which is why the result is waited for below.
  project::data::project_cover_prewarm_hook(home_.paths(), std::make_shared<common::threads::Executor>(),
                                            generator)(*store_->task("a"));
  fs::path list = work("a") / "thumbnails" / "project-cover.json";
  // The image of the new highlight has 200350 ms in its name, and the old list cannot contain
  // that. A list that is missing at the moment reads as empty text and counts as not yet built.
  auto listed = [&] {
    std::ifstream in(list);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("-200350-") != std::string::npos;
  };
  // Polls every 10 ms for up to about 30 s and leaves as soon as the list appears, so only a
  // failing run takes the full time.
  for (int i = 0; i < 3000 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(listed());
  // Only the new time is extracted: the fallback covers keep their cached images.
  std::lock_guard<std::mutex> lock(extract.mutex);
  ASSERT_EQ(extract.calls.size(), 4u);
  // Compared with a tolerance because 200 + 0.35 is computed in floating point.
  EXPECT_NEAR(extract.calls[3].first, 200.35, 1e-9);
}

TEST_F(ProjectDataTest, RealExtractionThroughTheMediaCore) {
  ::setenv("KESTROVA_SESSION_LOG", (home_.root() / "native.log").c_str(), 1);
  fs::path video = home_.root() / "real.mp4";
  // Needs ffmpeg on the PATH, with libx264. It makes a three-second test picture, so the requested
  // 1.5 s lies well inside the video.
  std::string command =
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=320x180:rate=25:duration=3 "
      "-c:v libx264 -preset ultrafast '" +
      video.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Built without a function, so it uses its own extraction and not the recorder.
  project::data::ThumbnailGenerator generator;
  // Two callers asking for one image make it once and share the name.
  std::vector<project::data::ThumbnailResult> first, second;
  std::thread a([&] { first = generator.ensure_thumbnails_blocking(video, home_.root() / "t", {{"k", 1.5}}); });
  std::thread b([&] { second = generator.ensure_thumbnails_blocking(video, home_.root() / "t", {{"k", 1.5}}); });
  a.join();
  b.join();
  ASSERT_TRUE(first[0].path) << first[0].error.value_or("");
  EXPECT_EQ(first[0].path, second[0].path);
  // Checks that real image data was written, and not just a few bytes.
  EXPECT_GT(fs::file_size(*first[0].path), 128u);
  // Counts every entry in the folder, so a second image or a leftover temporary file would show
  // here.
  size_t files = std::distance(fs::directory_iterator(home_.root() / "t"), fs::directory_iterator());
  EXPECT_EQ(files, 1u);
  // This source was never created, so the item must carry an error.
  auto past_end = generator.ensure_thumbnails_blocking(home_.root() / "none.mp4", home_.root() / "t", {{"k", 1}});
  EXPECT_TRUE(past_end[0].error);
}

}  // namespace
