#include "render_run.hpp"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "ffmpeg_owners.hpp"
#include "kestrova_core.h"
#include "render_graph.hpp"
#include "video_spec.hpp"

namespace kestrova::render {
namespace {

RenderResult fail(RenderFailure kind, std::string message) {
  RenderResult result;
  result.error = {kind, std::move(message)};
  return result;
}

struct InputFree {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputFree>;

// "track=2/2 stream=2 reason=most_signal level_db=-12.3", as the media core's log names the choice.
std::string audio_choice_text(const kt_audio_choice& choice) {
  const char* reason = "no_audio";
  switch (choice.reason) {
    case KT_AUDIO_CHOICE_ONLY_TRACK: reason = "only_track"; break;
    case KT_AUDIO_CHOICE_DEFAULT: reason = "default_track"; break;
    case KT_AUDIO_CHOICE_MOST_SIGNAL: reason = "most_signal"; break;
    case KT_AUDIO_CHOICE_ALL_SILENT: reason = "all_silent"; break;
  }
  char text[160];
  std::snprintf(text, sizeof text, "track=%d/%d stream=%d reason=%s level_db=%.1f", choice.track, choice.tracks,
                choice.stream, reason, choice.level_db);
  return text;
}

// Whether the stream's index names data beyond the end of the file.
bool data_past_the_end(AVFormatContext* input, const AVStream* stream) {
  const int64_t size = input->pb ? avio_size(input->pb) : -1;
  const int entries = avformat_index_get_entries_count(stream);
  if (size <= 0 || entries <= 0) return false;
  for (int i = entries - 1; i >= 0; --i) {
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
    if (entry && entry->pos >= 0) return entry->pos + entry->size > size;
  }
  return false;
}

// What FFmpeg is handed for a local file: its "file:" address, so that no part of the name is
// read as another protocol.
std::string local_input_url(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return "file:" + (ec ? path : absolute.string());
}

}  // namespace

std::expected<SourceInfo, common::Error> probe_source(const std::string& path, int64_t* keyframe_probe_ms,
                                                      int64_t keyframe_target_ms) {
  // The media core reads the file first: a "video" that is a playlist or a list of other files
  // is refused there before anything opens what it names. The sound comes from the track the
  // analysis heard (a recording's second track may hold the game).
  kt_audio_choice sound{};
  const int32_t chosen = kt_choose_audio_track(path.c_str(), &sound);
  if (chosen == KT_PROBE_ERR_NAMES_OTHER_FILES)
    return std::unexpected(common::Error::invalid_input("Cannot open the source video: " + std::string(kt_last_error())));
  const std::string chosen_error = chosen != 0 ? kt_last_error() : "";
  AVFormatContext* raw = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int rc = avformat_open_input(&raw, local_input_url(path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0)
    return std::unexpected(common::Error::invalid_input("Cannot open the source video: " + ffmpeg_error_text(rc)));
  Input input(raw);
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0)
    return std::unexpected(common::Error::invalid_input("Cannot read the source video: " + ffmpeg_error_text(rc)));
  int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return std::unexpected(common::Error::invalid_input("The source has no video stream"));
  SourceInfo info;
  const AVStream* stream = input->streams[video];
  info.width = stream->codecpar->width;
  info.height = stream->codecpar->height;
  if (info.width <= 0 || info.height <= 0)
    return std::unexpected(common::Error::invalid_input("The source video has no picture size"));
  info.rotation = display_rotation(stream);
  if (info.rotation == 90 || info.rotation == 270) std::swap(info.width, info.height);
  if (info.width < 2 || info.height < 2)
    return std::unexpected(common::Error::invalid_input("The source video's picture is too small (" +
                                                        std::to_string(info.width) + "x" + std::to_string(info.height) +
                                                        " pixels); at least 2x2 are needed"));
  info.truncated = data_past_the_end(input.get(), stream);
  // The movie source cannot seek in transport streams (it then yields nothing), so those are
  // read from their start.
  info.seekable = !(input->iformat->flags & AVFMT_TS_DISCONT);
  const std::string format = input->iformat->name;
  info.format_name = format.substr(0, format.find(','));
  if (chosen != 0)
    return std::unexpected(common::Error::invalid_input("Cannot choose the source video's sound track: " + chosen_error));
  info.audio_stream = sound.stream;
  info.has_audio = sound.stream >= 0;
  if (info.has_audio && sound.tracks > 1)
    std::fprintf(stderr, "kestrova-render: source audio %s\n", audio_choice_text(sound).c_str());
  info.start_sec = input->start_time != AV_NOPTS_VALUE ? input->start_time / static_cast<double>(AV_TIME_BASE) : 0.0;
  if (input->duration > 0) {
    info.duration_ms = input->duration / 1000;
  } else if (stream->duration > 0) {
    info.duration_ms = static_cast<int64_t>(stream->duration * av_q2d(stream->time_base) * 1000.0);
  }
  if (keyframe_probe_ms) {
    // The video key frame at or before the target: the origin of a prepared audio file.
    int64_t target = std::max<int64_t>(keyframe_target_ms, 0);
    int64_t ts = av_rescale_q(target * 1000 + input->start_time * (input->start_time != AV_NOPTS_VALUE),
                              AVRational{1, AV_TIME_BASE}, stream->time_base);
    *keyframe_probe_ms = 0;
    if (av_seek_frame(input.get(), video, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
      PacketPtr packet(av_packet_alloc());
      while (av_read_frame(input.get(), packet.get()) >= 0) {
        bool found = packet->stream_index == video && packet->pts != AV_NOPTS_VALUE;
        if (found) {
          double sec = packet->pts * av_q2d(stream->time_base) - info.start_sec;
          *keyframe_probe_ms = std::max<int64_t>(static_cast<int64_t>(std::floor(sec * 1000.0 + 1e-6)), 0);
        }
        av_packet_unref(packet.get());
        if (found) break;
      }
    }
  }
  return info;
}

namespace {

std::string read_file(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "Cannot read the video spec " + path + ": " + std::strerror(errno);
    return {};
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Decodes one UTF-8 character; invalid bytes give U+FFFD and advance by one.
char32_t next_code_point(const std::string& text, size_t* i) {
  unsigned char c = text[*i];
  int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || *i + length > text.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t value = length == 1 ? c : c & (0xFF >> (length + 1));
  for (int k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[*i + k]) & 0x3F);
  *i += length;
  return value;
}

// A created source filter with its options; returns null with the error text set.
AVFilterContext* add_filter(AVFilterGraph* graph, const char* filter_name, const std::string& name,
                            const std::vector<std::pair<const char*, std::string>>& options, std::string* error) {
  const AVFilter* filter = avfilter_get_by_name(filter_name);
  AVFilterContext* context = filter ? avfilter_graph_alloc_filter(graph, filter, name.c_str()) : nullptr;
  if (!context) {
    *error = std::string("Cannot create the ") + filter_name + " filter";
    return nullptr;
  }
  for (const auto& [key, value] : options) {
    int rc = av_opt_set(context, key, value.c_str(), AV_OPT_SEARCH_CHILDREN);
    if (rc < 0) {
      *error = std::string("Cannot set ") + key + " of the " + filter_name + " filter: " + ffmpeg_error_text(rc);
      return nullptr;
    }
  }
  int rc = avfilter_init_str(context, nullptr);
  if (rc < 0) {
    *error = std::string("Cannot open the ") + filter_name + " source: " + ffmpeg_error_text(rc);
    return nullptr;
  }
  return context;
}

// The decoded picture turned upright as the source's rotation flag says (the movie source
// does not turn it): the filter whose output carries the shown picture.
AVFilterContext* turned(AVFilterGraph* graph, AVFilterContext* movie, int rotation, const std::string& n,
                        std::string* error) {
  std::vector<std::pair<const char*, std::string>> steps;
  if (rotation == 90) steps = {{"transpose", "clock"}};
  if (rotation == 270) steps = {{"transpose", "cclock"}};
  if (rotation == 180) steps = {{"hflip", ""}, {"vflip", ""}};
  AVFilterContext* last = movie;
  for (size_t k = 0; k < steps.size(); ++k) {
    const auto& [filter, direction] = steps[k];
    std::vector<std::pair<const char*, std::string>> options;
    if (!direction.empty()) options.push_back({"dir", direction});
    AVFilterContext* next = add_filter(graph, filter, "turn" + n + "_" + std::to_string(k), options, error);
    if (!next) return nullptr;
    if (int rc = avfilter_link(last, 0, next, 0); rc < 0) {
      *error = "Cannot turn the source picture: " + ffmpeg_error_text(rc);
      return nullptr;
    }
    last = next;
  }
  return last;
}

struct OutputFile {
  AVFormatContext* context = nullptr;
  ~OutputFile() {
    if (!context) return;
    if (context->pb) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

std::string write_error_text(int code) {
  if (code == AVERROR(ENOSPC)) return "No space left on device";
  return ffmpeg_error_text(code);
}

// Removes the temporary file unless the render published it.
struct TemporaryFile {
  std::string path;
  bool keep = false;
  ~TemporaryFile() {
    if (!keep && !path.empty()) std::remove(path.c_str());
  }
};

struct TemporaryDir {
  std::string path;
  ~TemporaryDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

FontCoverage::FontCoverage() : chars_(FcCharSetCreate()) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  FcPattern* pattern = FcPatternBuild(nullptr, FC_OUTLINE, FcTypeBool, FcTrue, nullptr);
  FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, nullptr);
  FcFontSet* fonts = config && pattern ? FcFontList(config, pattern, objects) : nullptr;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcCharSet* set = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch) FcCharSetMerge(chars_, set, nullptr);
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  if (config) FcConfigDestroy(config);
}

FontCoverage::~FontCoverage() { FcCharSetDestroy(chars_); }

bool FontCoverage::draws(char32_t c) const { return FcCharSetHasChar(chars_, c); }

namespace {

bool draws_nothing(char32_t c) { return c < 0x21 || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F; }

std::string code_point_name(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace

std::string FontCoverage::drawable(const std::string& text, std::vector<std::string>* replaced) const {
  const char* replacement = draws(0xFFFD) ? "\xEF\xBF\xBD" : "?";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t begin = i;
    const char32_t c = next_code_point(text, &i);
    if (draws_nothing(c) || (c != 0xFFFD && draws(c))) {
      out.append(text, begin, i - begin);
      continue;
    }
    out += replacement;
    std::string name = code_point_name(c);
    if (std::find(replaced->begin(), replaced->end(), name) == replaced->end()) replaced->push_back(std::move(name));
  }
  return out;
}

namespace {

// The spec with every caption and title character that no font can draw replaced; one note
// names the replaced characters.
VideoSpec with_drawable_text(const VideoSpec& spec, std::vector<std::string>* notes) {
  FontCoverage fonts;
  std::vector<std::string> replaced;
  VideoSpec out = spec;
  for (CaptionTrack& track : out.captions)
    for (CaptionItem& item : track.items) item.text = fonts.drawable(item.text, &replaced);
  for (IntroTitle& title : out.titles) title.text = fonts.drawable(title.text, &replaced);
  if (replaced.empty()) return out;
  std::string list;
  for (const std::string& name : replaced) list += (list.empty() ? "" : ", ") + name;
  notes->push_back("Replaced characters that no installed font can draw: " + list);
  return out;
}

}  // namespace

RenderResult render_video_spec(const RenderRequest& request) {
  std::string error;
  std::string text = read_file(request.spec_path, &error);
  if (!error.empty()) return fail(RenderFailure::bad_input, error);
  auto parsed = parse_video_spec(text);
  if (!parsed) return fail(RenderFailure::bad_input, "Invalid video spec: " + parsed.error().message());
  return render_spec(*parsed, request);
}

namespace {

using Step = std::expected<void, RenderError>;

std::unexpected<RenderError> refused(RenderFailure kind, std::string message) {
  return std::unexpected(RenderError{kind, std::move(message)});
}

// One render of a spec already read, in its steps: the source checked and the captions made
// drawable, the caption file, the filter graph, the encoders, the output under its temporary
// name, the encoding, and the output moved into place. The members are released in the
// reverse order of their declaration, so the output file is closed before its temporary name
// is removed and the work folder goes last.
class SpecRender {
 public:
  SpecRender(const VideoSpec& given, const RenderRequest& request) : given_(given), request_(request) {}

  RenderResult run() {
    for (Step (SpecRender::*step)() :
         {&SpecRender::check_source, &SpecRender::write_caption_file, &SpecRender::build_graph,
          &SpecRender::open_encoders, &SpecRender::open_output, &SpecRender::encode, &SpecRender::publish}) {
      if (auto done = (this->*step)(); !done) return fail(done.error().kind, std::move(done.error().message));
    }
    RenderResult result;
    result.ok = true;
    result.encoder = "libx264";
    result.notes = std::move(notes_);
    return result;
  }

 private:
  // The source probed and checked against the spec, the text made drawable and the graph's
  // plan: the output size and where the audio comes from.
  Step check_source() {
    int64_t keyframe_ms = 0;
    const bool use_override = !request_.audio_override_path.empty();
    auto probed = probe_source(request_.source_path, use_override ? &keyframe_ms : nullptr,
                               given_.segments.front().start_ms - 5000);
    if (!probed) return refused(RenderFailure::bad_input, probed.error().message());
    source_ = *probed;
    if (source_.duration_ms > 0) {
      if (auto checked = check_against_source(given_, source_.duration_ms); !checked)
        return refused(RenderFailure::bad_input, "Invalid video spec: " + checked.error().message());
    }
    spec_ = with_drawable_text(given_, &notes_);
    plan_.output = output_size(spec_, source_.width, source_.height);
    plan_.audio = use_override        ? GraphPlan::Audio::override_file
                  : source_.has_audio ? GraphPlan::Audio::source
                                      : GraphPlan::Audio::silence;
    plan_.audio_origin_ms = keyframe_ms;
    return {};
  }

  // The captions and titles as a subtitle file in a work folder of their own, when there are any.
  Step write_caption_file() {
    std::string subtitles = build_subtitle_document(spec_, source_, plan_.output);
    if (subtitles.empty()) return {};
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-render-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      return refused(RenderFailure::failed, std::string("Cannot create a work folder: ") + std::strerror(errno));
    work_.path = pattern;
    plan_.subtitles_path = work_.path + "/overlay.ass";
    std::ofstream out(plan_.subtitles_path, std::ios::binary);
    out << subtitles;
    out.close();
    if (!out) return refused(RenderFailure::failed, "Cannot write the caption file");
    return {};
  }

  // The graph: one decoding source per segment, then the processing described as text.
  Step build_graph() {
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) return refused(RenderFailure::failed, "Out of memory");
    for (size_t i = 0; i < spec_.segments.size(); ++i)
      if (auto added = add_segment_sources(i); !added) return added;
    std::string error;
    video_sink_ = add_filter(graph_.get(), "buffersink", "vout", {}, &error);
    audio_sink_ = video_sink_ ? add_filter(graph_.get(), "abuffersink", "aout", {}, &error) : nullptr;
    if (!audio_sink_) return refused(RenderFailure::failed, error);
    if (auto linked = link_described_graph(); !linked) return linked;
    int rc = avfilter_graph_config(graph_.get(), nullptr);
    if (rc < 0) return refused(RenderFailure::failed, "Cannot configure the render graph: " + ffmpeg_error_text(rc));
    av_buffersink_set_frame_size(audio_sink_, 1024);
    return {};
  }

  // The sources of segment i: its upright picture ("s<i>v") and, unless the output is silent,
  // its sound ("s<i>a") from the source or from the prepared audio file.
  Step add_segment_sources(size_t i) {
    std::string error;
    std::string n = std::to_string(i);
    // Seek a little ahead of the start so that the trim sees the first frame whole.
    double seek = source_.seekable ? std::max(spec_.segments[i].start_ms / 1000.0 - 0.5, 0.0) : 0.0;
    bool with_audio = plan_.audio == GraphPlan::Audio::source;
    AVFilterContext* movie = add_filter(graph_.get(), "movie", "src" + n,
                                        {{"filename", local_input_url(request_.source_path)},
                                         {"format_name", source_.format_name},
                                         {"format_opts", "protocol_whitelist=file"},
                                         {"seek_point", std::to_string(seek)},
                                         {"streams", with_audio ? "dv+" + std::to_string(source_.audio_stream) : "dv"},
                                         {"dec_threads", "0"}},
                                        &error);
    if (!movie) return refused(RenderFailure::failed, error);
    AVFilterContext* picture = turned(graph_.get(), movie, source_.rotation, n, &error);
    if (!picture) return refused(RenderFailure::failed, error);
    sources_.push_back({"s" + n + "v", {picture, 0}});
    if (with_audio) sources_.push_back({"s" + n + "a", {movie, 1}});
    if (plan_.audio == GraphPlan::Audio::override_file) {
      AVFilterContext* pcm = add_filter(graph_.get(), "amovie", "pcm" + n,
                                        {{"filename", request_.audio_override_path},
                                         {"f", "s16le"},
                                         {"format_opts", "sample_rate=48000:ch_layout=stereo"}},
                                        &error);
      if (!pcm) return refused(RenderFailure::failed, "Cannot read the prepared audio: " + error);
      sources_.push_back({"s" + n + "a", {pcm, 0}});
    }
    return {};
  }

  // The processing parsed from its description, its open inputs fed by the segment sources
  // and its open outputs by the sinks.
  Step link_described_graph() {
    std::string description = build_filter_graph(spec_, source_, plan_);
    AVFilterInOut* open_inputs = nullptr;
    AVFilterInOut* open_outputs = nullptr;
    int rc = avfilter_graph_parse2(graph_.get(), description.c_str(), &open_inputs, &open_outputs);
    if (rc < 0) return refused(RenderFailure::failed, "Cannot build the render graph: " + ffmpeg_error_text(rc));
    bool linked = true;
    for (AVFilterInOut* in = open_inputs; in && linked; in = in->next) {
      linked = false;
      for (const auto& [label, pad] : sources_) {
        if (in->name && label == in->name)
          linked = avfilter_link(pad.first, pad.second, in->filter_ctx, in->pad_idx) >= 0;
      }
    }
    for (AVFilterInOut* out = open_outputs; out && linked; out = out->next) {
      AVFilterContext* sink = out->name && std::strcmp(out->name, "vout") == 0 ? video_sink_ : audio_sink_;
      linked = avfilter_link(out->filter_ctx, out->pad_idx, sink, 0) >= 0;
    }
    avfilter_inout_free(&open_inputs);
    avfilter_inout_free(&open_outputs);
    if (!linked) return refused(RenderFailure::failed, "Cannot connect the render graph");
    return {};
  }

  // H.264 at the graph's picture size and the spec's frame rate; AAC stereo at 48 kHz.
  Step open_encoders() {
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!h264 || !aac) return refused(RenderFailure::failed, "The H.264 or AAC encoder is missing");
    video_encoder_.reset(avcodec_alloc_context3(h264));
    audio_encoder_.reset(avcodec_alloc_context3(aac));
    video_encoder_->width = av_buffersink_get_w(video_sink_);
    video_encoder_->height = av_buffersink_get_h(video_sink_);
    video_encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    video_encoder_->time_base = AVRational{1, spec_.fps};
    video_encoder_->framerate = AVRational{spec_.fps, 1};
    video_encoder_->sample_aspect_ratio = AVRational{1, 1};
    video_encoder_->gop_size = spec_.fps * 2;
    video_encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* video_options = nullptr;
    av_dict_set(&video_options, "preset", "veryfast", 0);
    av_dict_set(&video_options, "crf", "20", 0);
    av_dict_set(&video_options, "profile", "high", 0);
    int rc = avcodec_open2(video_encoder_.get(), h264, &video_options);
    av_dict_free(&video_options);
    if (rc < 0) return refused(RenderFailure::failed, "Cannot open the H.264 encoder: " + ffmpeg_error_text(rc));
    audio_encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio_encoder_->sample_rate = 48000;
    av_channel_layout_default(&audio_encoder_->ch_layout, 2);
    audio_encoder_->bit_rate = 192000;
    audio_encoder_->time_base = AVRational{1, 48000};
    audio_encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(audio_encoder_.get(), aac, nullptr);
    if (rc < 0) return refused(RenderFailure::failed, "Cannot open the AAC encoder: " + ffmpeg_error_text(rc));
    return {};
  }

  // The output, under a temporary name beside the target, with its header written.
  Step open_output() {
    temporary_.path = request_.output_path + ".partial";
    std::remove(temporary_.path.c_str());
    int rc = avformat_alloc_output_context2(&output_.context, nullptr, "mp4", temporary_.path.c_str());
    if (rc < 0) return refused(RenderFailure::failed, "Cannot create the output: " + ffmpeg_error_text(rc));
    video_stream_ = avformat_new_stream(output_.context, nullptr);
    audio_stream_ = avformat_new_stream(output_.context, nullptr);
    if (!video_stream_ || !audio_stream_) return refused(RenderFailure::failed, "Out of memory");
    avcodec_parameters_from_context(video_stream_->codecpar, video_encoder_.get());
    avcodec_parameters_from_context(audio_stream_->codecpar, audio_encoder_.get());
    video_stream_->time_base = video_encoder_->time_base;
    audio_stream_->time_base = audio_encoder_->time_base;
    rc = avio_open(&output_.context->pb, temporary_.path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return refused(RenderFailure::failed, "Cannot create " + temporary_.path + ": " + write_error_text(rc));
    AVDictionary* mux_options = nullptr;
    av_dict_set(&mux_options, "movflags", "+faststart", 0);
    rc = avformat_write_header(output_.context, &mux_options);
    av_dict_free(&mux_options);
    if (rc < 0) return refused(RenderFailure::failed, "Cannot write the output: " + write_error_text(rc));
    packet_.reset(av_packet_alloc());
    return {};
  }

  // Writes every packet the encoder has ready; a negative FFmpeg code when writing fails.
  int drain(AVCodecContext* encoder, AVStream* stream) {
    for (;;) {
      int got = avcodec_receive_packet(encoder, packet_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
      if (got < 0) return got;
      av_packet_rescale_ts(packet_.get(), encoder->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      int written = av_interleaved_write_frame(output_.context, packet_.get());
      if (written < 0) return written;
      if (output_.context->pb->error < 0) return output_.context->pb->error;
    }
  }

  // The picture and the sound taken from the sinks in turn, whichever is behind, and encoded
  // until both end.
  Step encode() {
    frame_.reset(av_frame_alloc());
    const double total_sec = std::max(spec_.duration_ms() / 1000.0, 0.001);
    double reported = -1.0;
    while (!video_.done || !audio_.done) {
      if (request_.stop && request_.stop->load()) return refused(RenderFailure::stopped, "The render was stopped");
      const bool take_video = !video_.done && (audio_.done || video_.sec <= audio_.sec);
      int rc = av_buffersink_get_frame(take_video ? video_sink_ : audio_sink_, frame_.get());
      // EAGAIN from a sink whose graph is fed by sources inside it only happens at the end. A
      // source cut short ends at its last frame that is there: its read error is its end.
      const bool cut_short = rc < 0 && source_.truncated;
      if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN) || cut_short) {
        rc = take_video ? end_stream(video_, video_encoder_.get(), video_stream_)
                        : end_stream(audio_, audio_encoder_.get(), audio_stream_);
        if (rc < 0)
          return refused(RenderFailure::failed, "Failed to write the rendered video: " + write_error_text(rc));
        continue;
      }
      if (rc < 0) return refused(RenderFailure::failed, "Rendering failed: " + ffmpeg_error_text(rc));
      rc = take_video ? encode_video_frame() : encode_audio_frame();
      if (rc < 0) return refused(RenderFailure::failed, "Failed to write the rendered video: " + write_error_text(rc));
      double done = std::min(
          std::min(video_.done ? total_sec : video_.sec, audio_.done ? total_sec : audio_.sec) / total_sec, 1.0);
      if (request_.progress && done - reported >= 0.02) {
        reported = done;
        request_.progress(done);
      }
    }
    if (video_frames_ == 0 && source_.truncated)
      return refused(RenderFailure::bad_input, "The source video is cut short: its data ends before this clip");
    if (video_frames_ == 0) return refused(RenderFailure::failed, "The render produced no video frames");
    return {};
  }

  // Where one of the two streams stands: ended, and the time of its last frame taken.
  struct StreamClock {
    bool done = false;
    double sec = 0.0;
  };

  int end_stream(StreamClock& clock, AVCodecContext* encoder, AVStream* stream) {
    clock.done = true;
    avcodec_send_frame(encoder, nullptr);
    return drain(encoder, stream);
  }

  // The taken picture renumbered frame by frame and encoded.
  int encode_video_frame() {
    if (frame_->pts != AV_NOPTS_VALUE) video_.sec = frame_->pts * av_q2d(av_buffersink_get_time_base(video_sink_));
    frame_->pts = video_frames_++;
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    int rc = avcodec_send_frame(video_encoder_.get(), frame_.get());
    av_frame_unref(frame_.get());
    return rc >= 0 ? drain(video_encoder_.get(), video_stream_) : rc;
  }

  // The taken sound renumbered sample by sample and encoded.
  int encode_audio_frame() {
    if (frame_->pts != AV_NOPTS_VALUE) audio_.sec = frame_->pts * av_q2d(av_buffersink_get_time_base(audio_sink_));
    frame_->pts = audio_samples_;
    audio_samples_ += frame_->nb_samples;
    int rc = avcodec_send_frame(audio_encoder_.get(), frame_.get());
    av_frame_unref(frame_.get());
    return rc >= 0 ? drain(audio_encoder_.get(), audio_stream_) : rc;
  }

  // The trailer written, the file closed and renamed over the target.
  Step publish() {
    int rc = av_write_trailer(output_.context);
    if (rc >= 0 && output_.context->pb->error < 0) rc = output_.context->pb->error;
    if (rc < 0) return refused(RenderFailure::failed, "Failed to write the rendered video: " + write_error_text(rc));
    rc = avio_closep(&output_.context->pb);
    if (rc < 0) return refused(RenderFailure::failed, "Failed to write the rendered video: " + write_error_text(rc));
    if (std::rename(temporary_.path.c_str(), request_.output_path.c_str()) != 0)
      return refused(RenderFailure::failed,
                     "Cannot move the rendered video into place: " + std::string(std::strerror(errno)));
    temporary_.keep = true;
    if (request_.progress) request_.progress(1.0);
    return {};
  }

  const VideoSpec& given_;
  const RenderRequest& request_;
  SourceInfo source_;
  VideoSpec spec_;  // the given spec with its text made drawable
  GraphPlan plan_;
  std::vector<std::string> notes_;
  TemporaryDir work_;
  GraphPtr graph_;
  std::vector<std::pair<std::string, std::pair<AVFilterContext*, int>>> sources_;  // by open input label
  AVFilterContext* video_sink_ = nullptr;
  AVFilterContext* audio_sink_ = nullptr;
  CodecContextPtr video_encoder_;
  CodecContextPtr audio_encoder_;
  TemporaryFile temporary_;
  OutputFile output_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  PacketPtr packet_;
  FramePtr frame_;
  StreamClock video_;
  StreamClock audio_;
  int64_t video_frames_ = 0;
  int64_t audio_samples_ = 0;
};

}  // namespace

RenderResult render_spec(const VideoSpec& given, const RenderRequest& request) {
  return SpecRender(given, request).run();
}

}  // namespace kestrova::render
