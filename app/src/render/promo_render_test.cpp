#include "render/promo_render.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/kestrova_ffi.hpp"
#include "render/promo_render_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause_session.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using render::RodaVezezuRenderStore;

// The render temporaries beside `target`, if its folder is there.
std::vector<std::string> temporaries_beside(const fs::path& target) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets the error code, so the loop does not start and the list is empty. Tests
  // can therefore call this before anything was rendered.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".rendering.tmp.mp4") || name.ends_with(".partial")) out.push_back(name);
  }
  return out;
}

using testing_support::read_text;

using testing_support::write_text;

// Writes a test pattern at ten frames per second; size is width by height, such as "320x180". It
// returns void because ASSERT_EQ leaves the function with a plain return.
void make_video(const fs::path& path, const std::string& size, int seconds = 1) {
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=10:duration=" +
                          std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p '" + path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Members are built in order: the runtime and the file path both need the scratch folder. Each
// open() builds a new store over the same file, and pause() replaces the whole pause session, so
// only the given project is paused afterwards.
class PromoStoreTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  fs::path file_ = home_.data_dir() / "roda-vezezu-render-state.json";
  std::unique_ptr<RodaVezezuRenderStore> open() { return std::make_unique<RodaVezezuRenderStore>(file_, rt_.pause); }
  void pause(const std::string& id) {
    runtime::PauseSession session;
    session.taskIds = {id};
    ASSERT_TRUE(rt_.pause.replace_session(session));
  }
};

TEST_F(PromoStoreTest, RecordsMoveThroughTheirStatesAndSurviveARestart) {
  auto store = open();
  // The constructor has already written an empty list, before any record exists.
  EXPECT_EQ(json::parse(read_text(file_)), json({{"items", json::array()}}));
  // Added in reverse order, so the sorted listing below cannot come from insertion order.
  for (const char* project : {"b", "a"})
    for (const char* clip : {"z", "y"}) ASSERT_TRUE(store->mark_queued(project, clip));
  std::vector<std::string> order;
  for (const auto& s : store->items()) order.push_back(s.localId + "/" + s.clipId);
  EXPECT_EQ(order, (std::vector<std::string>{"a/y", "a/z", "b/y", "b/z"}));

  const fs::path master = home_.root() / "m.mp4";
  // A real file, so that deleting it later is what turns the ready record into a failed one.
  write_text(master, "v");
  auto ready = store->finish("a", "y", "ready", 1.0, master.string(), std::nullopt);
  auto again = store->mark_queued("a", "y");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "a ready record is left as it is";
  // An unchanged time shows that the refused queueing did not rewrite the record.
  EXPECT_EQ(store->state_for("a", "y")->updatedAt, ready.updatedAt);
  ASSERT_TRUE(store->mark_rendering("a", "z", "/out"));
  EXPECT_EQ(store->mark_queued("a", "z").error().message(), render::kPromoAlreadyRendering);
  // A cancelled job ends as interrupted, while the ordinary error below ends as failed and keeps
  // its text.
  EXPECT_EQ(store->mark_failed("a", "z", common::Error::cancelled()).status, "interrupted");
  auto failed = store->mark_failed("b", "y", common::Error::failed("boom"));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "boom");

  // Finishing while the project is paused keeps the result paused with its old output.
  pause("b");
  // The record was only queued and had no output, so the new path "/new" must not appear on it.
  auto paused = store->finish("b", "z", "ready", 1.0, "/new", std::nullopt);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_FALSE(paused.outputPath.has_value());
  EXPECT_TRUE(store->continue_renders("b").empty()) << "nothing continues while paused";
  ASSERT_TRUE(rt_.pause.replace_session({}));
  // Project b holds y as failed and z as paused, which makes two. The interrupted record of
  // project a is left out.
  auto continued = store->continue_renders("b");
  ASSERT_EQ(continued.size(), 2u) << "the failed and the paused record";

  // A deleted master turns the ready record failed when listed.
  fs::remove(master);
  // Clip y sorts before z, so index 0 is the record whose master was deleted. Listing is what
  // triggers the check.
  EXPECT_EQ(store->items_for("a")[0].status, "failed");
  EXPECT_EQ(store->items_for("a")[0].error, render::kPromoOutputMissing);

  // A failed record may start rendering again. Destroying the store at this point leaves
  // "rendering" in the file, as a closed application would.
  ASSERT_TRUE(store->mark_rendering("a", "y", "/out"));
  store.reset();
  store = open();
  auto restarted = store->state_for("a", "y");
  EXPECT_EQ(restarted->status, "interrupted");
  EXPECT_EQ(restarted->error, render::kPromoClosed);
  EXPECT_EQ(restarted->progress, 0.0);
}

TEST_F(PromoStoreTest, DamagedFilesLegacyRecordsAndDeletion) {
  // Valid JSON, but the record has only three of its keys, so the strict read refuses the file as
  // a whole.
  write_text(file_, R"({"items":[{"localId":"a","clipId":"x","status":"ready"}]})");
  auto store = open();
  EXPECT_TRUE(store->items().empty());
  EXPECT_EQ(json::parse(read_text(file_)), json({{"items", json::array()}}));
  EXPECT_TRUE(fs::exists(file_.string() + ".corrupt"));

  // Older versions kept promo renders in the clip render queue: the newer record wins.
  render::ClipRenderQueue queue(home_.data_dir() / "clip-render-queue.json", rt_.pause);
  // The store's record is made before the queue's, so the queue's has the later time and wins the
  // merge.
  store->finish("a", "rodavezezu-promo-old", "failed", 0, std::nullopt, "old");
  queue.finish("a", "rodavezezu-promo-old", "ready", 1.0, "/legacy", render::PreviewPair{true, "/p"}, std::nullopt);
  // This clip lacks the promo prefix, so the migration must leave it in the queue.
  queue.finish("a", "clip-1", "ready", 1.0, "/clip", render::PreviewPair{}, std::nullopt);
  store->migrate_legacy_states(queue);
  auto migrated = store->state_for("a", "rodavezezu-promo-old");
  EXPECT_EQ(migrated->status, "ready");
  // The queue's record had the preview path "/p"; migration clears preview data from promo
  // records.
  EXPECT_FALSE(migrated->previewPath.has_value());
  EXPECT_EQ(queue.items().size(), 1u) << "only the promo record left the queue";

  auto guard = store->begin_work("a");
  ASSERT_TRUE(guard);
  // The record is ready by now, so this refusal comes from the running job's count and not from
  // the record's status.
  EXPECT_EQ(store->remove_project("a").error().message(),
            "Wait for the active RodaVezezu render to stop before deleting this project");
  EXPECT_EQ(store->active_project_ids(), std::vector<std::string>{"a"});
  { auto released = std::move(*guard); }
  // The guard was moved into a block that has ended, which released the job. The emptied guard is
  // still in scope but no longer counts.
  EXPECT_FALSE(store->is_project_active("a"));
  EXPECT_TRUE(store->remove_project("a"));
  EXPECT_TRUE(store->items_for("a").empty());
}

// The services refer to the runtime, task store and promo store, so those members are declared
// before them. Announced records are reduced to their status, which lets a test compare the whole
// sequence with a list of words.
class PromoRenderTest : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  runtime::Runtime rt_{home_.paths()};
  std::shared_ptr<state::TaskStore> store_ = state::TaskStore::open(
      home_.data_dir() / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  RodaVezezuRenderStore promos_{home_.data_dir() / "roda-vezezu-render-state.json", rt_.pause};
  testing_support::RenderAppStandIn app_{home_.root() / "render-app"};
  std::vector<std::string> events_;
  render::PromoRenderServices services_{
      rt_, *store_, promos_,
      [this]() -> std::expected<render::RenderApp, common::Error> {
        return render::RenderApp{
            .app_dir = app_.dir(), .base_dir = app_.base_dir(), .node = testing_support::RenderAppStandIn::node()};
      },
      [this](const render::RodaVezezuRenderState& s) { events_.push_back(s.status); }};
  const std::string id_ = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  fs::path source_ = home_.root() / "game.mp4";
  fs::path highlight_ = home_.root() / "highlight.mp4";

  void SetUp() override {
    make_video(source_, "320x180", 2);
    make_video(highlight_, "180x320", 1);
    // The promo script: a video of the requested size with ffmpeg, each run counted.
    write_text(app_.dir() / "rodavezezu" / "assets" / "demo-beat.wav", "RIFF");
    // The script adds its line to runs.txt before it can fail, so failed runs are counted too.
    // PROMO_SIZE overrides the requested size and PROMO_FAIL makes it exit with an error; the
    // tests set both in their own environment, which the script inherits.
    write_text(app_.dir() / "rodavezezu" / "scripts" / "render-project.mjs", R"(
      import { readFileSync, appendFileSync } from 'node:fs';
      import { execFileSync } from 'node:child_process';
      const request = JSON.parse(readFileSync(process.argv[3], 'utf8'));
      appendFileSync(new URL('../runs.txt', import.meta.url), request.projectId + '\n');
      const size = process.env.PROMO_SIZE || `${request.width}x${request.height}`;
      if (process.env.PROMO_FAIL) { process.stderr.write('template broke\n'); process.exit(1); }
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=blue:size=${size}:duration=0.5`,
                              '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-f', 'mp4', request.output]);
    )");
    state::ClipTask t;
    t.localId = id_;
    t.status = "completed";
    t.sourceVideoPath = source_.string();
    t.productionPreferences.resultMode = "promo_video";
    t.productionPreferences.reframe = "4:5";
    ASSERT_TRUE(store_->upsert_task(t));
  }

  // The spaces around the project id are deliberate: the tests look records up by the plain id, so
  // the render has to trim it. Every highlight points to the same file.
  render::RenderRodaVezezuPromoRequest request(size_t highlights = 1, std::string clip = "burst-1") const {
    render::RenderRodaVezezuPromoRequest r;
    r.localId = "  " + id_ + " ";
    r.sourceClipId = std::move(clip);
    for (size_t i = 0; i < highlights; ++i) r.highlights.push_back({highlight_.string(), 1.0, 2.0, "Clutch"});
    return r;
  }
  // Counts script runs by lines. Before the first run the file does not exist, the first read
  // fails and the result is 0.
  size_t runs() {
    std::ifstream in(app_.dir() / "rodavezezu" / "runs.txt");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST_F(PromoRenderTest, RendersAPortraitPromoOnceAndReusesIt) {
  auto done = render::render_roda_vezezu_promo(services_, request());
  ASSERT_TRUE(done) << done.error();
  // One full pass announces each status once and in this order.
  EXPECT_EQ(events_, (std::vector<std::string>{"queued", "rendering", "ready"}));
  const fs::path master = done->sourceVideoPath;
  EXPECT_EQ(master.filename(), "master.mp4");
  // The folder is named after the promo clip id, here the prefix followed by the source clip
  // "burst-1".
  EXPECT_EQ(master.parent_path().filename(), "rodavezezu-promo-burst-1");
  EXPECT_EQ(done->sizeBytes, fs::file_size(master));
  EXPECT_TRUE(render::output_matches_dimensions(master, 1080, 1920)) << "4:5 renders the portrait canvas";
  EXPECT_EQ(temporaries_beside(master), std::vector<std::string>{});
  auto checkpoint = json::parse(read_text(render::with_extension(master, "rodavezezu.json")));
  EXPECT_EQ(checkpoint["templateVersion"], render::kPromoTemplateVersion);
  // The request sets no hook, and the checkpoint stores that as an explicit null.
  EXPECT_TRUE(checkpoint["request"]["hook"].is_null());

  // Cleared so that the check below sees only what the second request announces.
  events_.clear();
  auto again = render::render_roda_vezezu_promo(services_, request());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(runs(), 1u) << "an unchanged request reuses the master";
  EXPECT_TRUE(events_.empty()) << "a ready record is not announced again";
  EXPECT_EQ(again->sizeBytes, done->sizeBytes);

  // A touched highlight renders again.
  fs::last_write_time(highlight_, fs::last_write_time(highlight_) + std::chrono::seconds(5));
  ASSERT_TRUE(render::render_roda_vezezu_promo(services_, request()));
  EXPECT_EQ(runs(), 2u);
}

TEST_F(PromoRenderTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    render::RenderRodaVezezuPromoRequest request;
    std::string message;
    bool recorded;  // the failure reached the store
  } cases[] = {
      {"two highlights", request(2), "Each RodaVezezu promotional version requires one rendered highlight", false},
      {"no highlight", request(0), "Each RodaVezezu promotional version requires one rendered highlight", false},
      {"a tab in the clip", request(1, "a\tb"), "Invalid source clip ID", false},
      {"161 bytes", request(1, std::string(161, 'c')), "Invalid source clip ID", false},
  };
  // The cases share one fixture. Each refusal must come before any record is made or announced,
  // otherwise the empty checks would fail here or in a later case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = render::render_roda_vezezu_promo(services_, c.request);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_TRUE(promos_.items_for(id_).empty());
  }
  EXPECT_TRUE(events_.empty());

  ::setenv("PROMO_SIZE", "200x200", 1);
  // The script succeeds but delivers 200x200 instead of the requested size, so the refusal must
  // come from checking the finished video.
  auto wrong = render::render_roda_vezezu_promo(services_, request());
  ::unsetenv("PROMO_SIZE");
  // The variable is removed before this check, because a failed assertion leaves the test at once
  // and would otherwise keep it set for later tests.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "RodaVezezu output resolution does not match the selected quality");
  const fs::path master = *render::promo_output_path(rt_.app_paths, id_, "rodavezezu-promo-burst-1");
  // A video of the wrong size must not appear under the final name, nor stay behind as a
  // temporary.
  EXPECT_FALSE(fs::exists(master));
  EXPECT_EQ(temporaries_beside(master), std::vector<std::string>{});
  EXPECT_EQ(promos_.state_for(id_, "rodavezezu-promo-burst-1")->status, "failed");

  ::setenv("PROMO_FAIL", "1", 1);
  auto broke = render::render_roda_vezezu_promo(services_, request());
  ::unsetenv("PROMO_FAIL");
  // The message is what the script wrote to its error stream, without the trailing line break.
  EXPECT_EQ(broke.error().message(), "template broke");
  // The request file written for the script is still there after the failure.
  EXPECT_TRUE(fs::exists(home_.data_dir() / "roda-vezezu" / id_ / "render-request.json"));

  // Only the highlight is removed; the source video stays, so the error must name the highlight's
  // path.
  fs::remove(highlight_);
  auto missing = render::render_roda_vezezu_promo(services_, request());
  EXPECT_EQ(missing.error().message(), "Rendered highlight not found: " + highlight_.string());
  EXPECT_EQ(promos_.state_for(id_, "rodavezezu-promo-burst-1")->status, "failed");
}

}  // namespace
