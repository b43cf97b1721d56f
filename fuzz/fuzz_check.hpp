#pragma once
// What a fuzz target asserts beyond "no crash": a broken property aborts, which the fuzzer
// reports as a finding and the replay test as a failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, detail)                                                                \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", #cond, std::string(detail).c_str()); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

#include <string_view>

// The stored form of what a reader accepted reads back, and writing that again gives the
// same text: a file the program wrote never turns into one it refuses at the next start.
// `read` returns a std::expected of the record, `write` the record's text.
template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto again = read(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(write(*again) == written, written);
}
