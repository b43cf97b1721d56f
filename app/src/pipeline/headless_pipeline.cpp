/*
 * Takes a candidate-recall command line through to one JSON report: options are read first, then
 * the workspace's analysis files are loaded and hashed, then a resumable graph of scan, rank,
 * refine and evaluate nodes is run. The loaded inputs stay in memory for the whole run, while
 * results pass from node to node as files in the output folder, with the per-hour limit in the
 * name where a result belongs to one limit. The report is gathered from those files once the graph
 * has finished. Errors travel back as std::expected values to the entry point, which prints them
 * and picks the exit code.
 */
#include "pipeline/headless_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "smart_clip/recall_settings.hpp"
#include "pipeline/nodes/frame_index.hpp"
#include "pipeline/graph/runner.hpp"
#include "runtime/runtime.hpp"
#include "pipeline/nodes/candidate_nodes.hpp"
#include "pipeline/nodes/registry.hpp"
#include "pipeline/graphs/pipelines.hpp"

namespace pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One line of the progress log.
struct ProgressLine {
  std::string message;
  std::string node;
  double progress = 0;
};

// One limit's entry in the recall report.
struct RecallRunSummary {
  // The members are filled by position in run_summary, and four of them share one integer type, so
  // reordering them here would compile there and silently put counts under the wrong names.
  uint64_t candidate_max_per_hour = 0;
  uint64_t candidate_reduction_count = 0;  // coarse candidates the refinement merged away
  uint64_t coarse_candidate_count = 0;
  common::json::Json recall;  // the limit's recall report as its file holds it
  uint64_t refined_candidate_count = 0;
};

// "candidate-recall-report.json".
struct CandidateRecallReport {
  uint64_t candidate_refine_max_members = 0;
  double candidate_refine_max_window_seconds = 0;
  double candidate_refine_merge_gap_seconds = 0;
  double candidate_window_seconds = 0;
  std::string ground_truth_path;
  // Fixed by this default: write_report fills in the run's settings and results but leaves this
  // member and schema_version alone, so a change of the report's format is declared here.
  std::string pipeline = "candidate_recall_eval_v2";
  std::vector<RecallRunSummary> runs;
  std::string schema_version = "2.0";
  uint64_t vision_frame_budget = 0;
  std::string workspace;
};

}  // namespace
}  // namespace pipeline

using common::json::field;
using common::json::Presence;
using common::json::RecordDefinition;

// The pipeline namespace is closed above because a specialization of a template from common::json
// cannot be declared inside it. It also has to stand before the code that writes a ProgressLine,
// since a specialization must be declared before the use that would instantiate the template.
template <>
struct common::json::RecordDef<pipeline::ProgressLine> {
  static const RecordDefinition<pipeline::ProgressLine>& get() {
    using L = pipeline::ProgressLine;
    // Built once, on the first call, and returned by reference afterwards; C++ guarantees that
    // this first construction is safe when threads call at the same time.
    static const RecordDefinition<L> def{
        "ProgressLine",
        {field("message", &L::message, Presence::Required), field("node", &L::node, Presence::Required),
         field("progress", &L::progress, Presence::Required)}};
    return def;
  }
};
template <>
struct common::json::RecordDef<pipeline::RecallRunSummary> {
  static const RecordDefinition<pipeline::RecallRunSummary>& get() {
    using S = pipeline::RecallRunSummary;
    static const RecordDefinition<S> def{
        "RecallRunSummary",
        {field("candidateMaxPerHour", &S::candidate_max_per_hour, Presence::Required),
         field("candidateReductionCount", &S::candidate_reduction_count, Presence::Required),
         field("coarseCandidateCount", &S::coarse_candidate_count, Presence::Required),
         field("recall", &S::recall, Presence::Required),
         field("refinedCandidateCount", &S::refined_candidate_count, Presence::Required)}};
    return def;
  }
};
template <>
struct common::json::RecordDef<pipeline::CandidateRecallReport> {
  static const RecordDefinition<pipeline::CandidateRecallReport>& get() {
    using R = pipeline::CandidateRecallReport;
    // The quoted names form the report's JSON keys and are independent of the member names, so a
    // member can be renamed without touching the format, while a changed string changes the file
    // for its readers.
    static const RecordDefinition<R> def{
        "CandidateRecallReport",
        {field("candidateRefineMaxMembers", &R::candidate_refine_max_members, Presence::Required),
         field("candidateRefineMaxWindowSeconds", &R::candidate_refine_max_window_seconds, Presence::Required),
         field("candidateRefineMergeGapSeconds", &R::candidate_refine_merge_gap_seconds, Presence::Required),
         field("candidateWindowSeconds", &R::candidate_window_seconds, Presence::Required),
         field("groundTruthPath", &R::ground_truth_path, Presence::Required),
         field("pipeline", &R::pipeline, Presence::Required), field("runs", &R::runs, Presence::Required),
         field("schemaVersion", &R::schema_version, Presence::Required),
         field("visionFrameBudget", &R::vision_frame_budget, Presence::Required),
         field("workspace", &R::workspace, Presence::Required)}};
    return def;
  }
};

namespace pipeline {

namespace {

// The one place that spells per-limit file names: prefix "recall-" with limit 60 gives
// "recall-60-per-hour.json". The executors and run_summary both come through here, which is how a
// later step finds the file of an earlier one.
std::string per_hour(const char* prefix, uint64_t limit) {
  return std::string(prefix) + std::to_string(limit) + "-per-hour.json";
}

// The open progress log; every line is one compact object, written with a single write.
class ProgressLog {
 public:
  // Hands out a shared_ptr because the progress callbacks keep copies of it; the descriptor is
  // closed when the last copy goes.
  static std::expected<std::shared_ptr<ProgressLog>, common::Error> open(const fs::path& path) {
    // O_APPEND keeps the lines of earlier runs and places each write at the current end of the
    // file. The call creates the file but not its folder, so the output folder must exist by now.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(common::Error::failed(std::string(std::strerror(errno))));
    auto log = std::make_shared<ProgressLog>();
    log->fd_ = fd;
    return log;
  }
  ~ProgressLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, common::Error> append(const std::string& node, const std::string& message, double progress) {
    // ProgressLine takes message before node, the reverse of this method's parameters. Both are
    // strings, so swapping them would still compile.
    std::string text = common::json::write_json(ProgressLine{message, node, progress}).dump() + "\n";
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop carries on from the first unwritten
    // byte. With a 100-byte line and a first write of 60, the second turn starts at offset 60 and
    // asks for 40.
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) {
        // A signal arrived before anything was written: done has not moved, so the same bytes are
        // tried again.
        if (errno == EINTR) continue;
        return std::unexpected(common::Error::failed(std::string(std::strerror(errno))));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// Loaded once before the graph starts and constant during the run, so that the nodes of different
// limits work from the same data. The audio is held as a path, not as samples.
struct RecallInputs {
  json transcript;
  fs::path audio_path;
  std::vector<smart_clip::TimedFrame> frames;
  json sessions;
};

}  // namespace

// Checks the characters first and converts afterwards, because strtod alone also accepts leading
// spaces and hexadecimal, which are refused here. The sign is removed just for the check; the
// conversion reads the full text. "-1.5e3" is checked as "1.5e3" and returns -1500, and "inf" and
// "nan" pass by name in either letter case.
std::expected<double, common::Error> parse_decimal_number(std::string_view text) {
  if (text.empty()) return std::unexpected(common::Error::failed(std::string("cannot parse float from empty string")));
  std::string s(text);
  std::string body = s;
  if (body[0] == '+' || body[0] == '-') body.erase(0, 1);
  const std::string lower = common::text::to_lower_ascii(body);
  bool named = lower == "inf" || lower == "infinity" || lower == "nan";
  bool plain = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  if (!named && !plain) return std::unexpected(common::Error::failed(std::string("invalid float literal")));
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(s.c_str(), &end);
  // The conversion must use up the whole text. "1e" passes the character check, but strtod stops
  // after the "1", so it is refused; for "+-5" it converts nothing and leaves end at the start.
  if (end != s.c_str() + s.size() ||
      (!named && !std::any_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::unexpected(common::Error::failed(std::string("invalid float literal")));
  return value;
}

// The first match decides, so "--limits 30 --limits 60" yields "30". An option that is the last
// argument has no value and reads as absent, which for a required option leads to the
// missing-argument error.
std::optional<std::string> optional_string(const std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

// Has three outcomes: an error for text that is no number, an empty optional for an absent option,
// and a value. Callers must test the expected before the optional, or a mistyped number would pass
// for a missing one.
std::expected<std::optional<double>, common::Error> optional_f64(const std::vector<std::string>& args,
                                                                 std::string_view option) {
  auto text = optional_string(args, option);
  if (!text) return std::optional<double>();
  auto value = parse_decimal_number(*text);
  if (!value)
    return std::unexpected(common::Error::failed("Invalid " + std::string(option) + ": " + value.error().message()));
  return std::optional<double>(*value);
}

// Same three outcomes as optional_f64, with the text read as a whole number.
std::expected<std::optional<uint64_t>, common::Error> optional_usize(const std::vector<std::string>& args,
                                                                     std::string_view option) {
  auto text = optional_string(args, option);
  if (!text) return std::optional<uint64_t>();
  auto value = common::text::parse_whole_number(*text);
  if (!value)
    return std::unexpected(common::Error::failed("Invalid " + std::string(option) + ": " + value.error().message()));
  return std::optional<uint64_t>(*value);
}

std::expected<json, common::Error> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(common::Error::failed("Failed to read " + path.string() + ": " + std::strerror(errno)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Opening can succeed and reading still fail, so the stream is tested again before its text is
  // parsed; otherwise a partly read file would be reported as invalid JSON.
  if (in.bad()) return std::unexpected(common::Error::failed("Failed to read " + path.string() + ": read error"));
  auto parsed = common::json::parse<json>(buffer.str());
  if (!parsed)
    return std::unexpected(common::Error::failed("Invalid JSON in " + path.string() + ": " + parsed.error().message()));
  return std::move(*parsed);
}

// The callers walk the result as a list of candidates and take its size as their number. A JSON
// object would also have a size, that of its keys, so anything but an array is turned down here.
std::expected<json, common::Error> read_json_array(const fs::path& path) {
  auto value = read_json(path);
  if (!value) return value;
  if (!value->is_array()) return std::unexpected(common::Error::failed(path.string() + " is not a JSON array"));
  return value;
}

std::expected<std::string, common::Error> file_sha256(const fs::path& path) {
  // Streamed, so that a long recording's audio is never held in memory at once.
  auto fail = [&](const std::string& reason) {
    return std::unexpected(common::Error::failed("Failed to fingerprint " + path.string() + ": " + reason));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  common::crypto::Hasher hasher;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason for the failed read is saved before the
      // descriptor is released.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    // Hashes just the n bytes this read delivered; the rest of the buffer may still hold bytes of
    // the previous block.
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hasher.finish_hex();
}

namespace {

// write_report writes this file and recall_start looks for it, so both must use the same name, or
// a reported run would be taken for an unreported one.
constexpr const char* kRecallReport = "candidate-recall-report.json";

// The run store keeps the job's earlier runs: a new invocation continues under the same job,
// with a new run once the last one has written its report. A completed run without the report
// (the job was stopped in between) is resumed, so that its nodes do not run again.
pipeline::graph::StartOptions recall_start(const fs::path& output) {
  std::error_code ec;
  const bool reported = fs::exists(output / kRecallReport, ec);
  return {.run = pipeline::graph::RunStart::ResumeLatest,
          .completed = reported ? pipeline::graph::CompletedRuns::StartAnew : pipeline::graph::CompletedRuns::Resume};
}

// The command line of one candidate-recall run, read and held to the settings' ranges.
struct RecallOptions {
  std::string workspace_text;
  std::string ground_truth;
  fs::path workspace;
  fs::path output;
  std::vector<uint64_t> limits;  // as given, each within the per-hour range
  pipeline::graphs::CandidateRecallPipelineParameters params;
};

// "30,60,90": every piece a whole number, each clamped to the per-hour range.
std::expected<std::vector<uint64_t>, common::Error> parse_limits(const std::string& text) {
  std::vector<uint64_t> limits;
  size_t from = 0;
  while (true) {
    size_t comma = text.find(',', from);
    // An empty piece, as in "30,,90" or after a trailing comma, is not skipped but goes to the
    // number parser like the others. With a trailing comma, from equals the text's length, which
    // substr still permits.
    std::string piece = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    auto value = common::text::parse_whole_number(common::text::trim(piece));
    if (!value)
      return std::unexpected(
          common::Error::failed("Invalid candidate limit " + piece + ": " + value.error().message()));
    limits.push_back(smart_clip::kCandidateMaxPerHour.clamp(*value));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return limits;
}

// The option's value, else the setting's default, within the setting's range.
std::expected<double, common::Error> setting_f64(const std::vector<std::string>& options, const char* option,
                                                 const smart_clip::RecallSetting<double>& setting) {
  auto v = optional_f64(options, option);
  if (!v) return std::unexpected(v.error());
  // The arrow reaches the optional inside the expected, so the fallback stands in for an absent
  // option and never for an invalid one. The fallback goes through the clamp as well.
  return setting.clamp(v->value_or(setting.fallback));
}
std::expected<uint64_t, common::Error> setting_whole(const std::vector<std::string>& options, const char* option,
                                                     const smart_clip::RecallSetting<uint64_t>& setting) {
  auto v = optional_usize(options, option);
  if (!v) return std::unexpected(v.error());
  return setting.clamp(v->value_or(setting.fallback));
}

// The tuning options in the order they are checked: the first invalid one is reported.
std::expected<void, common::Error> read_settings(const std::vector<std::string>& options,
                                                 pipeline::graphs::CandidateRecallPipelineParameters& p) {
  // Ties an option name to its setting and to the parameter it fills. The target is a reference
  // into p, so assigning to it changes the parameters themselves.
  struct Decimal {
    const char* option;
    const smart_clip::RecallSetting<double>& setting;
    double& target;
  };
  struct Whole {
    const char* option;
    const smart_clip::RecallSetting<uint64_t>& setting;
    uint64_t& target;
  };
  // Serves both kinds of entry: the reader passed in must match the entry, setting_f64 for a
  // Decimal and setting_whole for a Whole.
  auto take = [&](const auto& entry, auto read) -> std::expected<void, common::Error> {
    auto value = read(options, entry.option, entry.setting);
    if (!value) return std::unexpected(value.error());
    entry.target = *value;
    return {};
  };
  const Decimal window{"--candidate-window-seconds", smart_clip::kRecallCandidateWindowSeconds,
                       p.candidate_window_seconds};
  const Whole budget{"--vision-frame-budget", smart_clip::kRecallVisionFrameBudget, p.vision_frame_budget};
  const Decimal refine_window{"--refine-max-window-seconds", smart_clip::kRefineMaxWindowSeconds, p.max_window_seconds};
  const Decimal gap{"--refine-merge-gap-seconds", smart_clip::kRefineMergeGapSeconds, p.merge_gap_seconds};
  const Whole members{"--refine-max-members", smart_clip::kRefineMaxMembers, p.max_members};
  const Decimal evaluation[] = {
      {"--boundary-tolerance-seconds", smart_clip::kBoundaryToleranceSec, p.boundary_tolerance_sec},
      {"--minimum-coverage", smart_clip::kMinimumCoverage, p.minimum_coverage},
      {"--maximum-clip-duration-seconds", smart_clip::kMaximumClipDurationSec, p.maximum_clip_duration_sec}};
  // Decimal and whole options alternate here, which is why they are taken one by one and not in a
  // loop per kind. If both --refine-max-members and --minimum-coverage are malformed, the first of
  // them is the one reported.
  if (auto r = take(window, setting_f64); !r) return r;
  if (auto r = take(budget, setting_whole); !r) return r;
  if (auto r = take(refine_window, setting_f64); !r) return r;
  if (auto r = take(gap, setting_f64); !r) return r;
  if (auto r = take(members, setting_whole); !r) return r;
  for (const Decimal& d : evaluation)
    if (auto r = take(d, setting_f64); !r) return r;
  // The strategy is stored as given, without a check at this point.
  p.candidate_strategy =
      optional_string(options, "--candidate-strategy").value_or(std::string(smart_clip::kRecallCandidateStrategy));
  return {};
}

// Checks in a fixed order: pipeline name, workspace, ground truth, limits, then the tuning
// options. It touches no files, so a bad command line is refused before anything is created.
std::expected<RecallOptions, common::Error> read_options(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(common::Error::failed("Missing headless pipeline name"));
  if (args[0] != "candidate-recall")
    return std::unexpected(common::Error::failed("Unknown headless pipeline: " + args[0]));
  std::vector<std::string> options(args.begin() + 1, args.end());
  RecallOptions o;
  auto workspace_text = optional_string(options, "--workspace");
  if (!workspace_text) return std::unexpected(common::Error::failed("Missing required argument --workspace"));
  auto ground_truth = optional_string(options, "--ground-truth");
  if (!ground_truth) return std::unexpected(common::Error::failed("Missing required argument --ground-truth"));
  o.workspace_text = *workspace_text;
  o.ground_truth = *ground_truth;
  o.workspace = *workspace_text;
  // Without --output, a workspace "/w" puts the results in "/w/headless-candidate-recall". The
  // folder also holds the run store, so a later call has to name the same one to continue the job.
  o.output = optional_string(options, "--output").value_or((o.workspace / "headless-candidate-recall").string());
  auto limits =
      parse_limits(optional_string(options, "--limits").value_or(std::string(smart_clip::kRecallCandidateLimits)));
  if (!limits) return std::unexpected(limits.error());
  o.limits = std::move(*limits);
  // The graph is built from params and the report from o.limits. They must hold the same list,
  // because write_report expects result files for every limit it goes through.
  o.params.candidate_limits = o.limits;
  o.params.ground_truth_path = o.ground_truth;
  if (auto r = read_settings(options, o.params); !r) return std::unexpected(r.error());
  return o;
}

// The analysis files of the workspace the nodes read.
struct WorkspaceFiles {
  fs::path asr, preprocess, audio, detection;
  explicit WorkspaceFiles(const fs::path& workspace)
      : asr(workspace / "asr.json"),
        preprocess(workspace / "preprocess.json"),
        audio(workspace / "analysis-audio.wav"),
        detection(workspace / "game-detection.json") {}
};

// Stops at the first file that is missing or malformed, so the graph never starts on partial
// inputs. The ground truth is not loaded here; its path travels in the graph's parameters.
std::expected<RecallInputs, common::Error> load_inputs(const WorkspaceFiles& files) {
  RecallInputs inputs;
  std::error_code ec;
  auto transcript = read_json(files.asr);
  if (!transcript) return std::unexpected(transcript.error());
  inputs.transcript = std::move(*transcript);
  auto frames = pipeline::nodes::load_preprocessed_frames(files.preprocess);
  if (!frames) return std::unexpected(common::Error::failed("Invalid frame index: " + files.preprocess.string()));
  inputs.frames = std::move(*frames);
  if (!fs::is_regular_file(files.audio, ec))
    return std::unexpected(common::Error::failed("Missing audio artifact: " + files.audio.string()));
  inputs.audio_path = files.audio;
  auto game = read_json(files.detection);
  if (!game) return std::unexpected(game.error());
  // The order of the tests matters: the subscript throws on a value that is not an object and, on
  // a mutable one, would insert a missing key, so it comes last.
  if (!game->is_object() || !game->contains("sessions") || !(*game)["sessions"].is_array())
    return std::unexpected(common::Error::failed("Game detection artifact has no sessions"));
  inputs.sessions = (*game)["sessions"];
  return inputs;
}

// The fingerprint every node of the run is supplied with: the digests of its input files.
std::expected<std::string, common::Error> fingerprint_inputs(const WorkspaceFiles& files,
                                                             const fs::path& ground_truth) {
  json fingerprint_object = json::object();
  std::pair<const char*, fs::path> fingerprinted[] = {{"audio", files.audio},
                                                      {"preprocess", files.preprocess},
                                                      {"gameDetection", files.detection},
                                                      {"asr", files.asr},
                                                      {"groundTruth", ground_truth}};
  for (const auto& [key, path] : fingerprinted) {
    auto digest = file_sha256(path);
    if (!digest) return std::unexpected(digest.error());
    fingerprint_object[key] = *digest;
  }
  return pipeline::graph::artifact_fingerprint(fingerprint_object);
}

// The limit in a per-limit binding id, or the error that names it as `what` limit.
std::expected<uint64_t, common::Error> binding_limit(const pipeline::graph::NodeBinding& binding, const char* what) {
  auto limit = pipeline::graph::parse_binding_limit(binding.id);
  if (limit) return *limit;
  auto dot = binding.id.rfind('.');
  return std::unexpected(common::Error::failed(std::string("Invalid ") + what + " limit " +
                                               binding.id.substr(dot == std::string::npos ? 0 : dot + 1) + ": " +
                                               limit.error().message()));
}

// Fits a node's outcome to what an executor returns: the result value is dropped, since later
// steps read the node's files, and an error is reduced to its message.
std::expected<void, common::Error> done(const std::expected<pipeline::graph::NodeResult, common::Error>& result) {
  if (!result) return std::unexpected(common::Error::failed(common::message_only(result.error())));
  return {};
}

// One resumable run of the recall graph over a loaded workspace:
//
//   CandidateRecallRun run(options, std::move(inputs), fingerprint);
//   auto report_path = run.execute();
//
// execute() starts (or resumes) the job in the output folder's run store, runs every node
// through the executors below, which read the files the earlier nodes wrote, and writes the
// report over all limits.
class CandidateRecallRun {
 public:
  // Keeps references to options and gate, so both must live until execute returns; inputs and
  // fingerprint are moved in and owned.
  CandidateRecallRun(const RecallOptions& options, RecallInputs inputs, std::string fingerprint,
                     const runtime::PauseGate& gate)
      : options_(options),
        output_(options.output),
        inputs_(std::move(inputs)),
        fingerprint_(std::move(fingerprint)),
        gate_(gate) {}

  // The order is binding: old attempts are marked before the store is started, and the log is
  // opened before the callbacks that copy log_ are made. The report comes last, since it reads the
  // files of the finished nodes.
  std::expected<std::string, common::Error> execute() {
    pipeline::graph::GraphSpec graph = pipeline::graphs::build_candidate_recall(options_.params);
    // The fingerprint's first 12 characters name the job, so unchanged input files lead back to
    // the same job. "0123456789abcdef" would give "candidate-recall-0123456789ab".
    std::string job_id = "candidate-recall-" + fingerprint_.substr(0, 12);
    auto registry = pipeline::nodes::registry();
    if (!registry) return std::unexpected(registry.error());
    // An earlier run of this mode that was killed left its attempts running: they are marked
    // interrupted before the run is resumed, so that its nodes run again as new attempts.
    const fs::path store = output_ / "node-pipeline.sqlite3";
    if (auto r = pipeline::graph::RunStore::mark_latest_interrupted(store); !r) return std::unexpected(r.error());
    auto runner = pipeline::graph::GraphRunner::start(store, graph, *registry, job_id, recall_start(output_));
    if (!runner) return std::unexpected(runner.error());
    auto log = ProgressLog::open(output_ / "headless-pipeline.jsonl");
    if (!log) return std::unexpected(log.error());
    log_ = *log;
    if (auto r = runner->run_to_completion(headless_inputs(), executors()); !r) return std::unexpected(r.error());
    return write_report();
  }

 private:
  using Executor = std::expected<void, common::Error> (CandidateRecallRun::*)(const pipeline::graph::GraphRunner&,
                                                                              const pipeline::graph::NodeBinding&,
                                                                              const pipeline::graph::HeadlessInputs&,
                                                                              pipeline::graph::NodeServices&);

  fs::path file(const char* prefix, uint64_t limit) const { return output_ / per_hour(prefix, limit); }

  // Binds one node's name to the log. The sink owns a share of the log and returns the result of
  // append, so a failed write reaches whoever reports the progress.
  pipeline::graph::ProgressSink sink_for(std::string node) const {
    return [log = log_, node](const std::string& message, double fraction) {
      return log->append(node, message, fraction);
    };
  }

  pipeline::graph::HeadlessInputs headless_inputs() const {
    pipeline::graph::HeadlessInputs headless;
    // The graph's workspace is the output folder, not the one given with --workspace, which is
    // read for the analysis files.
    headless.workspace = output_;
    headless.supplied_fingerprint = fingerprint_;
    // Captures the gate's address, so every call reads the current cancel word and a later change
    // is seen.
    headless.is_cancelled = [gate = &gate_] { return gate->native_cancel.load() != 0; };
    // Unlike the sink from sink_for, this callback discards a failed append.
    headless.progress = [log = log_](const std::string& node, const std::string& message, double fraction) {
      (void)log->append(node, message, fraction);
    };
    return headless;
  }

  // Keyed by node type, not by node: the bindings for different limits share an executor, which
  // tells them apart by the binding it receives. The lambdas capture this, so they must not
  // outlive the run object.
  pipeline::graph::HeadlessExecutors executors() {
    const std::pair<const char*, Executor> table[] = {{"candidate.signal_scan", &CandidateRecallRun::scan_signals},
                                                      {"candidate.rank_select", &CandidateRecallRun::rank_select},
                                                      {"candidate.refine", &CandidateRecallRun::refine},
                                                      {"highlight_recall.evaluate", &CandidateRecallRun::evaluate}};
    pipeline::graph::HeadlessExecutors executors;
    for (const auto& [type, member] : table)
      executors[type] = [this, member](const pipeline::graph::GraphRunner& r,
                                       const pipeline::graph::NodeBinding& binding,
                                       const pipeline::graph::HeadlessInputs& in, pipeline::graph::NodeServices& node) {
        // Sink and gate are set before the member runs, because the member builds its services
        // from node.
        node.progress_sink = sink_for(binding.id);
        node.pause_gate = &gate_;
        return (this->*member)(r, binding, in, node);
      };
    return executors;
  }

  std::expected<void, common::Error> scan_signals(const pipeline::graph::GraphRunner& r,
                                                  const pipeline::graph::NodeBinding& binding,
                                                  const pipeline::graph::HeadlessInputs& in,
                                                  pipeline::graph::NodeServices& node) {
    // The services are filled by position, so the order must follow their declaration. The pool's
    // file name carries no limit: one scan serves the ranking of all limits.
    pipeline::nodes::CandidateSignalsServices services{
        {node},         inputs_.transcript, inputs_.audio_path,
        inputs_.frames, inputs_.sessions,   output_ / "candidate-signal-pool.json"};
    return done(r.execute_node(binding.id, in.supplied_fingerprint, pipeline::nodes::CandidateSignalsNode{}, services));
  }

  // Takes the limit from the node's parameters, whereas refine and evaluate take it from the
  // binding id. The output name is built from it, so this limit must agree with the one in the
  // later ids.
  std::expected<void, common::Error> rank_select(const pipeline::graph::GraphRunner& r,
                                                 const pipeline::graph::NodeBinding& binding,
                                                 const pipeline::graph::HeadlessInputs& in,
                                                 pipeline::graph::NodeServices& node) {
    const auto& p = binding.parameters.get();
    // p is const, and subscripting a const JSON object with a missing key is undefined, so
    // contains comes first. The type test looks at how the number is stored: one made from a
    // signed C++ integer is refused even when it is positive.
    if (!p.is_object() || !p.contains("candidateMaxPerHour") || !p["candidateMaxPerHour"].is_number_unsigned())
      return std::unexpected(common::Error::failed("Invalid parameters for pipeline node " + binding.id + " (" +
                                                   binding.node_type + "): missing field `candidateMaxPerHour`"));
    uint64_t limit = p["candidateMaxPerHour"].get<uint64_t>();
    auto pool_json = read_json_array(output_ / "candidate-signal-pool.json");
    if (!pool_json) return std::unexpected(pool_json.error());
    std::vector<json> pool(pool_json->begin(), pool_json->end());
    pipeline::nodes::CandidateRankSelectServices services{
        {node}, pool, inputs_.transcript, inputs_.frames, inputs_.sessions, file("candidates-", limit)};
    return done(
        r.execute_node(binding.id, in.supplied_fingerprint, pipeline::nodes::CandidateRankSelectNode{}, services));
  }

  std::expected<void, common::Error> refine(const pipeline::graph::GraphRunner& r,
                                            const pipeline::graph::NodeBinding& binding,
                                            const pipeline::graph::HeadlessInputs& in,
                                            pipeline::graph::NodeServices& node) {
    auto limit = binding_limit(binding, "refine");
    if (!limit) return std::unexpected(limit.error());
    // Picks up the ranked list of the same limit: for 60 it reads "candidates-60-per-hour.json"
    // and names "candidates-refined-60-per-hour.json" as the output, which evaluate and
    // run_summary open in turn.
    auto coarse = read_json_array(file("candidates-", *limit));
    if (!coarse) return std::unexpected(coarse.error());
    std::vector<json> candidates(coarse->begin(), coarse->end());
    pipeline::nodes::CandidateRefineServices services{
        {node}, candidates, inputs_.transcript, inputs_.frames, file("candidates-refined-", *limit)};
    return done(r.execute_node(binding.id, in.supplied_fingerprint, pipeline::nodes::CandidateRefineNode{}, services));
  }

  std::expected<void, common::Error> evaluate(const pipeline::graph::GraphRunner& r,
                                              const pipeline::graph::NodeBinding& binding,
                                              const pipeline::graph::HeadlessInputs& in,
                                              pipeline::graph::NodeServices& node) {
    auto limit = binding_limit(binding, "evaluation");
    if (!limit) return std::unexpected(limit.error());
    auto refined = read_json_array(file("candidates-refined-", *limit));
    if (!refined) return std::unexpected(refined.error());
    std::vector<json> candidates(refined->begin(), refined->end());
    // Two output paths of one type stand side by side here, predictions first and recall second;
    // run_summary later reads the second.
    pipeline::nodes::HighlightRecallEvaluateServices services{
        {node}, candidates, file("prediction-", *limit), file("recall-", *limit)};
    return done(
        r.execute_node(binding.id, in.supplied_fingerprint, pipeline::nodes::HighlightRecallEvaluateNode{}, services));
  }

  // One entry per limit as given: the candidate counts before and after refinement and the recall.
  std::expected<RecallRunSummary, common::Error> run_summary(uint64_t limit) const {
    auto coarse = read_json_array(file("candidates-", limit));
    if (!coarse) return std::unexpected(coarse.error());
    auto refined = read_json_array(file("candidates-refined-", limit));
    if (!refined) return std::unexpected(refined.error());
    auto recall = read_json(file("recall-", limit));
    if (!recall) return std::unexpected(recall.error());
    size_t c = coarse->size(), f = refined->size();
    // With 120 coarse and 90 refined candidates the reduction is 30. The comparison keeps it at 0
    // if refinement ever returns more than it got, where the unsigned subtraction would wrap to a
    // huge number.
    return RecallRunSummary{limit, c > f ? c - f : 0, c, common::json::Json(*recall), f};
  }

  std::expected<std::string, common::Error> write_report() const {
    const auto& p = options_.params;
    CandidateRecallReport report;
    report.candidate_refine_max_members = p.max_members;
    report.candidate_refine_max_window_seconds = p.max_window_seconds;
    report.candidate_refine_merge_gap_seconds = p.merge_gap_seconds;
    report.candidate_window_seconds = p.candidate_window_seconds;
    report.ground_truth_path = options_.ground_truth;
    report.vision_frame_budget = p.vision_frame_budget;
    report.workspace = options_.workspace_text;
    // Follows the limits in the order given, and a repeated limit gets a repeated entry. One
    // unreadable result file ends the method before the report is written.
    for (uint64_t limit : options_.limits) {
      auto summary = run_summary(limit);
      if (!summary) return std::unexpected(summary.error());
      report.runs.push_back(std::move(*summary));
    }
    fs::path report_path = output_ / kRecallReport;
    if (auto r = pipeline::graph::write_json_artifact(report_path, common::json::write_json(report)); !r)
      return std::unexpected(r.error());
    return report_path.string();
  }

  const RecallOptions& options_;
  const fs::path output_;
  const RecallInputs inputs_;
  const std::string fingerprint_;
  const runtime::PauseGate& gate_;
  std::shared_ptr<ProgressLog> log_;  // open while the graph runs
};

}  // namespace

std::expected<std::string, common::Error> run(const std::vector<std::string>& args, runtime::Runtime& rt) {
  auto options = read_options(args);
  if (!options) return std::unexpected(options.error());
  std::error_code ec;
  // An existing folder is no error, though the call then returns false, so ec is tested and not
  // the return value. The folder has to exist before the run store and the log are opened in it.
  fs::create_directories(options->output, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  WorkspaceFiles files(options->workspace);
  auto inputs = load_inputs(files);
  if (!inputs) return std::unexpected(inputs.error());
  // Hashing also opens the ground truth file, so a wrong path is reported here, before the graph
  // starts.
  auto fingerprint = fingerprint_inputs(files, fs::path(options->ground_truth));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The run object is a temporary that lives until execute returns; options and rt, which it
  // refers to, outlast it.
  return CandidateRecallRun(*options, std::move(*inputs), std::move(*fingerprint), rt.pause).execute();
}

// An empty result tells the caller that the flag is absent and the program should start in another
// way. No runtime is built in that case.
std::optional<int> run_from_args(const common::files::AppPaths& folders, int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--headless-pipeline") return std::nullopt;
  // With the flag alone, argc is 2 and the range is empty; run then reports the missing pipeline
  // name and the exit code is 1.
  std::vector<std::string> args(argv + 2, argv + argc);
  runtime::Runtime rt(folders);
  auto result = run(args, rt);
  if (!result) {
    std::cerr << "Headless pipeline failed: " << result.error().message() << "\n";
    return 1;
  }
  // The report path is all that this function prints to standard output, while errors go to
  // standard error, so a script can capture the path directly.
  std::cout << *result << "\n";
  return 0;
}

}  // namespace pipeline
