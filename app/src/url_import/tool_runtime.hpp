#pragma once
// The downloader tool runtime: one verified copy of `yt-dlp` and the script runtime `deno` in
// the data directory ("tools/online-video-runtime"), checked with the analysis service and
// updated from the package it offers, with a backup and a rollback.
//
// An offered package is installed only when its address is https, its SHA-256 matches the
// offer, the offer's Ed25519 signature over the tool name, version and digest verifies against
// the key built into the program (`tool_public_key` of the services; empty: no package is
// trusted), and its version is not older than the installed one.
//
//   auto tool = url_import::ensure_yt_dlp(services, {serverUrl, installId, proxyMode}, true);
//   ... tool->yt_dlp, tool->deno ...
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "url_import/url_import.hpp"

namespace url_import {

inline constexpr const char* kToolName = "online-video-runtime";
inline constexpr const char* kToolPlatform = "linux-x86_64";
inline constexpr uint64_t kMaxManifestEntry = 65536;
inline constexpr uint64_t kMaxExecutableEntry = 268435456;

// The command's argument; invalid input with the reader's text when it is not one.
std::expected<ToolUpdateRequest, common::Error> read_tool_update_request(const nlohmann::ordered_json& value);

// The runtime in use, updated when the service offers a package; `required`: a runtime without
// paths is a failure (yt_dlp_missing).
std::expected<OnlineVideoRuntime, UrlImportError> ensure_yt_dlp(ImportServices& s, const ToolUpdateRequest& request,
                                                                bool required);

// The answer of check_yt_dlp_update.
nlohmann::ordered_json tool_status(const std::expected<OnlineVideoRuntime, UrlImportError>& outcome);

// The text an offer's signature covers: "online-video-runtime\n<version>\n<sha256>\n" with the
// digest in lower case.
std::string tool_offer_signed_text(const std::string& version, const std::string& sha256);

// -1, 0 or 1: versions compared by their dot-separated parts, numbers as numbers.
int compare_versions(const std::string& a, const std::string& b);

// Makes the unpacked `staging` folder the runtime's `current/`: the old one is kept as
// `current.backup/` meanwhile and restored when the switch fails.
std::expected<void, UrlImportError> activate_runtime(const std::filesystem::path& root,
                                                     const std::filesystem::path& staging);

// Unpacks the package zip into the staging folder and checks its three entries (names, sizes,
// manifest, component digests and versions); the package manifest's version must be `version`.
std::expected<void, UrlImportError> extract_and_validate_runtime_package(ImportServices& s,
                                                                         const std::filesystem::path& zip,
                                                                         const std::filesystem::path& staging,
                                                                         const std::string& version);

}  // namespace url_import
