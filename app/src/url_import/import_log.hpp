#pragma once
// The log category of video import, and the one call its files write a line with.
#include <string>
#include <string_view>

#include "common/log/logger.hpp"

namespace url_import {

inline constexpr const char* kCategory = "url-import";

inline void log(std::string_view level, const std::string& message) {
  common::log::write_line(level, kCategory, message);
}

}  // namespace url_import
