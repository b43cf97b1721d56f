// Benchmark of candidate recall on recordings of real games (scripts/record-games): for each
// recording, how many of the highlights its game log names each stage of candidate discovery
// still covers, and which stage loses the others. A program, not a test:
//
//   kestrova_recall_bench <app> <prepare-recall-workspace> <render-app folder> <recordings folder>
//                         [work folder] [--recordings openarena-short,...] [--held-out openarena-dm7]
//                         [--limits 30,60,90] [--main-job yes|no]
//
// The stages, in order, each measured with the recall evaluation's own matching:
//   pool            every window of the signal scan, before any is ranked out
//   coarse N/h      the windows rank and select keeps at N candidates per hour
//   refined N/h     those windows after refinement merged and trimmed them
// for each limit of the candidate-recall mode, and for the main job (the headless auto-promo
// with three clips, at its own limit, unless --main-job no): its candidates where its task
// folder keeps them, the highlights it ranked and the clips it rendered. Each stage is measured
// against all the highlights of a recording and against its notable ones (multi-kills and
// awarded kills), and each limit's refined candidates against the highlights as a ceiling (no
// recall can pass candidates / highlights). The main job's clips are then judged as a viewer
// would judge them, against the multi-kills: how many clips hold a whole multi-kill, how many
// hold one of the match's five strongest moments (by kills), how many multi-kills a clip edge
// cuts, the time two clips share, and how many of the watched player's kills each clip holds. A recording that is not in the folder is skipped with a
// line that says so. The recording kept out of every tuning (--held-out) is summed up apart.
// Prints one table per recording and a summary, and writes "game-recall-report.json" in the
// work folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_commands.hpp"
#include "pipeline/nodes/candidate_nodes.hpp"
#include "smart_clip/recall/highlight_recall.hpp"

namespace fs = std::filesystem;
using bench::quoted;
using bench::read_text;
using bench::timed;
using nlohmann::json;

namespace {

constexpr const char* kUsage =
    "usage: kestrova_recall_bench <app> <prepare-recall-workspace> <render-app folder> <recordings folder>\n"
    "                             [work folder] [--recordings openarena-short,...] [--held-out openarena-dm7]\n"
    "                             [--limits 30,60,90] [--main-job yes|no]\n"
    "Make the recordings first: bash scripts/record-games\n";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

json read_json(const fs::path& path) {
  try {
    return json::parse(read_text(path));
  } catch (const json::exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), e.what());
    std::exit(1);
  }
}

// The windows of a candidate file: an array of candidates, or an object holding one under
// "highlights" or "candidates".
std::vector<json> windows_of(const json& doc) {
  const json* list = &doc;
  for (const char* key : {"highlights", "candidates"})
    if (doc.is_object() && doc.contains(key)) list = &doc[key];
  if (!list->is_array()) return {};
  return std::vector<json>(list->begin(), list->end());
}

// One stage's recall against the recording's ground truth: all its highlights, and the notable
// ones alone (multi-kills and the game's awards).
struct StageRecall {
  std::string stage;
  json report;
  json notable;
};

// The ground truth of the notable highlights, written beside the work.
fs::path notable_truth(const fs::path& truth, const fs::path& folder) {
  json doc = read_json(truth);
  json kept = json::array();
  for (const auto& h : doc["highlights"])
    if (h.value("notable", false)) kept.push_back(h);
  doc["highlights"] = kept;
  const fs::path path = folder / "notable.ground-truth.json";
  std::ofstream(path) << doc.dump(1);
  return path;
}

json evaluate_one(const fs::path& truth, const fs::path& predictions) {
  auto report = smart_clip::recall::evaluate(truth, predictions, std::nullopt, std::nullopt, std::nullopt);
  if (!report) {
    std::fprintf(stderr, "cannot evaluate %s: %s\n", predictions.c_str(), report.error().message().c_str());
    std::exit(1);
  }
  return *report;
}

StageRecall evaluate(const std::string& stage, const std::vector<json>& windows, const fs::path& truth,
                     const fs::path& folder) {
  std::string file_name = stage;
  for (char& c : file_name)
    if (c == ' ' || c == '/') c = '-';
  const fs::path predictions = folder / ("prediction-" + file_name + ".json");
  std::ofstream(predictions) << smart_clip::recall::to_json(pipeline::nodes::candidate_prediction_manifest(windows));
  return {stage, evaluate_one(truth, predictions), evaluate_one(folder / "notable.ground-truth.json", predictions)};
}

// The candidate-recall mode at every limit: the pool, then each limit's coarse and refined windows.
std::vector<StageRecall> candidate_recall(const fs::path& app, const fs::path& prepare, const fs::path& video,
                                          const fs::path& truth, const fs::path& work, const std::string& limits) {
  const fs::path workspace = work / "workspace", output = work / "recall";
  timed(quoted(prepare) + " --video " + quoted(video) + " --workspace " + quoted(workspace) + " >" +
        quoted(work / "prepare.log") + " 2>&1");
  timed(quoted(app) + " --headless-pipeline candidate-recall --workspace " + quoted(workspace) + " --ground-truth " +
        quoted(truth) + " --output " + quoted(output) + " --limits " + limits + " >" + quoted(work / "recall.log") +
        " 2>&1");
  std::vector<StageRecall> stages{
      evaluate("pool", windows_of(read_json(output / "candidate-signal-pool.json")), truth, work)};
  for (const std::string& limit : split(limits)) {
    const std::string per_hour = limit + "-per-hour.json";
    stages.push_back(
        evaluate("coarse " + limit + "/h", windows_of(read_json(output / ("candidates-" + per_hour))), truth, work));
    stages.push_back(evaluate("refined " + limit + "/h",
                              windows_of(read_json(output / ("candidates-refined-" + per_hour))), truth, work));
  }
  return stages;
}

// The main job on a fresh data folder: its stages' candidates from its task folder, and its clips.
struct MainJob {
  std::vector<StageRecall> stages;
  std::vector<json> clips;  // start_sec and end_sec of each rendered clip
};

MainJob main_job(const fs::path& app, const fs::path& renderer, const fs::path& video,
                                  const fs::path& truth, const fs::path& work) {
  const fs::path data = work / "data", report_path = work / "promo-report.json";
  fs::remove_all(data);
  fs::remove(report_path);
  const double seconds = timed("env XDG_DATA_HOME=" + quoted(data) + " KESTROVA_RENDERER_ROOT=" + quoted(renderer) +
                               " " + quoted(app) + " --headless-auto-promo --clip-count 3 --input " + quoted(video) +
                               " --report " + quoted(report_path) + " >" + quoted(work / "promo.log") + " 2>&1");
  std::printf("  main job: %.1f s\n", seconds);
  const json report = read_json(report_path);
  const fs::path task = data / "Kestrova" / "tasks" / report["localId"].get<std::string>();
  std::vector<StageRecall> stages;
  const std::pair<const char*, const char*> files[] = {{"main job pool", "candidate-signal-pool.json"},
                                                       {"main job coarse", "highlight-candidates.signals.json"},
                                                       {"main job refined", "highlight-candidates.refined.json"},
                                                       {"main job highlights", "highlight-candidates.json"}};
  for (const auto& [stage, file] : files)
    if (fs::exists(task / file)) stages.push_back(evaluate(stage, windows_of(read_json(task / file)), truth, work));
  std::vector<json> clips;
  for (const auto& clip : report["selectedClips"])
    clips.push_back({{"start_sec", clip["startSec"]}, {"end_sec", clip["endSec"]}});
  stages.push_back(evaluate("main job clips", clips, truth, work));
  return {std::move(stages), std::move(clips)};
}

// The main job's clips as a viewer judges them, against the recording's multi-kills.
struct ClipJudgement {
  int clips = 0;
  int hold_multi_kill = 0;    // clips holding a whole multi-kill
  int hold_strongest = 0;     // clips holding one of the five strongest moments whole
  int strongest_kills = 0;    // the kills of the fifth strongest moment (ties count with it)
  int multi_kills = 0;        // the recording's multi-kills
  int cut_multi_kills = 0;    // multi-kills a clip edge lies inside
  double shared_sec = 0;      // time two clips share, summed over every pair
  std::vector<int> kills_held;  // per clip, the most kills of a multi-kill it holds whole
  std::vector<int> kills_in;    // per clip, the kills of every highlight it holds whole
};

ClipJudgement judge_clips(const std::vector<json>& clips, const json& truth) {
  struct Span {
    double start, end;
    int kills;
  };
  std::vector<Span> every, multi;
  std::vector<int> kills;
  for (const auto& h : truth["highlights"]) {
    const int k = h.value("kills", 1);
    kills.push_back(k);
    every.push_back({h["start_sec"].get<double>(), h["end_sec"].get<double>(), k});
    if (k > 1) multi.push_back(every.back());
  }
  std::sort(kills.rbegin(), kills.rend());
  ClipJudgement j;
  j.clips = static_cast<int>(clips.size());
  j.multi_kills = static_cast<int>(multi.size());
  j.strongest_kills = kills.empty() ? 0 : std::max(2, kills[std::min<size_t>(4, kills.size() - 1)]);
  auto start = [](const json& c) { return c["start_sec"].get<double>(); };
  auto end = [](const json& c) { return c["end_sec"].get<double>(); };
  for (const json& c : clips) {
    int most = 0;
    for (const Span& m : multi)
      if (start(c) <= m.start && m.end <= end(c)) most = std::max(most, m.kills);
    j.kills_held.push_back(most);
    int in = 0;
    for (const Span& h : every)
      if (start(c) <= h.start && h.end <= end(c)) in += h.kills;
    j.kills_in.push_back(in);
    j.hold_multi_kill += most > 1;
    j.hold_strongest += most >= j.strongest_kills && most > 1;
  }
  for (const Span& m : multi) {
    bool cut = false;
    for (const json& c : clips)
      for (double edge : {start(c), end(c)}) cut |= m.start < edge && edge < m.end;
    j.cut_multi_kills += cut;
  }
  for (size_t a = 0; a < clips.size(); ++a)
    for (size_t b = a + 1; b < clips.size(); ++b)
      j.shared_sec +=
          std::max(0.0, std::min(end(clips[a]), end(clips[b])) - std::max(start(clips[a]), start(clips[b])));
  return j;
}

json judgement_record(const ClipJudgement& j) {
  return {{"clips", j.clips},
          {"clipsHoldingAWholeMultiKill", j.hold_multi_kill},
          {"clipsHoldingAStrongestMoment", j.hold_strongest},
          {"strongestMomentKills", j.strongest_kills},
          {"multiKills", j.multi_kills},
          {"multiKillsCutByAClipEdge", j.cut_multi_kills},
          {"sharedSec", j.shared_sec},
          {"killsHeldPerClip", j.kills_held},
          {"killsInsidePerClip", j.kills_in}};
}

std::string kills_text(const std::vector<int>& kills) {
  std::string text;
  for (int k : kills) text += (text.empty() ? "" : " ") + std::to_string(k);
  return text;
}

// The stage after which each highlight is first missing, among the stages that follow one another.
json losses(const std::vector<StageRecall>& stages) {
  json lost = json::object();
  std::vector<std::string> missed_before;
  for (const StageRecall& s : stages) {
    std::vector<std::string> newly;
    for (const auto& id : s.report["missedGroundTruthIds"])
      if (std::find(missed_before.begin(), missed_before.end(), id) == missed_before.end())
        newly.push_back(id.get<std::string>());
    missed_before.insert(missed_before.end(), newly.begin(), newly.end());
    lost[s.stage] = newly;
  }
  return lost;
}

std::string fraction(const json& report) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu/%llu %.3f",
                static_cast<unsigned long long>(report["recalled"].get<uint64_t>()),
                static_cast<unsigned long long>(report["expected"].get<uint64_t>()), report["recall"].get<double>());
  return text;
}

// No stage can recall more highlights than it has windows: its ceiling.
double ceiling(const json& report) {
  const double expected = report["expected"].get<double>();
  return expected > 0 ? std::min(1.0, report["predictionCount"].get<double>() / expected) : 1.0;
}

void print_table(const std::string& name, const std::vector<StageRecall>& stages) {
  std::printf("%s\n  %-20s %7s  %-16s %-7s %-16s missed\n", name.c_str(), "stage", "windows", "all highlights",
              "ceiling", "notable");
  for (const StageRecall& s : stages) {
    std::string missed;
    for (const auto& id : s.report["missedGroundTruthIds"])
      missed += (missed.empty() ? "" : " ") + id.get<std::string>();
    std::printf("  %-20s %7llu  %-16s %-7.3f %-16s %s\n", s.stage.c_str(),
                static_cast<unsigned long long>(s.report["predictionCount"].get<uint64_t>()),
                fraction(s.report).c_str(), ceiling(s.report), fraction(s.notable).c_str(), missed.c_str());
  }
}

json stage_records(const std::vector<StageRecall>& stages) {
  json records = json::array();
  for (const StageRecall& s : stages)
    records.push_back({{"stage", s.stage},
                       {"predictionCount", s.report["predictionCount"]},
                       {"recalled", s.report["recalled"]},
                       {"expected", s.report["expected"]},
                       {"recall", s.report["recall"]},
                       {"ceiling", ceiling(s.report)},
                       {"notableRecalled", s.notable["recalled"]},
                       {"notableExpected", s.notable["expected"]},
                       {"notableRecall", s.notable["recall"]},
                       {"missedGroundTruthIds", s.report["missedGroundTruthIds"]}});
  return records;
}

// One line of the summary: a recording's refined recall at each limit with its ceiling, and
// how its main-job clips hold the multi-kills.
struct SummaryLine {
  std::string name;
  std::string recall;  // "0.21 (1.00)" per limit
  std::optional<ClipJudgement> clips;
};

void print_summary(const std::vector<SummaryLine>& lines, const std::string& held_out, const std::string& limits) {
  std::printf("summary: refined recall (ceiling) at %s per hour; the main job's clips against the multi-kills\n",
              limits.c_str());
  std::printf("  %-18s %-36s %5s %6s %9s %11s %6s %-10s %s\n", "recording", "recall", "clips", "multi", "strongest",
              "cut multi", "shared", "multi held", "kills in");
  for (bool apart : {false, true}) {
    bool any = false;
    for (const SummaryLine& l : lines) {
      if ((l.name == held_out) != apart) continue;
      if (apart && !any) std::printf("  held out of every tuning:\n");
      any = true;
      if (!l.clips) {
        std::printf("  %-18s %-36s\n", l.name.c_str(), l.recall.c_str());
        continue;
      }
      const ClipJudgement& j = *l.clips;
      char strongest[32], cut[32];
      std::snprintf(strongest, sizeof strongest, "%d (%d+)", j.hold_strongest, j.strongest_kills);
      std::snprintf(cut, sizeof cut, "%d of %d", j.cut_multi_kills, j.multi_kills);
      std::printf("  %-18s %-36s %5d %6d %9s %11s %5.1fs %-10s %s\n", l.name.c_str(), l.recall.c_str(), j.clips,
                  j.hold_multi_kill, strongest, cut, j.shared_sec, kills_text(j.kills_held).c_str(),
                  kills_text(j.kills_in).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  const bench::CommandLine line = bench::parse_command_line(
      argc, argv, kUsage, {"--recordings", "--held-out", "--limits", "--main-job"}, 4, 5);
  const std::vector<std::string>& args = line.positional;
  const fs::path app = fs::absolute(args[0]), prepare = fs::absolute(args[1]), render_app = fs::absolute(args[2]);
  const fs::path recordings = fs::absolute(args[3]);
  const fs::path work =
      fs::absolute(args.size() > 4 ? fs::path(args[4]) : fs::temp_directory_path() / "kestrova-recall-bench");
  const std::string limits = line.option("--limits", "30,60,90");
  const std::string held_out = line.option("--held-out", "openarena-dm7");
  const bool with_main_job = line.option("--main-job", "yes") != "no";
  fs::create_directories(work);
  if (with_main_job && !fs::is_directory(render_app)) {
    std::fprintf(stderr, "no render app at %s\n%s", render_app.c_str(), kUsage);
    return 2;
  }
  const fs::path renderer = with_main_job ? bench::assemble_renderer(render_app, work) : fs::path();

  json report = {{"limits", limits}, {"heldOut", held_out}, {"recordings", json::array()}};
  std::vector<SummaryLine> summary;
  const std::string every =
      "openarena-short,openarena-long,openarena-dm1,openarena-dm5,openarena-dm6,openarena-dm7";
  for (const std::string& name : split(line.option("--recordings", every))) {
    const fs::path video = recordings / (name + ".mp4"), truth = recordings / (name + ".ground-truth.json");
    if (!fs::exists(video) || !fs::exists(truth)) {
      std::printf("skipped: %s is not recorded in %s (bash scripts/record-games %s)\n", name.c_str(),
                  recordings.c_str(), name.c_str());
      continue;
    }
    const fs::path folder = work / name;
    fs::create_directories(folder);
    notable_truth(truth, folder);
    std::printf("%s: candidate recall at %s per hour\n", name.c_str(), limits.c_str());
    std::vector<StageRecall> recall = candidate_recall(app, prepare, video, truth, folder, limits);
    MainJob job;
    if (with_main_job) job = main_job(app, renderer, video, truth, folder);
    std::vector<StageRecall> all = recall;
    all.insert(all.end(), job.stages.begin(), job.stages.end());
    const json doc = read_json(truth);
    print_table(name + " (" + std::to_string(doc["highlights"].size()) + " highlights in " +
                    std::to_string(static_cast<int>(doc["duration_sec"].get<double>())) + " s)",
                all);
    SummaryLine summed{name, "", std::nullopt};
    for (const StageRecall& s : recall)
      if (s.stage.rfind("refined ", 0) == 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f (%.2f)", s.report["recall"].get<double>(), ceiling(s.report));
        summed.recall += (summed.recall.empty() ? "" : " ") + std::string(text);
      }
    json record = {{"name", name},
                   {"heldOut", name == held_out},
                   {"durationSec", doc["duration_sec"]},
                   {"highlights", doc["highlights"].size()},
                   {"stages", stage_records(all)}};
    std::vector<StageRecall> chain = {recall[0]};
    for (const StageRecall& s : recall)
      if (s.stage.rfind("refined 90/h", 0) == 0 || s.stage.rfind("coarse 90/h", 0) == 0) chain.push_back(s);
    record["lostAtStage90"] = losses(chain);
    record["lostAtMainJobStage"] = losses(job.stages);
    if (with_main_job) {
      summed.clips = judge_clips(job.clips, doc);
      record["mainJobClips"] = judgement_record(*summed.clips);
    }
    report["recordings"].push_back(std::move(record));
    summary.push_back(std::move(summed));
  }
  print_summary(summary, held_out, limits);
  const fs::path out = work / "game-recall-report.json";
  std::ofstream(out) << report.dump(2) << "\n";
  std::printf("report: %s\n", out.c_str());
  return 0;
}
