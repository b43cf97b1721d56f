#include "local_ai/user_files/model_file_kind.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "common/text/utf8.hpp"

namespace local_ai::user_files {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" on disk
constexpr std::array<char, 4> kGgufMagic{'G', 'G', 'U', 'F'};
// Bounds no real model comes near; they keep a hostile header from asking for absurd work.
constexpr uint64_t kMaxTensors = 1u << 20;
constexpr uint64_t kMaxKeyValues = 1u << 20;
constexpr uint64_t kMaxNameBytes = 1u << 16;
constexpr uint32_t kMaxDims = 4;
constexpr int kMaxArrayDepth = 8;
constexpr uint64_t kDefaultAlignment = 32;
// The metadata keys this reader interprets, and the longest text it keeps of a name.
constexpr std::string_view kAlignmentKey = "general.alignment";
constexpr std::string_view kArchitectureKey = "general.architecture";
constexpr std::string_view kTypeKey = "general.type";
constexpr std::string_view kVisionEncoderPrefix = "clip.";
constexpr uint64_t kMaxMetadataText = 256;
constexpr std::string_view kProjectorType = "mmproj";
constexpr std::string_view kProjectorArchitecture = "clip";
constexpr std::string_view kAdapterType = "adapter";
constexpr std::string_view kModelType = "model";

// Bytes per block and elements per block of each ggml tensor type; 0 where the type is gone
// or unknown.
struct TypeSize {
  uint32_t bytes;
  uint32_t block;
};
constexpr std::array<TypeSize, 40> kTypeSizes = {{
    {4, 1},    {2, 1},    {18, 32},  {20, 32},  {0, 0},    {0, 0},    {22, 32},  {24, 32},  {34, 32},  {36, 32},
    {84, 256}, {110, 256}, {144, 256}, {176, 256}, {210, 256}, {292, 256}, {66, 256}, {74, 256}, {98, 256}, {50, 256},
    {18, 32},  {110, 256}, {82, 256}, {136, 256}, {1, 1},    {2, 1},    {4, 1},    {8, 1},    {8, 1},    {56, 256},
    {2, 1},    {0, 0},    {0, 0},    {0, 0},    {54, 256}, {66, 256}, {0, 0},    {0, 0},    {0, 0},    {17, 32},
}};

std::optional<TypeSize> type_size(uint32_t type) {
  if (type >= kTypeSizes.size() || kTypeSizes[type].bytes == 0) return std::nullopt;
  return kTypeSizes[type];
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// A reading position over the bytes; every read is bounded by the source's size.
class Cursor {
 public:
  explicit Cursor(const ByteSource& bytes) : bytes_(bytes) {}
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  template <class T>
  std::expected<T, std::string> get() {
    T value{};
    if (left() < sizeof(T) || !bytes_.read(pos_, &value, sizeof(T))) return std::unexpected(cut());
    pos_ += sizeof(T);
    return value;
  }
  std::expected<void, std::string> skip(uint64_t count) {
    if (count > left()) return std::unexpected(cut());
    pos_ += count;
    return {};
  }
  std::expected<std::string, std::string> text(uint64_t length) {
    if (length > left() || length > kMaxNameBytes) return std::unexpected(cut());
    std::string out(length, '\0');
    if (length && !bytes_.read(pos_, out.data(), length)) return std::unexpected(cut());
    pos_ += length;
    return out;
  }
  std::string cut() const {
    return "it is truncated: it ends at byte " + std::to_string(bytes_.size()) + " inside its header";
  }

 private:
  const ByteSource& bytes_;
  uint64_t pos_ = 0;
};

std::string truncated(uint64_t needed, uint64_t size) {
  return "it is truncated: its tensors need " + std::to_string(needed) + " bytes, the file has " +
         std::to_string(size);
}

// The bytes of a tensor with these dimensions; none when its type is unknown.
std::expected<std::optional<uint64_t>, std::string> tensor_bytes(uint32_t type, const uint64_t* dims, uint32_t count) {
  uint64_t elements = 1;
  for (uint32_t i = 0; i < count; ++i)
    if (mul_overflows(elements, dims[i], elements)) return std::unexpected(std::string("a tensor is impossibly large"));
  auto size = type_size(type);
  if (!size) return std::optional<uint64_t>();
  if (count == 0 || dims[0] % size->block != 0)
    return std::unexpected(std::string("a tensor's row does not fill whole blocks of its type"));
  uint64_t bytes = 0;
  if (mul_overflows(elements / size->block, size->bytes, bytes))
    return std::unexpected(std::string("a tensor is impossibly large"));
  return std::optional<uint64_t>(bytes);
}

// ---- GGUF ------------------------------------------------------------------------------------

enum GgufType : uint32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64,
};

std::optional<uint64_t> fixed_size(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return std::nullopt;
  }
}

class GgufReader {
 public:
  explicit GgufReader(const ByteSource& bytes) : bytes_(bytes), in_(bytes) {}

  std::expected<ModelHeader, std::string> read() {
    if (auto skipped = in_.skip(4); !skipped) return std::unexpected(skipped.error());
    auto version = in_.get<uint32_t>();
    if (!version) return std::unexpected(version.error());
    if (*version < 2 || *version > 3)
      return std::unexpected("its GGUF version " + std::to_string(*version) + " is not supported");
    auto tensors = in_.get<uint64_t>();
    auto pairs = tensors ? in_.get<uint64_t>() : std::expected<uint64_t, std::string>(std::unexpected(tensors.error()));
    if (!pairs) return std::unexpected(pairs.error());
    if (*tensors == 0 || *tensors > kMaxTensors || *pairs > kMaxKeyValues)
      return std::unexpected(std::string("its header counts are not those of a model"));
    for (uint64_t i = 0; i < *pairs; ++i)
      if (auto pair = key_value(); !pair) return std::unexpected(pair.error());
    return tensor_table(*tensors);
  }

 private:
  std::expected<std::string, std::string> string() {
    auto length = in_.get<uint64_t>();
    if (!length) return std::unexpected(length.error());
    return in_.text(*length);
  }

  std::expected<void, std::string> skip_string() {
    auto length = in_.get<uint64_t>();
    if (!length) return std::unexpected(length.error());
    return in_.skip(*length);
  }

  std::expected<void, std::string> skip_value(uint32_t type, int depth) {
    if (auto size = fixed_size(type)) return in_.skip(*size);
    if (type == kString) return skip_string();
    if (type != kArray || depth >= kMaxArrayDepth)
      return std::unexpected("it holds a value of unknown type " + std::to_string(type));
    auto element = in_.get<uint32_t>();
    if (!element) return std::unexpected(element.error());
    auto count = in_.get<uint64_t>();
    if (!count) return std::unexpected(count.error());
    if (auto size = fixed_size(*element)) {
      uint64_t bytes = 0;
      if (mul_overflows(*count, *size, bytes)) return std::unexpected(in_.cut());
      return in_.skip(bytes);
    }
    // Every element takes at least one byte, so the count is bounded by what is left.
    if (*count > in_.left()) return std::unexpected(in_.cut());
    for (uint64_t i = 0; i < *count; ++i)
      if (auto item = skip_value(*element, depth + 1); !item) return item;
    return {};
  }

  std::expected<void, std::string> key_value() {
    auto key = string();
    if (!key) return std::unexpected(key.error());
    auto type = in_.get<uint32_t>();
    if (!type) return std::unexpected(type.error());
    if (*key == kAlignmentKey) return alignment(*type);
    if (*key == kArchitectureKey) return metadata_text(*key, *type, metadata_.architecture);
    if (*key == kTypeKey) return metadata_text(*key, *type, metadata_.type);
    if (key->size() > kVisionEncoderPrefix.size() && key->starts_with(kVisionEncoderPrefix))
      metadata_.vision_encoder_keys = true;
    return skip_value(*type, 0);
  }

  // A key this reader interprets: given once, of its one type.
  std::expected<void, std::string> first_of_its_kind(const std::string& key, uint32_t type, uint32_t wanted) {
    if (!seen_.insert(key).second) return std::unexpected("its metadata gives " + key + " twice");
    if (type != wanted) return std::unexpected("its metadata gives " + key + " with a value of type " + std::to_string(type));
    return {};
  }

  std::expected<void, std::string> alignment(uint32_t type) {
    if (auto once = first_of_its_kind(std::string(kAlignmentKey), type, kU32); !once) return once;
    auto alignment = in_.get<uint32_t>();
    if (!alignment) return std::unexpected(alignment.error());
    if (*alignment == 0 || (*alignment & (*alignment - 1)) != 0)
      return std::unexpected("its alignment " + std::to_string(*alignment) + " is not a power of two");
    alignment_ = *alignment;
    return {};
  }

  std::expected<void, std::string> metadata_text(const std::string& key, uint32_t type, std::string& out) {
    if (auto once = first_of_its_kind(key, type, kString); !once) return once;
    auto length = in_.get<uint64_t>();
    if (!length) return std::unexpected(length.error());
    if (*length > kMaxMetadataText) return std::unexpected("its metadata gives " + key + " a text too long for a name");
    auto value = in_.text(*length);
    if (!value) return std::unexpected(value.error());
    out = common::text::lossy_utf8(*value);
    return {};
  }

  std::expected<ModelHeader, std::string> tensor_table(uint64_t count) {
    uint64_t furthest = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (auto name = skip_string(); !name) return std::unexpected(name.error());
      auto dims = in_.get<uint32_t>();
      if (!dims) return std::unexpected(dims.error());
      if (*dims == 0 || *dims > kMaxDims) return std::unexpected(std::string("a tensor has an impossible shape"));
      std::array<uint64_t, kMaxDims> shape{};
      for (uint32_t d = 0; d < *dims; ++d) {
        auto extent = in_.get<uint64_t>();
        if (!extent) return std::unexpected(extent.error());
        shape[d] = *extent;
      }
      auto type = in_.get<uint32_t>();
      auto offset = type ? in_.get<uint64_t>() : std::expected<uint64_t, std::string>(std::unexpected(type.error()));
      if (!offset) return std::unexpected(offset.error());
      auto bytes = tensor_bytes(*type, shape.data(), *dims);
      if (!bytes) return std::unexpected(bytes.error());
      uint64_t end = 0;
      // A tensor of a type this reader does not know still starts inside the file.
      if (__builtin_add_overflow(*offset, bytes->value_or(1), &end)) return std::unexpected(truncated(~0ull, size()));
      furthest = std::max(furthest, end);
    }
    const uint64_t data_start = (in_.pos() + alignment_ - 1) / alignment_ * alignment_;
    uint64_t data_end = 0;
    if (__builtin_add_overflow(data_start, furthest, &data_end) || data_end > size())
      return std::unexpected(truncated(data_end, size()));
    return ModelHeader{ModelKind::kGguf, count, data_end, metadata_};
  }

  uint64_t size() const { return bytes_.size(); }

  const ByteSource& bytes_;
  Cursor in_;
  uint64_t alignment_ = kDefaultAlignment;
  GgufMetadata metadata_;
  // The interpreted keys met so far (at most three).
  std::set<std::string> seen_;
};

// ---- whisper.cpp's ggml -------------------------------------------------------------------------

class GgmlReader {
 public:
  explicit GgmlReader(const ByteSource& bytes) : bytes_(bytes), in_(bytes) {}

  std::expected<ModelHeader, std::string> read() {
    if (auto skipped = in_.skip(4); !skipped) return std::unexpected(skipped.error());
    if (auto params = hyperparameters(); !params) return std::unexpected(params.error());
    if (auto mel = mel_filters(); !mel) return std::unexpected(mel.error());
    if (auto words = vocabulary(); !words) return std::unexpected(words.error());
    return tensors();
  }

 private:
  std::expected<int32_t, std::string> positive() {
    auto value = in_.get<int32_t>();
    if (!value) return std::unexpected(value.error());
    if (*value <= 0) return std::unexpected(std::string("its hyperparameters are not those of a Whisper model"));
    return *value;
  }

  // n_vocab, the audio and text context, state, heads and layers, n_mels; then the weight type.
  std::expected<void, std::string> hyperparameters() {
    for (int i = 0; i < 10; ++i) {
      auto value = positive();
      if (!value) return std::unexpected(value.error());
      if (i == 0) vocabulary_size_ = *value;
    }
    auto ftype = in_.get<int32_t>();
    if (!ftype) return std::unexpected(ftype.error());
    return {};
  }

  std::expected<void, std::string> mel_filters() {
    auto mels = positive();
    if (!mels) return std::unexpected(mels.error());
    auto fft = positive();
    if (!fft) return std::unexpected(fft.error());
    uint64_t floats = 0;
    if (mul_overflows(static_cast<uint64_t>(*mels), static_cast<uint64_t>(*fft) * 4, floats))
      return std::unexpected(in_.cut());
    return in_.skip(floats);
  }

  std::expected<void, std::string> vocabulary() {
    auto count = in_.get<int32_t>();
    if (!count) return std::unexpected(count.error());
    if (*count < 0 || static_cast<uint64_t>(*count) > in_.left() / 4) return std::unexpected(in_.cut());
    for (int32_t i = 0; i < *count; ++i) {
      auto length = in_.get<uint32_t>();
      if (!length) return std::unexpected(length.error());
      if (auto word = in_.skip(*length); !word) return word;
    }
    return {};
  }

  std::expected<ModelHeader, std::string> tensors() {
    uint64_t count = 0;
    while (!in_.at_end()) {
      if (++count > kMaxTensors) return std::unexpected(std::string("it holds more tensors than any model"));
      auto dims = in_.get<int32_t>();
      auto name_length = dims ? in_.get<int32_t>() : std::expected<int32_t, std::string>(std::unexpected(dims.error()));
      auto type =
          name_length ? in_.get<int32_t>() : std::expected<int32_t, std::string>(std::unexpected(name_length.error()));
      if (!type) return std::unexpected(type.error());
      if (*dims <= 0 || static_cast<uint32_t>(*dims) > kMaxDims || *name_length <= 0 ||
          static_cast<uint64_t>(*name_length) > kMaxNameBytes || *type < 0)
        return std::unexpected(std::string("a tensor has an impossible shape"));
      std::array<uint64_t, kMaxDims> shape{};
      for (int32_t d = 0; d < *dims; ++d) {
        auto extent = positive();
        if (!extent) return std::unexpected(extent.error());
        shape[d] = static_cast<uint64_t>(*extent);
      }
      if (auto name = in_.skip(static_cast<uint64_t>(*name_length)); !name) return std::unexpected(name.error());
      auto bytes = tensor_bytes(static_cast<uint32_t>(*type), shape.data(), static_cast<uint32_t>(*dims));
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return std::unexpected("a tensor has the unknown type " + std::to_string(*type));
      if (**bytes > in_.left()) {
        uint64_t needed = in_.pos() + **bytes;
        return std::unexpected(truncated(needed, bytes_.size()));
      }
      (void)in_.skip(**bytes);
    }
    if (count == 0) return std::unexpected(std::string("it holds no tensors: it is truncated"));
    return ModelHeader{ModelKind::kWhisperGgml, count, bytes_.size()};
  }

  const ByteSource& bytes_;
  Cursor in_;
  int32_t vocabulary_size_ = 0;
};

// A regular file read with pread; the descriptor is closed with the source.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t count) const override {
    auto* at = static_cast<char*>(out);
    while (count > 0) {
      const ssize_t n = ::pread(fd_, at, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

std::string article_label(ModelKind kind) {
  return kind == ModelKind::kGguf ? "a GGUF model" : "a Whisper model";
}

}  // namespace

GgufRole gguf_role(const GgufMetadata& m) {
  if (m.type == kProjectorType || m.architecture == kProjectorArchitecture || m.vision_encoder_keys)
    return GgufRole::kProjector;
  if (m.type == kAdapterType) return GgufRole::kAdapter;
  if (!m.architecture.empty() && (m.type.empty() || m.type == kModelType)) return GgufRole::kLanguageModel;
  return GgufRole::kUnknown;
}

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The metadata that shows the role, in the file's own words.
std::string evidence(const GgufMetadata& m, GgufRole role) {
  switch (role) {
    case GgufRole::kProjector:
      if (m.type == kProjectorType) return "general.type " + in_quotes(m.type);
      if (m.architecture == kProjectorArchitecture) return "general.architecture " + in_quotes(m.architecture);
      return "it holds the keys of a vision encoder";
    case GgufRole::kAdapter: return "general.type " + in_quotes(m.type);
    case GgufRole::kLanguageModel: return "general.architecture " + in_quotes(m.architecture);
    case GgufRole::kUnknown: break;
  }
  if (!m.type.empty()) return "general.type " + in_quotes(m.type);
  return "no general.architecture";
}

std::string_view role_label(GgufRole role) {
  switch (role) {
    case GgufRole::kLanguageModel: return "a language model";
    case GgufRole::kProjector: return "a vision projector";
    case GgufRole::kAdapter: return "a LoRA adapter";
    case GgufRole::kUnknown: break;
  }
  return "a model of no known kind";
}

}  // namespace

std::optional<std::string> gguf_role_refusal(const GgufMetadata& metadata, GgufRole wanted) {
  const GgufRole role = gguf_role(metadata);
  if (role == wanted) return std::nullopt;
  if (role == GgufRole::kUnknown)
    return "its metadata does not say what it is (" + evidence(metadata, role) + "), so it is not " +
           std::string(role_label(wanted));
  return "it is " + std::string(role_label(role)) + " (" + evidence(metadata, role) + "), not " +
         std::string(role_label(wanted));
}

std::string_view kind_label(ModelKind kind) { return kind == ModelKind::kGguf ? "GGUF model" : "Whisper model"; }

bool MemorySource::read(uint64_t offset, void* out, size_t count) const {
  if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
  if (count) std::memcpy(out, bytes_.data() + offset, count);
  return true;
}

std::optional<ModelKind> sniff(const ByteSource& bytes) {
  std::array<char, 4> magic{};
  if (bytes.size() < magic.size() || !bytes.read(0, magic.data(), magic.size())) return std::nullopt;
  if (magic == kGgufMagic) return ModelKind::kGguf;
  uint32_t word = 0;
  std::memcpy(&word, magic.data(), sizeof word);
  if (word == kGgmlMagic) return ModelKind::kWhisperGgml;
  return std::nullopt;
}

namespace {

std::expected<ModelHeader, std::string> model_header_of(const ByteSource& bytes, ModelKind expected) {
  if (bytes.size() == 0) return std::unexpected(std::string("it is empty (0 bytes)"));
  auto kind = sniff(bytes);
  if (!kind) return std::unexpected("it is not " + article_label(expected) + ": its first bytes are no model header");
  if (*kind != expected)
    return std::unexpected("it is not " + article_label(expected) + ": it is " + article_label(*kind));
  if (*kind == ModelKind::kGguf) return GgufReader(bytes).read();
  return GgmlReader(bytes).read();
}

}  // namespace

std::expected<ModelHeader, common::Error> inspect(const ByteSource& bytes, ModelKind expected) {
  auto header = model_header_of(bytes, expected);
  if (!header) return std::unexpected(common::Error::invalid_input(std::move(header.error())));
  return std::move(*header);
}

std::expected<ModelHeader, common::Error> inspect_file(const fs::path& path, ModelKind expected) {
  const std::string name = common::text::lossy_utf8(path.native());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::Error::failed("Cannot open " + name + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(common::Error::invalid_input(name + " is not a model file: it is not a regular file"));
  }
  FileSource source(fd, static_cast<uint64_t>(st.st_size));
  auto header = inspect(source, expected);
  if (!header)
    return std::unexpected(common::Error::invalid_input(
        name + " cannot be used as the " + std::string(kind_label(expected)) + ": " + header.error().message()));
  return *header;
}

}  // namespace local_ai::user_files
