#pragma once
// The update check and the update report: two thin commands that post a small JSON object
// to the update service ("/updates/check", "/updates/report" under the service address the
// page names), log the exchange under "update" and hand the outcome back unchanged.
//
// Both run inside jobs of the asynchronous runtime. The update service is reached over HTTPS
// only; plain http is refused before anything is sent, except for the loopback hosts that a
// test allows through `UpdateServiceOptions`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace common::threads {
class JobContext;
}

namespace service {

class HttpClients;

inline constexpr uint64_t kUpdateTimeoutSeconds = 15;

struct UpdateCheckRequest {
  std::string serverUrl;
  std::string installId;
  std::string currentVersion;
  std::string platform;
  std::optional<std::string> userId;
  std::optional<std::string> locale;
  std::optional<std::string> region;
};

struct UpdateReportRequest {
  std::string serverUrl;
  std::string installId;
  std::string platform;
  std::string eventType;
  std::optional<std::string> userId;
  std::optional<std::string> currentVersion;
  std::optional<std::string> targetVersion;
  std::optional<std::string> status;
  std::optional<std::string> message;
};

struct UpdateServiceOptions {
  // For tests only: lets plain http reach 127.0.0.1 and localhost (loopback stand-ins).
  bool allow_loopback_http = false;
  // The running installation (none: not run from one). When this user cannot replace it (the
  // Debian package's), the answer of a check offers no download: its `downloadUrl`, `sha256` and
  // `sizeBytes` are taken out, and `packageManaged` (true) and `packageManagedMessage` (where
  // the update comes from instead) are put in.
  std::optional<std::filesystem::path> installation;
  // Where the exchange is logged under "update" (empty: the installed session).
  common::log::LogSink log;
};

// The request bodies, keys in alphabetical order, absent optionals as null.
std::string update_check_body(const UpdateCheckRequest& request);
std::string update_report_body(const UpdateReportRequest& request);

// The address the request goes to ("<normalised serverUrl><path>"), or the refusal of an
// address that is not https (invalid input).
std::expected<std::string, common::Error> update_service_address(const std::string& server_url, const char* path,
                                                                 const UpdateServiceOptions& options);

// `proxy_mode` is the stored configuration's (none when nothing is stored yet).
std::expected<nlohmann::ordered_json, common::Error> check_client_update(common::threads::JobContext& ctx,
                                                                         HttpClients& clients,
                                                                         const std::optional<std::string>& proxy_mode,
                                                                         const UpdateCheckRequest& request,
                                                                         const UpdateServiceOptions& options = {});
std::expected<void, common::Error> report_client_update(common::threads::JobContext& ctx, HttpClients& clients,
                                                        const std::optional<std::string>& proxy_mode,
                                                        const UpdateReportRequest& request,
                                                        const UpdateServiceOptions& options = {});

// The answer document of a check: any JSON text, read strictly (invalid input with the parser's
// text when it is not JSON).
std::expected<nlohmann::ordered_json, common::Error> read_update_answer(std::string_view body);

// The answer for an installation the system's package manager keeps (see UpdateServiceOptions);
// an answer that is no object stays as it is.
void leave_to_package_manager(nlohmann::ordered_json& answer);

// The log line of a check's answer ("check_client_update ok http=... has_sha256=..."), for a
// parsed JSON document of any shape.
std::string describe_update_answer(uint16_t status, const nlohmann::ordered_json& answer);

}  // namespace service
