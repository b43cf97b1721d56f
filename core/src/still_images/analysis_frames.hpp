#pragma once
// Internals of analysis-frame extraction, shared with the tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;

namespace kestrova {

// One contiguous run of samples [first_index, end_index) decoded on its own thread.
struct AnalysisSegmentJob {
  std::string source_path;
  std::string output_dir;
  double interval = 0;
  int32_t frame_height = 0;
  int64_t first_index = 0;
  int64_t end_index = 0;
  bool hardware = false;
  const int32_t* cancel = nullptr;
  std::atomic<int32_t>* frame_counter = nullptr;
  // Lets the decoder drop non-reference frames that lie wholly before the next sample:
  // nothing refers to them and they are never chosen, so the frames written stay the same.
  bool discard_unused = true;
  // FFmpeg decoding threads of this segment's software decoder.
  int32_t decoder_threads = 1;
};

struct AnalysisSegmentResult {
  int32_t code = 0;
  int32_t frames_written = 0;
  bool hardware_used = false;
  std::string message;
};

struct AnalysisHardwareDecoder {
  AVBufferRef* device = nullptr;
  int hardware_pixel_format = -1;
};

// "<dir>/frame-<12-digit milliseconds>ms.jpg" of sample index.
std::string analysis_frame_path(const std::string& output_dir, double interval, int64_t index);

bool configure_analysis_hardware_decoder(AVCodecContext* context, const AVCodec* decoder,
                                         AnalysisHardwareDecoder* record);

// Workers for a source of duration_sec: one per part of at least kMinParallelPartSec the
// source holds (1 below two parts), bounded by memory (at most 5) and by the processors'
// share of the proxy's parts (one per logical processor, at most 5).
int choose_analysis_worker_count(double duration_sec, int width, int height, bool hardware,
                                 const AnalysisHardwareDecoder* record);

// Decoding threads per segment: every logical processor, divided among the segments and at
// least 1. A short source decoded by one segment thus keeps the whole machine busy through
// FFmpeg's threads, as a plain decode would, instead of idling half of it.
int32_t choose_analysis_decoder_threads(uint32_t logical_cpus, int64_t segments);

int32_t extract_analysis_segment(const AnalysisSegmentJob& job, AnalysisSegmentResult& result);

}  // namespace kestrova
