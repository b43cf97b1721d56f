/*
 * Builds the project documents in memory from a clip finding result and then writes them one after
 * another. `write_artifacts` leads: it settles the file name, the duration and the picture size
 * first, because the manifest and the render specification draw on them. The size comes from a
 * child ffmpeg process that emits one PNG frame, of which `png_picture_size` reads just the
 * header. Small helpers reduce loosely shaped JSON records to fixed members with defaults, so
 * readers of those files find the same keys in each entry.
 */
#include "pipeline/documents/project_build.hpp"
#include "media/local_input.hpp"

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "pipeline/graph/node.hpp"
#include "runtime/worker_process.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"

namespace pipeline::documents {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kLogCategory = "local-analysis";

// A copy of each named member of the record, or its default when the record lacks it.
json entry_with_defaults(const json& record, std::initializer_list<std::pair<const char*, json>> defaults) {
  json entry = json::object();
  for (const auto& [key, fallback] : defaults) {
    // A record that is not an object gives an entry made up of defaults. Members outside the list
    // are dropped, and a member that is present but null is copied as null, since the default
    // stands in for absence alone.
    auto it = record.is_object() ? record.find(key) : record.end();
    entry[key] = record.is_object() && it != record.end() ? *it : fallback;
  }
  return entry;
}

json session_entries(const std::vector<json>& sessions) {
  // Starting from an explicit array makes an empty input come out as [] and not as null.
  json entries = json::array();
  for (const json& session : sessions)
    entries.push_back(entry_with_defaults(session, {{"end_sec", 0.0}, {"reason", ""}, {"start_sec", 0.0}}));
  return entries;
}

json candidate_entries(const std::vector<json>& candidates) {
  json entries = json::array();
  for (const json& candidate : candidates) {
    // The audio path defaults to null instead of an empty string, so a candidate without audio
    // evidence cannot be mistaken for one with an empty path.
    entries.push_back(entry_with_defaults(candidate, {{"end_sec", 0.0},
                                                      {"evidence_asr_text", ""},
                                                      {"evidence_audio_path", nullptr},
                                                      {"evidence_frame_timestamps_sec", json::array()},
                                                      {"reason", ""},
                                                      {"score", 0.0},
                                                      {"signals", json::object()},
                                                      {"start_sec", 0.0}}));
  }
  return entries;
}

// Falls back when the key is absent or `object` is not an object at all, for instance a null
// transcript. A key that holds null is returned as null.
json member_or(const json& object, const char* key, json fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  return fallback;
}

void log_probe_fallback(const fs::path& source_path, const common::log::LogSink& log) {
  log.write_line("warn", kLogCategory,
                 "failed to probe source video dimensions path=" + source_path.string() + "; using 1920x1080 fallback");
}

uint32_t big_endian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  // The cast matters where char is signed: a byte of 0x80 would otherwise widen to a negative
  // number and set the upper bits. The bytes 00 00 07 80 give 0x780 = 1920. The caller makes sure
  // that four bytes exist from `at`.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::string source_filename(const fs::path& source_path) {
  const fs::path name = source_path.filename();
  // A path that ends in a separator has no file name. The name goes into JSON, whose strings must
  // be valid UTF-8, and nlohmann's default `dump` throws on other bytes.
  if (name.empty() || !common::text::is_valid_utf8(name.native())) return kFallbackSourceFilename;
  return name.native();
}

std::optional<PictureSize> png_picture_size(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Signature, then the first chunk: length (4), "IHDR", width (4), height (4).
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  // The width starts at 8 + 4 + 4 = 16 and the height at 20, so the last byte read is number 23.
  // This is why the check above asks for 24 bytes.
  const uint32_t width = big_endian32(bytes, 16), height = big_endian32(bytes, 20);
  // The format allows at most 2^31 - 1 pixels a side.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;
  return PictureSize{width, height};
}

PictureSize probe_picture_size(const fs::path& source_path, const ProjectBuildTools& tools) {
  // Calling an empty `std::function` throws, so the finder is tested before it is used.
  std::optional<fs::path> ffmpeg = tools.find_ffmpeg ? tools.find_ffmpeg() : std::nullopt;
  if (!ffmpeg || tools.workers == nullptr) {
    log_probe_fallback(source_path, tools.log);
    return {};
  }
  // ffmpeg applies options to the file that follows them, so the order is general options, then
  // the input, then the output options. The last argument "-" sends the picture to standard
  // output.
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
  media::append_local_input(args, "-i", source_path);
  args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-an", "-f", "image2pipe", "-vcodec", "png", "-"});
  runtime::Command command{
      .program = ffmpeg->string(),
      .args = std::move(args),
      .in = runtime::Stdio::Null,
      .out = runtime::Stdio::Pipe,
      .err = runtime::Stdio::Pipe,
  };
  auto ran = tools.workers->output(std::move(command));
  std::optional<PictureSize> size;
  // The child must have started, exited with success and produced a readable header. Failing one
  // of these leaves `size` empty and leads to the same fallback.
  if (ran && ran->status.success()) size = png_picture_size(ran->stdout_bytes);
  if (!size) {
    log_probe_fallback(source_path, tools.log);
    return {};
  }
  return *size;
}

std::expected<ProjectBuildOutcome, common::Error> write_artifacts(
    const fs::path& output_dir, const std::string& job_id, const std::string& execution_id, const fs::path& source_path,
    double duration_sec, const state::ProductionPreferences& preferences, const json& transcript,
    smart_clip::highlights::LocalSmartClipOutput&& output, const ProjectBuildTools& tools) {
  // Takes over the caller's result, which is left in a moved-from state even when a later write
  // fails.
  smart_clip::highlights::LocalSmartClipOutput found = std::move(output);
  const std::string filename = source_filename(source_path);
  const PictureSize picture = probe_picture_size(source_path, tools);
  const double duration = analysis_duration_sec(duration_sec);
  // The parentheses are deliberate: with braces nlohmann could wrap the list in another array. The
  // value is shared by the manifest, the script and the specification, so the three agree.
  const json highlights(found.highlights);

  // An empty analysis mode is recorded as "full", and an absent reason or local speaker as null,
  // so the keys are present in either case.
  json manifest = {
      {"analysis_mode", preferences.analysisMode.text().empty() ? std::string("full") : preferences.analysisMode.text()},
      {"analysis_status", found.status},
      {"duration_sec", duration},
      {"execution_id", execution_id},
      {"game_name", found.game_name},
      {"highlights", highlights},
      {"job_id", job_id},
      {"local_speaker_id", member_or(transcript, "local_speaker_id", nullptr)},
      {"profanity_filter", preferences.profanityFilter},
      {"reason", found.reason ? json(*found.reason) : json()},
      {"schema_version", "1.0"},
      {"sessions", json(found.sessions)},
      {"source_filename", filename},
      {"speaker_tracks", member_or(transcript, "speaker_tracks", json::array())},
  };
  json script = {{"highlights", highlights}, {"raw", found.highlight_raw}};
  json spec = build_base_video_spec({.highlights = highlights,
                                     .understanding = found.single_clip_understanding,
                                     .transcript = transcript,
                                     .preferences = preferences,
                                     .job_id = job_id,
                                     .execution_id = execution_id,
                                     .source_filename = filename,
                                     .picture = picture,
                                     .duration_sec = duration,
                                     .choose_preset = tools.choose_preset});

  // `sessions.json` gets entries cut down to three members, while the manifest above carries the
  // sessions as they were found.
  const json sessions = session_entries(found.sessions);
  const json candidates = candidate_entries(found.candidates);
  pipeline::graph::ArtifactFileSystem& files =
      tools.files != nullptr ? *tools.files : pipeline::graph::ArtifactFileSystem::real();
  // Documents and file names are paired by index, so this order has to match `kProjectDocuments`.
  // The assertion below compares just the counts; two swapped entries would compile and put
  // content under the wrong name.
  const json* documents[] = {
      &manifest, &script, &spec, &sessions, &found.single_clip_understanding, &candidates, &found.event_timeline};
  static_assert(std::size(documents) == kProjectDocuments.size());
  for (size_t i = 0; i < kProjectDocuments.size(); ++i) {
    if (auto written = pipeline::graph::write_json_artifact(output_dir / kProjectDocuments[i], *documents[i], files);
        !written)
      return std::unexpected(written.error());
  }
  // Reached after the whole loop has succeeded, so the paths handed back refer to files that were
  // written.
  return ProjectBuildOutcome{.execution_id = execution_id,
                             .manifest_path = output_dir / kManifestFile,
                             .highlight_script_path = output_dir / kHighlightScriptFile,
                             .video_spec_path = output_dir / kBaseVideoSpecFile,
                             .analysis_status = found.status,
                             .reason = found.reason};
}

}  // namespace pipeline::documents
