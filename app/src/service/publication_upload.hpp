#pragma once
// Hashing and uploading a rendered master for publishing. The page gets a pre-signed upload
// target from the publishing service and asks the back end to hash and send the file, since
// only the back end may read the data directory. Both accept only files inside the
// "rendered-clips" folder of the data directory, compared by path components after
// symbolic links are resolved (so neither a link out of the folder nor a sibling folder such
// as "rendered-clips-x" passes). The upload streams the file and retries transient failures.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace service {

class HttpClients;

inline constexpr uint64_t kUploadTimeoutSeconds = 1200;
inline constexpr int kUploadAttempts = 3;

// Whether `path` (canonical) lies inside `folder` (canonical): every component of the folder
// begins the path, and the path has at least one more.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The lower-case hex SHA-256 of a rendered master.
std::expected<std::string, common::Error> compute_file_sha256(const std::filesystem::path& data_dir,
                                                              const std::string& path);

struct SignedUpload {
  std::string path;
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct UploadOptions {
  // The wait after failed attempt n is n times this (500 ms in the program).
  std::chrono::milliseconds retry_step{500};
  // Where interrupted, recovered and rejected attempts are logged (empty: the installed session).
  common::log::LogSink log;
};

// Sends the master with the method and headers the page was given.
std::expected<void, common::Error> upload_file_to_signed_url(HttpClients& clients,
                                                             const std::filesystem::path& data_dir,
                                                             const std::string& proxy_mode, const SignedUpload& upload,
                                                             const UploadOptions& options = {});

}  // namespace service
