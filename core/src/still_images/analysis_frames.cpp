// Analysis frames: one JPEG per interval, named by its time, so that a later call over
// the same folder continues after the frames already present. Long sources are cut
// into contiguous segments decoded on parallel threads; the segments share the machine's
// processors as decoding threads, so one segment of a short source decodes on all of them.
#include "still_images/analysis_frames.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "api_support.hpp"
#include "ffmpeg_util.hpp"
#include "decoding/hardware_seam.hpp"
#include "still_images/frame_turn.hpp"
#include "still_images/jpeg_writer.hpp"
#include "system_resources.hpp"
#include "test_seams.hpp"
#include "still_images/thumbnail.hpp"
#include "decoding/unused_packet_gate.hpp"
#include "proxy/parallel_parts.hpp"
#include "decoding/video_decoder.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kAnalysisFramesOp = "extract_analysis_frames";
constexpr uint64_t kAnalysisMiB = 1024ull * 1024;
constexpr uint64_t kAnalysisGiB = 1024ull * kAnalysisMiB;

double analysis_duration_seconds(const AVFormatContext* input, const AVStream* stream) {
  if (input->duration > 0) return static_cast<double>(input->duration) / 1000000.0;
  if (stream->duration > 0) return stream->duration * av_q2d(stream->time_base);
  return 0;
}

bool is_regular_nonempty(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

enum AVPixelFormat select_analysis_hw_format(AVCodecContext* context, const enum AVPixelFormat* offered) {
  auto* record = static_cast<AnalysisHardwareDecoder*>(context->opaque);
  for (const enum AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f)
    if (record && *f == record->hardware_pixel_format) return *f;
  return offered[0];
}

bool is_hardware_frame(const AVFrame* frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  return desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// Decodes one segment and writes its frames.
class SegmentRunner {
 public:
  SegmentRunner(const AnalysisSegmentJob& job, AnalysisSegmentResult& result) : job_(job), result_(result) {}
  ~SegmentRunner() { av_buffer_unref(&hardware_.device); }

  int32_t run() {
    AVFormatContext* raw = nullptr;
    int rc = ffmpeg_open_input(&raw, job_.source_path.c_str());
    if (rc < 0) return fail(KT_FRAME_ERR_OPEN, "cannot open input: " + ffmpeg_error_text(rc));
    input_.reset(raw);
    rc = avformat_find_stream_info(input_.get(), nullptr);
    if (rc < 0) return fail(KT_FRAME_ERR_OPEN, "cannot inspect input: " + ffmpeg_error_text(rc));
    const AVCodec* suggested = nullptr;
    index_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &suggested, 0);
    if (index_ < 0) return fail(KT_FRAME_ERR_NO_VIDEO, "input has no video stream");
    stream_ = input_->streams[index_];

    const AVCodec* codec = preferred_video_decoder(stream_, suggested, job_.hardware);
    if (!codec)
      return fail(KT_FRAME_ERR_DECODER, "video decoder unavailable: " + decoder_detail(stream_, nullptr, false));
    if (int code = make_decoder(codec, "cannot allocate video decoder", "cannot configure video decoder")) return code;
    if (job_.hardware) result_.hardware_used = configure_analysis_hardware_decoder(decoder_.get(), codec, &hardware_);
    if (const AVCodec* chosen = preferred_video_decoder(stream_, codec, result_.hardware_used); chosen != codec) {
      codec = chosen;
      if (int code =
              make_decoder(codec, "cannot allocate AV1 software decoder", "cannot configure AV1 software decoder"))
        return code;
    }
    codec_ = codec;
    decoder_->thread_count = result_.hardware_used ? 1 : std::max(1, job_.decoder_threads);
    decoder_->thread_type = FF_THREAD_FRAME;
    rc = avcodec_open2(decoder_.get(), codec, nullptr);
    if (rc < 0) return fail(KT_FRAME_ERR_DECODER, "cannot open video decoder: " + ffmpeg_error_text(rc));
    PacketPtr packet(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    system_frame_.reset(av_frame_alloc());
    if (!packet || !frame_ || !system_frame_) return fail(KT_FRAME_ERR_DECODE, "cannot allocate decode buffers");

    start_ = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    int64_t target_us = std::llround(job_.interval * job_.first_index * 1000000.0);
    int64_t target = av_rescale_q(target_us, AVRational{1, 1000000}, stream_->time_base);
    seek_video_source(input_.get(), index_, start_, target, decoder_.get());
    untimed_.emplace(stream_);
    next_ = job_.first_index;

    // Packets before the next sample are held back or discarded (never written frames).
    UnusedPacketGate gate(stream_, job_.discard_unused);
    gate_ = &gate;
    while (av_read_frame(input_.get(), packet.get()) >= 0) {
      if (cancel_requested(job_.cancel)) {
        av_packet_unref(packet.get());
        return finish(KT_ERR_CANCELLED);
      }
      if (packet->stream_index != index_) {
        av_packet_unref(packet.get());
        continue;
      }
      ready_.clear();
      gate.push(packet.get(), wanted_sec(), ready_);
      int handled = send_ready();
      if (handled == 1) return finish(0);
      if (handled < 0) return finish(handled);
    }
    ready_.clear();
    gate.finish(ready_);
    int sent = send_ready();
    if (sent == 1) return finish(0);
    if (sent < 0) return finish(sent);
    rc = avcodec_send_packet(decoder_.get(), nullptr);
    if (rc < 0) {
      remember("cannot flush decoder: " + ffmpeg_error_text(rc));
    } else {
      int handled = drain(true);
      if (handled < 0) return finish(handled);
    }
    return finish(0);
  }

 private:
  // Source time of the next sample; nothing counts as unused once the segment is complete.
  double wanted_sec() const { return next_ < job_.end_index ? job_.interval * static_cast<double>(next_) : -1.0; }

  // Sends the gate's packets: 1 segment complete, negative failure, 0 go on.
  int send_ready() {
    for (auto& item : ready_) {
      if (job_.discard_unused) decoder_->skip_frame = item.unused ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      int rc = avcodec_send_packet(decoder_.get(), item.packet.get());
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        if (result_.hardware_used) {
          fail(KT_FRAME_ERR_DECODE, "hardware packet decode failed: " + ffmpeg_error_text(rc));
          return KT_FRAME_ERR_DECODE;
        }
        remember("packet decode failed: " + ffmpeg_error_text(rc));
        continue;
      }
      int handled = drain(false);
      if (handled != 0) return handled;
    }
    ready_.clear();
    return 0;
  }

  int32_t fail(int32_t code, const std::string& message) {
    result_.code = code;
    result_.message = message;
    return code;
  }

  void remember(const std::string& message) {
    if (remembered_.empty()) remembered_ = message;
  }

  int32_t make_decoder(const AVCodec* codec, const char* alloc_error, const char* config_error) {
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return fail(KT_FRAME_ERR_DECODER, alloc_error);
    if (avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0)
      return fail(KT_FRAME_ERR_DECODER, config_error);
    return 0;
  }

  // End of the segment: success once a frame was written, even when the input ended
  // before the end index.
  int32_t finish(int32_t code) {
    if (gate_) {
      char line[128];
      std::snprintf(line, sizeof line, "first=%lld threads=%d skipped_packets=%lld",
                    static_cast<long long>(job_.first_index), decoder_->thread_count,
                    static_cast<long long>(gate_->dropped()));
      log_native_event("analysis_frames_segment_decode", line);
    }
    if (code != 0) {
      result_.code = code;
      if (result_.message.empty() && code != KT_ERR_CANCELLED) result_.message = "cannot write analysis frame";
      return code;
    }
    // Frames decoded but all before the first sample: the source ends before it (a
    // resumed run over a complete folder), which is not a decoding failure.
    if (result_.frames_written > 0 || decoded_any_) return fail(0, "");
    std::string message = "no decodable analysis frame: " + decoder_detail(stream_, codec_, result_.hardware_used);
    if (!remembered_.empty()) message += "; " + remembered_;
    return fail(KT_FRAME_ERR_DECODE, message);
  }

  // Gives every available frame to the handler: 1 segment complete, negative failure.
  int drain(bool flushing) {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) {
        if (result_.hardware_used && !flushing) {
          fail(KT_FRAME_ERR_DECODE, "hardware frame decode failed: " + ffmpeg_error_text(rc));
          return KT_FRAME_ERR_DECODE;
        }
        remember((flushing ? "decoder flush failed: " : "frame decode failed: ") + ffmpeg_error_text(rc));
        return 0;
      }
      if (result_.hardware_used) rc = hardware_services().check_decoded_frame(frame_.get());
      if (rc < 0) {
        av_frame_unref(frame_.get());
        fail(KT_FRAME_ERR_DECODE, "hardware frame decode failed: " + ffmpeg_error_text(rc));
        return KT_FRAME_ERR_DECODE;
      }
      int handled = handle_frame(frame_.get());
      av_frame_unref(frame_.get());
      if (handled != 0) return handled;
    }
  }

  int handle_frame(AVFrame* frame) {
    if (cancel_requested(job_.cancel)) return KT_ERR_CANCELLED;
    decoded_any_ = true;
    double target = job_.interval * static_cast<double>(next_);
    double t = untimed_->time_of(frame, target);
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
      t = std::max(0.0, (frame->best_effort_timestamp - start_) * av_q2d(stream_->time_base));
    if (target > t + 0.001) return 0;
    if (next_ >= job_.end_index) return 1;

    const AVFrame* to_write = frame;
    if (is_hardware_frame(frame)) {
      // No hardware scaler or JPEG encoder exists in this build: bring the frame into
      // system memory and take the software path.
      av_frame_unref(system_frame_.get());
      int rc = av_hwframe_transfer_data(system_frame_.get(), frame, 0);
      if (rc >= 0) rc = av_frame_copy_props(system_frame_.get(), frame);
      if (rc < 0) {
        result_.message = "cannot transfer hardware frame: " + ffmpeg_error_text(rc);
        return KT_FRAME_ERR_DECODE;
      }
      to_write = system_frame_.get();
    }
    if (!encoder_logged_) {
      log_native_event("analysis_frames_jpeg", "encoder=mjpeg");
      encoder_logged_ = true;
    }
    // Analysis looks at the picture as it is shown.
    FramePtr turned = turn_frame(to_write, display_rotation(stream_));
    if (turned) to_write = turned.get();
    std::string path = analysis_frame_path(job_.output_dir, job_.interval, next_);
    int32_t rc = write_jpeg(kAnalysisFramesOp, to_write, path.c_str(), job_.frame_height, JpegSizeMode::Analysis, true);
    if (rc != 0) {
      result_.message = std::string("cannot write analysis frame (") + last_native_error() + ")";
      return rc;
    }
    ++result_.frames_written;
    job_.frame_counter->fetch_add(1);
    ++next_;
    return next_ >= job_.end_index ? 1 : 0;
  }

  const AnalysisSegmentJob& job_;
  AnalysisSegmentResult& result_;
  InputPtr input_;
  CodecContextPtr decoder_;
  FramePtr frame_;
  FramePtr system_frame_;
  AnalysisHardwareDecoder hardware_;
  const AVCodec* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  int64_t start_ = 0;
  int64_t next_ = 0;
  bool encoder_logged_ = false;
  bool decoded_any_ = false;
  std::string remembered_;
  std::optional<UntimedClock> untimed_;
  std::vector<UnusedPacketGate::Ready> ready_;
  const UnusedPacketGate* gate_ = nullptr;
};

std::thread start_with_std_thread(std::function<void()> work) { return std::thread(std::move(work)); }

// The segment threads of one call, started by the tests' starter when one is installed. A
// start that fails is recorded instead of thrown (a
// throw would leave the started threads joinable and end the process), and no thread is
// started after it; the caller waits for and joins the started ones.
class SegmentThreads {
 public:
  void reserve(size_t count) { threads_.reserve(count); }
  template <class Work>
  void emplace_back(Work&& work) {
    if (!start_failure_.empty()) return;
    try {
      threads_.push_back(starter_(std::forward<Work>(work)));
    } catch (const std::system_error& error) {
      start_failure_ = error.what();
    }
  }
  size_t size() const { return threads_.size(); }
  auto begin() { return threads_.begin(); }
  auto end() { return threads_.end(); }
  const std::string& start_failure() const { return start_failure_; }

 private:
  const AnalysisWorkerStarter starter_ =
      seams().start_analysis_worker ? seams().start_analysis_worker : start_with_std_thread;
  std::vector<std::thread> threads_;
  std::string start_failure_;
};

}  // namespace

std::string analysis_frame_path(const std::string& output_dir, double interval, int64_t index) {
  long long ms = std::llround(interval * static_cast<double>(index) * 1000.0);
  char name[64];
  std::snprintf(name, sizeof name, "frame-%012lldms.jpg", ms);
  return (std::filesystem::path(output_dir) / name).string();
}

bool configure_analysis_hardware_decoder(AVCodecContext* context, const AVCodec* decoder,
                                         AnalysisHardwareDecoder* record) {
  if (!context || !decoder || !record || !hardware_available()) return false;
  if (!hardware_services().attach_decoder(context, decoder, &record->device, &record->hardware_pixel_format))
    return false;
  context->opaque = record;
  context->get_format = select_analysis_hw_format;
  log_native_event("analysis_frames_hw_decode", "device=videotoolbox");
  return true;
}

int choose_analysis_worker_count(double duration_sec, int width, int height, bool hardware,
                                 const AnalysisHardwareDecoder* record) {
  const int length_share = parallel_parts_for_length(duration_sec, kMaxParallelSegments);
  if (length_share < 2) return 1;
  SystemResources system = query_system_resources();
  uint64_t w = static_cast<uint64_t>(std::max(width, 1));
  uint64_t h = static_cast<uint64_t>(std::max(height, 1));
  uint64_t budget = std::max<uint64_t>(24 * w * h + 64 * kAnalysisMiB, 256 * kAnalysisMiB);
  uint64_t reserve = 0;
  int memory_cap = 5;
  if (system.memory_valid) {
    reserve = std::max<uint64_t>(system.total_memory_bytes / 5, kAnalysisGiB);
    uint64_t spare = system.available_memory_bytes > reserve ? system.available_memory_bytes - reserve : 0;
    memory_cap = static_cast<int>(std::clamp<uint64_t>(spare / budget, 1, 5));
  }
  int cpu_share = parallel_cpu_share(system.logical_cpu_count);
  int workers = std::max(1, std::min({cpu_share, memory_cap, length_share}));
  // The dedicated-GPU probe reports nothing here, so no GPU limit applies.
  (void)query_d3d11_gpu_memory(nullptr);
  char line[512];
  std::snprintf(line, sizeof line,
                "duration_sec=%.1f workers=%d logical_cpus=%u available_mb=%llu reserve_mb=%llu "
                "worker_budget_mb=%llu hw_requested=%d hw_probe_active=%d gpu_guard=%d",
                duration_sec, workers, system.logical_cpu_count,
                static_cast<unsigned long long>(system.available_memory_bytes / kAnalysisMiB),
                static_cast<unsigned long long>(reserve / kAnalysisMiB),
                static_cast<unsigned long long>(budget / kAnalysisMiB), hardware ? 1 : 0,
                record && record->device ? 1 : 0, 0);
  log_native_event("analysis_frames_parallel", line);
  return workers;
}

int32_t choose_analysis_decoder_threads(uint32_t logical_cpus, int64_t segments) {
  return static_cast<int32_t>(
      std::max<int64_t>(1, static_cast<int64_t>(logical_cpus) / std::max<int64_t>(1, segments)));
}

int32_t extract_analysis_segment(const AnalysisSegmentJob& job, AnalysisSegmentResult& result) {
  SegmentRunner runner(job, result);
  return runner.run();
}

namespace {
// A frame's temporary sibling ("frame-<ms>ms.jpg.<token>.tmp") outlives a process that was
// killed while writing it; a new extraction removes those of earlier ones.
void remove_stale_frame_temporaries(const char* output_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_from_utf8(output_dir), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("frame-") && name.find("ms.jpg.") != std::string::npos && name.ends_with(".tmp")) {
      std::error_code removed;
      std::filesystem::remove(entry.path(), removed);
    }
  }
}

// One extraction as the caller asked for it.
struct FramesRequest {
  const char* source_path;
  const char* output_dir;
  double interval;
  int32_t frame_height;
  bool use_hardware;
  const int32_t* cancel;
  kt_progress_fn progress;
  void* context;
};

// The request checked and the output folder made ready (created, stale temporaries gone).
int32_t prepare_output_folder(const FramesRequest& request) {
  if (!std::isfinite(request.interval) || request.interval <= 0)
    return fail_native(KT_FRAME_ERR_TIME, kAnalysisFramesOp, "invalid frame interval");
  if (!path_exists_utf8(request.source_path))
    return fail_native(KT_FRAME_ERR_NOT_FOUND, kAnalysisFramesOp, "input not found");
  // Frames and their temporaries are written, replaced and removed by name in the folder.
  if (lies_inside_folder_utf8(request.source_path, request.output_dir) &&
      path_from_utf8(request.source_path).filename().string().starts_with("frame-"))
    return fail_native(KT_ERR_INVALID_ARGUMENT, kAnalysisFramesOp, "input and output must be different files");
  if (!create_directories_utf8(request.output_dir))
    return fail_native(KT_FRAME_ERR_WRITE, kAnalysisFramesOp, "cannot create analysis frame directory");
  remove_stale_frame_temporaries(request.output_dir);
  return 0;
}

// How the samples of the source are cut into contiguous segments. A source of unknown length
// is one segment that runs until the input ends.
struct SegmentPlan {
  bool known = false;
  int64_t samples = INT64_MAX;
  int64_t segments = 1;
  int64_t per_segment = INT64_MAX;
};

// The plan from the source's length and picture size; the source is opened only to look.
// A negative code when it cannot be opened.
int32_t plan_segments(const FramesRequest& request, SegmentPlan& plan) {
  VideoSource source;
  int rc = open_video_source(kAnalysisFramesOp, request.source_path, request.use_hardware, source);
  if (rc < 0) return rc;
  AVStream* stream = source.stream;
  AnalysisHardwareDecoder hardware_record;
  bool hardware_active =
      request.use_hardware && configure_analysis_hardware_decoder(source.decoder.get(), source.codec, &hardware_record);
  const AVCodec* codec = preferred_video_decoder(stream, source.codec, hardware_active);
  log_native_event("analysis_frames_decoder", decoder_detail(stream, codec, hardware_active) +
                                                  " hardware_requested=" + (request.use_hardware ? "1" : "0"));

  double duration = analysis_duration_seconds(source.input.get(), stream);
  plan.known = std::isfinite(duration) && duration > 0;
  if (plan.known) {
    int workers = choose_analysis_worker_count(duration, stream->codecpar->width, stream->codecpar->height,
                                               request.use_hardware, &hardware_record);
    plan.samples = std::max<int64_t>(1, static_cast<int64_t>(std::floor(duration / request.interval)) + 1);
    plan.segments = std::max<int64_t>(1, std::min<int64_t>(plan.samples, workers));
    plan.per_segment = (plan.samples + plan.segments - 1) / plan.segments;
  }
  av_buffer_unref(&hardware_record.device);
  source.decoder.reset();
  source.input.reset();
  return 0;
}

// The segments of one extraction decoded on their threads: the frames already in the folder
// are counted and skipped, a segment whose hardware decoding fails is decoded again in
// software, and progress is reported from the shared frame count while the threads run.
class SegmentExtraction {
 public:
  SegmentExtraction(const FramesRequest& request, const SegmentPlan& plan) : request_(request), plan_(plan) {}

  int32_t run(int32_t* frame_count) {
    queue_missing_segments();
    share_decoder_threads();
    start_segments();
    wait_reporting_progress();
    for (auto& thread : threads_) thread.join();
    if (!threads_.start_failure().empty())
      return fail_native(KT_ERR_EXCEPTION, kAnalysisFramesOp,
                         "cannot start analysis frame worker: " + threads_.start_failure());
    if (int32_t code = first_failure()) return code;
    log_completion();
    report_progress(request_.progress, request_.context, 1.0, "analysis frames extracted");
    *frame_count = counter_.load();
    if (*frame_count <= 0) return fail_native(KT_FRAME_ERR_DECODE, kAnalysisFramesOp, "no decodable analysis frames");
    return 0;
  }

 private:
  std::string frame_path(int64_t index) const {
    return analysis_frame_path(request_.output_dir, request_.interval, index);
  }

  // A job per segment with frames still missing; a segment's leading frames that are already
  // written count as extracted.
  void queue_missing_segments() {
    for (int64_t s = 0; s < plan_.segments; ++s) {
      int64_t first = plan_.known ? s * plan_.per_segment : 0;
      int64_t end = plan_.known ? std::min(first + plan_.per_segment, plan_.samples) : INT64_MAX;
      if (plan_.known && first >= end) break;
      if (plan_.known) {
        while (first < end && is_regular_nonempty(frame_path(first))) {
          counter_.fetch_add(1);
          ++first;
        }
      }
      if (first < end) {
        jobs_.push_back(AnalysisSegmentJob{request_.source_path, request_.output_dir, request_.interval,
                                           request_.frame_height, first, end, request_.use_hardware, request_.cancel,
                                           &counter_});
      }
    }
    results_.resize(jobs_.size());
    codes_.resize(jobs_.size(), 0);
  }

  // The decoder threads of the processor budget, shared out among the jobs.
  void share_decoder_threads() {
    if (jobs_.empty()) return;
    int32_t threads =
        choose_analysis_decoder_threads(query_system_resources().logical_cpu_count, static_cast<int64_t>(jobs_.size()));
    for (auto& job : jobs_) job.decoder_threads = threads;
    char line[96];
    std::snprintf(line, sizeof line, "segments=%zu threads_per_segment=%d", jobs_.size(), threads);
    log_native_event("analysis_frames_decoder_threads", line);
  }

  void start_segments() {
    threads_.reserve(jobs_.size());
    for (size_t j = 0; j < jobs_.size(); ++j) threads_.emplace_back([this, j] { run_segment(j); });
  }

  // On the segment's thread.
  void run_segment(size_t j) {
    AnalysisSegmentResult& result = results_[j];
    int32_t code = extract_analysis_segment(jobs_[j], result);
    if (code != 0 && code != KT_ERR_CANCELLED && result.hardware_used) code = decode_again_in_software(j);
    std::lock_guard lock(mutex_);
    codes_[j] = code;
    ++finished_;
    finished_changed_.notify_all();
  }

  // The frames the failed hardware run wrote are removed and uncounted, and the segment is
  // decoded from its start in software.
  int32_t decode_again_in_software(size_t j) {
    AnalysisSegmentResult& result = results_[j];
    log_native_event("analysis_frames_hw_fallback", result.message);
    counter_.fetch_sub(result.frames_written);
    for (int64_t k = 0; k < result.frames_written; ++k) {
      std::error_code ec;
      std::filesystem::remove(frame_path(jobs_[j].first_index + k), ec);
    }
    result = AnalysisSegmentResult{};
    AnalysisSegmentJob software = jobs_[j];
    software.hardware = false;
    return extract_analysis_segment(software, result);
  }

  // Until every started thread is done; progress is the share of the samples present (short of
  // 1 until the end), reported when it changes and only when the source's length is known.
  void wait_reporting_progress() {
    std::unique_lock lock(mutex_);
    int32_t last_reported = -1;
    while (finished_ < threads_.size()) {
      if (plan_.known && request_.progress) {
        int32_t present = counter_.load();
        if (present != last_reported) {
          last_reported = present;
          double fraction = std::clamp(
              static_cast<double>(std::min<int64_t>(present, plan_.samples)) / static_cast<double>(plan_.samples), 0.0,
              0.99);
          lock.unlock();
          report_progress(request_.progress, request_.context, fraction, "extracting analysis frames");
          lock.lock();
        }
      }
      finished_changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  // The code of the first segment that did not succeed, in segment order; 0 when all did.
  int32_t first_failure() const {
    for (size_t j = 0; j < jobs_.size(); ++j) {
      if (codes_[j] == 0) continue;
      if (codes_[j] == KT_ERR_CANCELLED) return KT_ERR_CANCELLED;
      return fail_native(codes_[j], kAnalysisFramesOp,
                         results_[j].message.empty() ? "analysis frame segment failed" : results_[j].message);
    }
    return 0;
  }

  void log_completion() const {
    int hardware_workers = 0;
    for (const auto& result : results_) hardware_workers += result.hardware_used ? 1 : 0;
    char line[128];
    std::snprintf(line, sizeof line, "frames=%d workers=%llu hardware_workers=%d", counter_.load(),
                  static_cast<unsigned long long>(jobs_.size()), hardware_workers);
    log_native_event("analysis_frames_complete", line);
  }

  const FramesRequest& request_;
  const SegmentPlan& plan_;
  std::atomic<int32_t> counter_{0};  // frames present: found in the folder or written
  std::vector<AnalysisSegmentJob> jobs_;
  std::vector<AnalysisSegmentResult> results_;  // each written by its segment's thread only
  // --- The following fields are protected by mutex_
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::vector<int32_t> codes_;
  size_t finished_ = 0;
  // ---
  SegmentThreads threads_;
};

}  // namespace

int32_t extract_analysis_frames(const char* source_path, const char* output_dir, double interval, int32_t frame_height,
                                bool use_hardware, const int32_t* cancel, kt_progress_fn progress, void* context,
                                int32_t* frame_count) {
  if (!source_path || !output_dir || !frame_count)
    return fail_native(KT_ERR_INVALID_ARGUMENT, kAnalysisFramesOp, "missing paths or output count");
  *frame_count = 0;
  const FramesRequest request{source_path, output_dir, interval, frame_height, use_hardware, cancel, progress, context};
  if (int32_t rc = prepare_output_folder(request)) return rc;
  SegmentPlan plan;
  if (int32_t rc = plan_segments(request, plan); rc < 0) return rc;
  return SegmentExtraction(request, plan).run(frame_count);
}

}  // namespace kestrova
