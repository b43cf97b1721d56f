#pragma once
// The one door through which JSON text becomes a value of the JSON library: every reader of
// the program (stored documents, answers of peers and workers, the language model's answers,
// the render app's and the update helper's files) parses through it, so that no text nested
// deeper than `kMaxDepth` ever becomes a value. Parsing itself needs no recursion, but copying,
// comparing, converting and writing a value recurse once per level, and a value nested a few
// hundred thousand levels deep ends the program there. The strict record reader
// (common/json/json_record.hpp) has the same limit.
//
//   auto doc = common::json::parse(text);            // std::expected<nlohmann::json, common::Error>
//   if (!doc) return fail("bad answer: " + doc.error().message());
//   auto loose = common::json::parse_or_discarded<nlohmann::ordered_json>(text);
//   if (loose.is_discarded()) ...
//
// Every build refuses production code that parses JSON another way: tools/check-json-parser-symbols
// reads the compiled objects of every deliverable, and only this reader's may hold the JSON
// library's parser (tools/check-json-readers, run as a test, also names the file and line of
// the spellings it knows).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace common::json {

// The deepest nesting of arrays and objects a reader accepts.
inline constexpr int kMaxDepth = 127;
// The error of a text nested deeper.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

// Whether the arrays and objects of `text` (outside its strings) nest deeper than kMaxDepth;
// a look at the bytes only, in one pass, whatever the text is.
bool nests_too_deep(std::string_view text);

// One JSON value of the text (white space around it allowed); invalid input, "recursion limit
// exceeded" when it nests too deep, else the JSON library's own error text when it is not JSON.
template <class J = nlohmann::json>
std::expected<J, common::Error> parse(std::string_view text);

// The same, with a discarded value in place of every error, for readers that only ask
// `is_discarded()`.
template <class J = nlohmann::json>
J parse_or_discarded(std::string_view text);

extern template std::expected<nlohmann::json, common::Error> parse<nlohmann::json>(std::string_view);
extern template std::expected<nlohmann::ordered_json, common::Error> parse<nlohmann::ordered_json>(std::string_view);
extern template nlohmann::json parse_or_discarded<nlohmann::json>(std::string_view);
extern template nlohmann::ordered_json parse_or_discarded<nlohmann::ordered_json>(std::string_view);

}  // namespace common::json
