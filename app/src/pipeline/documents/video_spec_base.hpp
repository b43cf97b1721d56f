#pragma once
// The project's base render specification, "video-spec.base.json": the source media, one
// segment per selected highlight (in output order, each with its type, titles, intensity and
// reframe layout), the caption track, the speaker tracks mapped onto the output timeline, and
// the fixed template, style and brand fields. The profanity filter derives "video-spec.json"
// from it by adding the censor windows and the content-filter record, which this document
// never holds. Built inside the project build (project_build.hpp); pure.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/documents/video_spec_captions.hpp"
#include "state/pipeline_config.hpp"

namespace pipeline::documents {

struct PictureSize {
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool operator==(const PictureSize&) const = default;
};

struct BaseVideoSpecInputs {
  const nlohmann::json& highlights;     // the manifest's "highlights"
  const nlohmann::json& understanding;  // the single-clip understanding document
  const nlohmann::json& transcript;     // the analysis transcript ("asr.json")
  const state::ProductionPreferences& preferences;
  std::string job_id;
  std::string execution_id;
  std::string source_filename;
  PictureSize picture;
  double duration_sec = 1.0;
  CaptionPresetChooser choose_preset;  // null: the default preset
};

nlohmann::json build_base_video_spec(const BaseVideoSpecInputs& inputs);

// The segments alone (as in the document) and the speaker tracks over them.
nlohmann::json build_video_spec_segments(const nlohmann::json& highlights, const nlohmann::json& understanding,
                                         const std::string& reframe_layout);
nlohmann::json build_video_spec_speaker_tracks(const nlohmann::json& transcript, const nlohmann::json& segments);

// The analysis duration as the documents give it: at least 1.0 s (also for a non-finite value).
double analysis_duration_sec(double duration_sec);

// 5 for a score of at least 0.9, 4 from 0.75, 3 from 0.55, else 2; 3 without a numeric score.
int64_t video_spec_intensity(const nlohmann::json& highlight_record, const nlohmann::json& entry);

}  // namespace pipeline::documents
