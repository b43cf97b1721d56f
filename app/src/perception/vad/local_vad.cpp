#include "perception/vad/local_vad.hpp"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>

#include "perception/file_io.hpp"

namespace perception::vad {
namespace {

const perception::SessionTexts kTexts{
    .create_options = "Cannot create Silero VAD session: {}",
    .optimize = "Cannot optimize Silero VAD model: {}",
    .threads = "Cannot configure Silero VAD threads: {}",
    .accelerated = "",
    .cpu = "Cannot initialize Silero VAD: {}",
};

constexpr size_t kStateSize = 2 * 1 * 128;

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint32_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// The one-window step of the model: context and window in, probability out, state carried.
class WindowRunner {
 public:
  explicit WindowRunner(OrtSession* session) : session_(session) {}

  std::expected<float, std::string> run(const float* samples, size_t count) {
    std::array<float, kContext + kWindow> input{};
    std::copy(context_.begin(), context_.end(), input.begin());
    std::copy(samples, samples + count, input.begin() + kContext);
    std::copy(input.end() - kContext, input.end(), context_.begin());

    auto input_tensor = perception::float_tensor(input.data(), input.size(), {1, int64_t(input.size())});
    if (!input_tensor) return std::unexpected("Cannot create Silero VAD input: " + input_tensor.error().message());
    auto state_tensor = perception::float_tensor(state_.data(), state_.size(), {2, 1, 128});
    if (!state_tensor) return std::unexpected("Cannot create Silero VAD state: " + state_tensor.error().message());
    int64_t rate = kSampleRate;
    auto rate_tensor = perception::int64_tensor(&rate, 1, {});
    if (!rate_tensor) return std::unexpected("Cannot create Silero VAD sample rate: " + rate_tensor.error().message());

    auto outputs =
        perception::run(session_, {"input", "state", "sr"},
                        {input_tensor->get(), state_tensor->get(), rate_tensor->get()}, {"output", "stateN"});
    if (!outputs) return std::unexpected("Silero VAD inference failed: " + outputs.error().message());
    auto probability = perception::float_elements((*outputs)[0].get());
    if (!probability)
      return std::unexpected("Silero VAD returned invalid probabilities: " + probability.error().message());
    auto state = perception::float_elements((*outputs)[1].get());
    if (!state) return std::unexpected("Silero VAD returned invalid state: " + state.error().message());
    std::fill(state_.begin(), state_.end(), 0.0f);
    std::copy(state->first, state->first + std::min(state->second, state_.size()), state_.begin());
    return probability->second > 0 ? probability->first[0] : 0.0f;
  }

 private:
  OrtSession* session_;
  std::array<float, kContext> context_{};
  std::array<float, kStateSize> state_{};
};

}  // namespace

std::expected<perception::Session, common::Error> create_session(const perception::OnnxServices& onnx) {
  return perception::create_cpu_session(onnx, embedded_model(), kTexts, 1);
}

std::expected<std::vector<float>, common::Error> read_wav(const std::filesystem::path& path) {
  auto read = perception::read_file(path);
  if (!read) return std::unexpected(read.error());
  return parse_wav(*read);
}

std::expected<std::vector<float>, common::Error> parse_wav(std::string_view bytes) {
  const bool accepted = bytes.size() >= 44 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0 &&
                        little_endian(bytes, 22, 2) == 1 && little_endian(bytes, 24, 4) == kSampleRate &&
                        little_endian(bytes, 34, 2) == 16;
  if (!accepted) return std::unexpected(common::Error::invalid_input(kFormatError));
  std::vector<float> samples;
  samples.reserve((bytes.size() - 44) / 2);
  for (size_t at = 44; at + 1 < bytes.size(); at += 2)
    samples.push_back(static_cast<float>(static_cast<int16_t>(little_endian(bytes, at, 2))) / 32768.0f);
  return samples;
}

std::expected<Segments, common::Error> speech_segments(const std::filesystem::path& path,
                                                       const perception::OnnxServices& onnx) {
  auto samples = read_wav(path);
  if (!samples) return std::unexpected(samples.error());
  return speech_segments_for_samples(*samples, onnx);
}

std::expected<Segments, common::Error> speech_segments_for_samples(const std::vector<float>& samples,
                                                                   const perception::OnnxServices& onnx) {
  if (samples.empty()) return Segments{};
  auto probabilities = infer_probabilities(samples, onnx);
  if (!probabilities) return std::unexpected(probabilities.error());
  const auto raw = segment_probabilities(*probabilities, samples.size());
  return to_seconds(pad_and_merge(raw, samples.size()));
}

std::expected<std::vector<float>, common::Error> infer_probabilities(const std::vector<float>& samples,
                                                                     const perception::OnnxServices& onnx) {
  auto session = create_session(onnx);
  if (!session) return std::unexpected(session.error());
  WindowRunner runner(session->get());
  std::vector<float> probabilities;
  probabilities.reserve((samples.size() + kWindow - 1) / kWindow);
  for (size_t at = 0; at < samples.size(); at += kWindow) {
    auto p = runner.run(samples.data() + at, std::min(kWindow, samples.size() - at));
    if (!p) return std::unexpected(common::Error::failed(p.error()));
    probabilities.push_back(*p);
  }
  return probabilities;
}

std::vector<SampleSpan> segment_probabilities(const std::vector<float>& probabilities, uint64_t n) {
  std::vector<SampleSpan> segments;
  bool triggered = false;
  bool silence_set = false;
  uint64_t start = 0;
  uint64_t silence_start = 0;
  for (size_t k = 0; k < probabilities.size(); ++k) {
    const float p = probabilities[k];
    const uint64_t s = uint64_t(k) * kWindow;
    const uint64_t e = std::min<uint64_t>(s + kWindow, n);
    auto length_rule = [&] {
      if (minus(e, start) >= kMaxSegment) {
        segments.push_back({start, e});
        triggered = silence_set = false;
      } else {
        triggered = true;
      }
    };
    if (p >= kSpeechThreshold) {
      silence_set = false;
      if (!triggered) start = s;
      length_rule();
    } else if (!(p < kSilenceThreshold)) {  // in between, or not a number
      if (triggered) length_rule();
    } else if (triggered) {
      if (!silence_set) silence_start = s;
      if (minus(e, start) >= kMaxSegment) {
        segments.push_back({start, e});
        triggered = silence_set = false;
      } else if (minus(e, silence_start) < kMinSilence) {
        silence_set = true;
      } else {
        if (minus(silence_start, start) >= kMinSpeech) segments.push_back({start, silence_start});
        triggered = silence_set = false;
      }
    }
  }
  if (triggered && minus(n, start) >= kMinSpeech) segments.push_back({start, n});
  return segments;
}

std::vector<SampleSpan> pad_and_merge(const std::vector<SampleSpan>& raw, uint64_t n) {
  std::vector<SampleSpan> padded;
  for (size_t i = 0; i < raw.size(); ++i) {
    uint64_t start = minus(raw[i].start, kPadding);
    if (i > 0) start = std::max(start, (raw[i - 1].end + raw[i].start) / 2);
    uint64_t end = std::min(raw[i].end + kPadding, n);
    if (i + 1 < raw.size()) end = std::min(end, (raw[i].end + raw[i + 1].start) / 2);
    padded.push_back({start, end});
  }
  std::vector<SampleSpan> merged;
  for (const auto& span : padded) {
    if (!merged.empty() && span.start <= merged.back().end + kMergeGap &&
        minus(span.end, merged.back().start) <= kMaxSegment) {
      merged.back().end = span.end;
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

Segments to_seconds(const std::vector<SampleSpan>& spans) {
  Segments out;
  for (const auto& span : spans)
    out.emplace_back(double(span.start) / kSampleRate, double(minus(span.end, span.start)) / kSampleRate);
  return out;
}

}  // namespace perception::vad
