#include "common/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using common::Error;
using common::ErrorKind;

TEST(Error, EachMakerGivesItsKindAndKeepsTheMessage) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Error::failed("disk full"), ErrorKind::kFailed, "failed"},
      {Error::cancelled(), ErrorKind::kCancelled, "cancelled"},
      {Error::paused("This task is paused."), ErrorKind::kPaused, "paused"},
      {Error::exiting("Kestrova is exiting"), ErrorKind::kExiting, "exiting"},
      {Error::invalid_input("bad path"), ErrorKind::kInvalidInput, "invalid_input"},
      {Error::not_found("No such file or directory"), ErrorKind::kNotFound, "not_found"},
      {Error::busy("already changing state"), ErrorKind::kBusy, "busy"},
      {Error::unavailable("unable to create thread"), ErrorKind::kUnavailable, "unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_STREQ(common::error_kind_name(c.error.kind()), c.name);
    std::ostringstream shown;
    shown << c.error;
    EXPECT_EQ(shown.str(), std::string(c.name) + ": " + c.error.message());
    EXPECT_EQ(common::message_only(c.error), c.error.message()) << "the text boundary keeps the message as made";
  }
  EXPECT_EQ(Error::cancelled().message(), "cancelled");
  // Equal only with the same kind and the same message.
  EXPECT_EQ(Error::paused("x"), Error(ErrorKind::kPaused, "x"));
  EXPECT_NE(Error::paused("x"), Error::failed("x"));
  EXPECT_NE(Error::paused("x"), Error::paused("y"));
}
