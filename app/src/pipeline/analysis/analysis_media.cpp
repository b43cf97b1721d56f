#include "pipeline/analysis/analysis_run.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace pipeline::analysis {

bool AnalysisRun::completed(std::string_view node, const std::vector<fs::path>& outputs) const {
  return runner_->store().is_completed_for_input(node, out_.input_fingerprint, outputs);
}

std::expected<void, common::Error> AnalysisRun::sync_resources() {
  if (completed("resources.sync", {files_.contract})) return {};
  pipeline::nodes::ResourcesSyncServices services{{node_}, files_.contract};
  return run_node("resources.sync", pipeline::nodes::ResourcesSyncNode{}, services);
}

std::optional<bool> AnalysisRun::cached_has_audio() const {
  auto availability = pipeline::documents::read_json(files_.availability);
  if (!availability || !availability->is_object()) return std::nullopt;
  auto it = availability->find("has_audio");
  if (it == availability->end() || !it->is_boolean()) return std::nullopt;
  const bool has_audio = it->get<bool>();
  if (has_audio ? pipeline::nodes::usable_audio_file(files_.audio) : is_file(files_.audio)) return has_audio;
  return std::nullopt;
}

std::expected<void, common::Error> AnalysisRun::extract_audio() {
  if (auto cached = cached_has_audio()) {
    out_.has_audio = *cached;
    // Already recorded for this input: nothing to adopt again.
    if (completed("media.audio_extract", {files_.audio, files_.availability})) return {};
    if (auto r = runner_->store().adopt_completed("media.audio_extract", out_.input_fingerprint,
                                                  {files_.audio, files_.availability});
        !r)
      return std::unexpected(r.error());
    return {};
  }
  pipeline::nodes::MediaAudioExtractServices services{
      {node_}, in_.source_video, files_.audio, files_.availability, in_.cancel};
  if (auto r = run_node("media.audio_extract", pipeline::nodes::MediaAudioExtractNode{}, services); !r) return r;
  const auto& meta = last_metadata_.get();
  auto it = meta.find("hasAudio");
  out_.has_audio =
      it != meta.end() && it->is_boolean() ? it->get<bool>() : pipeline::nodes::usable_audio_file(files_.audio);
  return check_cancelled();
}

std::expected<void, common::Error> AnalysisRun::write_empty_transcript() {
  const json asr{{"asr_scope", "selected_clips_only"}, {"segments", json::array()}, {"text", ""}};
  if (auto r = pipeline::graph::write_json_artifact(files_.asr, asr); !r) return std::unexpected(r.error());
  // The caller's figure, else the probe's: a source without audio has no WAV to measure, and
  // a duration of the 1 s floor would leave its sessions, and so its candidates, empty.
  double duration = std::isfinite(in_.duration_sec) && in_.duration_sec > 0 ? in_.duration_sec : probed_duration_sec_;
  if (auto wav = speech::wav_duration_sec(files_.audio); wav && std::isfinite(*wav) && *wav > 0)
    duration = std::max(duration, *wav);
  out_.duration_sec = std::max(duration, 1.0);
  return check_cancelled();
}

std::expected<void, common::Error> AnalysisRun::extract_frames() {
  const std::vector<fs::path> outputs{files_.preprocess, files_.frames_dir};
  if (completed("media.frame_extract", outputs)) {
    if (auto frames = pipeline::nodes::load_cached_preprocessed_frames(files_.preprocess)) {
      out_.frames = std::move(*frames);
      out_.vision_frames = pipeline::nodes::sample_vision_frames(out_.frames);
      return {};
    }
    std::error_code ec;
    if (is_file(files_.preprocess)) fs::remove(files_.preprocess, ec);
    if (fs::is_directory(files_.frames_dir, ec)) fs::remove_all(files_.frames_dir, ec);
    if (ec) return std::unexpected(failed(ec.message()));
  }
  if (auto r = pipeline::documents::clean_downstream_analysis_artifacts(in_.work_dir); !r)
    return std::unexpected(r.error());
  pipeline::nodes::MediaFrameExtractServices services{{node_},           in_.source_video, files_.frames_dir,
                                                      files_.preprocess, files_.audio,     files_.asr,
                                                      in_.cancel,        out_.duration_sec};
  if (auto r = run_node("media.frame_extract", pipeline::nodes::MediaFrameExtractNode{}, services); !r) return r;
  auto frames = pipeline::nodes::load_preprocessed_frames(files_.preprocess);
  if (!frames) return std::unexpected(failed("Frame extraction node produced invalid output"));
  out_.frames = std::move(*frames);
  out_.vision_frames = pipeline::nodes::sample_vision_frames(out_.frames);
  return {};
}

std::optional<perception::game_scene::GameSceneOutput> AnalysisRun::parse_scenes(const json& value) {
  auto parsed = perception::game_scene::read_output(value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<void, common::Error> AnalysisRun::segment_sessions() {
  if (auto stored = runner_->store().load_completed_json("session.segment", out_.input_fingerprint, files_.scenes)) {
    if (auto scenes = parse_scenes(json(*stored))) {
      out_.scenes = std::move(*scenes);
      return check_cancelled();
    }
  }
  pipeline::nodes::SessionSegmentServices services{
      {node_}, {}, model_ ? &*model_ : nullptr, files_.scenes, out_.duration_sec, scene_launcher_};
  // All analysis frames, not the vision sample: the classifier looks at every third frame it
  // is given and a session needs three gameplay frames in 15 s, which the sample (one frame
  // in six) never holds.
  for (const auto& f : out_.frames) services.frames.push_back({f.time_sec, f.path});
  if (auto r = run_node("session.segment", pipeline::nodes::SessionSegmentNode{}, services); !r) return r;
  auto document = pipeline::documents::read_json(files_.scenes);
  auto scenes = document ? parse_scenes(*document) : std::nullopt;
  if (!scenes) return std::unexpected(failed("Session segmentation node produced invalid output"));
  out_.scenes = std::move(*scenes);
  return check_cancelled();
}

}  // namespace pipeline::analysis
