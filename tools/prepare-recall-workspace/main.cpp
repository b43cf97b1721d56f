// prepare-recall-workspace: turns a video into the analysis folder that the headless
// candidate-recall mode reads, until the local analysis produces it for real projects.
//
//   prepare-recall-workspace --video game.mp4 --workspace out/
//
// The program's own analysis (pipeline_analysis::analyze, up to the candidate stages) prepares the
// folder in its resumable run store node-pipeline.sqlite3: the input and sampling contracts,
// analysis-frames/ (1 frame per second, 360 lines), preprocess.json (the frame index),
// analysis-audio.wav (16 kHz mono) with audio-availability.json, asr.json (a transcript
// without segments: speech is recognised later, for selected clips only) and the scene
// sessions (one session over the whole video while no scene model is installed). Beside them
// the tool writes game-detection.json (those sessions, their profile enriched from the empty
// fallback configuration).
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "media/kestrova_ffi.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/nodes/frame_index.hpp"
#include "pipeline/nodes/media_audio_extract.hpp"
#include "pipeline/nodes/media_frame_extract.hpp"
#include "pipeline/nodes/registry.hpp"
#include "smart_clip/games/game_profile.hpp"
#include "smart_clip/games/game_sessions.hpp"
#include "smart_clip/recall_settings.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

int fail(const std::string& message) {
  std::cerr << "prepare-recall-workspace: " << message << "\n";
  return 1;
}

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return std::string(argv[i + 1]);
  return std::nullopt;
}

json public_view(json value) {
  if (value.is_object())
    for (const char* key : {"highlight_strategy_json", "editing_methods_json", "highlight_prompt_supplement",
                            "editing_methods_supplement", "highlight_guidance", "editing_guidance"})
      value.erase(key);
  return value;
}

// The workspace files the tool reads or writes.
struct WorkspacePaths {
  fs::path workspace, frames_dir, index_path;
  explicit WorkspacePaths(const fs::path& root)
      : workspace(root), frames_dir(root / "analysis-frames"), index_path(root / "preprocess.json") {}
};

// Progress on standard error, once per whole percent.
std::function<void(const std::string&, double)> progress_printer() {
  auto last = std::make_shared<long>(-1);
  return [last](const std::string& label, double fraction) {
    const long percent = std::lround(fraction * 100);
    if (percent == *last) return;
    *last = percent;
    std::fprintf(stderr, "Analysis %3ld%%  %s\n", percent, label.c_str());
  };
}

// The program's own analysis up to the candidate stages: contracts, source media nodes and
// sessions in the workspace's node-pipeline.sqlite3, resumed while the video is unchanged.
std::expected<pipeline::analysis::PreparedAnalysis, std::string> analyse(const std::string& video, double duration,
                                                                         const WorkspacePaths& paths) {
  pipeline::analysis::AnalysisInputs in;
  // The workspace stands in for the data directory: no classifier release is found there, so
  // the analysis takes the empty fallback configuration below it.
  in.runtime.data_dir = paths.workspace;
  in.source_video = fs::absolute(video);
  in.work_dir = paths.workspace;
  in.task_id = "recall-workspace";
  in.duration_sec = duration;
  in.config.recognitionMode = "local";
  in.config.enableHardwareDecode = false;
  // A killed earlier analysis left its attempts running: they are marked interrupted before
  // it is resumed, so that its nodes run again as new attempts.
  if (auto r = pipeline::graph::RunStore::mark_latest_interrupted(paths.workspace / "node-pipeline.sqlite3"); !r)
    return std::unexpected(r.error().message());
  pipeline::analysis::AnalysisCallbacks callbacks{.progress = progress_printer(), .is_cancelled = nullptr};
  auto prepared = pipeline::analysis::analyze(in, {}, callbacks);
  if (!prepared) return std::unexpected(prepared.error().message());
  // The candidate stages run in the recall mode's own store: the analysis ends here.
  if (auto r = pipeline::analysis::mark_runs_completed(in.work_dir, in.task_id, *prepared,
                                                       "The candidate stages run in the candidate-recall run");
      !r)
    return std::unexpected(r.error().message());
  return std::move(*prepared);
}

// game-detection.json: the analysis's sessions, detected with the generic profile.
std::expected<void, std::string> write_game_detection(const fs::path& workspace,
                                                      const std::vector<smart_clip::TimedFrame>& frames,
                                                      const perception::game_scene::GameSceneOutput& scenes,
                                                      double duration) {
  json scene = json::array();
  for (const auto& s : scenes.sessions) scene.push_back(json::parse(s.dump()));
  auto sessions = smart_clip::games::normalize_session_array(scene, duration);
  if (sessions.empty()) return std::unexpected("the video is shorter than one gameplay session (60 s)");
  fs::path config_root = workspace / "bundled-game-classifier" / "config";
  smart_clip::discovery::ProgressFn quiet = [](const std::string&, double) -> std::expected<void, common::Error> {
    return {};
  };
  auto profiles = smart_clip::games::detect_session_games({config_root, frames, sessions, workspace}, {}, quiet);
  if (!profiles) return std::unexpected(profiles.error().message());
  if (auto r = pipeline::graph::write_json_artifact(workspace / "session-game-detections.json", json(*profiles)); !r)
    return std::unexpected(r.error().message());
  std::vector<json> enriched_profiles;
  for (const auto& profile : *profiles) {
    auto enriched = smart_clip::games::enrich_game_profile(profile, config_root);
    if (!enriched) return std::unexpected(enriched.error().message());
    enriched_profiles.push_back(std::move(*enriched));
  }
  auto enriched = smart_clip::games::enrich_sessions(sessions, enriched_profiles);
  json doc = enriched_profiles.empty() ? json::object() : public_view(enriched_profiles[0]);
  doc["is_game_video"] = true;
  json public_sessions = json::array(), detections = json::array();
  for (const auto& s : enriched) public_sessions.push_back(public_view(s));
  for (const auto& p : enriched_profiles) detections.push_back(public_view(p));
  doc["sessions"] = public_sessions;
  doc["session_detections"] = detections;
  doc["session_classifier"] = "efficientnet_b0";
  doc["session_classifier_backend"] = "none";
  doc["session_classifier_version"] = "";
  doc["session_classifier_sha256"] = "";
  if (auto r = pipeline::graph::write_json_artifact(workspace / "game-detection.json", doc); !r)
    return std::unexpected(r.error().message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto video = option(argc, argv, "--video");
  auto workspace_text = option(argc, argv, "--workspace");
  if (!video || !workspace_text) return fail("usage: prepare-recall-workspace --video FILE --workspace FOLDER");
  WorkspacePaths paths(*workspace_text);
  std::error_code ec;
  fs::create_directories(paths.workspace, ec);
  if (ec) return fail("cannot create " + paths.workspace.string() + ": " + ec.message());

  auto info = media::probe_media(*video);
  if (!info) return fail(info.error().message());
  double duration = info->duration_sec;
  std::cerr << "Preparing " << paths.workspace.string() << " from " << *video << " (" << duration << " s)\n";

  auto prepared = analyse(*video, duration, paths);
  if (!prepared) return fail(prepared.error());
  if (!prepared->has_audio) return fail("the video has no usable audio stream");
  auto frames = pipeline::nodes::load_preprocessed_frames(paths.index_path);
  if (!frames) return fail("no analysis frames were extracted into " + paths.frames_dir.string());
  if (auto r = write_game_detection(paths.workspace, *frames, prepared->scenes, duration); !r) return fail(r.error());
  std::cerr << "Workspace ready: " << frames->size() << " frames, audio "
            << (paths.workspace / "analysis-audio.wav").string() << "\n";
  return 0;
}
