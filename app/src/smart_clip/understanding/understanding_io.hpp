#pragma once
// What the understanding stages need from outside clip finding, handed in by the node that
// runs them: the publisher of JSON documents (the graph's artifact writer), the thumbnail
// extraction of the media core, progress and cancellation. Also the input fingerprints kept
// beside the per-item answers, so that an answer is reused only for the item and the model it
// was made for.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "smart_clip/signal_types.hpp"

namespace local_ai::llm {
class LlmProvider;
}

namespace smart_clip::understanding {

// Publishes a JSON document (sorted keys, pretty-printed) atomically; the writer's error on failure.
using JsonDocumentWriter =
    std::function<std::expected<void, common::Error>(const std::filesystem::path& path, const nlohmann::json& value)>;
// Writes one JPEG of the source frame at `time_sec`, long side `long_side` (0: native).
using ThumbnailExtractor = std::function<std::expected<void, common::Error>(
    const std::filesystem::path& video, const std::filesystem::path& output, double time_sec, int long_side)>;
// Hands a message and an already mapped fraction (0..1) on; an error stops the stage.
using StageProgressSink =
    std::function<std::expected<void, common::Error>(const std::string& message, double fraction)>;

// The media core's thumbnail extraction.
ThumbnailExtractor media_thumbnail_extractor();

// Reads and parses a JSON file; none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> load_json(const std::filesystem::path& path);

// The fingerprint of the input an answer was made from: the item and the model of `provider`
// (none: no model).
std::string answer_fingerprint(const nlohmann::json& item, const local_ai::llm::LlmProvider* provider);
// "<file>.input-sha256" beside the answer file.
std::filesystem::path fingerprint_path(const std::filesystem::path& answer_file);
// The stored answer when its file parses and the fingerprint beside it equals `fingerprint`.
std::optional<nlohmann::json> load_matching_answer(const std::filesystem::path& answer_file,
                                                   std::string_view fingerprint);
// Writes the answer through `writer`, then the fingerprint beside it.
std::expected<void, common::Error> store_answer(const JsonDocumentWriter& writer,
                                                const std::filesystem::path& answer_file, const nlohmann::json& answer,
                                                std::string_view fingerprint);

// NNN: at least three digits, zero-padded ("001", "1234").
std::string item_number(size_t one_based);

// The content item {"type": "text", "text": text} of a request.
nlohmann::json text_content_item(std::string text);
// A time with exactly three decimals ("12.500").
std::string fixed3(double seconds);
// The times of frames as "12.500s, 13.000s" (empty for no frame).
std::string frame_timestamps(const std::vector<TimedFrame>& frames);
// `key` of an object trimmed (Unicode white space) when it is a string; "" otherwise.
std::string trimmed_string_at(const nlohmann::json& object, std::string_view key);

}  // namespace smart_clip::understanding
