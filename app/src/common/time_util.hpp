#pragma once
// Time stamps used across the program.
#include <chrono>
#include <cstdint>
#include <string>

namespace common {

// Seconds since the UNIX epoch.
int64_t unix_seconds();
// The same as decimal text ("1765800000"), the form task records store.
std::string unix_seconds_text();
// Current UTC time in RFC 3339 form with seconds, e.g. "2026-12-15T18:16:28Z".
std::string rfc3339_utc_now();
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);
// Current UTC time in RFC 3339 form with nanoseconds and "+00:00", e.g.
// "2026-12-15T18:16:28.123456789+00:00".
std::string rfc3339_utc_nanos_now();
// Local date "YYYY-MM-DD" and local "YYYY-MM-DD HH:MM:SS.mmm".
std::string local_date(std::chrono::system_clock::time_point tp);
std::string local_datetime_millis(std::chrono::system_clock::time_point tp);

}  // namespace common
