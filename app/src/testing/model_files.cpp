#include "testing/model_files.hpp"

#include <fstream>
#include <vector>

namespace testing_support {

namespace {

template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_gguf_string(std::string& out, const std::string& text) {
  put<uint64_t>(out, text.size());
  out += text;
}

}  // namespace

std::string gguf_with(const std::vector<GgufEntry>& entries) {
  std::string out = "GGUF";
  put<uint32_t>(out, 3);  // version
  put<uint64_t>(out, 1);  // tensors
  put<uint64_t>(out, entries.size() + 1);  // key-value pairs, the alignment last
  for (const GgufEntry& e : entries) {
    put_gguf_string(out, e.key);
    if (const auto* text = std::get_if<std::string>(&e.value)) {
      put<uint32_t>(out, 8);  // string
      put_gguf_string(out, *text);
    } else if (const auto* flag = std::get_if<bool>(&e.value)) {
      put<uint32_t>(out, 7);  // bool
      out.push_back(*flag ? 1 : 0);
    } else {
      put<uint32_t>(out, 4);  // u32
      put<uint32_t>(out, std::get<uint32_t>(e.value));
    }
  }
  put_gguf_string(out, "general.alignment");
  put<uint32_t>(out, 4);  // u32
  put<uint32_t>(out, 32);
  put_gguf_string(out, "token_embd.weight");
  put<uint32_t>(out, 2);
  put<uint64_t>(out, 32);
  put<uint64_t>(out, 2);
  put<uint32_t>(out, 0);  // F32
  put<uint64_t>(out, 0);  // offset
  out.resize((out.size() + 31) / 32 * 32, '\0');
  for (int i = 0; i < 64; ++i) put<float>(out, static_cast<float>(i));
  return out;
}

std::string small_gguf() { return gguf_with({{"general.architecture", std::string("llama")}}); }

std::string small_projector_gguf() {
  return gguf_with({{"general.architecture", std::string("clip")},
                    {"general.type", std::string("mmproj")},
                    {"clip.has_vision_encoder", true},
                    {"clip.projector_type", std::string("gemma3")}});
}

std::string small_whisper_model() {
  std::string out;
  put<uint32_t>(out, 0x67676d6c);
  // n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, ftype
  for (int32_t v : {3, 1, 4, 1, 1, 1, 4, 1, 1, 2}) put<int32_t>(out, v);
  put<int32_t>(out, 1);
  put<int32_t>(out, 2);  // mel filters: 2 x 3 floats
  put<int32_t>(out, 3);
  for (int i = 0; i < 6; ++i) put<float>(out, 0.5f);
  put<int32_t>(out, 3);
  for (std::string word : {"a", "bc", "def"}) {
    put<uint32_t>(out, static_cast<uint32_t>(word.size()));
    out += word;
  }
  struct Tensor {
    std::string name;
    int32_t type;
    std::vector<int32_t> dims;
    size_t bytes;
  };
  for (const Tensor& t : {Tensor{"encoder.conv1.bias", 0, {4}, 16}, Tensor{"decoder.token_embedding.weight", 1, {4, 2}, 16}}) {
    put<int32_t>(out, static_cast<int32_t>(t.dims.size()));
    put<int32_t>(out, static_cast<int32_t>(t.name.size()));
    put<int32_t>(out, t.type);
    for (int32_t d : t.dims) put<int32_t>(out, d);
    out += t.name;
    out.append(t.bytes, '\x01');
  }
  return out;
}

std::filesystem::path write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace testing_support
