#include "shell/services/system_language.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

using Env = std::map<std::string, std::string>;

std::optional<std::string> language_of(const Env& env) {
  return shell::services::preferred_language([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SystemLanguage, EnvironmentToLanguageTag) {
  struct Case {
    Env env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "fr"}}, "fr"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
      {{{"LANGUAGE", "pt_BR:en_US"}, {"LANG", "de_DE.UTF-8"}}, "pt-BR"},
      {{{"LANGUAGE", ":es_ES"}}, "es-ES"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "it_IT.UTF-8"}, {"LANG", "de_DE"}}, "it-IT"},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE"}}, "ja-JP"},
      {{{"LC_ALL", ""}, {"LANG", "nl_NL"}}, "nl-NL"},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"LANG", std::string(128, 'a')}}, std::nullopt},
      {{{"LANG", std::string(127, 'a')}}, std::string(127, 'a')},
      {{{"LANG", "de\xff_DE"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v.substr(0, 20) + " ";
    EXPECT_EQ(language_of(c.env), c.expected) << shown;
  }
}

}  // namespace
