#pragma once
// The small vocabulary of localized events: the 14 canonical event types, the key moment of
// an event (the instant that decides it), its display label, and the tolerant reading of a
// number. Pure functions: no state, no I/O, no errors.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace smart_clip::understanding {

// One of setup, combat, knock, elimination, finish, death, squad_wipe, escape, objective,
// movement, dialogue, idle, ui, other (the text trimmed, ASCII lower-cased, "-" and " " as
// "_", looked up exactly).
std::string canonical_event_type(std::string_view text);
// knock, elimination, finish, death or squad_wipe.
bool is_decisive_event_type(std::string_view type);
// "Knock", "Death", "Finish", "Squad wipe", "Elimination", else "Key moment".
std::string key_moment_label(std::string_view type);
// The key moment object {time_sec, type, label, confidence, evidence} of an event on the
// window [start, end] (start <= end), or none when its type names no decisive instant.
std::optional<nlohmann::json> normalize_event_key_moment(const nlohmann::json& event, std::string_view event_type,
                                                         double start, double end, double confidence);
// `key` of an object as a double when it holds any JSON number; none otherwise.
std::optional<double> number(const nlohmann::json& object, std::string_view key);

}  // namespace smart_clip::understanding
