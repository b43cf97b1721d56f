#pragma once
// How the caption, segment and reframe builders read the loosely typed members of analysis
// documents: whole milliseconds, seconds turned into milliseconds, text cut by characters.
// A missing or ill-typed member reads as absent; nothing here fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pipeline::documents {

// The member when it is a non-negative integer.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& object, const char* key);

// The member (seconds, a finite number) x 1000 rounded half away from zero, negative values
// giving 0; none when it is missing or not a finite number.
std::optional<uint64_t> rounded_ms(const nlohmann::json& object, const char* key);

// Rounds half away from zero; negative and non-finite values give 0, huge ones saturate.
uint64_t round_ms(double value);

// The first `count` characters (code points) of the text.
std::string first_characters(std::string_view text, size_t count);

// The member when it is a string.
const std::string* string_member(const nlohmann::json& object, const char* key);

const nlohmann::json& empty_object();

}  // namespace pipeline::documents
