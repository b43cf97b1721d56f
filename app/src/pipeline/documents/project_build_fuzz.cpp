// Fuzz target: the project build's readers of outside bytes and documents: the picture size
// from the probe's PNG output, and the caption, segment, speaker-track and reframe builders
// over a stored single-clip understanding document (with the highlights and the transcript
// taken from its "highlights" and "asr" members).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/documents/caption_refinement.hpp"
#include "pipeline/documents/project_build.hpp"
#include "pipeline/documents/reframe_layout.hpp"
#include "pipeline/documents/video_spec_base.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pipeline::documents::png_picture_size(bytes);
  (void)pipeline::documents::normalize_caption_text(bytes);
  (void)pipeline::documents::clip_caption_text(bytes, 0.25, 0.75);
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return 0;
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& highlights =
      document.is_object() && document.contains("highlights") ? document["highlights"] : empty;
  const nlohmann::json& transcript = document.is_object() && document.contains("asr") ? document["asr"] : empty;
  state::ProductionPreferences preferences;
  nlohmann::json spec = pipeline::documents::build_base_video_spec({.highlights = highlights,
                                                                    .understanding = document,
                                                                    .transcript = transcript,
                                                                    .preferences = preferences,
                                                                    .job_id = "job",
                                                                    .execution_id = "run",
                                                                    .source_filename = "source.mp4",
                                                                    .picture = {},
                                                                    .duration_sec = 60.0,
                                                                    .choose_preset = {}});
  (void)spec.dump();
  for (const char* layout : {"auto", "half", "duo-split", "fullscreen"})
    (void)pipeline::documents::build_video_spec_reframe_with_layout(document, layout);
  return 0;
}
