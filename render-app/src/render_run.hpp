#pragma once
// One render: the spec and the source in, a finished MP4 (H.264, AAC, fast start) out. The
// video is written under a temporary name beside the output and renamed only when complete,
// so a failed render never leaves a partial file where a good one was.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

struct _FcCharSet;  // fontconfig's character set

namespace kestrova::render {

enum class RenderFailure {
  bad_input,  // the spec, the source or the caption text cannot be rendered
  failed,     // decoding, encoding or writing failed
  stopped,    // the stop flag was raised
};

struct RenderRequest {
  std::string spec_path;
  std::string source_path;
  std::string output_path;
  std::string audio_override_path;  // raw s16le 48 kHz stereo PCM; empty when none
  const std::atomic<bool>* stop = nullptr;
  std::function<void(double)> progress;  // fraction 0..1 of the output written
};

struct RenderError {
  RenderFailure kind = RenderFailure::failed;
  std::string message;
};

struct RenderResult {
  bool ok = false;
  RenderError error;
  std::string encoder;             // the video encoder's name
  std::vector<std::string> notes;  // what the render changed to get done, one line each
};

// Reads the spec file of the request and renders it.
RenderResult render_video_spec(const RenderRequest& request);

// Renders a spec already read; the request's spec path is not used.
struct VideoSpec;
RenderResult render_spec(const VideoSpec& spec, const RenderRequest& request);

// The source's picture size, start time, length and whether it has sound. With a keyframe slot,
// also the time of the video key frame at or before keyframe_target_ms.
struct SourceInfo;
std::expected<SourceInfo, common::Error> probe_source(const std::string& path, int64_t* keyframe_probe_ms,
                                                      int64_t keyframe_target_ms);

// The characters the installed scalable fonts can draw (the caption renderer draws no bitmap
// font), looked up once through fontconfig.
class FontCoverage {
 public:
  FontCoverage();
  ~FontCoverage();
  FontCoverage(const FontCoverage&) = delete;
  FontCoverage& operator=(const FontCoverage&) = delete;

  bool draws(char32_t c) const;

  // The text (UTF-8) with every character no font can draw replaced by U+FFFD, or by "?" when
  // no font draws that either; each replaced character is appended to `replaced` as U+XXXX,
  // once. Spaces, controls, zero-width marks and the emoji presentation selector draw nothing
  // and are kept.
  std::string drawable(const std::string& text, std::vector<std::string>* replaced) const;

 private:
  ::_FcCharSet* chars_ = nullptr;
};

}  // namespace kestrova::render
