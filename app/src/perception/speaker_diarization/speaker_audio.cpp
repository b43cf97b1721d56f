#include "perception/speaker_diarization/speaker_audio.hpp"

#include <cmath>
#include <cstring>

#include "perception/file_io.hpp"
#include "perception/speaker_diarization/speaker_diarization.hpp"

namespace perception::speaker_diarization {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint32_t le(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t k = 0; k < width; ++k) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  return value;
}

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
};

std::unexpected<WavError> header_fault(std::string message) { return std::unexpected(WavError{std::move(message), true}); }

std::expected<Format, WavError> read_format(std::string_view chunk) {
  if (chunk.size() < 16) return header_fault("the fmt chunk is shorter than 16 bytes");
  Format format{static_cast<uint16_t>(le(chunk, 0, 2)), static_cast<uint16_t>(le(chunk, 2, 2)), le(chunk, 4, 4),
                static_cast<uint16_t>(le(chunk, 14, 2))};
  if (format.tag == kFormatExtensible) {
    if (chunk.size() < 26) return header_fault("the extensible fmt chunk is shorter than 26 bytes");
    format.tag = static_cast<uint16_t>(le(chunk, 24, 2));
  }
  if (format.tag != kFormatPcm && format.tag != kFormatFloat)
    return header_fault("unsupported WAV sample format " + std::to_string(format.tag));
  if (format.channels == 0) return header_fault("the WAV file declares no channels");
  return format;
}

float decode(std::string_view data, size_t at, const Format& format, size_t width) {
  if (format.tag == kFormatFloat) {
    uint32_t bits = le(data, at, 4);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  uint32_t raw = le(data, at, width);
  int64_t value = width == 1 ? static_cast<int64_t>(raw) - 128  // 8-bit WAV samples are unsigned
                             : static_cast<int64_t>(raw) - ((raw >> (8 * width - 1)) & 1 ? (int64_t{1} << (8 * width)) : 0);
  double scale = format.bits == 0 ? 1.0 : std::ldexp(1.0, format.bits - 1);
  return static_cast<float>(static_cast<double>(value) / scale);
}

std::expected<std::vector<float>, WavError> decode_all(std::string_view data, uint32_t declared, const Format& format) {
  bool float_ok = format.tag == kFormatFloat && format.bits == 32;
  bool int_ok = format.tag == kFormatPcm && format.bits >= 1 && format.bits <= 32;
  if (!float_ok && !int_ok)
    return std::unexpected(WavError{"unsupported sample width of " + std::to_string(format.bits) + " bits"});
  size_t width = (format.bits + 7) / 8;
  if (data.size() < declared) return std::unexpected(WavError{"the data chunk ends before its declared length"});
  std::vector<float> samples;
  samples.reserve(declared / width);
  for (size_t at = 0; at + width <= declared; at += width) samples.push_back(decode(data, at, format, width));
  if (declared % width != 0) return std::unexpected(WavError{"the data chunk ends inside a sample"});
  return samples;
}

}  // namespace

std::expected<WavSamples, WavError> parse_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return header_fault("not a RIFF WAVE file");
  std::optional<Format> format;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    std::string_view id = bytes.substr(at, 4);
    uint32_t length = le(bytes, at + 4, 4);
    std::string_view body = bytes.substr(at + 8);
    if (id == "fmt ") {
      auto read = read_format(body.substr(0, std::min<size_t>(length, body.size())));
      if (!read) return std::unexpected(read.error());
      format = *read;
    } else if (id == "data") {
      if (!format) return header_fault("the data chunk comes before the fmt chunk");
      auto samples = decode_all(body, length, *format);
      if (!samples) return std::unexpected(WavError{samples.error().message, false, format->sample_rate, format->channels});
      return WavSamples{format->sample_rate, format->channels, std::move(*samples)};
    }
    if (body.size() < length + (length & 1u)) break;
    at += 8 + static_cast<size_t>(length) + (length & 1u);
  }
  return header_fault(format ? "the WAV file has no data chunk" : "the WAV file has no fmt chunk");
}

std::expected<std::vector<float>, common::Error> read_audio_mono_16khz(const std::filesystem::path& path) {
  auto bytes = perception::read_file(path);
  if (!bytes)
    return std::unexpected(
        common::Error::failed("Could not read speaker audio " + path.string() + ": " + bytes.error().message()));
  auto wav = parse_wav(*bytes);
  std::string().swap(*bytes);  // decoded: the file's memory goes back now (clear() would keep it)
  if (!wav && wav.error().header_error)
    return std::unexpected(
        common::Error::failed("Could not read speaker audio " + path.string() + ": " + wav.error().message));
  uint32_t rate = wav ? wav->sample_rate : wav.error().sample_rate;
  uint16_t channels = wav ? wav->channels : wav.error().channels;
  if (rate != kSampleRate || channels != 1)
    return std::unexpected(common::Error::failed(
        "Speaker audio must be mono " + std::to_string(kSampleRate) + " Hz WAV after extraction; " + path.string() +
        " is " + std::to_string(rate) + " Hz with " + std::to_string(channels) + " channels"));
  if (!wav) return std::unexpected(common::Error::failed(wav.error().message));
  if (wav->samples.empty()) return std::unexpected(common::Error::failed("Speaker audio is empty: " + path.string()));
  return std::move(wav->samples);
}

}  // namespace perception::speaker_diarization
