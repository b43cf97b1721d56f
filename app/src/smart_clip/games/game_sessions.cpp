/*
 * Turns raw gameplay ranges into a sorted list of sessions that do not overlap, samples frames for
 * each, has a supplied classifier identify the games, and merges the resulting profiles into the
 * sessions. Sessions, frame groups and profiles are matched by position alone, so a list must keep
 * its order between detection and merging. Without a model file, detection still succeeds with a
 * generic profile for each session. Nothing is kept between calls.
 */
#include "smart_clip/games/game_sessions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/numeric.hpp"

namespace smart_clip::games {

namespace {
constexpr double kMinimumSessionSeconds = 60;
// Counts accepted entries in input order, before sorting and overlap removal, so the final list
// can be shorter.
constexpr size_t kMaximumSessions = 32;

}  // namespace

// Clamps and filters first, then sorts and cuts overlaps. With a duration of 300, the ranges 0 to
// 120 and 100 to 200 become 0 to 120 and 120 to 200. Input that is no array gives an empty list.
std::vector<nlohmann::json> normalize_session_array(const nlohmann::json& sessions, double duration) {
  std::vector<nlohmann::json> out;
  if (!sessions.is_array()) return out;
  for (const auto& session : sessions) {
    if (out.size() >= kMaximumSessions) break;
    auto start = json_number_at(session, "start_sec");
    if (!start) continue;
    double s = std::min(std::max(*start, 0.0), duration);
    auto end = json_number_at(session, "end_sec");
    if (!end) continue;
    // Raising the end to at least the start gives a reversed range length zero, so the length
    // check drops it: start 250 and end 100 become 250 and 250.
    double e = std::min(std::max(*end, s), duration);
    if (e - s < kMinimumSessionSeconds) continue;
    // Built afresh, so other fields of the input entry are not carried over.
    nlohmann::json normalised = {{"start_sec", s}, {"end_sec", e}, {"reason", "Gameplay session"}};
    if (auto it = session.find("reason"); it != session.end() && it->is_string()) normalised["reason"] = *it;
    out.push_back(std::move(normalised));
  }
  // Stable, so of two sessions with the same start the one listed first keeps the shared time.
  std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return total_less(a["start_sec"].get<double>(), b["start_sec"].get<double>());
  });
  std::vector<nlohmann::json> kept;
  double cursor = 0;
  for (auto& session : out) {
    double s = std::max(session["start_sec"].get<double>(), cursor);
    double e = session["end_sec"].get<double>();
    // The length is checked again because the cut may have shortened the session, even below zero
    // when it lies inside the previous one. A dropped session leaves the cursor alone: after 0 to
    // 100, the range 90 to 155 has 55 seconds left and goes, and 150 to 230 still starts at 150.
    if (e - s < kMinimumSessionSeconds) continue;
    session["start_sec"] = s;
    cursor = e;
    kept.push_back(std::move(session));
  }
  return kept;
}

// The empty slug and the false reliability flag make enrich_game_profile leave this genre and
// these tags as they are.
nlohmann::json generic_game_profile() {
  return {{"is_game_video", true},
          {"game_slug", ""},
          {"game_name", "Unrecognized game"},
          {"genre", "generic"},
          {"tags", nlohmann::json::array()},
          {"confidence", 0.0},
          {"game_profile_reliable", false},
          {"game_profile_verified", false},
          {"recognition_source", "bundled_scene_fallback"},
          {"reason", "Downloaded game classifier unavailable; using generic highlight rules"}};
}

// The version is the name of the folder that holds the configuration folder: release for
// release/config. A name that is not valid UTF-8 gives an empty version, since the JSON library
// throws when it serialises such a string.
std::string classifier_version_of(const std::filesystem::path& config_root) {
  std::filesystem::path parent = config_root.parent_path();
  if (parent.empty()) return "";
  std::string name = parent.filename().string();
  return common::text::is_valid_utf8(name) ? name : "";
}

std::optional<std::filesystem::path> identity_model_of(const std::filesystem::path& config_root) {
  const std::filesystem::path parent = config_root.parent_path();
  if (parent.empty()) return std::nullopt;
  const std::filesystem::path model = parent / "models" / "game_identity" / "best.onnx";
  // With the error code overload, a failed lookup counts as no model instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec)) return std::nullopt;
  return model;
}

std::expected<FrameGroup, common::Error> session_frame_group(const std::vector<TimedFrame>& frames,
                                                             const nlohmann::json& session) {
  const double start = json_number_at(session, "start_sec").value_or(0);
  const double end = json_number_at(session, "end_sec").value_or(std::numeric_limits<double>::max());
  std::vector<const TimedFrame*> inside;
  for (const auto& f : frames)
    if (start <= f.time_sec && f.time_sec < end) inside.push_back(&f);
  if (inside.empty())
    return std::unexpected(common::Error::failed("No frames are available for game identity classification"));
  const size_t k = inside.size(), m = std::min(k, kIdentityFramesPerSession);
  FrameGroup group;
  // Spreads the picks evenly by integer division: 10 frames with m at 4 give indexes 0, 2, 5 and
  // 7. With no more frames than the limit, each is taken once.
  for (size_t j = 0; j < m; ++j) group.push_back(*inside[j * k / m]);
  return group;
}

// Frames are grouped before the model is looked for, so a session without frames is an error even
// when the generic profile would have been used. An error from progress ends the run at once.
std::expected<std::vector<nlohmann::json>, common::Error> detect_session_games(
    const SessionDetectionInputs& in, const SessionClassifier& classify,
    const smart_clip::discovery::ProgressFn& progress) {
  const size_t n = in.sessions.size();
  std::vector<FrameGroup> groups;
  for (size_t i = 0; i < n; ++i) {
    if (auto r = progress("Identifying gameplay with CNN", static_cast<double>(i) / static_cast<double>(n)); !r)
      return std::unexpected(r.error());
    auto group = session_frame_group(in.frames, in.sessions[i]);
    if (!group) return std::unexpected(group.error());
    groups.push_back(std::move(*group));
  }
  std::vector<nlohmann::json> profiles;
  if (!identity_model_of(in.config_root)) {
    in.log.write_line("warn", "game-classifier", "game identity model unavailable; using generic gameplay profile",
                      std::nullopt);
    profiles.assign(n, generic_game_profile());
  } else if (!groups.empty()) {
    if (!classify)
      return std::unexpected(
          common::Error::unavailable("Game identity classification cannot run: no worker process can be started"));
    auto classified = classify(in.config_root, groups, in.analysis_dir);
    if (!classified) return std::unexpected(classified.error());
    // A short or long answer would attach games to the wrong sessions.
    if (classified->size() != groups.size())
      return std::unexpected(common::Error::failed("Incomplete CNN worker response"));
    profiles = std::move(*classified);
  }
  const std::string version = classifier_version_of(in.config_root);
  for (auto& profile : profiles) {
    // Checked before the keys are set, because indexing an array or a number by key throws.
    if (!profile.is_object()) return std::unexpected(common::Error::failed("Invalid CNN worker response"));
    profile["classifier_version"] = version;
    profile["game_detection_policy_version"] = kGameDetectionPolicyVersion;
  }
  if (auto r = progress("CNN game identification complete", 1.0); !r) return std::unexpected(r.error());
  return profiles;
}

std::vector<nlohmann::json> enrich_sessions(std::vector<nlohmann::json> sessions,
                                            const std::vector<nlohmann::json>& profiles) {
  // A key the profile lacks is set to null, which overwrites any older value. The profile's reason
  // is not among them, so the session keeps its own.
  static const char* copied[] = {"game_name",
                                 "game_slug",
                                 "genre",
                                 "tags",
                                 "confidence",
                                 "fine_genre",
                                 "coarse_genre",
                                 "recognition_source",
                                 "identity_prediction",
                                 "genre_prediction",
                                 "fine_genre_prediction",
                                 "classifier_version",
                                 "highlight_strategy_json",
                                 "highlight_prompt_supplement",
                                 "highlight_guidance"};
  for (size_t i = 0; i < sessions.size(); ++i) {
    nlohmann::json& session = sessions[i];
    const nlohmann::json* profile = nullptr;
    // With fewer profiles than sessions the last one is reused: three sessions and two profiles
    // take 0, 1 and 1. Without profiles the copying is skipped.
    if (!profiles.empty()) profile = i < profiles.size() ? &profiles[i] : &profiles.back();
    if (profile) {
      for (const char* key : copied) {
        auto it = profile->is_object() ? profile->find(key) : profile->end();
        session[key] = (profile->is_object() && it != profile->end()) ? *it : nlohmann::json(nullptr);
      }
      auto it = profile->is_object() ? profile->find("is_game_video") : profile->end();
      session["is_game_video"] = (profile->is_object() && it != profile->end()) ? *it : nlohmann::json(false);
    }
    // Must follow the copying, which may just have stored null or an array here; afterwards the
    // field is an object in each session.
    auto strategy = session.find("highlight_strategy_json");
    if (strategy == session.end() || !strategy->is_object())
      session["highlight_strategy_json"] = nlohmann::json::object();
    session["session_index"] = static_cast<uint64_t>(i);
  }
  return sessions;
}

}  // namespace smart_clip::games
