#pragma once
#include <string>

namespace common::crypto {
// A random (version 4) UUID in lower-case hyphenated form, from the kernel's random source.
std::string uuid_v4();
}  // namespace common::crypto
