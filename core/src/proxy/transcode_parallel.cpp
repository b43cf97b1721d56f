/*
 * Sizes a parallel transcode from the machine's figures and runs it. The sizing functions turn
 * processor count, memory, GPU headroom and source length into a segment count, which the caller
 * settles before it asks for the transcode. The transcode then loops over attempts, each of which
 * plans frame ranges, encodes them on threads, checks the results and muxes the part files,
 * starting again with fewer segments when memory ran out. The jobs, part paths and results are
 * filled before a thread starts and share one index; after that the threads contend only for the
 * finished count.
 */
#include "proxy/transcode_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

extern "C" {
#include <libavutil/error.h>
}
#include <thread>
#include <vector>

#include "api_support.hpp"
#include "rendering/part_muxer.hpp"
#include "path_io.hpp"
#include "test_seams.hpp"

namespace kestrova {
namespace {

using namespace internal;
namespace fs = std::filesystem;
constexpr const char* kParallel = "transcode_parallel";
constexpr uint64_t kMiB = 1048576;

}  // namespace

// A part must last at least kMinParallelPartSec, so a source of 2.5 such lengths gets 2 parts even
// when segments is 5. NaN, infinite, zero and negative durations give 1. The clamp works on
// doubles, before the cast, so a huge duration cannot overflow the int32_t.
int32_t parallel_parts_for_length(double duration_sec, int32_t segments) {
  if (!(duration_sec > 0) || !std::isfinite(duration_sec)) return 1;
  const double fit = std::floor(duration_sec / kMinParallelPartSec);
  return static_cast<int32_t>(std::clamp<double>(std::min<double>(fit, segments), 1, kMaxParallelSegments));
}

// An unknown count of 0 processors still gives one worker.
int32_t parallel_cpu_share(uint32_t logical_cpus) {
  return static_cast<int32_t>(std::clamp<uint32_t>(logical_cpus, 1, kMaxParallelSegments));
}

// Rounds the division up: 8 processors over 3 parts give (8 + 2) / 3 = 3 threads each, 9 in all.
// The 64-bit sum cannot wrap for large counts, and a parts value below 1 counts as 1, which keeps
// the divisor above zero.
int32_t parallel_part_decoder_threads(uint32_t logical_cpus, int32_t parts) {
  const int64_t shared = std::max<int64_t>(1, parts);
  return static_cast<int32_t>(std::max<int64_t>(1, (static_cast<int64_t>(logical_cpus) + shared - 1) / shared));
}

// The segment count is the smaller of the processor and memory limits, which the GPU check can
// then cut to 1. The source's length plays no part here; the caller applies it afterwards with
// parallel_parts_for_length.
AdaptiveParallelDecision choose_parallelism(const SystemResources& machine, int32_t width, int32_t height,
                                            bool hardware_requested, bool hardware_active) {
  AdaptiveParallelDecision d;
  d.logical_cpus = machine.logical_cpu_count;
  d.cpu_limit = parallel_cpu_share(machine.logical_cpu_count);
  d.hardware_requested = hardware_requested;
  d.hardware_active = hardware_active;
  uint64_t pixels = static_cast<uint64_t>(std::max(width, 1)) * static_cast<uint64_t>(std::max(height, 1));
  // Memory set aside per worker: 24 bytes a pixel plus 64 MiB, but no less than 256 MiB, or 384
  // MiB with hardware decoding. A 1920x1080 picture comes to about 111 MiB, so the minimum
  // applies; 7680x4320 comes to about 823 MiB and exceeds it.
  d.worker_budget = std::max<uint64_t>(pixels * 24 + 64 * kMiB, (hardware_active ? 384 : 256) * kMiB);
  d.memory_known = machine.memory_valid;
  if (d.memory_known) {
    d.total_memory = machine.total_memory_bytes;
    d.available_memory = machine.available_memory_bytes;
    // A fifth of the memory, and at least 1 GiB, stays out of the workers' reach. With 16 GiB in
    // total and 4 GiB available, the reserve is 3.2 GiB, about 819 MiB is usable, and a 256 MiB
    // budget allows 3 workers.
    d.reserve = std::max<uint64_t>(d.total_memory / 5, 1073741824ull);
    // The values are unsigned, so subtracting without this comparison would wrap to a huge amount
    // whenever less is available than the reserve.
    uint64_t usable = d.available_memory > d.reserve ? d.available_memory - d.reserve : 0;
    d.memory_limit =
        usable >= d.worker_budget ? static_cast<int32_t>(std::clamp<uint64_t>(usable / d.worker_budget, 1, 5)) : 1;
  } else {
    // Without memory figures there is nothing to justify a second worker.
    d.memory_limit = 1;
    d.reserve = 0;
  }
  d.segments = std::clamp(std::min(d.cpu_limit, d.memory_limit), 1, 5);
  if (hardware_active) {
    GpuMemory gpu = query_d3d11_gpu_memory(nullptr);
    if (gpu.valid) {
      d.gpu_budget_known = true;
      d.gpu_budget = gpu.budget_bytes;
      d.gpu_usage = gpu.usage_bytes;
      uint64_t headroom = gpu.budget_bytes > gpu.usage_bytes ? gpu.budget_bytes - gpu.usage_bytes : 0;
      // All or nothing: when the free GPU budget is below 24 bytes a pixel, or below 256 MiB for
      // smaller pictures, the count drops straight to 1 instead of being scaled. A failed query
      // leaves the count as it was.
      if (headroom < std::max<uint64_t>(pixels * 24, 256 * kMiB)) {
        d.gpu_guard = true;
        d.segments = 1;
      }
    }
  }
  return d;
}

AdaptiveParallelDecision choose_parallelism(int32_t width, int32_t height, bool hardware_requested,
                                            const HardwareDecoder& decoder) {
  // Hardware counts as active only with both a device and a pixel format; a request alone does not
  // raise the worker budget or start the GPU query.
  bool active = decoder.device != nullptr && decoder.pixel_format != AV_PIX_FMT_NONE;
  return choose_parallelism(query_system_resources(), width, height, hardware_requested, active);
}

void log_parallel_decision(double duration, const AdaptiveParallelDecision& d) {
  char line[1024];
  // Headroom is logged as 0 both when the budget is unknown and when it is used up;
  // gpu_budget_known in the same line tells the two apart.
  uint64_t headroom = d.gpu_budget_known && d.gpu_budget > d.gpu_usage ? d.gpu_budget - d.gpu_usage : 0;
  std::snprintf(line, sizeof line,
                "resource decision duration_sec=%.1f min_part_sec=%.0f segments=%d workers=%d logical_cpus=%u "
                "total_mb=%llu available_mb=%llu reserve_mb=%llu worker_budget_mb=%llu cpu_limit=%d "
                "memory_limit=%d memory_known=%d hw_requested=%d hw_active=%d gpu_budget_known=%d "
                "gpu_headroom_mb=%llu gpu_guard=%d",
                duration, kMinParallelPartSec, d.segments, d.segments, d.logical_cpus,
                static_cast<unsigned long long>(d.total_memory / kMiB),
                static_cast<unsigned long long>(d.available_memory / kMiB),
                static_cast<unsigned long long>(d.reserve / kMiB),
                static_cast<unsigned long long>(d.worker_budget / kMiB), d.cpu_limit, d.memory_limit,
                d.memory_known ? 1 : 0, d.hardware_requested ? 1 : 0, d.hardware_active ? 1 : 0,
                d.gpu_budget_known ? 1 : 0, static_cast<unsigned long long>(headroom / kMiB), d.gpu_guard ? 1 : 0);
  log_native_event(kParallel, line);
}

// Each part ends where the next begins, since both use the same formula, so no frame is lost or
// encoded twice. For 10 frames and 3 workers the ranges are [0, 3), [3, 6) and [6, 10). The worker
// count must not be zero.
std::pair<int64_t, int64_t> parallel_part_range(int64_t total, int32_t workers, int32_t k) {
  return {k * total / workers, (k + 1) * total / workers};
}

// transcode_video uses the same path to refuse a source lying inside this folder, because an
// attempt that runs out of memory may delete the whole folder.
std::string parallel_scratch_dir(const char* state_dir) {
  if (!state_dir || !*state_dir) return {};
  return (path_from_utf8(state_dir) / "parallel-transcode").string();
}

namespace {

// A parallel transcode as the caller asked for it.
struct ParallelRequest {
  // The pointers are borrowed: the strings, the cancel flag and the context must stay valid until
  // the last attempt has returned.
  const char* input_path;
  const char* output_path;
  double fps;
  int32_t short_side;
  const char* state_dir;
  double duration;
  bool hardware;
  const int32_t* cancel;
  kt_progress_fn progress;
  void* context;
};

// One attempt with a given number of segments: the frames cut into contiguous parts, each
// part encoded on its own thread into the scratch folder, the parts checked and muxed into the
// output. The parts are removed whatever the outcome; AVERROR(ENOMEM) asks for another attempt
// with fewer segments.
class ParallelAttempt {
 public:
  ParallelAttempt(const ParallelRequest& request, int32_t segments) : request_(request), segments_(segments) {}

  // Cleanup sits after the try block, so every result of encode_and_mux, including an early
  // failure, passes through it. The earlier returns come before any part file exists.
  int32_t run() {
    // Written as negated comparisons so that NaN is refused too.
    if (!request_.state_dir || !*request_.state_dir || !(request_.fps > 0) || !(request_.duration > 0)) {
      return fail_native(KT_ERR_INVALID_WINDOWS, kParallel, "invalid args for parallel path");
    }
    if (cancel_requested(request_.cancel)) return fail_native(KT_ERR_CANCELLED, kParallel, "cancelled");
    rate_ = av_d2q(request_.fps, 1001000);
    // The frame count and the jobs use the value of the fraction, not the raw fps, so that they
    // agree with the rate handed to the muxer.
    frames_per_second_ =
        (std::isfinite(request_.fps) && request_.fps > 0 && rate_.num > 0 && rate_.den > 0) ? av_q2d(rate_) : 1;
    scratch_ = path_from_utf8(parallel_scratch_dir(request_.state_dir).c_str());
    std::error_code ec;
    fs::create_directories(scratch_, ec);
    if (ec) return fail_native(KT_TRANSCODE_ERR_OUTPUT, kParallel, "create temp dir failed");

    int32_t code = 0;
    try {
      code = encode_and_mux();
    } catch (const std::bad_alloc&) {
      // No part thread is running here, since encode_parts joins them before it returns, so the
      // folder can go as a whole.
      fs::remove_all(scratch_, ec);
      report_native_failure(kParallel, "allocation failed");
      code = AVERROR(ENOMEM);
    }
    for (const std::string& part : parts_) fs::remove(part, ec);
    // The folder goes only when empty, which spares files that are not this attempt's parts. If it
    // is already gone, is_empty sets ec and the removal is skipped.
    if (fs::is_empty(scratch_, ec) && !ec) fs::remove(scratch_, ec);
    log_native_exit(kParallel, code);
    return code;
  }

 private:
  int32_t encode_and_mux() {
    plan_parts();
    report_progress(request_.progress, request_.context, 0.03, "parallel transcoding");
    // Checked before the results, because a part whose thread never started has no result of its
    // own to judge.
    if (!encode_parts()) return AVERROR(ENOMEM);
    if (int32_t code = first_part_failure()) return code;
    // The flag may be set after the last part succeeded, when no part reports it.
    if (cancel_requested(request_.cancel)) return fail_native(KT_ERR_CANCELLED, kParallel, "cancelled");
    log_native_event(kParallel, "segments done, start mux");
    std::error_code ec;
    // The old output is left alone until all parts have passed their checks.
    fs::remove(path_from_utf8(request_.output_path), ec);
    AVRational rate = rate_.num > 0 && rate_.den > 0 ? rate_ : AVRational{0, 1};
    return mux_parallel_output(request_.input_path, request_.output_path, parts_, results_, rate, request_.cancel,
                               request_.progress, request_.context, request_.duration, nullptr);
  }

  // A job per part with frames, each writing "part_<k>.mp4" in the scratch folder.
  void plan_parts() {
    // Rounding up keeps the last partial slot: 10.2 s at 2.5 frames per second is 25.5, so 26
    // frames. The lower bound of segments_ gives each part at least one frame, even for a very
    // short source.
    const int64_t frames =
        std::max<int64_t>(static_cast<int64_t>(std::ceil(request_.duration * frames_per_second_)), segments_);
    const int32_t decoder_threads =
        parallel_part_decoder_threads(query_system_resources().logical_cpu_count, segments_);
    char event[512];
    std::snprintf(event, sizeof event,
                  "enter duration=%.1fs fps=%.2f short=%d hw=%d segments=%d frames=%lld decoder_threads=%d",
                  request_.duration, request_.fps, request_.short_side, request_.hardware ? 1 : 0, segments_,
                  static_cast<long long>(frames), decoder_threads);
    log_native_event(kParallel, event);
    std::error_code ec;
    for (int32_t k = 0; k < segments_; ++k) {
      auto [first, end] = parallel_part_range(frames, segments_, k);
      if (end <= first) continue;
      char name[32];
      std::snprintf(name, sizeof name, "part_%03d.mp4", k);
      std::string part = (scratch_ / name).string();
      // An interrupted run may have left a part of the same name.
      fs::remove(part, ec);
      SegmentJob job;
      job.input_path = request_.input_path;
      job.output_path = part;
      job.fps = frames_per_second_;
      job.size = ShortSide{request_.short_side};
      job.hardware_decode = request_.hardware;
      job.range = FrameRange{first, end};
      job.cancel = request_.cancel;
      job.decoder_threads = decoder_threads;
      parts_.push_back(part);
      jobs_.push_back(job);
    }
    // Sized before the threads start and not resized while they run, so each thread can hold a
    // reference to its own element without a lock.
    results_.resize(jobs_.size());
  }

  // Every part on its thread, waited for; false when a thread could not be started (the
  // started ones are still waited for).
  bool encode_parts() {
    PartEncoder runner = seams().run_parallel_segment;
    if (!runner) runner = transcode_segment_video_only;
    std::vector<std::thread> threads;
    // Reserved up front: a reallocation failing between two starts would leave started
    // threads unjoined.
    threads.reserve(jobs_.size());
    bool started = true;
    for (size_t i = 0; i < jobs_.size(); ++i) {
      try {
        // i and runner are captured by value, as the loop moves on while the thread runs.
        threads.emplace_back([this, i, runner] { encode_part(i, runner); });
      } catch (const std::system_error& error) {
        report_native_failure(kParallel, error.what());
        started = false;
        break;
      } catch (const std::bad_alloc&) {
        report_native_failure(kParallel, "allocation failed");
        started = false;
        break;
      }
    }
    // The threads use this object's jobs and results, so none may outlive the call; joining also
    // makes their results visible to the checks that follow.
    for (auto& t : threads) t.join();
    return started;
  }

  // On the part's thread: its result, whatever the runner throws, and the progress of the
  // parts finished so far.
  void encode_part(size_t i, PartEncoder runner) {
    SegmentResult& result = results_[i];
    // An exception leaving a thread's function would end the whole process, so each one becomes a
    // status.
    try {
      result.status = runner(jobs_[i], &result);
    } catch (const std::bad_alloc&) {
      result.status = AVERROR(ENOMEM);
    } catch (const std::exception& error) {
      result.status = AVERROR_EXTERNAL;
      report_native_failure("transcode_segment", error.what());
    } catch (...) {
      result.status = AVERROR_EXTERNAL;
      report_native_failure("transcode_segment", "unknown exception");
    }
    // The callback runs on a part's thread with the lock held, so reports come one at a time and
    // in rising order. Failed parts count as finished too. With 4 parts the second to finish
    // reports 2 * 0.75 / 4 + 0.05 = 0.425, and the last 0.80.
    std::lock_guard lock(mutex_);
    ++finished_;
    if (request_.progress) {
      report_progress(request_.progress, request_.context,
                      std::min(static_cast<double>(finished_) * 0.75 / jobs_.size() + 0.05, 0.85),
                      "parallel transcoding");
    }
  }

  // The failure of the first part that failed or wrote nothing, in part order; 0 when none did.
  int32_t first_part_failure() const {
    for (size_t i = 0; i < results_.size(); ++i) {
      const SegmentResult& result = results_[i];
      if (result.status < 0) {
        // With the cancel flag set, any negative status is taken as the cancellation, so that the
        // caller stops instead of falling back to the single pipeline.
        if (result.status == KT_ERR_CANCELLED || cancel_requested(request_.cancel))
          return fail_native(KT_ERR_CANCELLED, kParallel, "cancelled");
        return fail_native(result.status, kParallel, part_failure_text(i, result, ffmpeg_err_str(result.status)));
      }
      // A part that reports success but holds no frames would leave a gap in the joined video.
      if (result.frames_written <= 0)
        return fail_native(KT_TRANSCODE_ERR_OUTPUT, kParallel, part_failure_text(i, result, "empty output"));
    }
    return 0;
  }

  static std::string part_failure_text(size_t i, const SegmentResult& result, const std::string& error) {
    char text[512];
    std::snprintf(text, sizeof text, "segment %zu failed rc=%d frames=%lld err=%s", i, result.status,
                  static_cast<long long>(result.frames_written), error.c_str());
    return text;
  }

  // A reference, not a copy: the request must outlive the attempt.
  const ParallelRequest& request_;
  const int32_t segments_;
  AVRational rate_{0, 1};         // the requested rate as a fraction
  double frames_per_second_ = 1;  // that fraction's value; 1 when it has none
  fs::path scratch_;
  // parts_, jobs_ and results_ run in the same order, which is the order of the frame ranges.
  std::vector<std::string> parts_;
  std::vector<SegmentJob> jobs_;
  std::vector<SegmentResult> results_;  // each written by its part's thread only
  std::mutex mutex_;                    // orders the finished count and its progress reports
  // Read and changed only under mutex_.
  size_t finished_ = 0;
};

}  // namespace

// Retries only on AVERROR(ENOMEM); any other code, success included, is returned at once. Starting
// from 5 or 4 segments it tries 2 next and then gives up; from 3 or fewer there is no second
// attempt.
int32_t transcode_parallel_adaptive(const char* input_path, const char* output_path, double fps, int32_t short_side,
                                    const char* state_dir, double duration, int32_t workers, bool hardware,
                                    const int32_t* cancel, kt_progress_fn progress, void* context) {
  const ParallelRequest request{input_path, output_path, fps,    short_side, state_dir,
                                duration,   hardware,    cancel, progress,   context};
  int32_t W = std::min(workers, 5);
  for (;;) {
    // A new object for each attempt, so the parts, results and finished count start empty and the
    // ranges are cut again for the new W.
    int32_t code = ParallelAttempt(request, W).run();
    if (code != AVERROR(ENOMEM)) return code;
    int32_t next = W < 4 ? 1 : W / 2;
    char event[128];
    std::snprintf(event, sizeof event, "retry after ENOMEM previous_segments=%d next_segments=%d", W, next);
    log_native_event(kParallel, event);
    // The event above then names 1 as the next count, but that attempt is not made here: the error
    // goes back to the caller.
    if (W < 4) return AVERROR(ENOMEM);
    // Progress drops back to 0.03, so the callback must accept a value lower than the last.
    report_progress(progress, context, 0.03, "Retrying with fewer transcode workers");
    W = W / 2;
  }
}

}  // namespace kestrova
