/*
 * Cuts the chosen highlights out of a source video as MP4 clips. batch_export_highlights_blocking
 * checks the paths, builds the analysis document and lets Selection::choose pick the items. They
 * then go either into a new folder together with analysis.json and highlights.txt, or as clips
 * alone into the chosen folder. Both ways encode one clip after another through encode_item, which
 * also reports progress, and both remove what they made when a step fails. The items point into
 * the analysis document, which must stay alive and unchanged until the export ends.
 */
#include "project/exports/batch_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "common/files/output_file.hpp"
#include "common/files/quiet_files.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"
#include "project/exports/analysis_export.hpp"
#include "project/exports/clip_export.hpp"
#include "project/exports/export_files.hpp"
#include "project/exports/highlight_text.hpp"
#include "project/exports/json_fields.hpp"
#include "runtime/task_runner.hpp"

namespace project::exports {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Does not own the highlight. The index is the position in the full highlight list, not in the
// selection, so default names and ids stay the same whichever clips are chosen. Items made by
// Selection::choose have finite times with end after start.
struct ExportItem {
  const Json* highlight;
  size_t index;
  double start;
  double end;
};

// Exists in any form (a dangling link counts).
bool path_taken(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The segment that build_full_analysis_export embedded in the highlight; null when there is none.
const Json* segment_of(const Json& highlight) { return project::exports::member(highlight, "editing_segment"); }

// "goal.mp4" gives "goal". The comparison is case-sensitive, and a name without the ending is
// returned whole.
std::string stem_of_mp4(const std::string& name) {
  constexpr std::string_view kExt = ".mp4";
  if (name.size() >= kExt.size() && name.compare(name.size() - kExt.size(), kExt.size(), kExt) == 0)
    return name.substr(0, name.size() - kExt.size());
  return name;
}

std::string numbered(const std::string& stem, size_t m) { return stem + "_" + three_digit_number(m) + ".mp4"; }

// Picks the highlights to export; the first error of the selection or of the time ranges.
class Selection {
 public:
  static std::expected<std::vector<ExportItem>, std::string> choose(
      const Json& highlights, const std::optional<std::vector<std::string>>& ids) {
    // No value means that all highlights are wanted. As a set, it counts an id listed twice as one
    // clip.
    std::optional<std::set<std::string>> wanted;
    if (ids) {
      wanted.emplace();
      for (const auto& id : *ids) {
        std::string_view trimmed = common::text::trim_white_space(id);
        // A single blank id refuses the whole request, even if the others are good.
        if (trimmed.empty()) return std::unexpected(std::string("Select at least one valid clip to export"));
        wanted->insert(std::string(trimmed));
      }
      if (wanted->empty()) return std::unexpected(std::string("Select at least one valid clip to export"));
    }
    std::vector<ExportItem> items;
    size_t invalid = 0;
    for (size_t i = 0; i < highlights.size(); ++i) {
      const Json& h = highlights[i];
      // The erase both tests and ticks off. With {a, x} wanted and highlights a, b: a is erased
      // and taken, b is skipped, and x remains to be reported below. A second highlight with an id
      // already ticked off is skipped too. Items follow the order of the document, not that of the
      // ids.
      if (wanted && wanted->erase(batch_clip_id(h, i)) == 0) continue;
      // A missing end falls back to the start, and such an empty range counts as invalid.
      double start = project::exports::number(h, "start_sec").value_or(0);
      double end = project::exports::number(h, "end_sec").value_or(start);
      if (!std::isfinite(start) || !std::isfinite(end) || !(end > start))
        ++invalid;
      else
        items.push_back({&h, i, start, end});
    }
    // Whatever is left was not found among the highlights. This is reported ahead of invalid
    // ranges.
    if (wanted && !wanted->empty())
      return std::unexpected(std::string("Some selected clips are no longer available; refresh the project and retry"));
    // One bad range stops the export before a file is made. Highlights that were not selected are
    // skipped above and do not count.
    if (invalid)
      return std::unexpected(std::to_string(invalid) +
                             " highlight time range(s) invalid; refresh analysis results and retry");
    // Not empty, given that the caller refuses an empty highlight list: each highlight or wanted
    // id has either produced an item or led to an error. The progress calculation divides by this
    // count.
    return items;
  }
};

// One clip's encoding with its progress events.
std::expected<void, common::Error> encode_item(const ExactExport& encode, const fs::path& source, const fs::path& out,
                                               const ExportItem& item, size_t k, size_t n,
                                               const std::optional<std::string>& operation_id,
                                               const ExportProgressSink& progress) {
  // The same function that the selection compares ids with, so an event's clipId is an id that a
  // request can select.
  std::string clip_id = batch_clip_id(*item.highlight, item.index);
  auto on_progress = [&](double fraction) {
    if (!operation_id || !progress) return;
    // NaN needs its own test because clamp would hand it through.
    double clip = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
    nlohmann::ordered_json payload;
    payload["operationId"] = *operation_id;
    payload["clipId"] = clip_id;
    payload["clipProgress"] = clip;
    // Each clip has an equal share, whatever its length: half of the second of four clips (k = 1,
    // n = 4) gives 1.5 / 4 = 0.375.
    payload["overallProgress"] = (static_cast<double>(k) + clip) / static_cast<double>(n);
    try {
      progress(payload);
    } catch (...) {
      // A failed emission is not the export's failure.
    }
  };
  auto done = encode(source, out, item.start, item.end, on_progress);
  if (!done) return std::unexpected(common::files::naming_output(done.error(), out));
  return done;
}

// Passes each item's own index, so a section is formatted as it would be in the text of all
// highlights.
std::string sections_of(const std::vector<ExportItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "\n\n";
    out += format_highlight_txt_section(*items[i].highlight, segment_of(*items[i].highlight), items[i].index);
  }
  return out;
}

// The document restricted to the exported highlights and their editing segments.
void restrict_document(Json& document, const std::vector<ExportItem>& items) {
  // The items point into the caller's document and not into this copy, so replacing the lists here
  // leaves their pointers valid.
  Json highlights = Json::array();
  std::vector<const Json*> kept_segments;
  for (const auto& item : items) {
    highlights.push_back(*item.highlight);
    if (const Json* s = segment_of(*item.highlight)) kept_segments.push_back(s);
  }
  Json segments = Json::array();
  // Compared by value, since the segment inside a highlight is a copy of the one in the list. The
  // list's order is kept, and a segment shared by two highlights appears once.
  for (const auto& segment : document["editing_segments"])
    if (std::any_of(kept_segments.begin(), kept_segments.end(), [&](const Json* s) { return *s == segment; }))
      segments.push_back(segment);
  document["highlights"] = std::move(highlights);
  document["editing_segments"] = std::move(segments);
}

using common::files::remove_quietly;

// Takes the document by value because it may be narrowed to the selection while the items still
// read from the caller's.
std::expected<fs::path, common::Error> export_into_new_folder(const BatchExportHighlightsRequest& r, Json document,
                                                              const std::vector<ExportItem>& items,
                                                              const ExportProgressSink& progress,
                                                              const ExactExport& encode) {
  std::optional<std::string> job;
  if (const Json& id = document["job_id"]; id.is_string()) job = id.get<std::string>();
  // The folder is always newly made, so removing it whole after a failure deletes nothing that was
  // there before.
  auto folder = create_unique_batch_export_dir(r.outputDir, build_batch_export_dir_name(job, r.sourceFilename));
  if (!folder) return std::unexpected(folder.error());
  for (size_t k = 0; k < items.size(); ++k) {
    const ExportItem& item = items[k];
    std::string name = build_title_export_filename(*item.highlight, segment_of(*item.highlight), item.index);
    fs::path path = *folder / name;
    // Happens when two highlights yield the same name. Numbers are tried from 2 upwards, so a
    // third clip of that name gets 3; the name built from the index remains only when 2 to 999 are
    // all taken.
    if (path_taken(path)) {
      std::string stem = stem_of_mp4(name);
      path = *folder / numbered(stem, item.index);
      for (size_t m = 2; m <= 999; ++m) {
        if (!path_taken(*folder / numbered(stem, m))) {
          path = *folder / numbered(stem, m);
          break;
        }
      }
    }
    if (auto done = encode_item(encode, r.sourceVideoPath, path, item, k, items.size(), r.operationId, progress);
        !done) {
      remove_quietly(path);
      std::error_code ec;
      // The error code is ignored so that the caller gets the encoding error and not one from the
      // cleanup.
      fs::remove_all(*folder, ec);
      return std::unexpected(done.error());
    }
  }
  // Without clipIds all highlights were exported, as choose fails if even one has an invalid
  // range, so the full document already describes the folder. Only a selection needs its own text
  // and a narrowed document.
  std::string text = r.clipIds ? sections_of(items) : build_batch_highlights_txt(document["highlights"]);
  if (r.clipIds) restrict_document(document, items);
  // The export is whole or not there: a folder whose documents could not be written goes with
  // its clips.
  auto abandon = [&](const common::Error& error) -> std::expected<fs::path, common::Error> {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return std::unexpected(error);
  };
  if (auto w = project::exports::write_companion(*folder / "analysis.json", analysis_export_text(document),
                                                 r.sourceVideoPath);
      !w)
    return abandon(w.error());
  if (auto w = project::exports::write_companion(*folder / "highlights.txt", text, r.sourceVideoPath); !w)
    return abandon(w.error());
  return *folder;
}

// Creates `path` as a new empty file: true when made, false when it exists.
std::expected<bool, std::string> reserve_file(const fs::path& path) {
  // O_EXCL makes the check and the creation one step, so two exports running at once cannot claim
  // the same name. The empty file holds the name until the clip is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Only a taken name is worth another try; an error such as a missing permission would meet the
    // next name as well.
    if (errno == EEXIST) return false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  ::close(fd);
  return true;
}

// Writes into the user's own folder, which may hold other files. Cleanup therefore goes through
// the recorded paths one by one and leaves the folder alone.
std::expected<fs::path, common::Error> export_clips_only(const BatchExportHighlightsRequest& r,
                                                         const std::vector<ExportItem>& items,
                                                         const ExportProgressSink& progress,
                                                         const ExactExport& encode) {
  std::vector<fs::path> recorded;
  auto fail = [&recorded](common::Error error) -> std::expected<fs::path, common::Error> {
    for (const auto& path : recorded) remove_quietly(path);
    return std::unexpected(std::move(error));
  };
  for (size_t k = 0; k < items.size(); ++k) {
    const ExportItem& item = items[k];
    std::string name = build_title_export_filename(*item.highlight, segment_of(*item.highlight), item.index);
    std::string stem = stem_of_mp4(name);
    std::optional<fs::path> reserved;
    // Tries the plain name first and then numbers from 2, so an existing file is never taken over.
    for (size_t m = 1; m <= 9999 && !reserved; ++m) {
      fs::path candidate = fs::path(r.outputDir) / (m == 1 ? name : numbered(stem, m));
      auto made = reserve_file(candidate);
      if (!made) return fail(common::Error::failed(made.error()));
      if (*made) reserved = candidate;
    }
    if (!reserved) return fail(common::Error::failed("Could not create a unique clip filename"));
    // Recorded before encoding, so the reserved file of a clip that fails is removed along with
    // the finished ones.
    recorded.push_back(*reserved);
    if (auto done = encode_item(encode, r.sourceVideoPath, *reserved, item, k, items.size(), r.operationId, progress);
        !done)
      return fail(done.error());
  }
  return fs::path(r.outputDir);
}

}  // namespace

// Fits the media core's export to the ExactExport shape: the arguments change places, and of the
// result only success or the error is passed on.
ExactExport media_core_exact_export() {
  return [](const fs::path& source, const fs::path& output, double start, double end,
            const std::function<void(double)>& progress) -> std::expected<void, common::Error> {
    if (auto exported = media::export_highlight_video_exact(source, output, std::nullopt, progress, start, end);
        !exported)
      return std::unexpected(exported.error());
    return {};
  };
}

// The fallback counts from 1, so the first highlight without an id gets number 1. It depends on
// the position, which is why callers must pass the index in the full list.
std::string batch_clip_id(const Json& highlight, size_t index) {
  if (auto id = project::exports::text_value(highlight, "id")) return *id;
  return "clip-" + three_digit_number(index + 1);
}

// Each part has its own fallback; with neither value given the name is
// "unknown_job_video_highlights".
std::string build_batch_export_dir_name(const std::optional<std::string>& job_id,
                                        const std::optional<std::string>& source_filename) {
  std::string job = job_id ? sanitize_export_token(*job_id) : "";
  if (job.empty()) job = "unknown_job";
  std::string video = source_filename ? export_stem_token(*source_filename, "video") : "video";
  return job + "_" + video + "_highlights";
}

// Creates the folder directly without looking first, so success proves that it is new. The names
// run from the plain one through "_1" to "_999"; an error other than a taken name ends the search
// at once.
std::expected<fs::path, common::Error> create_unique_batch_export_dir(const fs::path& parent, const std::string& name) {
  for (int n = 0; n <= 999; ++n) {
    fs::path candidate = parent / (n == 0 ? name : name + "_" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(common::Error::failed(std::strerror(errno)));
  }
  return std::unexpected(common::Error::failed("Could not create a unique batch export directory"));
}

// The highlight's own title or name wins over the segment's. A title can be empty after cleaning,
// and then the number, counted from 1, stands in for it.
std::string build_title_export_filename(const Json& highlight, const Json* segment, size_t index) {
  std::optional<std::string> title = project::exports::first_text(highlight, {"title", "name"});
  if (!title && segment) title = project::exports::first_text(*segment, {"title", "name"});
  std::string base = title ? sanitize_export_filename(*title) : "";
  if (base.empty()) base = "highlight_" + three_digit_number(index + 1);
  return base + ".mp4";
}

// Separates sections by a blank line, with none after the last. A value that is not an array gives
// empty text.
std::string build_batch_highlights_txt(const Json& highlights) {
  std::string out;
  if (!highlights.is_array()) return out;
  for (size_t i = 0; i < highlights.size(); ++i) {
    if (i) out += "\n\n";
    out += format_highlight_txt_section(highlights[i], segment_of(highlights[i]), i);
  }
  return out;
}

std::expected<fs::path, common::Error> batch_export_highlights_blocking(const common::files::AppPaths& folders,
                                                                        const BatchExportHighlightsRequest& r,
                                                                        const ExportProgressSink& progress,
                                                                        const ExactExport& encode,
                                                                        runtime::Activities* activities) {
  // Covers both the video and the output folder, and lasts until the export has returned.
  auto held = runtime::hold_task_folders(folders, activities, {r.sourceVideoPath, r.outputDir});
  if (!held) return std::unexpected(held.error());
  std::error_code ec;
  if (r.sourceVideoPath.empty() || !fs::is_regular_file(r.sourceVideoPath, ec))
    return std::unexpected(common::Error::not_found("Original video not found; cannot batch export"));
  if (r.outputDir.empty() || !fs::is_directory(r.outputDir, ec))
    return std::unexpected(common::Error::invalid_input("Invalid export directory"));
  Json document = analysis_export_of(r.artifacts, r.sourceFilename);
  // A reference into the local document, and the items will point there too, so the document must
  // not be changed from here on.
  const Json& highlights = document["highlights"];
  if (!highlights.is_array() || highlights.empty())
    return std::unexpected(common::Error::invalid_input("No highlight clips to export"));
  auto items = Selection::choose(highlights, r.clipIds);
  if (!items) return std::unexpected(common::Error::invalid_input(items.error()));
  if (r.clipsOnly.value_or(false)) return export_clips_only(r, *items, progress, encode);
  // The items point into `document`'s highlights; the folder export copies the document and
  // reads the items from this one.
  return export_into_new_folder(r, document, *items, progress, encode);
}

}  // namespace project::exports
