#include "service/game_recognition_review.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <set>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/time_util.hpp"
#include "service/diagnostics.hpp"
#include "service/http_client.hpp"
#include "state/task_store.hpp"

namespace fs = std::filesystem;

namespace service {

namespace {

// The review's documents keep their keys sorted, whatever the files beside this one call Json.
using SortedJson = nlohmann::json;

constexpr uint64_t kReviewRequestTimeoutSeconds = 60;
// The Linux form of the platform fields the service files reviews under.
constexpr std::string_view kReviewPlatform = "linux";
constexpr std::string_view kReviewArch = "x86_64";

std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto read = common::files::read_file(path);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

SortedJson parse_or_null(const std::string& text) { return common::json::parse_or_discarded<SortedJson>(text); }

std::optional<double> number(const SortedJson& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return std::nullopt;
  return object[key].get<double>();
}

bool certain(const SortedJson& detection) {
  if (!detection.is_object() || !detection.contains("identity_prediction")) return false;
  const SortedJson& identity = detection["identity_prediction"];
  if (!identity.is_object() || !identity.contains("recognized") || identity["recognized"] != true) return false;
  auto confidence = number(identity, "confidence");
  if (!confidence) confidence = number(detection, "confidence");
  if (!confidence || *confidence < kLowConfidence) return false;
  return detection.contains("game_slug") && detection["game_slug"].is_string() &&
         !common::text::is_blank(detection["game_slug"].get<std::string>());
}

SortedJson or_null(const SortedJson& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : SortedJson(nullptr);
}

SortedJson manifest(const SortedJson& detection, const std::vector<size_t>& sessions,
                    const std::vector<ReviewFrame>& frames, const std::string& id) {
  SortedJson out;
  out["app_version"] = KESTROVA_VERSION;
  out["arch"] = kReviewArch;
  out["created_at"] = common::rfc3339_utc_now();
  out["frames"] = SortedJson::array();
  for (size_t i = 0; i < frames.size(); ++i)
    out["frames"].push_back(
        {{"archive_path", archive_frame_name(i, frames[i])},
         {"session_index", frames[i].session_index},
         {"time_sec", std::isfinite(frames[i].time_sec) ? SortedJson(frames[i].time_sec) : SortedJson(nullptr)}});
  out["low_confidence_threshold"] = kLowConfidence;
  out["platform"] = kReviewPlatform;
  out["profiles"] = SortedJson::array();
  const SortedJson& detections = detection["session_detections"];
  const SortedJson& spans = detection["sessions"];
  for (size_t index : sessions) {
    if (index >= spans.size()) continue;
    const SortedJson& d = detections[index];
    SortedJson profile;
    for (const char* key : {"classifier_version", "confidence", "fine_genre_prediction", "game_detection_policy_version",
                            "game_slug", "genre_prediction", "identity_prediction"})
      profile[key] = or_null(d, key);
    profile["session_index"] = index;
    profile["start_sec"] = or_null(spans[index], "start_sec");
    profile["end_sec"] = or_null(spans[index], "end_sec");
    out["profiles"].push_back(std::move(profile));
  }
  out["review_id"] = id;
  out["schema_version"] = "1.0";
  return out;
}

std::expected<std::string, common::Error> build_archive(const SortedJson& review,
                                                        const std::vector<ReviewFrame>& frames) {
  const std::string manifest_text = review.dump(2);
  std::vector<std::string> images;
  images.reserve(frames.size());
  for (const ReviewFrame& f : frames) {
    auto bytes = read_text(f.path);
    if (!bytes) return std::unexpected(common::Error::failed(bytes.error()));
    images.push_back(std::move(*bytes));
  }
  std::vector<std::pair<std::string, std::string_view>> entries{{"review.json", manifest_text}};
  for (size_t i = 0; i < frames.size(); ++i) entries.emplace_back(archive_frame_name(i, frames[i]), images[i]);
  return service::zip_entries(entries);
}

std::string preparation_body(const state::AppConfig& settings, const std::string& id, const std::string& archive,
                             size_t frame_count) {
  nlohmann::ordered_json body;
  body["kind"] = "game-recognition-review";
  body["installId"] = settings.installId;
  body["reviewId"] = id;
  body["sizeBytes"] = archive.size();
  body["sha256"] = common::crypto::sha256_hex(archive);
  body["frameCount"] = frame_count;
  body["appVersion"] = KESTROVA_VERSION;
  body["platform"] = kReviewPlatform;
  body["arch"] = kReviewArch;
  return body.dump();
}

bool marker_matches(const fs::path& work_dir, const std::string& id) {
  auto text = read_text(work_dir / kMarkerFile);
  if (!text) return false;
  const SortedJson marker = parse_or_null(*text);
  return marker.is_object() && marker.contains("review_id") && marker["review_id"] == id;
}

}  // namespace

std::expected<std::vector<LoadedFrame>, common::Error> load_frames(const fs::path& document) {
  auto text = read_text(document);
  if (!text) return std::unexpected(common::Error::failed(text.error()));
  auto document_value = common::json::parse<SortedJson>(*text);
  if (!document_value) return std::unexpected(common::Error::invalid_input(document_value.error().message()));
  SortedJson& parsed = *document_value;
  std::vector<LoadedFrame> out;
  if (parsed.is_object() && parsed.contains("frame_paths") && parsed["frame_paths"].is_array())
    for (const SortedJson& f : parsed["frame_paths"]) {
      auto time = number(f, "time_sec");
      if (!time || !f.contains("path") || !f["path"].is_string()) continue;
      std::error_code ec;
      const std::string path = f["path"].get<std::string>();
      if (!fs::is_regular_file(path, ec)) continue;
      out.push_back({*time, path});
    }
  if (out.empty()) return std::unexpected(common::Error::failed("no game recognition frames are available"));
  return out;
}

std::string archive_frame_name(size_t position, const ReviewFrame& frame) {
  const double t = std::isnan(frame.time_sec) ? 0.0 : std::round(std::max(frame.time_sec, 0.0) * 1000.0);
  const uint64_t ms = std::isfinite(t) ? static_cast<uint64_t>(t) : 0;
  std::string ext = common::text::to_lower_ascii(fs::path(frame.path).extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (ext != "jpg" && ext != "jpeg" && ext != "png") ext = "jpg";
  char name[128];
  std::snprintf(name, sizeof name, "frames/session-%02llu/frame-%03zu-%010llums.", (unsigned long long)frame.session_index,
                position, (unsigned long long)ms);
  return name + ext;
}

std::string review_id(std::string_view install_id, std::string_view project_id, std::string_view detection_bytes) {
  common::crypto::Hasher hasher;
  hasher.update(install_id);
  hasher.update(std::string_view("\0", 1));
  hasher.update(project_id);
  hasher.update(std::string_view("\0", 1));
  hasher.update(detection_bytes);
  return hasher.finish_hex();
}

std::vector<size_t> uncertain_sessions(const std::string& detection_json) {
  const SortedJson detection = parse_or_null(detection_json);
  std::vector<size_t> out;
  if (!detection.is_object() || !detection.contains("session_detections")) return out;
  const SortedJson& detections = detection["session_detections"];
  for (size_t i = 0; i < detections.size() && out.size() < kReviewedSessions; ++i)
    if (!certain(detections[i])) out.push_back(i);
  return out;
}

std::vector<ReviewFrame> choose_frames(const std::string& detection_json, const std::vector<size_t>& sessions,
                                       const std::vector<LoadedFrame>& frames) {
  const SortedJson detection = parse_or_null(detection_json);
  const SortedJson spans =
      detection.is_object() && detection.contains("sessions") ? detection["sessions"] : SortedJson::array();
  std::vector<ReviewFrame> out;
  std::set<std::string> taken;
  for (size_t index : sessions) {
    if (index >= spans.size()) continue;
    const double start = number(spans[index], "start_sec").value_or(0.0);
    const double end = number(spans[index], "end_sec").value_or(start);
    std::vector<const LoadedFrame*> window;
    for (const LoadedFrame& f : frames)
      if (start <= f.time_sec && f.time_sec < end) window.push_back(&f);
    const size_t n = window.size(), m = std::min(n, kFramesPerSession);
    for (size_t k = 0; k < m; ++k) {
      const LoadedFrame& f = *window[k * n / m];
      if (!taken.insert(f.path).second) continue;
      out.push_back({f.path, index, f.time_sec});
    }
  }
  if (out.size() > kFramesPerArchive) out.resize(kFramesPerArchive);
  return out;
}

std::expected<size_t, common::Error> upload_if_needed(const service::Diagnostics& diagnostics,
                                                      const state::AppConfig& settings, const std::string& project_id,
                                                      const fs::path& work_dir,
                                                      const std::optional<std::string>& access_token) {
  if (!settings.usageAnalytics || common::text::is_blank(settings.serverUrl) ||
      common::text::is_blank(settings.installId))
    return 0;
  auto detection_text = read_text(work_dir / "game-detection.json");
  if (!detection_text)
    return std::unexpected(common::Error::failed("cannot read game detection output: " + detection_text.error()));
  auto detection_value = common::json::parse<SortedJson>(*detection_text);
  if (!detection_value)
    return std::unexpected(
        common::Error::invalid_input("invalid game detection output: " + detection_value.error().message()));
  SortedJson& detection = *detection_value;
  if (!detection.is_object() || !detection.contains("session_detections") || !detection["session_detections"].is_array())
    return std::unexpected(common::Error::invalid_input("game detection output has no session detections"));
  if (!detection.contains("sessions") || !detection["sessions"].is_array())
    return std::unexpected(common::Error::invalid_input("game detection output has no sessions"));
  const std::vector<size_t> sessions = uncertain_sessions(*detection_text);
  if (sessions.empty()) return 0;
  auto loaded = load_frames(work_dir / "preprocess.json");
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<ReviewFrame> frames = choose_frames(*detection_text, sessions, *loaded);
  if (frames.empty()) return 0;
  const std::string id = review_id(settings.installId, project_id, *detection_text);
  if (marker_matches(work_dir, id)) return 0;
  auto archive = build_archive(manifest(detection, sessions, frames, id), frames);
  if (!archive) return std::unexpected(archive.error());
  if (archive->size() > kMaxArchiveBytes)
    return std::unexpected(common::Error::failed(
        "game recognition review archive is too large: " + std::to_string(archive->size()) + " bytes"));
  auto client = service::build_http_client(settings.proxyMode.text(), kReviewRequestTimeoutSeconds);
  if (!client) return std::unexpected(client.error());
  if (auto sent = diagnostics.upload_diagnostic_payload(*client, settings, access_token,
                                                        preparation_body(settings, id, *archive, frames.size()), *archive);
      !sent)
    return std::unexpected(sent.error());
  const SortedJson marker = {
      {"frame_count", frames.size()}, {"review_id", id}, {"uploaded_at", common::rfc3339_utc_now()}};
  if (auto written = common::files::write_atomically(work_dir / kMarkerFile, marker.dump()); !written)
    return std::unexpected(written.error());
  return frames.size();
}

}  // namespace service
