#pragma once
// The log category of video import, and the one call its files write a line with, through the
// sink the import's services hand down (ImportServices::log).
#include <string>
#include <string_view>

#include "common/log/log_sink.hpp"

namespace url_import {

inline constexpr const char* kCategory = "url-import";

inline void log(const common::log::LogSink& sink, std::string_view level, const std::string& message) {
  sink.write_line(level, kCategory, message);
}

}  // namespace url_import
