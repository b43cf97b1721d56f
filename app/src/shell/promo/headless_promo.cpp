#include "shell/promo/headless_promo.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "common/files/file_identity.hpp"
#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/files/output_file.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"
#include "media/profanity_filter.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "pipeline/graph/run_store.hpp"
#include "pipeline/headless_pipeline.hpp"
#include "render/clip_render_job.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_runner.hpp"
#include "shell/promo/headless_promo_work.hpp"

namespace shell::promo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The promo's flags: those followed by a value (with what the value is, for the messages), and
// those that stand alone.
struct PromoFlag {
  std::string_view name;
  std::string_view value;  // empty: the flag takes none
};
constexpr PromoFlag kPromoFlags[] = {{"--headless-auto-promo", ""},
                                     {"--input", "a video file"},
                                     {"--report", "a report file"},
                                     {"--clip-count", "a whole number of clips"},
                                     {"--profanity-list", "a profanity list file"},
                                     {"--profanity-filter", ""}};

const PromoFlag* promo_flag(std::string_view arg) {
  for (const PromoFlag& flag : kPromoFlags)
    if (flag.name == arg) return &flag;
  return nullptr;
}

common::Error with_usage(const std::string& message) {
  return common::Error::invalid_input(message + "\n" + std::string(kUsage));
}

// The command line read strictly: every value flag with its value (never missing, never
// another option in its place), each flag once, no word that belongs to no flag, no option of
// another kind. Problems of a value end the reading at once; the others are kept, the first of
// them reported once the request's own checks have passed.
struct PromoArguments {
  std::map<std::string_view, std::string> values;
  std::set<std::string_view> present;
  std::optional<std::string> misfit;  // the first unknown option, stray word or repeated flag
};

std::expected<PromoArguments, common::Error> read_promo_arguments(const std::vector<std::string>& args) {
  PromoArguments read;
  auto misfit = [&](std::string text) {
    if (!read.misfit) read.misfit = std::move(text);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const PromoFlag* flag = promo_flag(arg);
    if (!flag) {
      misfit(arg.starts_with("-") ? "Unknown option " + arg : "Unexpected argument " + arg);
      continue;
    }
    if (!read.present.insert(flag->name).second) misfit(arg + " is given twice");
    if (flag->value.empty()) continue;
    if (i + 1 == args.size()) return std::unexpected(with_usage(arg + " requires " + std::string(flag->value)));
    const std::string& value = args[i + 1];
    if (value.starts_with("--"))
      return std::unexpected(with_usage(arg + " requires " + std::string(flag->value) + ", not the option " + value));
    read.values.emplace(flag->name, value);  // the first occurrence's value
    ++i;
  }
  return read;
}

using common::files::errno_text;

using common::files::is_file;

// The text of `key` when it is a string that is not blank.
std::optional<std::string> text_member(const json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (common::text::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// A number member; 0 when it is missing or not a number.
double number_member(const json& element, const char* key) {
  if (!element.is_object()) return 0;
  auto it = element.find(key);
  return it != element.end() && it->is_number() ? it->get<double>() : 0;
}

double score_of(const json& element) {
  if (element.is_object() && element.contains("score")) return number_member(element, "score");
  return number_member(element, "highlight_score");
}

// The promo's run, one step per method.
class PromoRun {
 public:
  PromoRun(PromoServices& services, const HeadlessPromoRequest& request)
      : s_(services),
        request_(request),
        out_(services.out ? *services.out : std::cout),
        err_(services.err ? *services.err : std::cerr) {}

  std::expected<void, common::Error> execute() {
    if (auto r = resolve_input(); !r) return r;
    if (auto r = check_report_path(request_); !r) return r;
    hear_input();
    if (reuse_stored_analysis()) {
      auto ranked = ranked_highlights();
      if (!ranked) return std::unexpected(ranked.error());
      return render_and_report(std::move(*ranked));
    }
    return run_in_own_work();
  }

 private:
  // The promo's own analysis, in the folder of its unfinished work when a kill ended it. A
  // failed analysis removes that work; a success keeps it (the report names its clips), and so
  // does a failure after the analysis finished: the message says where it is, and the next
  // promo of the video goes on from it.
  std::expected<void, common::Error> run_in_own_work() {
    auto options = promo_options();
    if (!options) return std::unexpected(options.error());
    auto key = promo_key_of(input_, *options);
    if (!key)
      return std::unexpected(
          common::Error::not_found("Input video not found: " + request_.input + " (" + key.error().message() + ")"));
    auto work = PromoWork::claim(s_.data_dir, *key, out_, s_.rt.log_sink());
    if (!work) return std::unexpected(work.error());
    work_.emplace(std::move(*work));
    // An analysis that failed, or whose highlights cannot be read, is of no use to a next try.
    auto analysed = analyse_unless_done();
    auto ranked = analysed
                      ? ranked_highlights()
                      : std::expected<std::vector<RankedHighlight>, common::Error>(std::unexpect, analysed.error());
    if (!ranked) {
      work_->discard();
      return std::unexpected(ranked.error());
    }
    auto done = render_and_report(std::move(*ranked));
    if (done) done = work_->mark_completed();
    if (!done) return std::unexpected(common::Error(done.error().kind(), done.error().message() + kept_work_note()));
    return done;
  }

  // Where the finished work of a promo that failed after its analysis is, and how to go on: a
  // video with fewer highlights than the clip count gives the same number again, so only a
  // smaller count helps; any other failure is worth trying again.
  std::string kept_work_note() const {
    std::string note = "\nThe finished analysis is kept in " + work_->work_dir().string();
    if (auto clips = work_->rendered_clips(); !clips.empty())
      note += ", and the clips rendered so far in " + work_->rendered_clips_dir().string();
    if (highlights_found_ && *highlights_found_ == 0)
      return note + "; the video gives no clips, so a smaller --clip-count cannot help";
    if (highlights_found_) {
      const std::string n = std::to_string(*highlights_found_);
      const bool one = *highlights_found_ == 1;
      return note + "; the video gives " + n + (one ? " clip" : " clips") + ", and --clip-count " + n + " renders " +
             (one ? "it" : "them") + " from the kept analysis";
    }
    return note + "; run the promo again to go on from them";
  }

  // The options that change the promo's result: the filter, and the content of a list given.
  std::expected<PromoOptions, common::Error> promo_options() const {
    PromoOptions options{.profanityFilter = request_.profanity_filter};
    if (!request_.profanity_list_path) return options;
    const std::string& given = *request_.profanity_list_path;
    std::error_code ec;
    const fs::path list = fs::canonical(fs::path(given), ec);
    if (ec)
      return std::unexpected(
          common::Error::not_found("Profanity list not found: " + given + " (" + ec.message() + ")"));
    auto digest = common::crypto::file_sha256_hex(list);
    if (!digest) return std::unexpected(digest.error());
    options.profanityListSha256 = *digest;
    return options;
  }

  // The best `clip_count` highlights rendered and reported; too few of them is said before any
  // render starts.
  std::expected<void, common::Error> render_and_report(std::vector<RankedHighlight> ranked) {
    auto highlights = selected_highlights(std::move(ranked));
    if (!highlights) return std::unexpected(highlights.error());
    auto outputs = render(*highlights);
    if (!outputs) return std::unexpected(outputs.error());
    return write_report(*highlights, *outputs);
  }

  std::expected<void, common::Error> resolve_input() {
    std::error_code ec;
    input_ = fs::canonical(fs::path(request_.input), ec);
    if (ec)
      return std::unexpected(
          common::Error::not_found("Input video not found: " + request_.input + " (" + ec.message() + ")"));
    if (!fs::is_regular_file(input_, ec))
      return std::unexpected(common::Error::invalid_input("Input is not a file: " + input_.string()));
    return {};
  }

  // A completed candidate-render project of the same video whose documents are still there,
  // analysed from this very recording: a file put in the video's place since is another one.
  bool reuse_stored_analysis() {
    if (request_.profanity_filter) return false;
    std::optional<common::files::FileIdentity> now;
    for (const auto& task : s_.store.tasks()) {
      if (task.status != "completed" || task.productionPreferences.analysisMode != state::AnalysisKind::CandidateRender)
        continue;
      std::error_code ec;
      const fs::path source = fs::canonical(fs::path(task.sourceVideoPath), ec);
      if (ec || source != input_) continue;
      if (!task.highlightScriptPath || !is_file(*task.highlightScriptPath) || !task.videoSpecPath ||
          !is_file(*task.videoSpecPath))
        continue;
      auto work = runtime::task_work_dir(s_.rt.app_paths, task.localId);
      if (!work) continue;
      if (!now) {
        auto identity = common::files::identity_of(input_);
        if (!identity) return false;
        now = std::move(*identity);
      }
      const auto match = common::files::analysed_recording(*work, *now);
      if (match == common::files::RecordingMatch::kOther)
        out_ << "Not reusing Kestrova analysis " << task.localId << ": " << input_.string()
             << " is another recording than the one it analysed\n";
      if (match != common::files::RecordingMatch::kSame) continue;
      out_ << "Reusing completed Kestrova analysis " << task.localId << "\n" << std::flush;
      project_ = task;
      reused_ = true;
      return true;
    }
    return false;
  }

  // A promo of a video a finished promo analysed, or a resumed one whose analysis was done,
  // goes on with its documents; any other analyses in its folder (an unfinished run resumes).
  std::expected<void, common::Error> analyse_unless_done() {
    const PromoRecord& record = work_->record();
    const bool analysed = record.phase == "rendering" || record.phase == "completed";
    if (analysed && record.highlightScriptPath && is_file(*record.highlightScriptPath) && record.videoSpecPath &&
        is_file(*record.videoSpecPath)) {
      out_ << "Reusing the finished analysis of headless promo " << work_->id() << "\n" << std::flush;
      AnalysisOutcome outcome{.status = "completed",
                              .manifest_path = record.manifestPath,
                              .highlight_script_path = record.highlightScriptPath,
                              .video_spec_path = record.videoSpecPath};
      project_ = project_record(work_->id(), outcome);
      reused_ = true;
      return {};
    }
    return analyse_afresh();
  }

  std::expected<void, common::Error> analyse_afresh() {
    FreshAnalysis fresh;
    fresh.local_id = work_->id();
    fresh.source_video = input_;
    fresh.work_dir = work_->work_dir();
    fresh.config = s_.store.config_or_defaults();
    if (fresh.config.recognitionMode == state::RecognitionKind::OrvaneCloud) {
      out_ << "Orvane Cloud credentials are session-scoped; using the installed local Graph runtime\n";
      fresh.config.recognitionMode = state::RecognitionKind::Local;
    }
    if (request_.profanity_filter)
      if (auto r = place_profanity_list(fresh); !r) return r;
    fresh.preferences = promo_preferences();
    fresh.runtime = {.data_dir = s_.data_dir, .local_ai = s_.local_ai};
    fresh.rt = &s_.rt;
    fresh.llm_requests = s_.llm_requests;
    fresh.classifier_store = s_.classifier_store;
    fresh.face_detector = s_.face_detector;
    // A killed start left its node attempts running: they become interrupted, as at the
    // program's start-up recovery, so the resumed runs redo them and nothing stays running.
    for (const char* database : {"node-pipeline.sqlite3", "clip-production.sqlite3"})
      if (auto marked = pipeline::graph::RunStore::mark_latest_interrupted(fresh.work_dir / database); !marked)
        err_ << "Failed to mark the interrupted analysis run " << database << ": " << marked.error().message() << "\n";
    out_ << "Starting Kestrova candidate-stage Graph for " << input_.string() << "\n" << std::flush;
    auto outcome = s_.analyze(fresh, out_);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->status != "completed")
      return std::unexpected(
          common::Error::failed(outcome->reason.value_or("Analysis ended with status " + outcome->status)));
    if (auto r = cleanup_intermediates(fresh.work_dir); !r)
      err_ << "Failed to clean completed analysis intermediates: " << r.error() << "\n";
    project_ = project_record(fresh.local_id, *outcome);
    reused_ = false;
    speech_unavailable_ = outcome->speech_unavailable;
    PromoRecord documents;
    documents.manifestPath = outcome->manifest_path;
    documents.highlightScriptPath = outcome->highlight_script_path;
    documents.videoSpecPath = outcome->video_spec_path;
    return work_->mark_rendering(documents);
  }

  // The preferences of the promo's own analysis.
  state::ProductionPreferences promo_preferences() const {
    state::ProductionPreferences preferences;
    preferences.analysisMode = state::AnalysisKind::CandidateRender;
    preferences.clipLength = "30_seconds";
    preferences.profanityFilter = request_.profanity_filter;
    preferences.autoRender = false;
    return preferences;
  }

  std::expected<void, common::Error> place_profanity_list(const FreshAnalysis& fresh) {
    const fs::path target = fresh.work_dir / "profanity-list.json";
    if (!request_.profanity_list_path) {
      out_ << "Downloading the configured English profanity list\n" << std::flush;
      if (!s_.http) return std::unexpected(common::Error::failed("The profanity list cannot be downloaded here"));
      auto synced = service::sync_profanity_list(*s_.http, fresh.config, fresh.work_dir,
                                                 {.data_dir = s_.data_dir, .log = s_.rt.log_sink()});
      if (!synced) return std::unexpected(synced.error());
      return {};
    }
    const std::string& given = *request_.profanity_list_path;
    std::error_code ec;
    const fs::path list = fs::canonical(fs::path(given), ec);
    if (ec)
      return std::unexpected(
          common::Error::not_found("Profanity list not found: " + given + " (" + ec.message() + ")"));
    if (auto checked = check_profanity_list(list); !checked) return checked;
    fs::copy_file(list, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(common::Error::failed("Failed to copy " + list.string() + ": " + ec.message()));
    out_ << "Using local profanity list " << list.string() << "\n";
    return {};
  }

  static std::expected<void, common::Error> check_profanity_list(const fs::path& list) {
    auto loaded = media::load(list);
    if (!loaded) return std::unexpected(loaded.error());
    return {};
  }

  static std::expected<void, std::string> cleanup_intermediates(const fs::path& work_dir) {
    if (auto r = pipeline::documents::cleanup_completed_intermediate_artifacts(work_dir); !r)
      return std::unexpected(r.error().message());
    return {};
  }

  state::ClipTask project_record(const std::string& local_id, const AnalysisOutcome& outcome) const {
    state::ClipTask task;
    task.localId = local_id;
    task.sourceVideoPath = input_.string();
    task.previewVideoPath = input_.string();
    task.status = "completed";
    task.message = "Task complete";
    task.progress = 1;
    task.projectOrigin = "headless-promo";
    task.createdAt = state::now_string();
    task.updatedAt = task.createdAt;
    task.productionPreferences = promo_preferences();
    task.manifestPath = outcome.manifest_path;
    task.highlightScriptPath = outcome.highlight_script_path;
    task.videoSpecPath = outcome.video_spec_path;
    return task;
  }

  // The analysis's highlights, best first.
  std::expected<std::vector<RankedHighlight>, common::Error> ranked_highlights() const {
    if (!project_.highlightScriptPath)
      return std::unexpected(common::Error::failed("Kestrova analysis did not produce highlight-script.json"));
    const std::string& path = *project_.highlightScriptPath;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(common::Error::failed("Failed to read " + path + ": " + errno_text(errno)));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = common::json::parse<json>(text);
    if (!parsed)
      return std::unexpected(
          common::Error::failed("Invalid highlight script " + path + ": " + parsed.error().message()));
    const json& script = *parsed;
    const json* highlights = script.is_object() && script.contains("highlights") ? &script["highlights"] : nullptr;
    if (!highlights || !highlights->is_array() || highlights->empty())
      return std::unexpected(common::Error::failed("Kestrova analysis produced no highlights"));
    return rank_highlights(*highlights);
  }

  std::expected<std::vector<RankedHighlight>, common::Error> selected_highlights(
      std::vector<RankedHighlight> ranked) {
    if (ranked.size() < request_.clip_count) {
      highlights_found_ = ranked.size();
      return std::unexpected(common::Error::failed("Kestrova produced " + std::to_string(ranked.size()) +
                                                   " candidate clip(s), but the promo requires " +
                                                   std::to_string(request_.clip_count)));
    }
    ranked.resize(request_.clip_count);
    out_ << "Selected the top " << request_.clip_count << " candidate clips by score\n" << std::flush;
    return ranked;
  }

  std::expected<std::vector<std::string>, common::Error> render(const std::vector<RankedHighlight>& highlights) {
    std::vector<std::string> ids;
    for (const auto& h : highlights) ids.push_back(h.id);
    render::ClipRenderServices services{s_.rt, s_.renders, s_.store, s_.resolve_app, s_.report};
    auto outputs = render::render_headless_promo_clips(services, project_, ids, out_);
    if (!outputs) return std::unexpected(outputs.error());
    return std::move(*outputs);
  }

  std::expected<void, common::Error> write_report(const std::vector<RankedHighlight>& highlights,
                                                  const std::vector<std::string>& outputs) const {
    nlohmann::ordered_json clips = nlohmann::ordered_json::array();
    for (size_t i = 0; i < highlights.size(); ++i) {
      const auto& h = highlights[i];
      clips.push_back({{"id", h.id},
                       {"title", h.title},
                       {"score", h.score},
                       {"startSec", h.start},
                       {"endSec", h.end},
                       {"outputPath", i < outputs.size() ? outputs[i] : std::string()}});
    }
    nlohmann::ordered_json report{{"localId", project_.localId},
                                        {"sourceVideo", input_.string()},
                                        {"analysisReused", reused_},
                                        {"profanityFilter", request_.profanity_filter},
                                        {"selectedClips", clips}};
    if (!reused_) report["speechRecognition"] = speech_report();
    report["audioTrack"] = sound_report();
    std::string text;
    try {
      text = report.dump(2);
    } catch (const nlohmann::ordered_json::exception& e) {
      return std::unexpected(common::Error::failed(e.what()));
    }
    const fs::path path(request_.report_path);
    // Checked again: the report's place may have changed in the time the analysis took.
    if (auto checked = check_report_path(request_); !checked) return checked;
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(common::Error::failed("Failed to write " + request_.report_path + ": " + ec.message()));
    // Written whole or not at all: a kill never leaves half a report for whoever reads it.
    if (auto written = common::files::replace_output(path, text); !written)
      return std::unexpected(
          common::Error::failed("Failed to write " + request_.report_path + ": " + written.error().message()));
    out_ << "Headless Kestrova report: " << request_.report_path << "\n" << std::flush;
    return {};
  }

  // Which track the analysis and the clips take the sound from; a video whose every track is
  // silent gives clips without sound, which is said at once.
  void hear_input() {
    auto info = media::probe_media(input_);
    if (!info) return;
    sound_ = media::sound_track(*info);
    if (sound_->silent()) out_ << "Every audio track of " << input_.string() << " is silent: its clips have no sound\n";
  }

  // The track the analysis and the clips took the sound from.
  nlohmann::ordered_json sound_report() const {
    if (!sound_) return nullptr;
    return {{"track", sound_->track},
            {"tracks", sound_->tracks},
            {"choice", sound_->choice},
            {"levelDb", sound_->level_db}};
  }

  // Whether this run's analysis could recognise speech, and why not.
  nlohmann::ordered_json speech_report() const {
    if (!speech_unavailable_) return {{"available", true}};
    return {
        {"available", false}, {"message", pipeline::analysis::kSpeechUnavailable}, {"reason", *speech_unavailable_}};
  }

  PromoServices& s_;
  const HeadlessPromoRequest& request_;
  std::ostream& out_;
  std::ostream& err_;
  fs::path input_;
  std::optional<PromoWork> work_;  // the promo's own work, unless a stored analysis is reused
  state::ClipTask project_;
  bool reused_ = false;
  std::optional<std::string> speech_unavailable_;
  std::optional<media::SoundTrack> sound_;  // of the input, when it could be probed
  std::optional<size_t> highlights_found_;  // set when the video gave fewer than the clip count
};

}  // namespace

std::expected<std::optional<HeadlessPromoRequest>, common::Error> parse_request(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--headless-auto-promo") == args.end()) return std::nullopt;
  auto read = read_promo_arguments(args);
  if (!read) return std::unexpected(read.error());
  const auto value = [&](std::string_view flag) -> std::optional<std::string> {
    auto it = read->values.find(flag);
    return it == read->values.end() ? std::nullopt : std::optional(it->second);
  };
  HeadlessPromoRequest request;
  auto input = value("--input");
  if (!input) return std::unexpected(common::Error::invalid_input("--headless-auto-promo requires --input <video>"));
  request.input = *input;
  auto report = value("--report");
  if (!report) return std::unexpected(common::Error::invalid_input("--headless-auto-promo requires --report <json>"));
  request.report_path = *report;
  if (auto count = value("--clip-count")) {
    auto parsed = common::text::parse_whole_number(*count);
    if (!parsed)
      return std::unexpected(common::Error::invalid_input("Invalid --clip-count: " + parsed.error().message()));
    request.clip_count = static_cast<uint32_t>(std::clamp<uint64_t>(*parsed, 1, 3));
  }
  if (read->misfit) return std::unexpected(with_usage(*read->misfit));
  request.profanity_list_path = value("--profanity-list");
  request.profanity_filter = request.profanity_list_path.has_value() || read->present.contains("--profanity-filter");
  return request;
}

std::expected<void, common::Error> check_report_path(const HeadlessPromoRequest& request) {
  std::vector<fs::path> inputs{fs::path(request.input)};
  if (request.profanity_list_path) inputs.emplace_back(*request.profanity_list_path);
  if (auto checked = common::files::check_output(fs::path(request.report_path), inputs); !checked)
    return std::unexpected(common::Error::invalid_input(checked.error().message));
  return {};
}

std::vector<RankedHighlight> rank_highlights(const json& highlights) {
  std::vector<RankedHighlight> ranked;
  if (!highlights.is_array()) return ranked;
  for (size_t i = 0; i < highlights.size(); ++i) {
    const json& element = highlights[i];
    RankedHighlight h;
    h.id = text_member(element, "id").value_or("clip-" + std::to_string(i + 1));
    h.title = text_member(element, "title").value_or("Highlight moment");
    h.score = score_of(element);
    h.start = std::max(number_member(element, "start_sec"), 0.0);
    h.end = std::max(number_member(element, "end_sec"), h.start);
    h.position = i;
    ranked.push_back(std::move(h));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedHighlight& a, const RankedHighlight& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  });
  return ranked;
}

std::expected<AnalysisOutcome, common::Error> analyze_locally(const FreshAnalysis& fresh, std::ostream& out) {
  pipeline::analysis::AnalysisInputs in;
  in.runtime = fresh.runtime;
  in.source_video = fresh.source_video;
  in.work_dir = fresh.work_dir;
  in.task_id = fresh.local_id;
  in.config = fresh.config;
  in.preferences = fresh.preferences;
  // The headless progress: one line per report, the percentage right-aligned in three places.
  pipeline::analysis::AnalysisCallbacks callbacks{
      .progress =
          [&out](const std::string& label, double fraction) {
            out << "Analysis " << std::setw(3) << std::lround(fraction * 100) << "%  " << label << "\n" << std::flush;
          },
      .is_cancelled = nullptr};
  pipeline::analysis::AnalysisServices services;
  if (fresh.rt != nullptr) {
    services.pause = &fresh.rt->pause;
    services.workers = &fresh.rt->workers;
    services.find_ffmpeg = [rt = fresh.rt] { return rt->ffmpeg.find_ffmpeg_executable(); };
    services.onnx = {fresh.rt->app_paths.resource, fresh.rt->log_sink()};
    services.search_path = fresh.rt->environment.search_path.value_or("");
    services.log = fresh.rt->log_sink();
  }
  services.llm_requests = fresh.llm_requests;
  services.classifier_store = fresh.classifier_store;
  services.face_detector = fresh.face_detector;
  auto result = pipeline::analysis::analyze_project(in, services, callbacks);
  if (!result) return std::unexpected(result.error());
  return AnalysisOutcome{.status = result->analysis_status,
                         .reason = result->reason,
                         .manifest_path = result->manifest_path.string(),
                         .highlight_script_path = result->highlight_script_path.string(),
                         .video_spec_path = result->video_spec_path.string(),
                         .speech_unavailable = result->speech_unavailable};
}

std::expected<void, common::Error> run(PromoServices& services, const HeadlessPromoRequest& request) {
  PromoRun run(services, request);
  return run.execute();
}

}  // namespace shell::promo
