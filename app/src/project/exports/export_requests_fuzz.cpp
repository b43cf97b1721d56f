// Fuzz target: the export and project-data requests the page sends, the cached cover list read
// back from a project's folder, and what the exports derive from untrusted documents (the
// analysis export document, the highlight text sections, the clip file names and cover times).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "project/exports/analysis_export.hpp"
#include "project/exports/batch_export.hpp"
#include "project/exports/clip_export.hpp"
#include "project/exports/export_requests.hpp"
#include "project/exports/highlight_text.hpp"
#include "project/data/covers.hpp"
#include "project/data/thumbnails.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)project::data::read_thumbnail_results(text);
  (void)project::exports::sanitize_export_filename(text);
  (void)project::exports::sanitize_export_token(text);
  (void)project::data::sanitize_thumbnail_key(text);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)project::exports::read_export_highlight_clip_request(value);
  (void)project::exports::read_export_task_manifest_request(value);
  (void)project::exports::read_batch_export_highlights_request(value);
  (void)project::exports::read_ensure_task_thumbnails_request(value);
  const auto document = project::exports::build_full_analysis_export(value, &value, &value);
  (void)project::exports::analysis_export_text(document);
  (void)project::exports::build_batch_highlights_txt(document["highlights"]);
  (void)project::exports::format_highlight_txt_section(value, &value, 0);
  (void)project::exports::build_title_export_filename(value, &value, 7);
  (void)project::data::project_cover_times(value);
  return 0;
}
