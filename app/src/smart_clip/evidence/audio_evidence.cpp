#include "smart_clip/evidence/audio_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "common/text/utf8.hpp"

namespace smart_clip::evidence {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr double kSampleRate = 16000;

double number_or(const nlohmann::json& candidate, const char* key, double fallback) {
  auto it = candidate.find(key);
  return it != candidate.end() && it->is_number() ? it->get<double>() : fallback;
}

uint64_t whole_milliseconds(double seconds) {
  const double ms = seconds * 1000;
  if (!(ms > 0)) return 0;
  if (ms >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

uint64_t sample_index(double seconds, uint64_t sample_count) {
  const double rounded = std::round(seconds * kSampleRate);  // halves away from zero
  if (!(rounded < static_cast<double>(sample_count))) return sample_count;
  return rounded > 0 ? static_cast<uint64_t>(rounded) : 0;
}

void put_u32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::string candidate_audio_file_name(double start_sec, double end_sec) {
  char name[96];
  std::snprintf(name, sizeof name, "candidate-v2-%09llu-%09llu.wav",
                static_cast<unsigned long long>(whole_milliseconds(start_sec)),
                static_cast<unsigned long long>(whole_milliseconds(end_sec)));
  return name;
}

std::expected<void, common::Error> attach_candidate_audio_evidence(const fs::path& analysis_dir,
                                                                   const fs::path& analysis_wav,
                                                                   std::vector<nlohmann::json>& candidates) {
  auto source = common::files::read_file(analysis_wav);
  if (!source) return std::unexpected(common::Error::failed(source.error().message));
  const std::string& wav = *source;
  if (wav.size() <= kHeaderBytes) return {};

  const fs::path folder = analysis_dir / "candidate-audio-evidence";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(error_text(ec)));
  const uint64_t sample_count = (wav.size() - kHeaderBytes) / 2;

  for (auto& candidate : candidates) {
    double start = number_or(candidate, "start_sec", 0);
    if (!(start >= 0)) start = 0;  // also NaN
    double end = number_or(candidate, "end_sec", start);
    if (!(end >= start)) end = start;
    const fs::path path = folder / candidate_audio_file_name(start, end);
    if (!common::text::is_valid_utf8_path(path))
      return std::unexpected(common::Error::failed("path contains invalid UTF-8 characters"));

    const uint64_t first = sample_index(start, sample_count);
    const uint64_t last = std::max(first, sample_index(end, sample_count));
    const size_t data_bytes = static_cast<size_t>(2 * (last - first));

    const auto existing = fs::status(path, ec);
    const bool reusable =
        !ec && fs::is_regular_file(existing) && fs::file_size(path, ec) == data_bytes + kHeaderBytes && !ec;
    if (!reusable) {
      std::string clip = wav.substr(0, kHeaderBytes);
      put_u32(clip, 4, static_cast<uint32_t>(data_bytes + 36));
      put_u32(clip, 40, static_cast<uint32_t>(data_bytes));
      clip.append(wav, kHeaderBytes + 2 * first, data_bytes);
      // Written to "<name>.wav.tmp" and renamed over the old file: a reader never sees half a clip.
      if (auto written = common::files::write_atomically(path, clip); !written) return std::unexpected(written.error());
    }
    candidate["evidence_audio_path"] = path.string();
  }
  return {};
}

}  // namespace smart_clip::evidence
