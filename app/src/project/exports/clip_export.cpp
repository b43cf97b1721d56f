#include "project/exports/clip_export.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/files/output_file.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"
#include "project/exports/export_files.hpp"
#include "project/exports/highlight_text.hpp"
#include "project/exports/json_fields.hpp"
#include "runtime/task_runner.hpp"

namespace project::exports {

namespace fs = std::filesystem;

std::string format_export_second(double seconds) {
  double whole = std::round(seconds);
  // Room for every finite double written out in full.
  if (std::fabs(seconds - whole) < 0.001) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", whole == 0 ? 0.0 : whole);
    return buffer;
  }
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  std::string out = buffer;
  for (char& c : out)
    if (c == '.') c = 'p';
  return out;
}

std::string sanitize_export_token(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = common::text::utf8_sequence_length(text, i);
    char c = text[i];
    bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out += keep ? c : '_';
    i += n ? n : 1;
  }
  return out;
}

std::string sanitize_export_filename(std::string_view raw) {
  std::string_view text = common::text::trim_white_space(raw);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = common::text::decode_utf8_at(text, i);
    i += n;
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x85;
      if (space && !out.empty() && out.back() != '_') out += '_';
      continue;
    }
    if (cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' ||
        cp == '|')
      continue;
    common::text::append_utf8(out, cp);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  size_t count = 0, cut = 0;
  for (; cut < out.size() && count < 150; ++count) {
    size_t n = common::text::utf8_sequence_length(out, cut);
    cut += n ? n : 1;
  }
  out.resize(cut);
  return out;
}

std::expected<void, common::Error> ensure_distinct_media_paths(const fs::path& source, const fs::path& output) {
  std::error_code ec;
  fs::path a = fs::canonical(source, ec);
  if (ec) return std::unexpected(common::Error::failed("Cannot access source video: " + ec.message()));
  const fs::path inputs[] = {a};
  auto checked = common::files::check_output(output, inputs);
  if (!checked && checked.error().kind == common::files::RefusalKind::SameAsInput)
    return std::unexpected(common::Error::invalid_input(
        "The source video is also a render output. Locate the original video before rendering."));
  if (!checked) return std::unexpected(common::Error::invalid_input(checked.error().message));
  return {};
}

std::string export_stem_token(std::string_view path, std::string_view fallback) {
  fs::path stem = fs::path(path).filename().stem();
  if (stem.empty() || !common::text::is_valid_utf8(stem.native())) return std::string(fallback);
  return sanitize_export_token(stem.native());
}

std::expected<fs::path, common::Error> export_highlight_clip_blocking(const common::files::AppPaths& folders,
                                                                      const ExportHighlightClipRequest& r,
                                                                      runtime::Activities* activities) {
  auto held = runtime::hold_task_folders(folders, activities, {r.sourceVideoPath, r.outputDir});
  if (!held) return std::unexpected(held.error());
  std::error_code ec;
  if (r.sourceVideoPath.empty() || !fs::is_regular_file(r.sourceVideoPath, ec))
    return std::unexpected(common::Error::not_found("Original video not found; cannot export"));
  if (r.outputDir.empty() || !fs::is_directory(r.outputDir, ec))
    return std::unexpected(common::Error::invalid_input("Invalid export directory"));
  if (!std::isfinite(r.startSec) || !std::isfinite(r.endSec) || !(r.endSec > r.startSec))
    return std::unexpected(common::Error::invalid_input("Invalid highlight time range"));

  std::string id_part;
  if (r.highlightId && !r.highlightId->empty()) id_part = "_" + sanitize_export_token(*r.highlightId);
  std::string name = export_stem_token(r.sourceVideoPath, "clip") + "_" + format_export_second(r.startSec) + "-" +
                     format_export_second(r.endSec) + "s" + id_part + ".mp4";
  fs::path output = fs::path(r.outputDir) / name;
  // A source that already carries the export's name in that folder would be overwritten while
  // it is read.
  fs::path text_path = output;
  text_path.replace_extension("txt");
  for (const fs::path& written : {output, text_path})
    if (auto distinct = ensure_distinct_media_paths(r.sourceVideoPath, written); !distinct)
      return std::unexpected(distinct.error());
  // Made beside its name and renamed into place: a link standing at the name is replaced, never
  // written through, and a failed export leaves nothing in the folder.
  auto copied = common::files::write_output_through(output, [&](const fs::path& temporary) {
    return media::export_highlight_clip(r.sourceVideoPath, temporary, r.startSec, r.endSec);
  });
  if (!copied) return std::unexpected(copied.error());

  nlohmann::json document;
  if (r.highlight) {
    document = *r.highlight;
  } else {
    document = {{"end_sec", r.endSec},
                {"id", r.highlightId ? nlohmann::json(*r.highlightId) : nlohmann::json()},
                {"start_sec", r.startSec}};
  }
  const nlohmann::json* segment = r.editingSegment ? &*r.editingSegment : nullptr;
  std::string text = format_highlight_txt_section(document, segment, 0);
  if (segment) {
    if (auto method = project::exports::text_value(*segment, "editing_method")) {
      if (!text.empty()) text += "\n\n";
      text += "Editing techniques\n" + *method;
    }
  }
  if (auto written = project::exports::write_companion(text_path, text, r.sourceVideoPath); !written)
    return std::unexpected(written.error());
  return output;
}

}  // namespace project::exports
