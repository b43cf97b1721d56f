#include "shell/services/system_language.hpp"

#include <string_view>

#include "common/text/utf8.hpp"

namespace shell::services {

namespace {

// Longer entries are not language names; the same bound as the conversion buffer of the
// system's own list.
constexpr size_t kMaxEntryBytes = 127;

// "ll_CC.codeset@modifier" -> "ll-CC"; none for the portable locales and empty entries.
std::optional<std::string> to_language_tag(std::string_view entry) {
  if (size_t at = entry.find('@'); at != std::string_view::npos) entry = entry.substr(0, at);
  if (size_t dot = entry.find('.'); dot != std::string_view::npos) entry = entry.substr(0, dot);
  if (entry.empty() || entry == "C" || entry == "POSIX") return std::nullopt;
  std::string tag(entry);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

std::optional<std::string> preferred_language(const std::function<std::optional<std::string>(const char*)>& variable) {
  std::optional<std::string> entry;
  // LANGUAGE is a list ("de_DE:en"); its first non-empty entry leads.
  if (auto list = variable("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty() && !entry) {
      size_t colon = rest.find(':');
      std::string_view first = rest.substr(0, colon);
      if (!first.empty()) entry = std::string(first);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (entry) break;
    if (auto value = variable(name); value && !value->empty()) entry = *value;
  }
  if (!entry || entry->size() > kMaxEntryBytes || !common::text::is_valid_utf8(*entry)) return std::nullopt;
  return to_language_tag(*entry);
}

}  // namespace shell::services
