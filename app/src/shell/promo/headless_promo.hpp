#pragma once
// `app --headless-auto-promo --input <video> --report <json> [...]`: turns one video into a few
// rendered promo clips and a JSON report, without a window. The request is read before any
// window or log session exists; the promo itself runs on a thread of the started application.
//
//   headless_promo::PromoServices services{.store = *store, .rt = *rt, ...};
//   auto done = headless_promo::run(services, request);   // the report is written on success
//
// A completed stored analysis of the same video in the candidate-render mode is reused (unless
// the profanity filter is on); so is the analysis of a finished promo of the same video (its
// size, modification time and the content of its first and last MiB) with the same options
// (the filter, the content of the list given), with the clips it rendered. Otherwise the video
// is analysed afresh in a work folder "tasks/<new id>" of the data directory, by a project that
// is never added to the task store (headless_promo_work.hpp). The best highlights by score are
// rendered as single clips (reused when still current); the report's `analysisReused` says
// whether the analysis was reused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "pipeline/graph/runtime_services.hpp"
#include "render/render_execution.hpp"
#include "render/render_telemetry.hpp"
#include "service/profanity_sync.hpp"
#include "state/task_store.hpp"

namespace smart_clip::llm {
struct LlmRequestServices;
}
namespace runtime {
struct Runtime;
}
namespace local_ai::resources {
class ResourceStore;
}
namespace perception::face_detection {
class FaceDetector;
}

namespace shell::promo {

struct HeadlessPromoRequest {
  std::string input;        // the video as given
  std::string report_path;  // where the report goes
  std::optional<std::string> profanity_list_path;
  uint32_t clip_count = 3;  // 1 to 3
  bool profanity_filter = false;
};

// The line that tells how the mode is called, after the message of a flag it does not know or
// a flag without its value.
inline constexpr std::string_view kUsage =
    "usage: app --headless-auto-promo --input <video> --report <json> [--clip-count <1-3>] [--profanity-filter] "
    "[--profanity-list <file>]";

// None when no argument is "--headless-auto-promo"; the request, or the text that says what is
// wrong with it ("--headless-auto-promo requires --input <video>", ...). `args` are the
// process's arguments without the program path.
std::expected<std::optional<HeadlessPromoRequest>, common::Error> parse_request(const std::vector<std::string>& args);

// Whether the report may be written by this promo: refused when it names the input video or the
// profanity list (another spelling, a link, or its "<report>.tmp" being one of them), a folder,
// or a place in a folder that cannot be written. Asked before anything starts (a refusal ends the
// process with exit code 2) and again by the run; an input that does not resolve is the run's to
// report.
std::expected<void, common::Error> check_report_path(const HeadlessPromoRequest& request);

// One highlight of the script as the promo ranks it.
struct RankedHighlight {
  std::string id;     // "clip-<position + 1>" when the script has none
  std::string title;  // "Highlight moment" when the script has none
  double score = 0;
  double start = 0;  // at least 0
  double end = 0;    // at least start
  size_t position = 0;
};

// The script's `highlights` array, best score first; equal scores keep script order.
std::vector<RankedHighlight> rank_highlights(const nlohmann::json& highlights);

// What a fresh analysis is given and gives back.
struct FreshAnalysis {
  std::string local_id;
  std::filesystem::path source_video;  // canonical
  std::filesystem::path work_dir;
  state::ProductionPreferences preferences;
  state::AppConfig config;
  pipeline::graph::PipelineRuntimeServices runtime;
  // The program's runtime (the pause gate speech runs through, the workers) and what the
  // language-model requests share; none: no speech and the project build probes nothing.
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests;
  // Where the installed game-classifier release is asked for; null: cached releases only.
  const local_ai::resources::ResourceStore* classifier_store = nullptr;
  // The precision step's face detection; null: no face hints.
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector;
};
struct AnalysisOutcome {
  std::string status;                 // "completed" unless the analysis recorded another
  std::optional<std::string> reason;  // the analysis's own message
  std::optional<std::string> manifest_path, highlight_script_path, video_spec_path;
  // Why speech recognition could not run; none when it could.
  std::optional<std::string> speech_unavailable;
};
using AnalyzeFn = std::function<std::expected<AnalysisOutcome, common::Error>(const FreshAnalysis&, std::ostream& out)>;

// The on-device analysis (pipeline_analysis::analyze) with the headless callbacks.
std::expected<AnalysisOutcome, common::Error> analyze_locally(const FreshAnalysis& fresh, std::ostream& out);

struct PromoServices {
  state::TaskStore& store;
  runtime::Runtime& rt;
  render::RenderActivity& renders;
  std::filesystem::path data_dir;
  // The render app and renderer base, resolved when the first clip needs rendering.
  std::function<std::expected<render::RenderApp, common::Error>()> resolve_app;
  // Render telemetry around each clip render, through the service client's sender as the clip
  // render queue sends it; none: nothing is sent.
  render::RenderEventSender report = {};
  // The shared local AI servers for the analysis's nodes (none: no local servers).
  std::shared_ptr<pipeline::graph::LocalAiRuntimeService> local_ai;
  // What the language-model requests share (start-up's); none: clip finding makes its own.
  std::shared_ptr<smart_clip::llm::LlmRequestServices> llm_requests;
  // The service's HTTP clients (the profanity list download).
  service::HttpClients* http = nullptr;
  // The resource store the installed game-classifier release is asked from; null: the
  // analysis looks at the releases cached in the data directory only.
  const local_ai::resources::ResourceStore* classifier_store = nullptr;
  // The face detector on the face model the user chose (start-up's); null: no face hints.
  std::shared_ptr<const perception::face_detection::FaceDetector> face_detector;
  AnalyzeFn analyze = analyze_locally;
  std::ostream* out = nullptr;  // progress lines; null: standard output
  std::ostream* err = nullptr;  // warnings; null: standard error
};

// Runs the promo on the calling thread; the error text when it fails. A failure after the
// analysis finished keeps the analysis and the clips rendered so far (the message says where),
// so that the next promo of the video goes on from them; a failed analysis removes its own work.
std::expected<void, common::Error> run(PromoServices& services, const HeadlessPromoRequest& request);

}  // namespace shell::promo
