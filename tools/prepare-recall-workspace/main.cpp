// prepare-recall-workspace: turns a video into the analysis folder that the headless
// candidate-recall mode reads, until the local analysis produces it for real projects.
//
//   prepare-recall-workspace --video game.mp4 --workspace out/
//
// Writes into the workspace: analysis-frames/ (1 frame per second, 360 lines, through the
// media core), preprocess.json (the frame index), analysis-audio.wav (16 kHz mono), asr.json
// (a transcript without segments: speech is recognised later, for selected clips only) and
// game-detection.json (one generic gameplay session over the whole video).
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kestrova_ffi.hpp"
#include "local_smart_clip/game_sessions.hpp"
#include "media_frame_extract/frame_index.hpp"
#include "local_smart_clip/game_profile.hpp"
#include "pipeline_graph/node.hpp"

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

void report(double fraction, const char* stage, void* context) {
  int* last = static_cast<int*>(context);
  int percent = static_cast<int>(std::lround(fraction * 100));
  if (percent >= *last + 10 || percent == 100) {
    *last = percent;
    std::fprintf(stderr, "  frames %3d%% %s\n", percent, stage ? stage : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto video = option(argc, argv, "--video");
  auto workspace_text = option(argc, argv, "--workspace");
  if (!video || !workspace_text) return fail("usage: prepare-recall-workspace --video FILE --workspace FOLDER");
  fs::path workspace = *workspace_text;
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return fail("cannot create " + workspace.string() + ": " + ec.message());

  auto info = kestrova_ffi::probe_media(*video);
  if (!info) return fail(info.error());
  double duration = info->duration_sec;
  std::cerr << "Preparing " << workspace.string() << " from " << *video << " (" << duration << " s)\n";

  fs::path audio = workspace / "analysis-audio.wav";
  std::atomic<uint32_t> cancel{0};
  auto wrote = kestrova_ffi::extract_audio_wav_if_present(*video, audio, 16000, &cancel);
  if (!wrote) return fail(wrote.error());
  if (!*wrote) return fail("the video has no audio stream");

  fs::path frames_dir = workspace / "analysis-frames";
  fs::create_directories(frames_dir, ec);
  int last = -10;
  auto extracted = kestrova_ffi::extract_analysis_frames(*video, frames_dir, 360, false, &cancel, report, &last, 1.0);
  if (!extracted) return fail(extracted.error());
  auto frames = media_frame_extract::load_extracted_frames(frames_dir);
  if (!frames) return fail(frames.error());
  json index = media_frame_extract::frame_index_document(*frames, media_frame_extract::sample_vision_frames(*frames),
                                                         audio.string(), (workspace / "asr.json").string(), duration,
                                                         1.0, 360);
  if (auto r = pipeline_graph::write_json_artifact(workspace / "preprocess.json", index); !r) return fail(r.error());

  json asr = {{"segments", json::array()}, {"asr_scope", "selected_clips_only"}};
  if (auto r = pipeline_graph::write_json_artifact(workspace / "asr.json", asr); !r) return fail(r.error());

  // One gameplay session over the whole video, detected with the generic profile.
  json scene = json::array({{{"start_sec", 0.0}, {"end_sec", duration}, {"reason", "Gameplay session"}}});
  auto sessions = local_smart_clip::normalize_session_array(scene, duration);
  if (sessions.empty()) return fail("the video is shorter than one gameplay session (60 s)");
  fs::path config_root = workspace / "bundled-game-classifier" / "config";
  local_smart_clip::ProgressFn quiet = [](const std::string&, double) -> std::expected<void, std::string> { return {}; };
  auto profiles = local_smart_clip::detect_session_games(workspace, config_root, *frames, sessions, quiet);
  if (!profiles) return fail(profiles.error());
  std::vector<json> enriched_profiles;
  for (const auto& profile : *profiles) {
    auto enriched = local_smart_clip::enrich_game_profile(profile, config_root);
    if (!enriched) return fail(enriched.error());
    enriched_profiles.push_back(std::move(*enriched));
  }
  auto enriched = local_smart_clip::enrich_sessions(sessions, enriched_profiles);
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
  if (auto r = pipeline_graph::write_json_artifact(workspace / "game-detection.json", doc); !r) return fail(r.error());
  std::cerr << "Workspace ready: " << frames->size() << " frames, audio " << audio.string() << "\n";
  return 0;
}
