#include "smart_clip/discovery/wav_squares.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "smart_clip/recall_settings.hpp"

namespace smart_clip::discovery {

namespace {
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

bool read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

constexpr uint64_t kHeaderBytes = 44;
}  // namespace

std::expected<std::unique_ptr<WavSquares>, common::Error> WavSquares::open(const std::string& path,
                                                                           OpenStatus* status) {
  *status = OpenStatus::NoAudio;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kHeaderBytes + 2) {
    ::close(fd);
    return nullptr;
  }
  unsigned char h[kHeaderBytes];
  if (!read_at(fd, h, sizeof h, 0)) {
    ::close(fd);
    return nullptr;
  }
  bool canonical = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
                   std::memcmp(h + 12, "fmt ", 4) == 0 && le32(h + 16) == 16 && le16(h + 20) == 1 &&
                   le16(h + 22) == 1 && le32(h + 24) == kAnalysisSampleRate && le16(h + 34) == 16 &&
                   std::memcmp(h + 36, "data", 4) == 0;
  if (!canonical) {
    ::close(fd);
    return std::unexpected(
        common::Error::invalid_input("Analysis audio " + path + " is not a canonical 16 kHz mono 16-bit PCM WAV file"));
  }
  std::unique_ptr<WavSquares> wav(new WavSquares());
  wav->fd_ = fd;
  wav->samples_ = (static_cast<uint64_t>(st.st_size) - kHeaderBytes) / 2;
  // One streaming pass for the checkpoints.
  std::vector<unsigned char> chunk(kBlock * 2 * 64);
  uint64_t total = 0, done = 0;
  wav->checkpoints_.push_back(0);
  while (done < wav->samples_) {
    uint64_t want = std::min<uint64_t>(wav->samples_ - done, chunk.size() / 2);
    if (!read_at(fd, chunk.data(), want * 2, kHeaderBytes + done * 2)) {
      return nullptr;  // unreadable: no usable audio
    }
    for (uint64_t i = 0; i < want; ++i) {
      int64_t x = static_cast<int16_t>(le16(&chunk[i * 2]));
      total += static_cast<uint64_t>(x * x);
      if ((done + i + 1) % kBlock == 0) wav->checkpoints_.push_back(total);
    }
    done += want;
  }
  *status = OpenStatus::Ok;
  return wav;
}

WavSquares::~WavSquares() {
  if (fd_ >= 0) ::close(fd_);
}

const std::vector<uint64_t>& WavSquares::block(uint64_t index) {
  auto it = cache_.find(index);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.second);
    return it->second.first;
  }
  if (cache_.size() >= kCachedBlocks) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  uint64_t first = index * kBlock;
  uint64_t count = std::min<uint64_t>(kBlock, samples_ - first);
  std::vector<unsigned char> raw(count * 2);
  std::vector<uint64_t> inner(count + 1, 0);
  if (read_at(fd_, raw.data(), raw.size(), kHeaderBytes + first * 2)) {
    for (uint64_t i = 0; i < count; ++i) {
      int64_t x = static_cast<int16_t>(le16(&raw[i * 2]));
      inner[i + 1] = inner[i] + static_cast<uint64_t>(x * x);
    }
  }
  lru_.push_front(index);
  auto [pos, _] = cache_.emplace(index, std::make_pair(std::move(inner), lru_.begin()));
  return pos->second.first;
}

uint64_t WavSquares::prefix(uint64_t k) {
  uint64_t index = k / kBlock;
  uint64_t offset = k % kBlock;
  if (offset == 0) {
    if (index < checkpoints_.size()) return checkpoints_[index];
  }
  return checkpoints_[index] + block(index)[offset];
}

uint64_t WavSquares::sum_of_squares(uint64_t a, uint64_t b) {
  if (b <= a) return 0;
  return prefix(b) - prefix(a);
}

}  // namespace smart_clip::discovery
