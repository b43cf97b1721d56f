// Fuzz target: the metadata of a speaker model as the check before sherpa-onnx reads it. The
// input's first byte picks the kind (even: segmentation, odd: embedding), the rest is lines of
// "key=value". Properties: no crash; a model the check accepts carries every count it needs as
// a decimal number of 0 or more, and a refusal always says why.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "perception/speaker_diarization/speaker_model_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = data[0] % 2 == 0 ? perception::speaker_diarization::SpeakerModelKind::Segmentation
                                     : perception::speaker_diarization::SpeakerModelKind::Embedding;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  perception::speaker_diarization::ModelMetadata metadata;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos)
      metadata[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  auto checked = perception::speaker_diarization::check_metadata(metadata, kind);
  if (!checked) {
    FUZZ_CHECK(!checked.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  const char* counts[] = {"sample_rate"};
  for (const char* key : counts) {
    auto found = metadata.find(key);
    FUZZ_CHECK(found != metadata.end(), key);
    int64_t value = -1;
    auto [end, error] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
    FUZZ_CHECK(error == std::errc() && end == found->second.data() + found->second.size() && value >= 0, found->second);
  }
  return 0;
}
