/*
 * Checks that a second call sees a locale variable changed after the first.
 */
#include "shell/startup/program_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SystemLanguage, ReadsTheProcessEnvironmentEachTime) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "sv_SE.UTF-8", 1);
  EXPECT_EQ(shell::startup::read_program_environment().language, "sv-SE");
  ::setenv("LC_ALL", "en_GB.UTF-8", 1);
  // LANG still holds sv_SE.UTF-8, so en-GB also shows LC_ALL taking precedence.
  EXPECT_EQ(shell::startup::read_program_environment().language, "en-GB");
}

}  // namespace
