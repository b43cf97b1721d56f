/*
 * Clears analysis output out of a work folder by name, and holds small helpers for the reanalysis
 * marker, the clip length text and JSON input. Each clean-up pairs one name table with a match
 * rule and hands both to remove_names, whose first error goes straight back to the caller. The
 * sampling and downstream tables take most of their files by position from the generated table, so
 * the order of that table matters to them. A reanalysis request lives on disk: request_reanalysis
 * writes a marker file and reanalysis_requested looks for it. The parsing helpers answer bad input
 * with an empty optional.
 */
#include "pipeline/documents/artifacts.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/text/text.hpp"

namespace pipeline::documents {

namespace fs = std::filesystem;

namespace {

// How a clean-up treats a name: remove whatever exists, or only the expected kind.
enum class Match { AnyExisting, ExpectedKind };

// Works through the files and then the folders in list order, and returns at the first failed
// removal without restoring what is already gone. Absent names are skipped, so a clean-up can be
// run again after a failure.
std::expected<void, common::Error> remove_names(const fs::path& work_dir, const ArtifactNames& names, Match match) {
  auto remove_one = [&](std::string_view name, bool folder) -> std::expected<void, common::Error> {
    const fs::path path = work_dir / name;
    std::error_code ec;
    // status follows links, so a link is judged by its target, while the removals below delete the
    // link itself. A missing name, a dangling link and a name whose status cannot be read all
    // count as nothing to remove.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return {};
    if (match == Match::ExpectedKind && (folder ? !fs::is_directory(status) : !fs::is_regular_file(status))) return {};
    // The list a name came from picks the call, not what is on disk. Under AnyExisting, remove_all
    // therefore also deletes a plain file found at a folder name, whereas remove takes an empty
    // folder at a file name but fails on one with contents.
    if (folder)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    return {};
  };
  for (std::string_view name : names.files)
    if (auto r = remove_one(name, false); !r) return r;
  for (std::string_view name : names.folders)
    if (auto r = remove_one(name, true); !r) return r;
  return {};
}

}  // namespace

// The order of the files matters: sampling_dependent_artifact_names copies positions 0 to 25,
// ending at single-clip-speaker-matching.json, and downstream_analysis_artifact_names copies 0 to
// 36, ending at session-game-detections.json. A name inserted before either end pushes the last
// one out of that slice, so the 26 and 37 there must change with it. The views point at string
// literals, which live as long as the program.
const ArtifactNames& generated_artifact_names() {
  static const ArtifactNames names{
      {"manifest.json",
       "highlight-script.json",
       "editing-script.json",
       "video-spec.json",
       "video-spec.base.json",
       "sessions.json",
       "candidate-signal-pool.json",
       "highlight-candidates.signals.json",
       "highlight-candidates.refined.json",
       "highlight-candidates.enriched.json",
       "highlight-candidates.json",
       "event-timeline.priority.json",
       "event-timeline.json",
       "highlight-script.priority.json",
       "single-clip-understanding.json",
       "clip-production-input.priority.json",
       "clip-production-input.json",
       "single-clip-understanding.priority.base.json",
       "single-clip-understanding.base.json",
       "single-clip-caption-refinement.priority.json",
       "single-clip-caption-refinement.json",
       "single-clip-audio-verification.priority.json",
       "single-clip-audio-verification.json",
       "single-clip-precision.json",
       "single-clip-speaker-matching.priority.json",
       "single-clip-speaker-matching.json",
       "remotion-script.json",
       "remotion-validation.json",
       "game-detection.json",
       "game-detection-frame-features.json",
       "game-scene-classifications.json",
       "game-scene-output.json",
       "timeline-summary.json",
       "highlight-script.stage.json",
       "editing-script.stage.json",
       "remotion-script.stage.json",
       "session-game-detections.json",
       "local-pipeline-input.json",
       "local-sampling-contract.json",
       "asr.json",
       "asr-before-diarization.json",
       "asr-diarized.json",
       "representative-speaker-profile.json",
       "preprocess.json",
       "analysis-audio.wav",
       "analysis-audio.wav.resume",
       "audio-availability.json",
       "smart-clip.sqlite3",
       "smart-clip.sqlite3-shm",
       "smart-clip.sqlite3-wal",
       "clip-production.sqlite3",
       "clip-production.sqlite3-shm",
       "clip-production.sqlite3-wal"},
      {"analysis-frames", "candidate-llm-jpegs", "game-scene-checkpoints", "asr-chunks", "clips", "event-timeline",
       "single-clip-precision", "single-clip-captions", "single-clip-caption-refinement",
       "single-clip-audio-verification", "priority-clip-speaker-matching", "session-game-detections",
       "highlight-script-batches", "editing-script-batches", "timeline-summary", "candidate-audio-evidence",
       "representative-speaker-profile", "clip-production-priority"}};
  return names;
}

const ArtifactNames& sampling_dependent_artifact_names() {
  static const ArtifactNames names = [] {
    // The extracted audio, the project documents up to the speaker matching, and two stage
    // documents of the timeline.
    const auto& all = generated_artifact_names().files;
    // These three sit at positions 44 to 46 of the generated table, outside the slice taken next,
    // and being first in the list they are also deleted first.
    ArtifactNames out{{"analysis-audio.wav", "analysis-audio.wav.resume", "audio-availability.json"}, {}};
    out.files.insert(out.files.end(), all.begin(), all.begin() + 26);
    // Positions 32 and 33 of the generated table, past the end of the slice, so they are added by
    // name. The stage documents at 34 and 35 stay on disk.
    out.files.insert(out.files.end(), {"timeline-summary.json", "highlight-script.stage.json"});
    // Folders are listed by hand rather than sliced, so a new generated folder joins this clean-up
    // only when it is added here.
    out.folders = {"candidate-llm-jpegs",
                   "event-timeline",
                   "single-clip-precision",
                   "single-clip-audio-verification",
                   "priority-clip-speaker-matching",
                   "highlight-script-batches",
                   "timeline-summary",
                   "candidate-audio-evidence",
                   "clip-production-priority"};
    return out;
  }();
  return names;
}

const ArtifactNames& downstream_analysis_artifact_names() {
  static const ArtifactNames names = [] {
    // Everything generated up to the session detections, then the speaker profile.
    const auto& all = generated_artifact_names().files;
    // The two iterators select the vector's range constructor, which copies positions 0 to 36;
    // local-pipeline-input.json at 37 is the first name left out.
    ArtifactNames out{{all.begin(), all.begin() + 37}, {}};
    // Sits at position 42, behind the ASR documents at 39 to 41, which this clean-up keeps.
    // Stretching the slice to reach it would delete those too.
    out.files.push_back("representative-speaker-profile.json");
    out.folders = {"candidate-llm-jpegs",
                   "game-scene-checkpoints",
                   "event-timeline",
                   "single-clip-precision",
                   "single-clip-captions",
                   "single-clip-caption-refinement",
                   "single-clip-audio-verification",
                   "priority-clip-speaker-matching",
                   "session-game-detections",
                   "highlight-script-batches",
                   "editing-script-batches",
                   "timeline-summary",
                   "candidate-audio-evidence",
                   "representative-speaker-profile",
                   "clip-production-priority"};
    return out;
  }();
  return names;
}

// Spelled out in full, so positions in the generated table do not matter here. A new generated
// file survives this clean-up unless it is added to this list as well.
const ArtifactNames& completed_intermediate_artifact_names() {
  static const ArtifactNames names{
      {"local-pipeline-input.json",
       "local-sampling-contract.json",
       "asr.json",
       "asr-before-diarization.json",
       "asr-diarized.json",
       "representative-speaker-profile.json",
       "preprocess.json",
       "analysis-audio.wav",
       "analysis-audio.wav.resume",
       "audio-availability.json",
       "game-detection.json",
       "game-detection-frame-features.json",
       "game-scene-classifications.json",
       "game-scene-output.json",
       "timeline-summary.json",
       "candidate-signal-pool.json",
       "highlight-candidates.signals.json",
       "highlight-candidates.refined.json",
       "highlight-candidates.enriched.json",
       "event-timeline.priority.json",
       "highlight-script.priority.json",
       "highlight-script.stage.json",
       "editing-script.stage.json",
       "remotion-script.stage.json",
       "single-clip-understanding.priority.base.json",
       "clip-production-input.priority.json",
       "clip-production-input.json",
       "single-clip-caption-refinement.priority.json",
       "single-clip-caption-refinement.json",
       "single-clip-audio-verification.priority.json",
       "single-clip-audio-verification.json",
       "single-clip-understanding.base.json",
       "single-clip-precision.json",
       "single-clip-speaker-matching.priority.json",
       "remotion-script.json",
       "remotion-validation.json",
       "video-spec.base.json",
       "session-game-detections.json",
       "smart-clip.sqlite3",
       "smart-clip.sqlite3-shm",
       "smart-clip.sqlite3-wal"},
      {"analysis-frames", "candidate-llm-jpegs", "game-scene-checkpoints", "asr-chunks", "event-timeline",
       "single-clip-precision", "single-clip-captions", "single-clip-caption-refinement",
       "single-clip-audio-verification", "priority-clip-speaker-matching", "session-game-detections",
       "highlight-script-batches", "editing-script-batches", "timeline-summary", "candidate-audio-evidence",
       "representative-speaker-profile", "clip-production-priority"}};
  return names;
}

// Unlike the other three, this clean-up does not check the kind of what it finds, so it can fail
// where they would skip: a folder with contents at a file name stops it.
std::expected<void, common::Error> clean_generated_artifacts(const fs::path& work_dir) {
  return remove_names(work_dir, generated_artifact_names(), Match::AnyExisting);
}
std::expected<void, common::Error> clean_sampling_dependent_artifacts(const fs::path& work_dir) {
  return remove_names(work_dir, sampling_dependent_artifact_names(), Match::ExpectedKind);
}
std::expected<void, common::Error> clean_downstream_analysis_artifacts(const fs::path& work_dir) {
  return remove_names(work_dir, downstream_analysis_artifact_names(), Match::ExpectedKind);
}
std::expected<void, common::Error> cleanup_completed_intermediate_artifacts(const fs::path& work_dir) {
  return remove_names(work_dir, completed_intermediate_artifact_names(), Match::ExpectedKind);
}

std::expected<void, common::Error> request_reanalysis(const fs::path& work_dir) {
  const fs::path marker = work_dir / kReanalyzeMarker;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  // strerror(0) would describe no error at all, so ENOENT stands in when the open fails and errno
  // is 0.
  if (!out) return std::unexpected(common::Error::failed(std::string(std::strerror(errno ? errno : ENOENT))));
  out << kReanalyzeMarkerText;
  // The text may still sit in the stream's buffer, so a full disk can show up only at close.
  // Closing before the check lets that failure be returned; the destructor would drop it.
  out.close();
  if (!out) return std::unexpected(common::Error::failed(std::string(std::strerror(errno ? errno : EIO))));
  return {};
}

// Only the presence of a regular file counts; its text is not read. The error_code overload makes
// a missing folder or an unreadable path answer false instead of throwing.
bool reanalysis_requested(const fs::path& work_dir) {
  std::error_code ec;
  return fs::is_regular_file(work_dir / kReanalyzeMarker, ec);
}

std::optional<double> preferred_clip_duration_sec(std::string_view clip_length) {
  const std::string_view text = common::text::trim(clip_length);
  // Cuts at the last underscore, so earlier ones stay in the number: "1_000_seconds" gives
  // "1_000", which strtod reads only up to the underscore, and the end check below turns it down.
  const size_t split = text.rfind('_');
  if (split == std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, which a view ending at the underscore is not.
  const std::string number(text.substr(0, split));
  const std::string unit = common::text::to_lower_ascii(text.substr(split + 1));
  // Emptiness is tested first because front() needs a character; "_seconds" ends here.
  if (number.empty() || common::text::is_ascii_space(number.front())) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(number.c_str(), &end);
  // strtod also reads hexadecimal, "inf" and "nan": only plain decimals count here.
  if (end != number.c_str() + number.size()) return std::nullopt;
  // strtod reads all of "0x10" as 16, so the end check passes it and the x is caught here.
  // Exponents remain allowed: "1e2_seconds" gives 100. The cast matters because isdigit is
  // undefined for negative char values.
  for (char c : number)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  // "1e999" holds only permitted characters yet overflows to infinity, so the finite test is still
  // needed after the loop.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  if (unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") return value;
  if (unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") return value * 60.0;
  return std::nullopt;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // Failure comes back as nlohmann's discarded value, which is turned into an empty optional so
  // that callers have a single case to test.
  nlohmann::json value = common::json::parse_or_discarded<nlohmann::json>(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  // For an empty file this copies nothing and sets failbit on bytes, not on in, so the check below
  // lets it pass and parse_json rejects the empty text.
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_json(bytes.str());
}

}  // namespace pipeline::documents
