#include "rendering/mp4_edit_end.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "path_io.hpp"

namespace kestrova {
namespace {

// A moov box larger than this is not one the stream copy writes for a clip.
constexpr uint64_t kMaxMoovBytes = 256ull * 1024 * 1024;

uint64_t read_be(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | b[at + i];
  return value;
}

void write_be(std::vector<uint8_t>& b, size_t at, int bytes, uint64_t value) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) b[at + i] = static_cast<uint8_t>(value & 0xff);
}

// One box inside [from, to): where its payload begins and where the box ends.
struct Box {
  char type[5] = {};
  size_t payload = 0;
  size_t end = 0;
};

// The boxes directly inside [from, to); none when one of them does not fit.
std::optional<std::vector<Box>> children(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::vector<Box> boxes;
  for (size_t at = from; at < to;) {
    if (to - at < 8) return std::nullopt;
    uint64_t size = read_be(b, at, 4);
    size_t header = 8;
    if (size == 1) {
      if (to - at < 16) return std::nullopt;
      size = read_be(b, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < header || size > to - at) return std::nullopt;
    Box box;
    std::memcpy(box.type, &b[at + 4], 4);
    box.payload = at + header;
    box.end = at + size;
    boxes.push_back(box);
    at = box.end;
  }
  return boxes;
}

const Box* find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& box : boxes)
    if (std::memcmp(box.type, type, 4) == 0) return &box;
  return nullptr;
}

// A full box's duration field: its offset and width, after version and flags and the fields
// before it (`v0_before` bytes in version 0, `v1_before` in version 1).
struct Field {
  size_t at = 0;
  int bytes = 0;
};
std::optional<Field> duration_field(const std::vector<uint8_t>& b, const Box& box, size_t v0_before,
                                    size_t v1_before) {
  if (box.end - box.payload < 4) return std::nullopt;
  const bool v1 = b[box.payload] == 1;
  Field field{box.payload + 4 + (v1 ? v1_before : v0_before), v1 ? 8 : 4};
  if (field.at + field.bytes > box.end) return std::nullopt;
  return field;
}

// Movie header: creation and modification times, then the time scale, then the duration.
std::optional<Field> movie_duration(const std::vector<uint8_t>& b, const Box& mvhd) { return duration_field(b, mvhd, 12, 20); }
// Track header: creation, modification, track identifier, a reserved word, then the duration.
std::optional<Field> track_duration(const std::vector<uint8_t>& b, const Box& tkhd) { return duration_field(b, tkhd, 16, 24); }

bool is_video_track(const std::vector<uint8_t>& b, const std::vector<Box>& trak) {
  const Box* mdia = find(trak, "mdia");
  if (!mdia) return false;
  auto inside = children(b, mdia->payload, mdia->end);
  const Box* hdlr = inside ? find(*inside, "hdlr") : nullptr;
  // Version and flags, a pre-defined word, then the handler type.
  return hdlr && hdlr->end - hdlr->payload >= 12 && std::memcmp(&b[hdlr->payload + 8], "vide", 4) == 0;
}

// Cuts the edits of one edit list so that they last `limit` in all; returns their new sum, or
// none when the list does not fit its box.
std::optional<uint64_t> cut_edits(std::vector<uint8_t>& b, const Box& elst, uint64_t limit) {
  if (elst.end - elst.payload < 8) return std::nullopt;
  const bool v1 = b[elst.payload] == 1;
  const size_t entry = v1 ? 20 : 12;
  const uint64_t count = read_be(b, elst.payload + 4, 4);
  if (count > (elst.end - elst.payload - 8) / entry) return std::nullopt;
  const int bytes = v1 ? 8 : 4;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = elst.payload + 8 + i * entry;
    uint64_t duration = read_be(b, at, bytes);
    duration = std::min(duration, limit > sum ? limit - sum : 0);
    write_be(b, at, bytes, duration);
    sum += duration;
  }
  return sum;
}

}  // namespace

bool end_video_edits(std::vector<uint8_t>& moov, double end_sec) {
  if (!std::isfinite(end_sec) || end_sec <= 0) return false;
  auto top = children(moov, 0, moov.size());
  if (!top || top->size() != 1 || std::memcmp(top->front().type, "moov", 4) != 0) return false;
  auto boxes = children(moov, top->front().payload, top->front().end);
  const Box* mvhd = boxes ? find(*boxes, "mvhd") : nullptr;
  if (!mvhd) return false;
  auto movie = movie_duration(moov, *mvhd);
  if (!movie) return false;
  const uint64_t scale = read_be(moov, movie->at - 4, 4);
  if (scale == 0) return false;
  const uint64_t limit = static_cast<uint64_t>(std::llround(end_sec * static_cast<double>(scale)));

  std::vector<uint8_t> changed = moov;
  bool cut = false;
  uint64_t longest = 0;
  for (const Box& box : *boxes) {
    if (std::memcmp(box.type, "trak", 4) != 0) continue;
    auto trak = children(changed, box.payload, box.end);
    if (!trak) return false;
    const Box* tkhd = find(*trak, "tkhd");
    auto duration = tkhd ? track_duration(changed, *tkhd) : std::nullopt;
    if (!duration) return false;
    uint64_t length = read_be(changed, duration->at, duration->bytes);
    const Box* edts = find(*trak, "edts");
    auto edits = edts ? children(changed, edts->payload, edts->end) : std::nullopt;
    const Box* elst = edits ? find(*edits, "elst") : nullptr;
    if (elst && is_video_track(changed, *trak)) {
      auto sum = cut_edits(changed, *elst, limit);
      if (!sum) return false;
      length = std::min(length, *sum);
      write_be(changed, duration->at, duration->bytes, length);
      cut = true;
    }
    longest = std::max(longest, length);
  }
  if (!cut) return false;
  write_be(changed, movie->at, movie->bytes, longest);
  moov = std::move(changed);
  return true;
}

bool end_video_edits_in_file(const std::string& path, double end_sec) {
  std::fstream file(internal::path_from_utf8(path.c_str()), std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  // The top-level boxes, to the "moov".
  uint64_t at = 0;
  for (;;) {
    std::vector<uint8_t> header(16);
    file.seekg(static_cast<std::streamoff>(at));
    if (!file.read(reinterpret_cast<char*>(header.data()), 8)) return false;
    uint64_t size = read_be(header, 0, 4);
    if (size == 1) {
      if (!file.read(reinterpret_cast<char*>(header.data() + 8), 8)) return false;
      size = read_be(header, 8, 8);
    }
    if (size < 8) return false;
    if (std::memcmp(&header[4], "moov", 4) == 0) {
      if (size > kMaxMoovBytes) return false;
      std::vector<uint8_t> moov(size);
      file.seekg(static_cast<std::streamoff>(at));
      if (!file.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(size))) return false;
      if (!end_video_edits(moov, end_sec)) return false;
      file.seekp(static_cast<std::streamoff>(at));
      file.write(reinterpret_cast<const char*>(moov.data()), static_cast<std::streamsize>(size));
      file.flush();
      return static_cast<bool>(file);
    }
    at += size;
  }
}

}  // namespace kestrova
