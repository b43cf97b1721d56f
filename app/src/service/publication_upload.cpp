#include "service/publication_upload.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "service/http_client.hpp"

namespace service {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPublishingLogCategory = "publishing";

// The canonical file inside the canonical rendered-clips folder, or the step's error (invalid
// input for a file outside it).
std::expected<fs::path, common::Error> rendered_master(const fs::path& data_dir, const std::string& path,
                                                       const char* outside_message) {
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(common::Error::failed("Failed to resolve publication video: " + ec.message()));
  fs::path folder = fs::canonical(data_dir / "rendered-clips", ec);
  if (ec) return std::unexpected(common::Error::failed("Failed to resolve rendered clips directory: " + ec.message()));
  if (!is_inside(file, folder)) return std::unexpected(common::Error::invalid_input(outside_message));
  return file;
}

bool is_http_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_http_token_char); }

// A header value may not end its line early.
bool is_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

const char* failure_kind(const HttpError& e) {
  if (e.timeout) return "timeout";
  if (e.connect) return "connect";
  if (e.body) return "body";
  if (e.request) return "request";
  return "network";
}

std::string transport_message(std::string_view kind) {
  if (kind == "timeout") return "The upload timed out. Check your connection and try again.";
  if (kind == "connect")
    return "Kestrova could not connect to the upload service. Check your connection and try again.";
  if (kind == "body")
    return "The connection was interrupted while sending the video. Check your connection and try again.";
  return "The upload request was interrupted. Check your connection and try again.";
}

bool retryable(uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::string status_message(uint16_t status) {
  const std::string head = "Failed to upload publication video (HTTP " + std::to_string(status) + "): ";
  if (status == 401 || status == 403)
    return head + "The upload authorization was rejected. Kestrova will request a new upload link before retrying.";
  if (status == 413) return head + "The rendered video is too large to upload.";
  if (status == 429) return head + "The upload service is busy. Try again shortly.";
  if (status >= 500 && status <= 599) return head + "The upload service is temporarily unavailable.";
  return head + "The upload service rejected the request.";
}

std::string attempt_text(int n) { return std::to_string(n) + "/" + std::to_string(kUploadAttempts); }

}  // namespace

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) break;  // a trailing separator ends the folder
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

std::expected<std::string, common::Error> compute_file_sha256(const fs::path& data_dir, const std::string& path) {
  auto file = rendered_master(data_dir, path, "Only Kestrova rendered masters can be hashed for publishing");
  if (!file) return std::unexpected(file.error());
  std::ifstream in(*file, std::ios::binary);
  if (!in)
    return std::unexpected(
        common::Error::failed("Failed to open publication video: " + std::string(std::strerror(errno))));
  common::crypto::Hasher hasher;
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    hasher.update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad())
    return std::unexpected(
        common::Error::failed("Failed to read publication video: " + std::string(std::strerror(errno))));
  return hasher.finish_hex();
}

std::expected<void, common::Error> upload_file_to_signed_url(HttpClients& clients, const fs::path& data_dir,
                                                             const std::string& proxy_mode, const SignedUpload& upload,
                                                             const UploadOptions& options) {
  const std::string url(common::text::trim_white_space(upload.url));
  auto parts = parse_url(url);
  if (!parts)
    return std::unexpected(common::Error::invalid_input("Invalid signed upload URL: " + parts.error().message()));
  if (parts->scheme != "https" && parts->scheme != "http")
    return std::unexpected(common::Error::invalid_input("Signed uploads require an http(s) URL"));
  if (parts->scheme == "http" && parts->host != "127.0.0.1" && parts->host != "localhost")
    return std::unexpected(common::Error::invalid_input("Release builds require HTTPS for publication uploads"));
  auto file = rendered_master(data_dir, upload.path, "Only Kestrova rendered masters can be uploaded for publishing");
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  const uint64_t size = fs::file_size(*file, ec);
  if (ec) return std::unexpected(common::Error::failed("Failed to read publication video: " + ec.message()));
  if (size == 0) return std::unexpected(common::Error::invalid_input("Publication video is empty; cannot upload"));
  const std::string method(common::text::trim_white_space(upload.method));
  if (!is_token(method))
    return std::unexpected(common::Error::invalid_input("Invalid signed upload method: invalid HTTP method"));
  HttpRequest request{.method = method, .url = url, .body_file = *file, .body_file_size = size, .read_body = false};
  for (const auto& [name, value] : upload.headers) {
    if (!is_token(name) || !is_header_value(value))
      return std::unexpected(common::Error::invalid_input("Invalid signed upload header: " + name));
    // The length is the file's, set by the client.
    if (common::text::to_lower_ascii(name) != "content-length") request.headers.emplace_back(name, value);
  }
  auto client = kestrova_http_client(clients, proxy_mode, kUploadTimeoutSeconds);
  if (!client) return std::unexpected(client.error());
  const std::string host = parts->host.empty() ? "upload service" : parts->host;

  for (int n = 1; n <= kUploadAttempts; ++n) {
    if (std::ifstream probe(*file, std::ios::binary); !probe)
      return std::unexpected(
          common::Error::failed("Failed to open publication video: " + std::string(std::strerror(errno))));
    auto response = client->send(request);
    if (!response) {
      const char* kind = failure_kind(response.error());
      options.log.write_line(
          "warn", kPublishingLogCategory,
          "publication upload interrupted host=" + host + " kind=" + kind + " attempt=" + attempt_text(n));
      if (n == kUploadAttempts)
        return std::unexpected(common::Error::failed("Failed to upload publication video after " +
                                                     std::to_string(kUploadAttempts) +
                                                     " attempts: " + transport_message(kind)));
      std::this_thread::sleep_for(options.retry_step * n);
      continue;
    }
    const uint16_t status = response->status;
    if (status >= 200 && status <= 299) {
      if (n > 1)
        options.log.write_line("info", kPublishingLogCategory,
                               "publication upload recovered host=" + host + " attempt=" + attempt_text(n));
      return {};
    }
    const bool again = retryable(status);
    options.log.write_line(again ? "warn" : "error", kPublishingLogCategory,
                           "publication upload rejected host=" + host + " status=" + std::to_string(status) +
                               " attempt=" + attempt_text(n) + " retryable=" + (again ? "true" : "false"));
    if (!again || n == kUploadAttempts) return std::unexpected(common::Error::failed(status_message(status)));
    std::this_thread::sleep_for(options.retry_step * n);
  }
  return std::unexpected(common::Error::failed("Failed to upload publication video"));
}

}  // namespace service
