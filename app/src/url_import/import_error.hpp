#pragma once
// The failure value of every import path: a snake_case code that the page, the project record
// and the log lines carry, the message shown to the user, and the label that names where the
// failure arose (the source type, "tool", "provider" or "network").
#include <optional>
#include <string>
#include <utility>

namespace url_import {

// The code of an import stopped because its project is being deleted.
inline constexpr const char* kImportStopped = "import_stopped";
// A link whose host is on this machine or its network: refused, never retried.
inline constexpr const char* kAddressBlocked = "address_blocked";
inline constexpr const char* kAddressBlockedMessage =
    "This link points at this computer or its local network; Kestrova imports only from the internet.";
// A server whose certificate does not verify: refused, never retried.
inline constexpr const char* kCertificateRefused = "certificate_refused";
inline constexpr const char* kCertificateRefusedMessage =
    "The video server's security certificate could not be verified, so Kestrova did not download from it.";
// A redirect (or a playlist entry) off https: refused, never retried.
inline constexpr const char* kInsecureRedirect = "insecure_redirect";
inline constexpr const char* kInsecureRedirectMessage =
    "The video link led to an address that is not HTTPS; Kestrova downloads only over HTTPS.";
// An import that took longer than its whole-import bound.
inline constexpr const char* kImportTimedOut = "import_timed_out";
// A video-site page whose video is on air (or announced, or still being processed after its
// broadcast): refused before anything is downloaded.
inline constexpr const char* kLiveStream = "live_stream_unsupported";
inline constexpr const char* kLiveStreamRefused =
    "This video is a live stream. Kestrova imports a stream once it has ended and can be watched again.";
// A download through the downloader tool that brought (almost) nothing for its stall time.
inline constexpr const char* kDownloadStalled =
    "The video download stopped making progress and was stopped. Try importing it again later.";
// No ffmpeg to validate, convert and merge with: on Linux the system's, which a retry cannot
// bring.
inline constexpr const char* kInstallFfmpeg = "ffmpeg was not found. Install it (sudo apt install ffmpeg) and try again.";
inline constexpr const char* kImportPaused = "Task processing is paused. Select Continue in Projects first.";

struct UrlImportError {
  std::string code;
  std::string message;
  std::optional<std::string> label;

  static UrlImportError make(std::string code, std::string message, std::optional<std::string> label = {}) {
    return {std::move(code), std::move(message), std::move(label)};
  }
  static UrlImportError paused(std::string message = kImportPaused) { return {"import_paused", std::move(message), {}}; }
  bool is_paused() const { return code == "import_paused"; }
};

}  // namespace url_import
