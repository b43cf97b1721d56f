#pragma once
// The update request that the program writes for the helper, and the helper's reading and
// checking of it. The helper is started as `kestrova-update-helper --request <path>`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/mode.hpp"

namespace update_helper {

struct WindowBounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// How the update is installed (`updateMode`): when the person chooses ("optional"), or before
// the program goes on ("force").
enum class UpdateKind { Optional, Force, Other };
inline constexpr common::ModeTexts<UpdateKind, 2> kUpdateModeTexts{
    {{UpdateKind::Optional, "optional"}, {UpdateKind::Force, "force"}}};
using UpdateMode = common::Mode<UpdateKind, kUpdateModeTexts>;

struct UpdateRequest {
  uint32_t schemaVersion = 0;
  UpdateMode updateMode = UpdateKind::Other;
  std::string environment;
  std::string currentVersion;
  std::string targetVersion;
  std::string downloadUrl;
  std::string sha256;
  std::optional<uint64_t> sizeBytes;
  std::optional<std::string> releaseNotes;
  std::optional<WindowBounds> mainWindowBounds;
  uint32_t mainPid = 0;
  std::string installPath;
  std::string executablePath;
  bool relaunchAfterInstall = false;
  bool silent = false;
};

// The value after the first "--request" of the whole argument vector (program name included);
// none when there is none or it is the last argument.
std::optional<std::string> request_path_from_args(const std::vector<std::string>& args);

// Reads and parses the request file; the error is the bare reason (the system's or the JSON
// reader's text, with its line and column).
std::expected<UpdateRequest, common::Error> read_request(const std::filesystem::path& path);
// The request from its text.
std::expected<UpdateRequest, common::Error> parse_request(std::string_view text);

// The checks in their order; the first failure's text.
std::expected<void, common::Error> validate_request(const UpdateRequest& request);

// The text unchanged when it is non-empty ASCII letters, digits, ".", "-" and "_"; else
// "invalid update version".
std::expected<std::string, common::Error> safe_version(std::string_view version);
// The runs of digits as numbers (runs too large for 64 bits are skipped).
std::vector<uint64_t> version_key(std::string_view version);
// Whether `target` is newer than `current` by their version keys.
bool newer_version(std::string_view target, std::string_view current);

}  // namespace update_helper
