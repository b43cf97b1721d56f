/*
 * Exercises the clip render queue against a real JSON file in a scratch data directory and a real
 * pause gate, with no encoder: a test plays the worker by taking a job and reporting its result
 * itself. Results are checked both in the records the queue hands out and in the file on disk.
 * Opening a second queue over the same file stands for a restart of the program. Listing a
 * finished record checks that its files exist, so a test that needs a clip to stay ready must
 * write a real master first.
 */
#include "render/clip_render_queue.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/internal_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause_session.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using render::ClipRenderQueue;

using testing_support::read_text;

using testing_support::write_text;

// Builds one record as the file holds it. Progress defaults to 0.5 so that a reset to 0 on loading
// can be told from a value left alone.
json record(const std::string& local, const std::string& clip, const std::string& status, double progress = 0.5) {
  return {{"localId", local},      {"clipId", clip},         {"status", status},
          {"progress", progress},  {"outputPath", nullptr},  {"previewRequired", false},
          {"previewPath", nullptr}, {"error", nullptr},      {"updatedAt", "2026-12-01T10:00:00+00:00"}};
}

class ClipRenderQueueTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  fs::path file_ = home_.data_dir() / "clip-render-queue.json";

  // The queue keeps a reference to the gate in rt_, so it must be destroyed before the fixture;
  // holding the pointer in a local of the test body ensures that. Calling this again reads back
  // what an earlier queue wrote.
  std::unique_ptr<ClipRenderQueue> open() { return std::make_unique<ClipRenderQueue>(file_, rt_.pause); }
  json on_disk() { return json::parse(read_text(file_)); }
  // Pauses one project the way the pause command records it.
  void pause_project(const std::string& id) {
    runtime::PauseSession session;
    session.taskIds = {id};
    ASSERT_TRUE(rt_.pause.replace_session(session));
  }
  void continue_all() { ASSERT_TRUE(rt_.pause.replace_session({})); }
  // Takes the next job and finishes it ready with a real file.
  render::ClipRenderState render_next(ClipRenderQueue& q) {
    auto next = q.take_next_if_idle();
    // EXPECT_TRUE does not leave the function, and a function that returns a value cannot use
    // ASSERT_TRUE, so the caller must know that a job waits before calling.
    EXPECT_TRUE(next.has_value());
    const fs::path master = home_.root() / "out" / (next->first.localId + "-" + next->first.clipId + ".mp4");
    write_text(master, "video");
    return q.finish(next->first.localId, next->first.clipId, "ready", 1.0, master.string(), render::PreviewPair{}, {});
  }
};

TEST_F(ClipRenderQueueTest, LoadingNormalisesAndWritesTheFileAtOnce) {
  // The records are out of order and cover one rendering, one ready, one queued and one paused
  // clip. The ids a + bc and ab + c both join to "abc", so the two clips would share one record if
  // the state key had no separator.
  write_text(file_, json{{"items",
                          {record("b", "2", "rendering"), record("a", "bc", "ready"), record("ab", "c", "queued"),
                           record("a", "1", "paused")}},
                         {"pausedOrder", {render::state_key("a", "1"), render::state_key("a", "bc"),
                                          render::state_key("gone", "x")}}}
                        .dump());
  auto q = open();
  EXPECT_FALSE(q->has_work()) << "no job survives a restart";
  const json disk = on_disk();
  ASSERT_EQ(disk["items"].size(), 4u);
  // Sorted by project then clip, byte order: a/1, a/bc, ab/c, b/2.
  EXPECT_EQ(disk["items"][1]["clipId"], "bc");
  EXPECT_EQ(disk["items"][2]["localId"], "ab") << "a/bc and ab/c stay two records";
  // Indexes 2 and 3 are ab/c and b/2, saved as queued and rendering. Their progress falls from 0.5
  // to 0, while updatedAt keeps the saved time.
  for (int i : {2, 3}) {
    EXPECT_EQ(disk["items"][i]["status"], "interrupted");
    EXPECT_EQ(disk["items"][i]["progress"], 0.0);
    EXPECT_EQ(disk["items"][i]["error"], render::kClosedWhileRendering);
    EXPECT_EQ(disk["items"][i]["updatedAt"], "2026-12-01T10:00:00+00:00");
  }
  // Three keys were saved: a/1 is paused and stays, a/bc is ready and goes, and gone/x has no
  // record at all and goes.
  EXPECT_EQ(disk["pausedOrder"], json::array({render::state_key("a", "1")})) << "only paused records stay listed";
  EXPECT_NE(read_text(file_).find("\"a\\u00001\""), std::string::npos) << "the NUL is escaped in the text";
  EXPECT_EQ(disk.begin().key(), "items");
}

TEST_F(ClipRenderQueueTest, ADamagedFileIsKeptAsideAndReplacedByAnEmptyQueue) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"truncated", R"({"items":[{"localId":"a","clipId":"1","status":"ready")"},
      {"not UTF-8", std::string("{\"items\":[],\"x\":\"\xff\xfe\"}")},
      {"no items", R"({"pausedOrder":[]})"},
      {"a record without its status", R"({"items":[{"localId":"a","clipId":"1","progress":0,"updatedAt":"t"}]})"},
      {"an unknown status", json{{"items", {record("a", "1", "exploded")}}}.dump()},
      {"a wrong type", R"({"items":[{"localId":"a","clipId":"1","status":"ready","progress":"1","updatedAt":"t"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_.string() + ".corrupt");
    write_text(file_, c.text);
    auto q = open();
    EXPECT_TRUE(q->items().empty());
    EXPECT_EQ(on_disk(), json({{"items", json::array()}, {"pausedOrder", json::array()}}));
    EXPECT_EQ(read_text(file_.string() + ".corrupt"), c.text);
  }
  // A clip listed twice: the later record wins, and the file as it was is kept aside.
  const std::string twice = json{{"items", {record("a", "1", "failed"), record("a", "1", "stale")}}}.dump();
  // The copy kept by the last case above still exists here, so this also checks that a newer
  // damaged file takes its place.
  write_text(file_, twice);
  auto q = open();
  ASSERT_EQ(q->items().size(), 1u);
  EXPECT_EQ(q->items()[0].status, "stale");
  EXPECT_EQ(read_text(file_.string() + ".corrupt"), twice);
  // A first start without a file creates an empty one.
  fs::remove(file_);
  fs::remove(file_.string() + ".corrupt");
  open();
  EXPECT_EQ(on_disk(), json({{"items", json::array()}, {"pausedOrder", json::array()}}));
  EXPECT_FALSE(fs::exists(file_.string() + ".corrupt"));
}

TEST_F(ClipRenderQueueTest, OneRenderAtATimeInQueueOrder) {
  auto q = open();
  EXPECT_EQ(q->enqueue("p", "1", "/m1").status, "queued");
  q->enqueue("p", "2", "/m2");
  EXPECT_EQ(q->enqueue("p", "1", "/m1").status, "queued") << "a second enqueue adds no job";
  auto first = q->take_next_if_idle();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, (render::ClipRenderJob{"p", "1"}));
  EXPECT_EQ(first->second.status, "rendering");
  EXPECT_DOUBLE_EQ(first->second.progress, 0.08);
  EXPECT_FALSE(q->take_next_if_idle()) << "the slot is taken";
  EXPECT_EQ(on_disk()["items"][0]["status"], "rendering") << "written before the render starts";
  // A late result for another clip does not free the slot.
  q->finish("p", "2", "failed", 0, std::nullopt, std::nullopt, "x");
  EXPECT_FALSE(q->take_next_if_idle());
  auto done = q->finish("p", "1", "ready", 1.0, "/m1", render::PreviewPair{}, std::nullopt);
  EXPECT_EQ(done.status, "ready");
  EXPECT_EQ(on_disk()["items"][0]["status"], "ready") << "written after it ends";
  auto next = q->take_next_if_idle();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.clipId, "2") << "clip 2's job still waits";
}

TEST_F(ClipRenderQueueTest, AnEditDuringTheRenderEndsStaleWithASecondJob) {
  auto q = open();
  q->enqueue("p", "1", "/m1");
  ASSERT_TRUE(q->take_next_if_idle());
  ASSERT_EQ(q->mark_stale("p", "1")->status, "stale");
  q->enqueue("p", "1", "/m1");
  q->enqueue("p", "1", "/m1");  // still one second job
  // The worker reports ready, but the stale mark outlives both that result and the enqueue in
  // between, so output started before the edit does not count as current.
  auto first = q->finish("p", "1", "ready", 1.0, "/m1", render::PreviewPair{}, std::nullopt);
  EXPECT_EQ(first.status, "stale");
  EXPECT_EQ(first.progress, 0.0);
  auto second = q->take_next_if_idle();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, (render::ClipRenderJob{"p", "1"}));
  EXPECT_EQ(q->finish("p", "1", "ready", 1.0, "/m1", render::PreviewPair{}, std::nullopt).status, "ready");
  EXPECT_FALSE(q->take_next_if_idle());
}

TEST_F(ClipRenderQueueTest, FailuresInterruptionsAndDeletedMasters) {
  auto q = open();
  q->enqueue("p", "1", "");
  ASSERT_TRUE(q->take_next_if_idle());
  auto interrupted = q->mark_failed("p", "1", common::Error::paused("Task processing is paused."));
  EXPECT_EQ(interrupted.status, "interrupted");
  EXPECT_FALSE(interrupted.error.has_value());
  q->enqueue("p", "2", "");
  ASSERT_TRUE(q->take_next_if_idle());
  auto failed = q->mark_failed("p", "2", common::Error::failed("encoder exploded"));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "encoder exploded");
  EXPECT_EQ(q->enqueue("p", "1", "").status, "interrupted") << "only continue requeues an interrupted render";

  // A ready master (and preview) removed by hand turns the record stale when listed.
  const fs::path master = home_.root() / "m.mp4", preview = home_.root() / "p.mp4";
  write_text(master, "v");
  write_text(preview, "v");
  // Finish also creates the record of a clip that was never queued, which lets the test set up
  // finished clips directly. Both share one master and only clip 3 needs the preview, so deleting
  // the preview must leave clip 4 ready.
  q->finish("p", "3", "ready", 1.0, master.string(), render::PreviewPair{true, preview.string()}, std::nullopt);
  q->finish("p", "4", "ready", 1.0, master.string(), render::PreviewPair{}, std::nullopt);
  fs::remove(preview);
  auto states = q->items_for("p");
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2].status, "stale");
  EXPECT_EQ(states[2].error, render::kPreviewMissing);
  // Turning stale clears the output path. That matters below: once the master goes too, clip 3 has
  // nothing left to check and keeps its preview message.
  EXPECT_FALSE(states[2].outputPath.has_value());
  EXPECT_TRUE(states[2].previewRequired);
  EXPECT_EQ(states[3].status, "ready");
  fs::remove(master);
  states = q->items_for("p");
  EXPECT_EQ(states[3].status, "stale");
  EXPECT_EQ(states[3].error, render::kMasterMissing);
  EXPECT_EQ(on_disk()["items"][3]["status"], "stale") << "the change is written";
  auto again = q->items_for("p");
  EXPECT_EQ(again[2], states[2]) << "a stale record without output stays as it is";

  // /m5 does not exist, so no listing may come between the two calls: it would turn the record
  // stale and make the second call a change.
  auto reused = q->mark_ready_if_changed_with_preview("p", "5", "/m5", false, std::nullopt);
  EXPECT_TRUE(reused.second);
  EXPECT_FALSE(q->mark_ready_if_changed_with_preview("p", "5", "/m5", false, std::nullopt).second);
}

TEST_F(ClipRenderQueueTest, PauseGroupsAndTheirResumeOrder) {
  auto q = open();
  for (const char* clip : {"A1", "A2", "A3"}) q->enqueue("a", clip, "");
  q->enqueue("b", "B1", "");
  ASSERT_EQ(q->take_next_if_idle()->first.clipId, "A1");
  // Pausing project a leaves b's job waiting and a's active job active.
  pause_project("a");
  auto paused = q->pause_projects("a");
  ASSERT_EQ(paused.size(), 3u);
  EXPECT_TRUE(q->is_project_active("a"));
  // The worker reports ready, yet the paused project overrules it. The call still frees the slot,
  // which lets B1 start below.
  EXPECT_EQ(q->finish("a", "A1", "ready", 1.0, "/x", render::PreviewPair{}, std::nullopt).status, "paused")
      << "the stopped render's result keeps it paused";
  q->enqueue("a", "A4", "");  // queued while paused: paused, no job
  EXPECT_EQ(q->state_for("a", "A4")->status, "paused");
  auto next = q->take_next_if_idle();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.clipId, "B1") << "another project keeps rendering";
  q->finish("b", "B1", "ready", 1.0, "/b1", render::PreviewPair{}, std::nullopt);
  // A4 is not in the order because enqueue paused it, not pause_projects. It is resumed all the
  // same, after the listed clips.
  EXPECT_EQ(on_disk()["pausedOrder"], json::array({render::state_key("a", "A1"), render::state_key("a", "A2"),
                                                   render::state_key("a", "A3")}));

  continue_all();
  auto resumed = q->resume_pause_group({"a"}, {});
  std::vector<std::string> order;
  for (const auto& s : resumed) order.push_back(s.clipId);
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "A2", "A3", "A4"})) << "paused order, then the unlisted";
  EXPECT_TRUE(on_disk()["pausedOrder"].empty());
  order.clear();
  while (auto job = q->take_next_if_idle()) {
    order.push_back(job->first.clipId);
    q->finish(job->first.localId, job->first.clipId, "ready", 1.0, "/x", render::PreviewPair{}, std::nullopt);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
}

TEST_F(ClipRenderQueueTest, ResumeOrderCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> paused;  // (project, clip) records
    std::vector<std::string> listed;                          // the saved paused order
    std::vector<std::string> expected;                        // "project/clip"
  } cases[] = {
      {"listed order wins over names", {{"A", "1"}, {"B", "2"}}, {render::state_key("B", "2"), render::state_key("A", "1")},
       {"B/2", "A/1"}},
      {"unlisted after listed, by project", {{"A", "1"}, {"B", "1"}, {"C", "1"}}, {render::state_key("C", "1")},
       {"C/1", "A/1", "B/1"}},
      {"a key listed twice keeps its last place", {{"A", "1"}, {"B", "1"}},
       {render::state_key("A", "1"), render::state_key("B", "1"), render::state_key("A", "1")}, {"B/1", "A/1"}},
      {"one render", {{"A", "1"}}, {}, {"A/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json items = json::array();
    std::vector<std::string> projects;
    for (const auto& [project, clip] : c.paused) {
      items.push_back(record(project, clip, "paused"));
      projects.push_back(project);
    }
    // Records and order go through the file, so the resume order is shown to survive a restart.
    // With A, B, A listed, A's first entry is passed over and the result is B, then A.
    write_text(file_, json{{"items", items}, {"pausedOrder", c.listed}}.dump());
    auto q = open();
    std::vector<std::string> got;
    for (const auto& s : q->resume_pause_group(projects, {})) got.push_back(s.localId + "/" + s.clipId);
    EXPECT_EQ(got, c.expected);
  }
  // Deferred projects' renders are queued without jobs; unlisted ones sort by project, clip.
  fs::remove(file_);
  // This file has no pausedOrder key. It still loads, with an empty order, and the three records
  // fall back to sorting by project, then clip.
  write_text(file_, json{{"items", {record("B", "1", "paused"), record("A", "2", "paused"), record("A", "1", "paused")}}}
                        .dump());
  auto q = open();
  std::vector<std::string> got;
  // Both projects are resumed, B as a deferred one: its record becomes queued but gets no job, so
  // the loop below ends after the two clips of A.
  for (const auto& s : q->resume_pause_group({"A", "B"}, {"B"})) got.push_back(s.localId + "/" + s.clipId);
  EXPECT_EQ(got, (std::vector<std::string>{"A/1", "A/2", "B/1"}));
  EXPECT_EQ(q->state_for("B", "1")->status, "queued");
  std::vector<std::string> taken;
  while (auto job = q->take_next_if_idle()) {
    taken.push_back(job->first.localId + "/" + job->first.clipId);
    q->finish(job->first.localId, job->first.clipId, "ready", 1.0, "/x", render::PreviewPair{}, std::nullopt);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"A/1", "A/2"})) << "B waits for its analysis";
}

TEST_F(ClipRenderQueueTest, ARestartedQueueRendersEachInterruptedClipOnceOnContinue) {
  {
    // The enclosing block destroys this queue with clip 2 still active, before another one opens
    // the same file. Clip 1 was finished with a real master, so it is still ready when listed
    // after the restart.
    auto q = open();
    for (const char* clip : {"1", "2", "3"}) q->enqueue("p", clip, "");
    render_next(*q);
    ASSERT_TRUE(q->take_next_if_idle());  // clip 2 renders when the process dies
  }
  auto q = open();
  auto states = q->items_for("p");
  EXPECT_EQ(states[0].status, "ready");
  EXPECT_EQ(states[1].status, "interrupted");
  EXPECT_EQ(states[2].status, "interrupted");
  EXPECT_TRUE(q->continue_interrupted("p").size() == 2);
  EXPECT_TRUE(q->continue_interrupted("p").empty());
  std::vector<std::string> rendered;
  while (q->has_work()) rendered.push_back(render_next(*q).clipId);
  std::sort(rendered.begin(), rendered.end());
  EXPECT_EQ(rendered, (std::vector<std::string>{"2", "3"}));
  // Continue while the project is paused changes nothing.
  q->finish("p", "1", "interrupted", 0, std::nullopt, std::nullopt, std::nullopt);
  pause_project("p");
  EXPECT_TRUE(q->continue_interrupted("p").empty());
}

// A deletion that finds one of its project's clips rendering waits for that render, and no
// other clip of the project starts meanwhile; a render that outlasts the wait leaves the
// project's queue as it was.
TEST_F(ClipRenderQueueTest, RemovingAProjectWaitsForItsActiveRender) {
  auto q = open();
  // Jobs wait in the order p/1, p/2, o/1, so only the removal can make o/1 overtake p/2.
  q->enqueue("p", "1", "");
  q->enqueue("p", "2", "");
  q->enqueue("o", "1", "");
  ASSERT_EQ(q->take_next_if_idle()->first.localId, "p");
  EXPECT_EQ(q->remove_project("p", std::chrono::milliseconds(100)).error().message(),
            render::kActiveRenderBlocksDelete);
  EXPECT_EQ(q->items_for("p").size(), 2u) << "a refused removal changes nothing";

  // The future is declared after q and so is destroyed first. The destructor of a future from
  // std::async waits for its task, so the lambda's reference to q stays valid even when an ASSERT
  // leaves the test early.
  auto removal = std::async(std::launch::async, [&] { return q->remove_project("p", testing_support::kHangBound); });
  // Time for the removal to start waiting (were it slower, the checks below still hold).
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "it waits";
  q->finish("p", "1", "ready", 1.0, "/x", render::PreviewPair{}, std::nullopt);
  // This holds whether the removal has already deleted p/2 or has only marked the project: in both
  // cases that job is not handed out.
  auto next = q->take_next_if_idle();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.localId, "o") << "the project's next clip does not start while it is removed";
  ASSERT_EQ(removal.wait_for(testing_support::kHangBound), std::future_status::ready);
  EXPECT_TRUE(removal.get());
  EXPECT_TRUE(q->items_for("p").empty());
  q->finish("o", "1", "ready", 1.0, "/o", render::PreviewPair{}, std::nullopt);
  EXPECT_FALSE(q->take_next_if_idle()) << "the removed project's job is gone";
}

TEST_F(ClipRenderQueueTest, RemovingAProjectAndDrainingPromoRecords) {
  auto q = open();
  q->enqueue("p", "1", "");
  q->enqueue("p", "2", "");
  q->enqueue("o", "1", "");
  ASSERT_TRUE(q->take_next_if_idle());
  EXPECT_EQ(q->remove_project("p").error().message(), render::kActiveRenderBlocksDelete);
  EXPECT_EQ(q->items_for("p").size(), 2u);
  q->finish("p", "1", "ready", 1.0, "/x", render::PreviewPair{}, std::nullopt);
  EXPECT_TRUE(q->remove_project("p"));
  EXPECT_TRUE(q->items_for("p").empty());
  auto next = q->take_next_if_idle();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.localId, "o") << "the removed project's job is gone";
  EXPECT_TRUE(q->remove_project("none"));

  // o/1 is still rendering here; a result for another clip id adds a record and leaves the slot
  // alone.
  q->finish("o", "rodavezezu-promo-x", "ready", 1.0, "/promo", render::PreviewPair{}, std::nullopt);
  const auto mtime = fs::last_write_time(file_);
  auto promo = [](const render::ClipRenderState& s) { return s.clipId.starts_with(render::kPromoClipPrefix); };
  EXPECT_EQ(q->items_where(promo).size(), 1u);
  EXPECT_EQ(q->drain_items_where(promo).size(), 1u);
  EXPECT_TRUE(q->items_where(promo).empty());
  EXPECT_NE(fs::last_write_time(file_), mtime);
  const auto after = fs::last_write_time(file_);
  EXPECT_TRUE(q->drain_items_where(promo).empty());
  EXPECT_EQ(fs::last_write_time(file_), after) << "nothing removed, nothing written";
}

TEST(ClipRenderStateTime, FractionDigitsAreTrimmedToGroupsOfThree) {
  const std::string now = render::render_state_time_now();
  ASSERT_TRUE(now.ends_with("+00:00"));
  const size_t dot = now.find('.');
  // For 2026-12-01T10:00:00.123+00:00 the length is 29 and the dot is at 19, so 29 - 6 - 19 - 1 =
  // 3 digits; the 6 is the length of "+00:00".
  const size_t digits = dot == std::string::npos ? 0 : now.size() - 6 - dot - 1;
  EXPECT_TRUE(digits == 0 || digits == 3 || digits == 6 || digits == 9) << now;
}

}  // namespace
