// Kill at random points: the headless candidate-recall job, workspace preparation included, and
// the headless promo (its analysis and its renders) on the same video are killed with SIGKILL at
// random moments spread over their runs and resumed each time; one kill of each job lands while
// a clip renders. Then the reports must equal those of an uninterrupted run, every run store and
// JSON file must open, no node that had completed may have run again, every clip must have been
// rendered into place exactly once, and no temporary file may be left.
//
// KESTROVA_KILL_COUNT (default 5), KESTROVA_KILL_SEED (default: a random one, printed) and
// KESTROVA_KILL_VIDEO_SECONDS (default 80) choose the run; scripts/kill-test runs 50 kills.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "testing/app_process.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/render_app_stand_in.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// One step of the job: a program with its arguments, run to its end. `last_output`, when
// set, is the file the step writes last: a start killed after writing it had done its work.
// A step that `renders` clips also takes a kill while one of them renders.
struct Phase {
  std::string name;
  fs::path program;
  std::vector<std::string> args;
  fs::path last_output;
  bool renders = false;
};

// The phases of the job in `root`: the recall job's two steps, then the promo of the same video
// (its analysis, clip production and renders in one program run, in the data folder of the
// process that runs it).
std::vector<Phase> job(const fs::path& video, const fs::path& ground_truth, const fs::path& root) {
  return {{"prepare",
           KESTROVA_PREPARE_RECALL_WORKSPACE,
           {"--video", video.string(), "--workspace", (root / "workspace").string()}},
          {"recall",
           testing_support::app_binary(),
           {"--headless-pipeline", "candidate-recall", "--workspace", (root / "workspace").string(), "--ground-truth",
            ground_truth.string(), "--output", (root / "recall").string()},
           root / "recall" / "candidate-recall-report.json"},
          {"promo",
           testing_support::app_binary(),
           {"--headless-auto-promo", "--input", video.string(), "--report", (root / "promo.json").string(),
            "--clip-count", "1"},
           root / "promo.json",
           true}};
}

// A clip render is writing its video under `data_dir` (the renderer's partial file is there).
bool rendering(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir / "rendered-clips", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".partial")) return true;
  return false;
}

// Each rendered clip under `data_dir` and the files it has been, as they are seen after each
// start: a render that completes puts a new file in place (another inode, or at least another
// modification time).
using FileStamp = std::tuple<ino_t, int64_t, int64_t>;
void note_rendered_clips(const fs::path& data_dir, std::map<std::string, std::set<FileStamp>>& seen) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir / "rendered-clips", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "master.mp4") continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    seen[fs::relative(it->path(), data_dir).string()].insert({st.st_ino, mtime, static_cast<int64_t>(st.st_size)});
  }
}

// The build's render app as the promo renders with it, assembled in `folder`.
fs::path renderer_in(const fs::path& folder) {
  const fs::path renderer = folder / "renderer";
  fs::copy(KESTROVA_RENDER_APP_DIR, renderer, fs::copy_options::recursive);
  fs::create_symlink(testing_support::RenderAppStandIn::node(), renderer / "bin" / "node");
  for (const char* tool : {"ffmpeg", "ffprobe"})
    fs::create_symlink(fs::path("/usr/bin") / tool, renderer / "bin" / tool);
  fs::create_directories(renderer / "lib");
  fs::copy_file(renderer / "scripts" / "launch-renderer.mjs", renderer / "lib" / "render-cli.mjs");
  return renderer;
}

// What the promo chose: each clip's identifier and span, and whether its rendered file is there.
json promo_of(const fs::path& root) {
  std::ifstream in(root / "promo.json");
  const json report = json::parse(in, nullptr, false);
  if (!report.is_object() || !report.contains("selectedClips") || !report["selectedClips"].is_array()) return report;
  json clips = json::array();
  for (const auto& clip : report["selectedClips"]) {
    const std::string output = clip.value("outputPath", "");
    std::error_code ec;
    clips.push_back({{"id", clip.value("id", "")},
                     {"startSec", clip.value("startSec", -1.0)},
                     {"endSec", clip.value("endSec", -1.0)},
                     {"rendered", !output.empty() && fs::file_size(output, ec) > 0 && !ec}});
  }
  return clips;
}

json report_of(const fs::path& root) {
  std::ifstream in(root / "recall" / "candidate-recall-report.json");
  json report = json::parse(in, nullptr, false);
  if (report.is_object()) report.erase("workspace");  // the one field that names the folder
  return report;
}

class KillAtRandomPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestrova-kill-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (!HasFailure())
      fs::remove_all(root_);
    else
      std::printf("kill test: files kept in %s\n", root_.c_str());
  }
  fs::path root_;
};

// Every run store under `folder` opens whole with its one run completed, resumed rather than
// replaced; no attempt is left running and no node ran again after it had completed. The
// number of stores.
int check_run_stores(const fs::path& folder, int& whole, size_t& attempt_rows, size_t& left_running, size_t& reruns) {
  using Rows = std::vector<std::string>;
  using testing_support::graph_fixture::query;
  int stores = 0;
  if (!fs::exists(folder)) return stores;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".sqlite3") continue;
    ++stores;
    SCOPED_TRACE(entry.path().string());
    const fs::path& store = entry.path();
    const bool ok = query(store, "pragma integrity_check") == Rows{"ok"} &&
                    query(store, "select status from graph_runs") == Rows{"completed"};
    EXPECT_TRUE(ok) << "the store is damaged, or its run was replaced or did not complete";
    whole += ok ? 1 : 0;
    attempt_rows += query(store, "select 1 from node_runs").size();
    const Rows running =
        query(store, "select node_id || ' attempt ' || attempt from node_runs where status = 'running'");
    left_running += running.size();
    EXPECT_EQ(running, Rows{}) << "a killed attempt stays running";
    const Rows again = query(store,
                             "select later.node_id || ' attempt ' || later.attempt from node_runs later join node_runs"
                             " done on later.graph_run_id = done.graph_run_id and later.node_id = done.node_id"
                             " and later.shard_key = done.shard_key where done.status = 'completed'"
                             " and later.attempt > done.attempt");
    reruns += again.size();
    EXPECT_EQ(again, Rows{}) << "a completed node ran again";
  }
  return stores;
}

// Every JSON document and log line under `folder` parses (the count of documents and of those
// that do not); the temporary and backup files left there, relative to `folder`.
std::vector<std::string> check_documents(const fs::path& folder, int& documents, int& unreadable) {
  std::vector<std::string> left;
  if (!fs::exists(folder)) return left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".bak") || name.find(".tmp.") != std::string::npos)
      left.push_back(fs::relative(entry.path(), folder).string());
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".json") {
      ++documents;
      std::ifstream in(entry.path());
      const bool bad = json::parse(in, nullptr, false).is_discarded();
      unreadable += bad ? 1 : 0;
      EXPECT_FALSE(bad) << entry.path();
    } else if (entry.path().extension() == ".jsonl") {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const bool bad = json::parse(line, nullptr, false).is_discarded();
        unreadable += bad ? 1 : 0;
        EXPECT_FALSE(bad) << entry.path() << ": " << line;
      }
    }
  }
  return left;
}

TEST_F(KillAtRandomPoints, ResumedJobMatchesAnUninterruptedOne) {
  const long kills = env_number("KESTROVA_KILL_COUNT", 5);
  const long seconds = env_number("KESTROVA_KILL_VIDEO_SECONDS", 80);
  const uint64_t seed = static_cast<uint64_t>(env_number("KESTROVA_KILL_SEED", std::random_device{}()));
  std::printf("kill test: seed %llu, %ld kills, %ld s video (replay with KESTROVA_KILL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), kills, seconds, static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  std::vector<int> bursts;
  for (int t = 40; t + 5 < seconds; t += 95) bursts.push_back(t);
  const fs::path video = root_ / "game.mp4", ground_truth = root_ / "ground-truth.json";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, static_cast<int>(seconds), bursts));
  testing_support::write_burst_ground_truth(ground_truth, bursts);

  // The uninterrupted run: its report, and how long each phase takes; then a second start of
  // the preparation, which finds everything done: what a start costs.
  const fs::path reference = root_ / "reference";
  std::vector<double> phase_seconds;
  double start_seconds = 0, render_seconds = 0;
  const fs::path renderer = renderer_in(root_);
  json expected_promo;
  {
    testing_support::AppProcess process;
    process.env()["KESTROVA_RENDERER_ROOT"] = renderer.string();
    const auto phases = job(video, ground_truth, reference);
    for (const auto& phase : phases) {
      const auto started = Clock::now();
      ASSERT_TRUE(process.start(phase.args, phase.program));
      std::optional<Clock::time_point> render_started;
      std::optional<int> exit;
      const auto give_up = started + testing_support::kHangBound;
      while (!(exit = process.wait(std::chrono::milliseconds(20))) && Clock::now() < give_up)
        if (!render_started && phase.renders && rendering(process.data_dir())) render_started = Clock::now();
      ASSERT_EQ(exit, std::optional<int>(0)) << phase.name << ": " << process.err();
      phase_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      if (phase.renders) {
        ASSERT_TRUE(render_started) << "no clip render was seen";
        render_seconds = std::chrono::duration<double>(Clock::now() - *render_started).count();
      }
    }
    const auto started = Clock::now();
    ASSERT_EQ(process.run(phases[0].args, phases[0].program), 0) << process.err();
    start_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    expected_promo = promo_of(reference);  // its clips lie in the data folder, gone with the process
  }
  const json expected = report_of(reference);
  ASSERT_TRUE(expected.is_object() && expected.contains("runs"));
  ASSERT_TRUE(expected_promo.is_array() && expected_promo.size() == 1) << expected_promo.dump(1);
  ASSERT_TRUE(expected_promo[0]["rendered"].get<bool>()) << expected_promo.dump(1);

  // The kills are shared among the phases by their length. Each killed start gets the cost of
  // a start plus a random share of its phase, so the kills of a phase together cover about
  // three quarters of its work on average and the phase still has work left for every kill
  // (kills a phase could not take pass on to the next one).
  //
  // On a loaded machine a start can finish its phase before its kill comes. Kills that the
  // whole job could not take go to another job in a fresh folder, which is checked in full
  // like the first, until every kill has landed.
  double total_seconds = 0;
  for (double seconds_of_phase : phase_seconds) total_seconds += seconds_of_phase;
  long landed = 0, render_kills = 0;
  for (int round = 0; landed < kills || render_kills == 0; ++round) {
    ASSERT_LT(round, 10) << "the jobs keep ending before their kills";
    const long wanted = kills - landed;
    // Each phase gets its share by length, at least one kill while there are enough; the last
    // phase takes what is left.
    const long count = static_cast<long>(phase_seconds.size());
    std::vector<long> planned(phase_seconds.size(), 0);
    long given = 0;
    for (long i = 0; i + 1 < count; ++i) {
      planned[i] = std::lround(static_cast<double>(wanted) * phase_seconds[i] / total_seconds);
      if (wanted >= count) planned[i] = std::clamp(planned[i], 1L, wanted - given - (count - 1 - i));
      planned[i] = std::min(planned[i], wanted - given);
      given += planned[i];
    }
    planned[count - 1] = wanted - given;

    const fs::path killed = root_ / ("killed-" + std::to_string(round));
    const auto phases = job(video, ground_truth, killed);
    std::map<std::string, int> kills_in;
    std::map<std::string, std::set<FileStamp>> rendered;
    long landed_here = 0, carried = 0;
    int attempts = 0;
    const auto job_started = Clock::now();
    testing_support::AppProcess process;
    process.env()["KESTROVA_RENDERER_ROOT"] = renderer.string();
    for (size_t phase = 0; phase < phases.size(); ++phase) {
      long left = planned[phase] + carried;
      const double share = 1.5 * phase_seconds[phase] / static_cast<double>(left + 1);
      std::uniform_real_distribution<double> pick(0.0, share);
      // After its kills at random moments, a phase that renders takes one while a clip renders.
      bool render_kill_due = phases[phase].renders;
      for (;;) {
        ASSERT_LT(++attempts, wanted + 20) << "the job does not get to its end";
        ASSERT_TRUE(process.start(phases[phase].args, phases[phase].program));
        std::optional<int> exit;
        if (left == 0 && render_kill_due) {
          render_kill_due = false;
          const auto give_up = Clock::now() + testing_support::kHangBound;
          while (!(exit = process.wait(std::chrono::milliseconds(20))) && !rendering(process.data_dir()) &&
                 Clock::now() < give_up) {
          }
          if (!exit) {
            std::uniform_real_distribution<double> into_render(0.0, 0.8 * render_seconds);
            exit = process.wait(std::chrono::milliseconds(std::lround(1000 * into_render(random))));
          }
          if (!exit) {
            process.signal(SIGKILL);
            exit = process.wait(std::chrono::seconds(30));
            if (!exit && fs::exists(phases[phase].last_output)) exit = 0;  // it had ended its work
            if (!exit) {
              note_rendered_clips(process.data_dir(), rendered);
              ++kills_in["render"];
              ++render_kills;
              continue;
            }
          }
          // The clip had been rendered before, or the render ended just before the kill.
        } else if (left > 0) {
          const auto delay = std::chrono::milliseconds(std::lround(1000 * (start_seconds + pick(random))));
          exit = process.wait(delay);
          if (!exit) {
            process.signal(SIGKILL);
            exit = process.wait(std::chrono::seconds(30));
            // A kill after the step's last write lands on a finished job (a new start would
            // begin the next job under the same name): it ended on its own.
            const fs::path& last = phases[phase].last_output;
            if (!exit && !last.empty() && fs::exists(last)) exit = 0;
            if (!exit) {
              note_rendered_clips(process.data_dir(), rendered);
              ++kills_in[phases[phase].name];
              ++landed_here;
              --left;
              continue;
            }
            // Otherwise it ended on its own just before the kill.
          }
        } else {
          exit = process.wait(std::chrono::minutes(10));
        }
        ASSERT_EQ(exit, std::optional<int>(0)) << phases[phase].name << " failed: " << process.err();
        note_rendered_clips(process.data_dir(), rendered);
        break;
      }
      carried = left;
    }
    const double job_seconds = std::chrono::duration<double>(Clock::now() - job_started).count();
    landed += landed_here;

    // The same report.
    const bool same_report = report_of(killed) == expected;
    EXPECT_TRUE(same_report) << "the resumed job reported otherwise:\n"
                             << report_of(killed).dump(1) << "\nexpected:\n"
                             << expected.dump(1);

    const bool same_promo = promo_of(killed) == expected_promo;
    EXPECT_TRUE(same_promo) << "the resumed promo chose or rendered otherwise:\n"
                            << promo_of(killed).dump(1) << "\nexpected:\n"
                            << expected_promo.dump(1);
    // Every clip was rendered into place once: a start that finds it there reuses it.
    EXPECT_EQ(rendered.size(), expected_promo.size()) << "the rendered clips in the data folder";
    size_t rendered_again = 0;
    for (const auto& [clip, files] : rendered) {
      EXPECT_EQ(files.size(), 1u) << clip << " was rendered into place " << files.size() << " times";
      rendered_again += files.size() - 1;
    }

    // The run stores of the recall job (the analysis's two and the recall's) and of the promo's
    // analysis in its data folder; every document of both; no temporary file in either.
    int whole = 0, documents = 0, unreadable = 0;
    size_t left_running = 0, reruns = 0, attempt_rows = 0;
    const int stores = check_run_stores(killed, whole, attempt_rows, left_running, reruns);
    EXPECT_EQ(stores, 3) << "the analysis's two stores and the recall's store";
    const int promo_stores = check_run_stores(process.data_dir(), whole, attempt_rows, left_running, reruns);
    std::vector<std::string> left = check_documents(killed, documents, unreadable);
    for (const auto& file : check_documents(process.data_dir(), documents, unreadable))
      left.push_back("data folder: " + file);
    EXPECT_EQ(left, std::vector<std::string>{}) << "temporary files were left";

    std::string per_phase;
    for (const auto& [name, count] : kills_in) per_phase += " " + name + " " + std::to_string(count);
    std::printf(
        "kill test: seed %llu, round %d: %ld of %ld kills landed (%s ), %d starts, job %.1f s (uninterrupted %.1f s); "
        "report %s, promo %s, %zu clips rendered again; %d of %d run stores whole with their one run completed, %zu "
        "node attempts, %zu left "
        "running, %zu completed nodes run again; %d JSON documents (%d unreadable); %zu temporary files left\n",
        static_cast<unsigned long long>(seed), round, landed_here, wanted, per_phase.c_str(), attempts, job_seconds,
        total_seconds, same_report ? "equal" : "DIFFERENT", same_promo ? "equal" : "DIFFERENT", rendered_again, whole,
        stores + promo_stores, attempt_rows, left_running, reruns, documents, unreadable, left.size());
    if (HasFailure()) break;
  }
  EXPECT_EQ(landed, kills);
}

}  // namespace
