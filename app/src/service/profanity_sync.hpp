#pragma once
// The profanity-list sync: before the profanity filter runs on a project, its work folder gets
// the word list to apply, "profanity-list.json". The current English list is asked of the
// analysis service and downloaded over HTTPS, and kept per service environment in
// "content-control/profanity/<sha256 of the service address>/en.json" of the data directory.
// When any step fails the list comes from that cache, then from the project's own list, then
// from the list built into the program, so an analysis never stops for want of one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"
#include "media/profanity_filter.hpp"

namespace state {
struct AppConfig;
}

namespace service {

class HttpClients;

inline constexpr uint64_t kProfanityTimeoutSeconds = 15;

// A word-list document: {"version": text, "language": English, "words": [text, ...]}.
using ProfanityList = media::ProfanityList;
// Strict reading (missing, duplicate and mistyped members fail); the language must be
// English ("en", or "en-" and a region).
std::expected<ProfanityList, common::Error> parse_profanity_list(std::string_view text);

// The list built into the program (version "2026-11-20.3").
std::string_view bundled_profanity_list();

struct ProfanitySyncOptions {
  // The service asked for the list: the build's own address (tests use a loopback stand-in).
  std::optional<std::string> service_url;
  // The data directory, where downloaded lists are cached; empty: none is known.
  std::filesystem::path data_dir;
  // Where the list's source and failures are logged (empty: the installed session).
  common::log::LogSink log;
};

// Writes the best available list to "<work_dir>/profanity-list.json" and returns where it came
// from: "downloaded", "cached", "project" or "bundled". Only an unknown data directory or a
// failed write of the project's list fails. Blocking; only `config.proxyMode` is used.
std::expected<std::string, common::Error> sync_profanity_list(HttpClients& clients, const state::AppConfig& config,
                                                              const std::filesystem::path& work_dir,
                                                              const ProfanitySyncOptions& options = {});

}  // namespace service
