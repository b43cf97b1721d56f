#pragma once
// Clip finding of one project: `smart_clip::run`, the one entry that local analysis
// (the desktop analysis and the headless promo mode) calls after the frames are sampled,
// the audio extracted and the gameplay sessions segmented.
//
// The driver runs eleven stages as bindings of the project's analysis graph
// ("node-pipeline.sqlite3" in the analysis folder, through the graph engine): game detection
// per session and its aggregate, the four candidate stages (signal scan, rank and select,
// refine, enrich), then the language-model stages, first a priority pass over the three best
// candidates (event localisation, highlight selection, the priority understanding), then an
// aggregate pass over all. Every stage writes one JSON document into the analysis folder and
// is reused on a later run while the engine reports it completed for the same input; the
// input fingerprint covers the run input document (source, duration, provider fingerprint,
// transcript, frame count, strategy, the policy versions ...), so any change of those makes
// every stage run again.
//
//   smart_clip::LocalSmartClipInputs in{.provider = provider, .analysis_dir = work, ...};
//   in.on_priority_output = [&](const LocalSmartClipOutput& snapshot, const ProgressSink& p) {
//     return clip_production.run_priority(snapshot, p);
//   };
//   auto result = smart_clip::run(std::move(in));   // LocalSmartClipOutput or the error
//
// Thread rules: the call runs on the caller's thread and takes no lock of its own; it
// installs the language-model context on that thread for its duration. `progress` and
// `is_cancelled` are also called from the language-model stages' worker threads and must be
// safe to call from any thread; `on_priority_output` is called on the caller's thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "perception/game_scene/game_scene_records.hpp"
#include "pipeline/graph/node.hpp"
#include "smart_clip/highlights/clip_finding_result.hpp"
#include "smart_clip/signal_types.hpp"

namespace local_ai::llm {
class LlmProvider;
}
namespace perception::game_identity {
struct IdentityLauncher;
}

namespace smart_clip::llm {
struct LlmRequestServices;
}

namespace pipeline::clip_finding {

// Starts the priority clip production with the priority snapshot; an error ends the run.
using PriorityCallback = std::function<std::expected<void, common::Error>(
    const smart_clip::highlights::LocalSmartClipOutput& snapshot, const pipeline::graph::ProgressSink& progress)>;

struct LocalSmartClipInputs {
  // The project's language-model provider; installed as the run's context. Only a
  // candidate-only run may go without one.
  std::shared_ptr<local_ai::llm::LlmProvider> provider;
  // What the run's requests share (numbering, JPEG cache lock, back-off wait, pause gate):
  // built once at start-up. None: the run gets services of its own.
  std::shared_ptr<smart_clip::llm::LlmRequestServices> request_services;
  // Enters the run input document only; the candidate stages read their node parameters.
  uint64_t candidate_max_per_hour = 0;
  perception::game_scene::GameSceneOutput scenes;
  std::filesystem::path source_path;
  // The analysis folder: every stage document and the run store lie directly in it.
  std::filesystem::path analysis_dir;
  double duration_sec = 0;
  // Where the picture ends (the video stream's length; 0 when unknown): no highlight reaches past
  // it, also where the sound runs on longer.
  double picture_duration_sec = 0;
  std::optional<double> target_clip_duration_sec;
  // The game classifier's configuration root (the release's `config` folder, or the empty
  // fallback's).
  std::string classifier_release;
  // How the game identity workers start (the release's identity model never runs in this
  // process); null: none can, and a release with an identity model fails game detection.
  const perception::game_identity::IdentityLauncher* identity_launcher = nullptr;
  std::vector<smart_clip::TimedFrame> frames;
  // How many frames were sampled for vision work.
  uint64_t sampled_frame_count = 0;
  std::filesystem::path frames_dir;
  std::filesystem::path audio_path;
  nlohmann::json transcript = nlohmann::json::object();
  std::string candidate_strategy;
  // Stop after the candidate stages; the best candidates become the highlights.
  bool candidate_only = false;
  // With candidate_only: how many of the best candidates become highlights (none: all).
  std::optional<uint64_t> candidate_clip_limit;
  pipeline::graph::ProgressSink progress;
  std::function<bool()> is_cancelled;
  PriorityCallback on_priority_output;
  // Where the run, its graph and its nodes write their lines; empty: the installed session.
  common::log::LogSink log;
};

// The policy versions of the run input document besides the game detection's
// (kGameDetectionPolicyVersion): raising one invalidates every stored stage result.
inline constexpr uint64_t kCandidateSelectionPolicyVersion = 23;
inline constexpr uint64_t kIncrementalOutputPolicyVersion = 3;

// The strategy every session is scored with: "emotion_anchor" when the request, trimmed and
// with its ASCII letters lower-cased, is exactly that; "sliding_window" for anything else.
std::string resolve_candidate_strategy(std::string_view requested);

// The run input document, whose fingerprint every stage is supplied with; fails with
// "path contains invalid UTF-8 characters" for a source path that is not UTF-8.
std::expected<nlohmann::json, common::Error> run_input_document(const LocalSmartClipInputs& in);

// Runs clip finding; the error carries the failing stage's kind (cancelled, paused ...) and
// text.
std::expected<smart_clip::highlights::LocalSmartClipOutput, common::Error> run(LocalSmartClipInputs in);

}  // namespace pipeline::clip_finding
