#include "smart_clip/understanding/understanding_io.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "media/kestrova_ffi.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip::understanding {

ThumbnailExtractor media_thumbnail_extractor() {
  return [](const std::filesystem::path& video, const std::filesystem::path& output, double time_sec,
            int long_side) -> std::expected<void, common::Error> {
    return media::extract_thumbnail(video, output, time_sec, long_side);
  };
}

std::optional<nlohmann::json> load_json(const std::filesystem::path& path) {
  auto bytes = common::files::read_file(path);
  if (!bytes) return std::nullopt;
  auto value = common::json::parse_or_discarded<nlohmann::json>(*bytes);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string answer_fingerprint(const nlohmann::json& item, const local_ai::llm::LlmProvider* provider) {
  nlohmann::json model = nullptr;
  if (provider) model = nlohmann::json{{"id", provider->id()}, {"model", provider->model()}};
  return common::crypto::sha256_hex(nlohmann::json{{"item", item}, {"model", model}}.dump());
}

std::filesystem::path fingerprint_path(const std::filesystem::path& answer_file) {
  auto path = answer_file;
  path += ".input-sha256";
  return path;
}

std::optional<nlohmann::json> load_matching_answer(const std::filesystem::path& answer_file,
                                                   std::string_view fingerprint) {
  auto stored = common::files::read_file(fingerprint_path(answer_file));
  if (!stored || common::text::trim(*stored) != fingerprint) return std::nullopt;
  return load_json(answer_file);
}

std::expected<void, common::Error> store_answer(const JsonDocumentWriter& writer,
                                                const std::filesystem::path& answer_file, const nlohmann::json& answer,
                                                std::string_view fingerprint) {
  // The old fingerprint goes first, so that a crash between the two writes leaves an answer
  // that is not reused rather than a stale one that is.
  std::error_code ignored;
  std::filesystem::remove(fingerprint_path(answer_file), ignored);
  if (auto written = writer(answer_file, answer); !written) return std::unexpected(written.error());
  if (auto done = common::files::write_atomically(fingerprint_path(answer_file), fingerprint); !done)
    return std::unexpected(done.error());
  return {};
}

std::string item_number(size_t one_based) {
  std::string digits = std::to_string(one_based);
  return digits.size() >= 3 ? digits : std::string(3 - digits.size(), '0') + digits;
}

nlohmann::json text_content_item(std::string text) {
  return nlohmann::json{{"type", "text"}, {"text", std::move(text)}};
}

std::string fixed3(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

std::string frame_timestamps(const std::vector<TimedFrame>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) out += (i ? ", " : "") + fixed3(frames[i].time_sec) + "s";
  return out;
}

std::string trimmed_string_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(common::text::trim_white_space(it->get_ref<const std::string&>()));
}

}  // namespace smart_clip::understanding
