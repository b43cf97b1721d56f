#pragma once
// The user's preferred language for the front end, from the locale variables (LANGUAGE, then
// LC_ALL, LC_MESSAGES and LANG) as start-up read them, written in the "ll-CC" form:
// "de_DE.UTF-8" gives "de-DE", "pt_BR" gives "pt-BR", "fr" stays "fr".
#include <functional>
#include <optional>
#include <string>

namespace shell::services {

// The first preferred language, none when the variables name none (or only "C"/"POSIX");
// `variable` answers a variable's value (none when unset).
std::optional<std::string> preferred_language(const std::function<std::optional<std::string>(const char*)>& variable);

}  // namespace shell::services
