#include "common/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using error::Error;
using error::Kind;

TEST(Error, EachMakerGivesItsKindAndKeepsTheMessage) {
  struct Case {
    Error error;
    Kind kind;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Error::failed("disk full"), Kind::kFailed, "failed"},
      {Error::cancelled(), Kind::kCancelled, "cancelled"},
      {Error::paused("This task is paused."), Kind::kPaused, "paused"},
      {Error::exiting("Kestrova is exiting"), Kind::kExiting, "exiting"},
      {Error::invalid_input("bad path"), Kind::kInvalidInput, "invalid_input"},
      {Error::not_found("No such file or directory"), Kind::kNotFound, "not_found"},
      {Error::busy("already changing state"), Kind::kBusy, "busy"},
      {Error::unavailable("unable to create thread"), Kind::kUnavailable, "unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_STREQ(error::kind_name(c.error.kind()), c.name);
    std::ostringstream shown;
    shown << c.error;
    EXPECT_EQ(shown.str(), std::string(c.name) + ": " + c.error.message());
    EXPECT_EQ(error::message_only(c.error), c.error.message()) << "the text boundary keeps the message as made";
  }
  EXPECT_EQ(Error::cancelled().message(), "cancelled");
  // Equal only with the same kind and the same message.
  EXPECT_EQ(Error::paused("x"), Error(Kind::kPaused, "x"));
  EXPECT_NE(Error::paused("x"), Error::failed("x"));
  EXPECT_NE(Error::paused("x"), Error::paused("y"));
}
