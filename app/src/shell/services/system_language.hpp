#pragma once
// The user's preferred language for the front end, read from the locale environment
// (LANGUAGE, then LC_ALL, LC_MESSAGES and LANG) and written in the "ll-CC" form: "de_DE.UTF-8"
// gives "de-DE", "pt_BR" gives "pt-BR", "fr" stays "fr".
#include <functional>
#include <optional>
#include <string>

namespace shell::services {

// The first preferred language, none when the environment names none (or only "C"/"POSIX").
std::optional<std::string> get_system_language();

// The same, reading variables through `getenv` (for tests).
std::optional<std::string> preferred_language(const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace shell::services
