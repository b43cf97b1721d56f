#include "pipeline/nodes/frame_index.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "common/json/json_reader.hpp"
#include "common/log/logger.hpp"
#include "smart_clip/evidence/frame_image.hpp"

namespace pipeline::nodes {

namespace {

// ChaCha with 12 rounds, keyed from a 64-bit seed by the PCG32 expansion.
class ChaCha12 {
 public:
  explicit ChaCha12(uint64_t seed) {
    // PCG32 expansion of the seed into 32 key bytes.
    const uint64_t mul = 6364136223846793005ull, inc = 11634580027462260723ull;
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < 8; ++i) {
      seed = seed * mul + inc;
      uint32_t xorshifted = static_cast<uint32_t>(((seed >> 18) ^ seed) >> 27);
      uint32_t rot = static_cast<uint32_t>(seed >> 59);
      uint32_t x = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
      std::memcpy(&key[i * 4], &x, 4);
    }
    for (size_t i = 0; i < 8; ++i) std::memcpy(&key_[i], &key[i * 4], 4);
  }

  uint32_t next_u32() {
    if (index_ >= 16) refill();
    return block_[index_++];
  }
  uint64_t next_u64() {
    uint64_t lo = next_u32();
    uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }
  // Uniform in [0, range), range > 0, by widening multiplication with rejection.
  uint64_t below(uint64_t range) {
    if (range <= UINT32_MAX) {
      uint32_t r = static_cast<uint32_t>(range);
      uint32_t zone = (r << __builtin_clz(r)) - 1;
      for (;;) {
        uint64_t m = uint64_t(next_u32()) * r;
        if (static_cast<uint32_t>(m) <= zone) return m >> 32;
      }
    }
    uint64_t zone = (range << __builtin_clzll(range)) - 1;
    for (;;) {
      unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * range;
      if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
    }
  }

 private:
  static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  void refill() {
    uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = key_[i];
    state[12] = static_cast<uint32_t>(counter_);
    state[13] = static_cast<uint32_t>(counter_ >> 32);
    state[14] = state[15] = 0;
    uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    auto quarter = [&](int a, int b, int c, int d) {
      x[a] += x[b];
      x[d] = rotl(x[d] ^ x[a], 16);
      x[c] += x[d];
      x[b] = rotl(x[b] ^ x[c], 12);
      x[a] += x[b];
      x[d] = rotl(x[d] ^ x[a], 8);
      x[c] += x[d];
      x[b] = rotl(x[b] ^ x[c], 7);
    };
    for (int round = 0; round < 12; round += 2) {
      quarter(0, 4, 8, 12);
      quarter(1, 5, 9, 13);
      quarter(2, 6, 10, 14);
      quarter(3, 7, 11, 15);
      quarter(0, 5, 10, 15);
      quarter(1, 6, 11, 12);
      quarter(2, 7, 8, 13);
      quarter(3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) block_[i] = x[i] + state[i];
    ++counter_;
    index_ = 0;
  }

  uint32_t key_[8]{};
  uint64_t counter_ = 0;
  uint32_t block_[16]{};
  size_t index_ = 16;
};

std::optional<nlohmann::json> read_index(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json doc = common::json::parse_or_discarded<nlohmann::json>(buffer.str());
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto schema = doc.find("schema_version");
  if (schema == doc.end() || *schema != kFrameIndexSchema) return std::nullopt;
  auto frames = doc.find("frame_paths");
  if (frames == doc.end() || !frames->is_array()) return std::nullopt;
  return doc;
}

std::optional<TimedFrame> frame_of(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto t = element.find("time_sec");
  auto p = element.find("path");
  if (t == element.end() || !t->is_number() || p == element.end() || !p->is_string()) return std::nullopt;
  return TimedFrame{t->get<double>(), p->get<std::string>()};
}

}  // namespace

std::expected<std::vector<TimedFrame>, common::Error> load_extracted_frames(const std::filesystem::path& frames_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(frames_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  std::vector<TimedFrame> frames;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    const std::string prefix = "frame-", suffix = "ms.jpg";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!middle.empty() && middle[0] == '+') middle.erase(0, 1);
    if (middle.empty() || !std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t ms = 0;
    auto [end, err] = std::from_chars(middle.data(), middle.data() + middle.size(), ms);
    if (err != std::errc() || end != middle.data() + middle.size()) continue;
    frames.push_back({static_cast<double>(ms) / 1000.0, it->path().string()});
  }
  std::stable_sort(frames.begin(), frames.end(),
                   [](const TimedFrame& a, const TimedFrame& b) { return a.time_sec < b.time_sec; });
  if (frames.empty()) return std::unexpected(common::Error::failed("No analysis frames were extracted"));
  return frames;
}

std::vector<TimedFrame> sample_vision_frames(const std::vector<TimedFrame>& frames) {
  uint64_t n = frames.size();
  if (n == 0) return {};
  uint64_t k = std::max<uint64_t>(n / 6, 1);
  ChaCha12 rng(42);
  std::vector<uint64_t> chosen;
  if (k <= 11) {
    // Floyd's algorithm.
    std::unordered_set<uint64_t> seen;
    for (uint64_t j = n - k; j < n; ++j) {
      uint64_t t = rng.below(j + 1);
      if (seen.count(t)) t = j;
      seen.insert(t);
      chosen.push_back(t);
    }
  } else {
    std::vector<uint64_t> indexes(n);
    for (uint64_t i = 0; i < n; ++i) indexes[i] = i;
    for (uint64_t i = 0; i < k; ++i) {
      uint64_t j = i + rng.below(n - i);
      std::swap(indexes[i], indexes[j]);
    }
    chosen.assign(indexes.begin(), indexes.begin() + static_cast<std::ptrdiff_t>(k));
  }
  std::sort(chosen.begin(), chosen.end());
  std::vector<TimedFrame> out;
  for (uint64_t i : chosen) out.push_back(frames[i]);
  return out;
}

nlohmann::json frame_index_document(const std::vector<TimedFrame>& frames, const std::vector<TimedFrame>& sampled,
                                    const std::string& audio_path, const std::string& asr_path, double duration_sec,
                                    double fps, uint32_t height) {
  auto list = [](const std::vector<TimedFrame>& f) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : f) out.push_back({{"path", x.path}, {"time_sec", x.time_sec}});
    return out;
  };
  double duration = std::isnan(duration_sec) ? 1.0 : std::max(duration_sec, 1.0);
  return {{"asr_path", asr_path},
          {"audio_path", audio_path},
          {"duration_sec", duration},
          {"frame_paths", list(frames)},
          {"frame_sampling",
           {{"deduplicated", false},
            {"fps", fps},
            {"height", height},
            {"source", "original_video"},
            {"width", "auto_even"}}},
          {"sampled_frames", list(sampled)},
          {"schema_version", kFrameIndexSchema}};
}

std::optional<std::vector<TimedFrame>> load_preprocessed_frames(const std::filesystem::path& index_path) {
  auto doc = read_index(index_path);
  if (!doc) return std::nullopt;
  std::vector<TimedFrame> frames;
  std::error_code ec;
  for (const auto& element : (*doc)["frame_paths"]) {
    auto frame = frame_of(element);
    if (frame && std::filesystem::is_regular_file(frame->path, ec)) frames.push_back(std::move(*frame));
  }
  if (frames.empty()) return std::nullopt;
  return frames;
}

std::optional<std::vector<TimedFrame>> load_cached_preprocessed_frames(const std::filesystem::path& index_path,
                                                                       const common::log::LogSink& log) {
  auto doc = read_index(index_path);
  if (!doc) return std::nullopt;
  std::vector<TimedFrame> frames;
  std::error_code ec;
  for (const auto& element : (*doc)["frame_paths"]) {
    auto frame = frame_of(element);
    if (!frame) return std::nullopt;
    bool regular = std::filesystem::is_regular_file(frame->path, ec);
    if (!regular || !smart_clip::evidence::image_decodes(frame->path)) {
      log.write_line("warn", "analysis-frames",
                     "invalidating corrupt cached analysis frame checkpoint path=" + frame->path);
      if (regular) std::filesystem::remove(frame->path, ec);
      return std::nullopt;
    }
    frames.push_back(std::move(*frame));
  }
  if (frames.empty()) return std::nullopt;
  return frames;
}

}  // namespace pipeline::nodes
