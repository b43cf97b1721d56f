/*
 * Decides from a model's metadata map alone whether its keys satisfy the rules for its kind, and
 * lists the keys a caller has to fetch for that decision. Constant key tables drive both jobs, so
 * a key added to a table is looked up and checked without further code. Checks stop at the first
 * failure and hand its text up unchanged. Parsed counts collect in a map local to one call, and
 * the rules that span several keys read that map after the single keys have passed.
 */
#include "perception/speaker_diarization/speaker_model_metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

namespace perception::speaker_diarization {

namespace {

// A Count is parsed and range-checked; a Text only has to be present and non-empty.
enum class MetadataValue { Count, Text };

struct MetadataKey {
  const char* name;
  MetadataValue value;
};

// In the order the library reads them.
constexpr std::array<MetadataKey, 7> kPyannoteKeys = {{{"sample_rate", MetadataValue::Count},
                                                       {"window_size", MetadataValue::Count},
                                                       {"receptive_field_size", MetadataValue::Count},
                                                       {"receptive_field_shift", MetadataValue::Count},
                                                       {"num_speakers", MetadataValue::Count},
                                                       {"powerset_max_classes", MetadataValue::Count},
                                                       {"num_classes", MetadataValue::Count}}};
// Kept apart from the embedding tables because its value picks which of them applies.
constexpr MetadataKey kFramework = {"framework", MetadataValue::Text};
constexpr std::array<MetadataKey, 4> kGeneralEmbeddingKeys = {{{"output_dim", MetadataValue::Count},
                                                               {"sample_rate", MetadataValue::Count},
                                                               {"normalize_samples", MetadataValue::Count},
                                                               {"language", MetadataValue::Text}}};
// Shares output_dim, sample_rate and language with the general table, which is why metadata_keys
// drops duplicates.
constexpr std::array<MetadataKey, 6> kNemoEmbeddingKeys = {{{"output_dim", MetadataValue::Count},
                                                            {"feat_dim", MetadataValue::Count},
                                                            {"sample_rate", MetadataValue::Count},
                                                            {"window_size_ms", MetadataValue::Count},
                                                            {"window_stride_ms", MetadataValue::Count},
                                                            {"language", MetadataValue::Text}}};
constexpr std::array<std::string_view, 2> kGeneralFrameworks = {"wespeaker", "3d-speaker"};
constexpr std::string_view kNemoFramework = "nemo";
// The largest power set the library's mapping builds: single speakers and pairs.
constexpr int64_t kMaxPowersetClasses = 2;

using Counts = std::map<std::string, int64_t>;

std::string missing_key(const char* key) { return std::string("'") + key + "' does not exist in the metadata"; }

// The value of one key by its rule; counts are kept for the checks across keys.
std::expected<void, common::Error> check_key(const ModelMetadata& metadata, const MetadataKey& key, Counts& counts) {
  auto found = metadata.find(key.name);
  // An empty value gets the same refusal as an absent key, so later code may rely on a non-empty
  // string.
  if (found == metadata.end() || found->second.empty())
    return std::unexpected(common::Error::failed(missing_key(key.name)));
  if (key.value == MetadataValue::Text) return {};
  const std::string& text = found->second;
  int64_t count = 0;
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // compared too: "16000 Hz" parses as 16000 but is refused. A number too large for int64_t comes
  // back as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Holding counts to 32 bits also keeps the pair product in check_pyannote inside int64_t: two
  // factors below 2^31 multiply to less than 2^62.
  if (error != std::errc() || end != text.data() + text.size() || count > INT32_MAX || count < INT32_MIN)
    return std::unexpected(common::Error::failed("Invalid value '" + text + "' for '" + key.name + "'"));
  // "-5" parses and is refused here, while "-3000000000" has already failed above as out of range.
  if (count < 0)
    return std::unexpected(common::Error::failed("Invalid value " + std::to_string(count) + " for '" + key.name + "'"));
  counts[key.name] = count;
  return {};
}

std::expected<void, common::Error> check_keys(const ModelMetadata& metadata, std::span<const MetadataKey> keys,
                                              Counts& counts) {
  for (const MetadataKey& key : keys)
    if (auto checked = check_key(metadata, key, counts); !checked) return checked;
  return {};
}

// The single-key checks come first so that the lookups below find stored entries; operator[] would
// otherwise create a missing count as 0.
std::expected<void, common::Error> check_pyannote(const ModelMetadata& metadata) {
  Counts counts;
  if (auto checked = check_keys(metadata, kPyannoteKeys, counts); !checked) return checked;
  // Zero passes check_key as a count, so the two divisors need a test of their own.
  for (const char* divisor : {"window_size", "receptive_field_shift"})
    if (counts[divisor] == 0)
      return std::unexpected(common::Error::failed(std::string("Invalid value 0 for '") + divisor + "'"));
  const int64_t powerset = counts["powerset_max_classes"], speakers = counts["num_speakers"];
  if (powerset > kMaxPowersetClasses)
    return std::unexpected(
        common::Error::failed("powerset_max_classes = " + std::to_string(powerset) + " is currently not supported!"));
  // The silence class, then one class per speaker, then one per pair of speakers.
  const int64_t needed = 1 + (powerset >= 1 ? speakers : 0) + (powerset >= 2 ? speakers * (speakers - 1) / 2 : 0);
  // For example, 3 speakers with powerset_max_classes 2 need 1 + 3 + 3 = 7 classes, so 7 passes
  // and 6 is refused. With powerset_max_classes 0 the silence class alone is enough. More classes
  // than needed are accepted.
  if (counts["num_classes"] < needed)
    return std::unexpected(common::Error::failed(
        "Invalid value " + std::to_string(counts["num_classes"]) + " for 'num_classes': " + std::to_string(speakers) +
        " speakers with powerset_max_classes " + std::to_string(powerset) + " need " + std::to_string(needed)));
  return {};
}

// The framework is compared exactly, including case, and selects the key table. The parsed counts
// are dropped afterwards, as no embedding rule spans two keys.
std::expected<void, common::Error> check_embedding(const ModelMetadata& metadata) {
  Counts counts;
  if (auto checked = check_key(metadata, kFramework, counts); !checked) return checked;
  // at cannot throw here, because check_key has just found the key.
  const std::string& framework = metadata.at(kFramework.name);
  for (std::string_view general : kGeneralFrameworks)
    if (framework == general) return check_keys(metadata, kGeneralEmbeddingKeys, counts);
  if (framework == kNemoFramework) return check_keys(metadata, kNemoEmbeddingKeys, counts);
  return std::unexpected(common::Error::failed("Unsupported model_type: " + framework));
}

}  // namespace

// An embedding model's framework is not known before its metadata is read, so the keys of both
// tables are returned: framework, the four general ones and the three that NeMo adds, eight in
// all.
std::vector<std::string> metadata_keys(SpeakerModelKind kind) {
  std::vector<std::string> keys;
  auto add = [&](std::span<const MetadataKey> list) {
    for (const MetadataKey& key : list)
      if (std::find(keys.begin(), keys.end(), key.name) == keys.end()) keys.emplace_back(key.name);
  };
  if (kind == SpeakerModelKind::Segmentation) {
    add(kPyannoteKeys);
  } else {
    add(std::span<const MetadataKey>(&kFramework, 1));
    add(kGeneralEmbeddingKeys);
    add(kNemoEmbeddingKeys);
  }
  return keys;
}

std::expected<void, common::Error> check_metadata(const ModelMetadata& metadata, SpeakerModelKind kind) {
  return kind == SpeakerModelKind::Segmentation ? check_pyannote(metadata) : check_embedding(metadata);
}

}  // namespace perception::speaker_diarization
