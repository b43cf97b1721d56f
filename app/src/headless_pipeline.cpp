/*
 * Runs the candidate-recall pipeline from command-line arguments and leaves a JSON report in an
 * output directory. run_from_args recognises the switch and hands the rest to run, which parses
 * the options, loads the workspace's artifacts, fingerprints the input files and starts a graph
 * runner. The executors that run registers pass data between stages through files in the output
 * directory, whose names carry the per-hour limit, so the names used by one stage must match those
 * read by the next. Errors travel up as strings in std::expected, and progress goes to an
 * append-only log shared by the sinks.
 */
#include "headless_pipeline.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

#include "media_frame_extract/frame_index.hpp"
#include "pipeline_graph/runner.hpp"
#include "pipeline_nodes/candidate_nodes.hpp"
#include "pipeline_nodes/registry.hpp"
#include "pipelines/pipelines.hpp"

namespace headless_pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Text made up of nothing but spaces gives an empty string, as both indexes then meet at the end.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// The one place that builds the names shared by the stages and the report: `candidates-` with
// limit 60 gives `candidates-60-per-hour.json`. Changing the pattern also cuts a new build off
// from files already in an output directory.
std::string per_hour(const char* prefix, uint64_t limit) {
  return std::string(prefix) + std::to_string(limit) + "-per-hour.json";
}

// The open progress log; every line is one compact object, written with a single write.
class ProgressLog {
 public:
  static std::expected<std::shared_ptr<ProgressLog>, std::string> open(const fs::path& path) {
    // O_APPEND keeps the lines of earlier runs in the same output directory and puts new ones
    // after them. O_CLOEXEC keeps the descriptor out of programs the process may start.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The log is shared because the progress callbacks hold on to it; the descriptor is closed
    // when the last holder lets go.
    auto log = std::make_shared<ProgressLog>();
    log->fd_ = fd;
    return log;
  }
  ~ProgressLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::string> append(const std::string& node, const std::string& message, double progress) {
    nlohmann::ordered_json line;
    line["message"] = message;
    line["node"] = node;
    line["progress"] = progress;
    // dump without an indent escapes line breaks inside strings, so a message with several lines
    // still takes one line of the log.
    std::string text = line.dump() + "\n";
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from `done`. An interrupted call
    // is repeated, and any other error ends the append, possibly with part of the line already in
    // the file.
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// What run loads from the workspace before the graph starts. The executors refer to this one
// object, so it has to stay alive until run_to_completion returns.
struct RecallInputs {
  json transcript;
  fs::path audio_path;
  std::vector<local_smart_clip::TimedFrame> frames;
  json sessions;
};

}  // namespace

// Accepts decimal digits with at most one leading `+`; a minus sign, spaces and an empty string
// are refused, so callers trim first where spaces are allowed.
std::expected<uint64_t, std::string> parse_whole_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  uint64_t value = 0;
  // Checks the characters in a pass of their own, so that a long text with a stray letter is
  // reported as an invalid digit and not as too large.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit of 5 still fits, giving exactly UINT64_MAX; for 6 the bound
    // drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - d) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + d;
  }
  return value;
}

// Narrows what std::strtod accepts: hexadecimal numbers and leading spaces are refused, while
// `inf`, `infinity` and `nan` pass in any letter case, with or without a sign.
std::expected<double, std::string> parse_decimal_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string s(text);
  std::string body = s;
  if (body[0] == '+' || body[0] == '-') body.erase(0, 1);
  std::string lower = body;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool named = lower == "inf" || lower == "infinity" || lower == "nan";
  bool plain = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  if (!named && !plain) return std::unexpected(std::string("invalid float literal"));
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(s.c_str(), &end);
  // The character filter lets through text such as `1e` or `1-2`, where strtod stops early, so the
  // whole string must have been consumed. The digit test refuses a lone `.`.
  if (end != s.c_str() + s.size() || (!named && !std::any_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::unexpected(std::string("invalid float literal"));
  return value;
}

// The first occurrence of the option wins. The argument after it is taken as the value whatever it
// looks like, even if it starts with a hyphen, and an option that comes last counts as not given.
std::optional<std::string> optional_string(const std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

// Keeps two cases apart: an option that is not given is an empty optional inside a success, and
// one that cannot be parsed is an error naming the option.
std::expected<std::optional<double>, std::string> optional_f64(const std::vector<std::string>& args,
                                                               std::string_view option) {
  auto text = optional_string(args, option);
  if (!text) return std::optional<double>();
  auto value = parse_decimal_number(*text);
  if (!value) return std::unexpected("Invalid " + std::string(option) + ": " + value.error());
  return std::optional<double>(*value);
}

std::expected<std::optional<uint64_t>, std::string> optional_usize(const std::vector<std::string>& args,
                                                                   std::string_view option) {
  auto text = optional_string(args, option);
  if (!text) return std::optional<uint64_t>();
  auto value = parse_whole_number(*text);
  if (!value) return std::unexpected("Invalid " + std::string(option) + ": " + value.error());
  return std::optional<uint64_t>(*value);
}

// Open, read and parse failures each get their own message with the path in it. An empty file
// counts as invalid JSON.
std::expected<json, std::string> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Failed to read " + path.string() + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected("Failed to read " + path.string() + ": read error");
  try {
    return json::parse(buffer.str());
  } catch (const json::exception& e) {
    return std::unexpected("Invalid JSON in " + path.string() + ": " + e.what());
  }
}

// Adds only the array check; an error from read_json is passed on as it is.
std::expected<json, std::string> read_json_array(const fs::path& path) {
  auto value = read_json(path);
  if (!value) return value;
  if (!value->is_array()) return std::unexpected(path.string() + " is not a JSON array");
  return value;
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  // Streamed, so that a long recording's audio is never held in memory at once.
  auto fail = [&](const std::string& reason) {
    return std::unexpected("Failed to fingerprint " + path.string() + ": " + reason);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Each read takes at most 65536 bytes, so memory use does not grow with the file.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the reason for the failed read is saved first.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two lower-case digits, high half first: 0x3c becomes `3c`. The 32 bytes of a
  // SHA-256 digest make 64 characters.
  for (unsigned i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// Returns the path of the written report. The options are parsed before the output directory is
// created, so a malformed number or a missing required option leaves nothing on disk.
std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected("Missing headless pipeline name");
  if (args[0] != "candidate-recall") return std::unexpected("Unknown headless pipeline: " + args[0]);
  std::vector<std::string> options(args.begin() + 1, args.end());

  auto workspace_text = optional_string(options, "--workspace");
  if (!workspace_text) return std::unexpected("Missing required argument --workspace");
  auto ground_truth = optional_string(options, "--ground-truth");
  if (!ground_truth) return std::unexpected("Missing required argument --ground-truth");
  fs::path workspace = *workspace_text;
  fs::path output = optional_string(options, "--output").value_or((workspace / "headless-candidate-recall").string());

  std::vector<uint64_t> limits;
  std::string limits_text = optional_string(options, "--limits").value_or("30,60,90");
  {
    // Splits at commas and trims each piece, so `30, 60` works. An empty piece, as in `30,,60` or
    // after a trailing comma, is an error. Order and duplicates are kept, and values are clamped:
    // 0 becomes 1 and 500 becomes 120.
    size_t from = 0;
    while (true) {
      size_t comma = limits_text.find(',', from);
      std::string piece = limits_text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      auto value = parse_whole_number(trim(piece));
      if (!value) return std::unexpected("Invalid candidate limit " + piece + ": " + value.error());
      limits.push_back(std::clamp<uint64_t>(*value, 1, 120));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  pipelines::CandidateRecallPipelineParameters params;
  params.candidate_limits = limits;
  params.ground_truth_path = *ground_truth;
  // A number outside the range is pulled to the nearest bound without a message; only text that
  // cannot be parsed is an error. `--candidate-window-seconds 500` therefore runs with 120, and
  // the report shows 120 too.
  auto f64 = [&](const char* option, double fallback, double lo, double hi) -> std::expected<double, std::string> {
    auto v = optional_f64(options, option);
    if (!v) return std::unexpected(v.error());
    return std::clamp(v->value_or(fallback), lo, hi);
  };
  auto whole = [&](const char* option, uint64_t fallback, uint64_t lo, uint64_t hi) -> std::expected<uint64_t, std::string> {
    auto v = optional_usize(options, option);
    if (!v) return std::unexpected(v.error());
    return std::clamp<uint64_t>(v->value_or(fallback), lo, hi);
  };
// The return leaves run itself, which a helper function could not do. The braces give each use its
// own `value`, so the uses can follow one another.
#define KESTROVA_TAKE(target, expr)             \
  {                                             \
    auto value = (expr);                        \
    if (!value) return std::unexpected(value.error()); \
    target = *value;                            \
  }
  KESTROVA_TAKE(params.candidate_window_seconds, f64("--candidate-window-seconds", 36, 1, 120));
  KESTROVA_TAKE(params.vision_frame_budget, whole("--vision-frame-budget", 18, 1, 120));
  KESTROVA_TAKE(params.max_window_seconds, f64("--refine-max-window-seconds", 84, 1, 120));
  KESTROVA_TAKE(params.merge_gap_seconds, f64("--refine-merge-gap-seconds", 12, 0, 60));
  KESTROVA_TAKE(params.max_members, whole("--refine-max-members", 2, 1, 8));
  KESTROVA_TAKE(params.boundary_tolerance_sec, f64("--boundary-tolerance-seconds", 5, 0, 30));
  KESTROVA_TAKE(params.minimum_coverage, f64("--minimum-coverage", 0.5, 0.01, 1));
  KESTROVA_TAKE(params.maximum_clip_duration_sec, f64("--maximum-clip-duration-seconds", 120, 1, 600));
#undef KESTROVA_TAKE
  // The strategy name is passed on unchecked, unlike the numbers above.
  params.candidate_strategy = optional_string(options, "--candidate-strategy").value_or("sliding_window");

  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec) return std::unexpected(ec.message());

  RecallInputs inputs;
  // These names are fixed: the workspace must already hold the four files, and a missing one stops
  // the run before the runner is started.
  fs::path asr = workspace / "asr.json", preprocess = workspace / "preprocess.json",
           audio = workspace / "analysis-audio.wav", detection = workspace / "game-detection.json";
  auto transcript = read_json(asr);
  if (!transcript) return std::unexpected(transcript.error());
  inputs.transcript = std::move(*transcript);
  auto frames = media_frame_extract::load_preprocessed_frames(preprocess);
  if (!frames) return std::unexpected("Invalid frame index: " + preprocess.string());
  inputs.frames = std::move(*frames);
  if (!fs::is_regular_file(audio, ec)) return std::unexpected("Missing audio artifact: " + audio.string());
  inputs.audio_path = audio;
  auto game = read_json(detection);
  if (!game) return std::unexpected(game.error());
  // The order of the tests matters: operator[] on a non-object throws, so the type and the key are
  // checked before `sessions` is looked up.
  if (!game->is_object() || !game->contains("sessions") || !(*game)["sessions"].is_array())
    return std::unexpected("Game detection artifact has no sessions");
  inputs.sessions = (*game)["sessions"];

  // The content of the five files goes into the fingerprint, not their paths or times, so moving
  // the workspace does not change it while editing the ground truth does. The options are not part
  // of it. The JSON object sorts its keys, so the order of the list has no effect.
  json fingerprint_object = json::object();
  std::pair<const char*, fs::path> fingerprinted[] = {{"audio", audio},
                                                      {"preprocess", preprocess},
                                                      {"gameDetection", detection},
                                                      {"asr", asr},
                                                      {"groundTruth", fs::path(*ground_truth)}};
  for (const auto& [key, path] : fingerprinted) {
    auto digest = file_sha256(path);
    if (!digest) return std::unexpected(digest.error());
    fingerprint_object[key] = *digest;
  }
  std::string fingerprint = pipeline_graph::artifact::artifact_fingerprint(fingerprint_object);

  pipeline_graph::GraphSpec graph = pipelines::build_candidate_recall(params);
  // The first 12 characters of the fingerprint name the job, so the same input files give the same
  // job id, and a changed input gives a different one unless the prefixes happen to agree.
  std::string job_id = "candidate-recall-" + fingerprint.substr(0, 12);
  auto registry = pipeline_nodes::registry();
  if (!registry) return std::unexpected(registry.error());
  auto runner = pipeline_graph::GraphRunner::start_with_completed_resume(output / "node-pipeline.sqlite3", graph,
                                                                         *registry, job_id, false, false);
  if (!runner) return std::unexpected(runner.error());

  auto log = ProgressLog::open(output / "headless-pipeline.jsonl");
  if (!log) return std::unexpected(log.error());
  std::shared_ptr<ProgressLog> progress_log = *log;

  // The returned sink copies both the log pointer and the node name, so it does not depend on the
  // executor call that created it. It hands a failed log write back to its caller.
  auto sink_for = [progress_log](std::string node) -> pipeline_graph::ProgressSink {
    return [progress_log, node](const std::string& message, double fraction) { return progress_log->append(node, message, fraction); };
  };

  pipeline_graph::HeadlessInputs headless;
  headless.workspace = output;
  headless.supplied_fingerprint = fingerprint;
  headless.is_cancelled = [] { return false; };
  // This callback has no result to return, so a failed log write is dropped here and does not stop
  // the run.
  headless.progress = [progress_log](const std::string& node, const std::string& message, double fraction) {
    (void)progress_log->append(node, message, fraction);
  };

  // Keyed by node type, while the binding passed in tells apart the nodes of one type. The lambdas
  // capture locals of run by reference, so they must not be kept beyond this call.
  pipeline_graph::HeadlessExecutors executors;
  executors["candidate.signal_scan"] = [&](const pipeline_graph::GraphRunner& r, const pipeline_graph::NodeBinding& binding,
                                           const pipeline_graph::HeadlessInputs& in,
                                           pipeline_graph::NodeServices& node) -> std::expected<void, std::string> {
    node.progress_sink = sink_for(binding.id);
    // The pool path given here is the one that candidate.rank_select reads, so the scan has to
    // finish before any ranking starts.
    pipeline_nodes::CandidateSignalsServices services{{node}, inputs.transcript, inputs.audio_path, inputs.frames,
                                                      inputs.sessions, output / "candidate-signal-pool.json"};
    auto result = r.execute_node(binding.id, in.supplied_fingerprint, pipeline_nodes::CandidateSignalsNode{}, services);
    if (!result) return std::unexpected(error::message_only(result.error()));
    return {};
  };
  executors["candidate.rank_select"] = [&](const pipeline_graph::GraphRunner& r, const pipeline_graph::NodeBinding& binding,
                                           const pipeline_graph::HeadlessInputs& in,
                                           pipeline_graph::NodeServices& node) -> std::expected<void, std::string> {
    node.progress_sink = sink_for(binding.id);
    const auto& p = binding.parameters.get();
    // A limit that is absent, negative or fractional ends in the same error. The limit comes from
    // the node's parameters here, whereas the refine and evaluate executors take it from the
    // binding id.
    if (!p.is_object() || !p.contains("candidateMaxPerHour") || !p["candidateMaxPerHour"].is_number_unsigned())
      return std::unexpected("Invalid parameters for pipeline node " + binding.id + " (" + binding.node_type +
                             "): missing field `candidateMaxPerHour`");
    uint64_t limit = p["candidateMaxPerHour"].get<uint64_t>();
    auto pool_json = read_json_array(output / "candidate-signal-pool.json");
    if (!pool_json) return std::unexpected(pool_json.error());
    std::vector<json> pool(pool_json->begin(), pool_json->end());
    // The last path depends on the limit, so runs with different limits share one signal pool but
    // keep separate candidate files.
    pipeline_nodes::CandidateRankSelectServices services{{node},          pool, inputs.transcript, inputs.frames,
                                                         inputs.sessions, output / per_hour("candidates-", limit)};
    auto result = r.execute_node(binding.id, in.supplied_fingerprint, pipeline_nodes::CandidateRankSelectNode{}, services);
    if (!result) return std::unexpected(error::message_only(result.error()));
    return {};
  };
  executors["candidate.refine"] = [&](const pipeline_graph::GraphRunner& r, const pipeline_graph::NodeBinding& binding,
                                      const pipeline_graph::HeadlessInputs& in,
                                      pipeline_graph::NodeServices& node) -> std::expected<void, std::string> {
    node.progress_sink = sink_for(binding.id);
    // The limit is taken from the binding id and must equal the one the rank step used, as it
    // selects which candidate file is read.
    auto limit = pipeline_graph::parse_binding_limit(binding.id);
    if (!limit) {
      // Only the part after the last dot is quoted in the error: an id ending in `.60x` reports
      // `60x`. An id without a dot is quoted whole.
      auto dot = binding.id.rfind('.');
      return std::unexpected("Invalid refine limit " + binding.id.substr(dot == std::string::npos ? 0 : dot + 1) + ": " +
                             limit.error());
    }
    // Reads the file from disk and not from memory, so this step relies only on the ranking's file
    // being there.
    auto coarse = read_json_array(output / per_hour("candidates-", *limit));
    if (!coarse) return std::unexpected(coarse.error());
    std::vector<json> candidates(coarse->begin(), coarse->end());
    pipeline_nodes::CandidateRefineServices services{{node}, candidates, inputs.transcript, inputs.frames,
                                                     output / per_hour("candidates-refined-", *limit)};
    auto result = r.execute_node(binding.id, in.supplied_fingerprint, pipeline_nodes::CandidateRefineNode{}, services);
    if (!result) return std::unexpected(error::message_only(result.error()));
    return {};
  };
  executors["highlight_recall.evaluate"] = [&](const pipeline_graph::GraphRunner& r,
                                               const pipeline_graph::NodeBinding& binding,
                                               const pipeline_graph::HeadlessInputs& in,
                                               pipeline_graph::NodeServices& node) -> std::expected<void, std::string> {
    node.progress_sink = sink_for(binding.id);
    auto limit = pipeline_graph::parse_binding_limit(binding.id);
    if (!limit) {
      auto dot = binding.id.rfind('.');
      return std::unexpected("Invalid evaluation limit " + binding.id.substr(dot == std::string::npos ? 0 : dot + 1) +
                             ": " + limit.error());
    }
    auto refined = read_json_array(output / per_hour("candidates-refined-", *limit));
    if (!refined) return std::unexpected(refined.error());
    std::vector<json> candidates(refined->begin(), refined->end());
    // Evaluation works on the refined candidates, not the coarse ones, and is given two paths per
    // limit: one for the prediction and one for the recall result.
    pipeline_nodes::HighlightRecallEvaluateServices services{{node}, candidates, output / per_hour("prediction-", *limit),
                                                             output / per_hour("recall-", *limit)};
    auto result = r.execute_node(binding.id, in.supplied_fingerprint, pipeline_nodes::HighlightRecallEvaluateNode{}, services);
    if (!result) return std::unexpected(error::message_only(result.error()));
    return {};
  };

  // Returning here on failure means no new report is written, though files from finished stages
  // and the log stay in the output directory.
  if (auto r = runner->run_to_completion(headless, executors); !r) return std::unexpected(r.error());

  json runs = json::array();
  // Collects the results from the files of each limit, in the order given on the command line; a
  // limit given twice appears twice.
  for (uint64_t limit : limits) {
    auto coarse = read_json_array(output / per_hour("candidates-", limit));
    if (!coarse) return std::unexpected(coarse.error());
    auto refined = read_json_array(output / per_hour("candidates-refined-", limit));
    if (!refined) return std::unexpected(refined.error());
    auto recall = read_json(output / per_hour("recall-", limit));
    if (!recall) return std::unexpected(recall.error());
    size_t c = coarse->size(), f = refined->size();
    // The counts are unsigned, so the difference is taken only when refining shortened the list:
    // 90 coarse and 72 refined give 18, while 5 and 7 give 0 and not a huge wrapped number.
    runs.push_back({{"candidateMaxPerHour", limit},
                    {"candidateReductionCount", c > f ? c - f : 0},
                    {"coarseCandidateCount", c},
                    {"recall", *recall},
                    {"refinedCandidateCount", f}});
  }
  // Records the parameters after clamping, so the report shows the values used, which may differ
  // from those typed. The two paths are kept as they were given.
  json report = {{"candidateRefineMaxMembers", params.max_members},
                 {"candidateRefineMaxWindowSeconds", params.max_window_seconds},
                 {"candidateRefineMergeGapSeconds", params.merge_gap_seconds},
                 {"candidateWindowSeconds", params.candidate_window_seconds},
                 {"groundTruthPath", *ground_truth},
                 {"pipeline", "candidate_recall_eval_v2"},
                 {"runs", runs},
                 {"schemaVersion", "2.0"},
                 {"visionFrameBudget", params.vision_frame_budget},
                 {"workspace", *workspace_text}};
  fs::path report_path = output / "candidate-recall-report.json";
  if (auto r = pipeline_graph::write_json_artifact(report_path, report); !r) return std::unexpected(r.error());
  return report_path.string();
}

// An empty result means the switch is not the first argument, which leaves the caller free to
// start in another way; otherwise the number is an exit code. The report path goes to standard
// output and errors to standard error, so a script can capture the path alone.
std::optional<int> run_from_args(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--headless-pipeline") return std::nullopt;
  // Skips the program name and the switch, so the pipeline name comes first. With nothing after
  // the switch the list is empty, and run reports the missing name.
  std::vector<std::string> args(argv + 2, argv + argc);
  auto result = run(args);
  if (!result) {
    std::cerr << "Headless pipeline failed: " << result.error() << "\n";
    return 1;
  }
  std::cout << *result << "\n";
  return 0;
}

}  // namespace headless_pipeline
