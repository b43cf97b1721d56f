#pragma once
// The diagnostics upload (`upload_pending_client_logs`): the local diagnostic files the
// analysis service has not received yet, one per request, each in a one-entry ZIP archive:
// the daily logs of the program and of the local AI servers, crash logs, crash dumps and the
// archived crash reports (see crash_dump.hpp). A preparation request to the service, signed
// with the installation key or carried by the user's token, returns a one-time upload target
// that receives the archive. Ledgers beside the files remember what was sent, so each file
// goes once; today's logs go as "current" snapshots when asked, and again later.
//
// A call also reports the start of the application session and a crash event for every crash
// artefact it handles. Nothing happens without usage analytics, a service address and an
// installation identifier. At most five files go per call, crash artefacts first; before
// they leave the machine, paths, addresses and object keys in log lines are replaced by
// "<redacted>". Only regular files that lie inside their kind's folder are taken: a link that
// points out of it is not followed.
//
//   telemetry::Diagnostics diagnostics(telemetry, sampler);   // one per application
//   auto summary = diagnostics.upload_pending_client_logs(settings, request);
//
// Calls run one at a time (each reads the ledgers at its start and writes them at its end).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace state {
struct AppConfig;
}
namespace service {
class HttpClient;
}

namespace service {

class PerformanceSampler;
class Telemetry;

inline constexpr std::string_view kDiagnosticsPath = "/v1/kestrova/diagnostics/uploads";
inline constexpr size_t kFilesPerCall = 5;
inline constexpr uint64_t kCrashArtefactLimit = 52428800;  // 50 MiB

struct UploadPendingClientLogsRequest {
  bool includeCurrentDay = false;
  std::optional<std::string> accessToken;
};
// The command's argument (unknown keys ignored, wrong types refused with the reader's text as
// invalid input).
std::expected<UploadPendingClientLogsRequest, common::Error> read_upload_request(const nlohmann::ordered_json& value);

struct UploadPendingClientLogsSummary {
  uint64_t attempted = 0;
  uint64_t uploaded = 0;
  uint64_t skipped = 0;
};
std::string write_summary(const UploadPendingClientLogsSummary& summary);

// One row of the fixed table of kinds.
struct LogKind {
  std::string_view kind;       // the `logKind` sent ("client", "crash-dump", ...)
  std::string_view folder;     // below the data directory
  std::string_view prefix;     // dated kinds: "<prefix>-YYYY-MM-DD.log"
  std::string_view extension;  // crash artefacts: ".dmp", ".ips"
  std::string_view ledger;     // the ledger file in the folder
  std::string_view entry;      // the archive's one entry
  bool crash_artefact = false;
};
const std::vector<LogKind>& log_kinds();

// The log date of a file of `kind` (ten characters, year-month-day), or none: the file is
// not of that kind.
std::optional<std::string> log_date(const LogKind& kind, std::string_view file_name);

// The log text with every file path replaced whole by "<redacted>" (common::text::redact_paths:
// the media core's "in=<source> out=<export>", paths with spaces, "file://" addresses, "~/…"),
// then the value after every marker ("path=", "file=", "url=", ..., and the credential markers
// "access_token=", "refresh_token=", "id_token=", "Bearer ") replaced by "<redacted>", up to
// white space, ",", "}" or "]".
std::string redact_log_text(std::string_view text);

// A ledger's names: none for a damaged ledger (which counts as empty). A ledger is a JSON
// array of file names, written sorted and pretty-printed.
std::optional<std::set<std::string>> read_ledger(std::string_view text);
std::string write_ledger(const std::set<std::string>& names);

// The service's answer to a preparation request.
struct DiagnosticLogUploadResponse {
  std::string uploadUrl;
  std::string uploadMethod;
  std::vector<std::pair<std::string, std::string>> headers;
};
std::expected<DiagnosticLogUploadResponse, common::Error> read_upload_response(std::string_view text);

// A one-entry ZIP archive (Deflate, time 1980-01-01 00:00:00, Unix mode 0644), in memory.
std::expected<std::string, common::Error> zip_single_entry(std::string_view entry_name, std::string_view bytes);
// The same for several entries, in the order given (the bytes must outlive the call).
std::expected<std::string, common::Error> zip_entries(
    const std::vector<std::pair<std::string, std::string_view>>& entries);

class Diagnostics {
 public:
  // `telemetry` sends the session and crash events and measures the hardware; `sampler` is
  // the shared performance sampler (refreshed by each call), or none. The logs and the
  // installation key are those of the data folder `data_dir`.
  Diagnostics(std::shared_ptr<const Telemetry> telemetry, std::shared_ptr<PerformanceSampler> sampler,
              std::filesystem::path data_dir);

  std::expected<UploadPendingClientLogsSummary, common::Error> upload_pending_client_logs(
      const state::AppConfig& settings, const UploadPendingClientLogsRequest& request);

  // The preparation request and the upload of one archive; nothing or why it failed.
  std::expected<void, common::Error> upload_diagnostic_payload(const service::HttpClient& client,
                                                               const state::AppConfig& settings,
                                                               const std::optional<std::string>& access_token,
                                                               const std::string& preparation_body,
                                                               const std::string& archive) const;

  // The session of this process: "app-session-<uuid>" and its start (RFC 3339, UTC).
  const std::string& session_id() const { return session_id_; }
  const std::string& session_started_at() const { return session_started_at_; }

  // For tests only: the local date the call takes as today (default: the clock's).
  void TEST_set_today(std::function<std::string()> today) { today_ = std::move(today); }

 private:
  struct Candidate;
  std::expected<std::vector<Candidate>, common::Error> candidates(const std::filesystem::path& data_dir,
                                                                  const std::string& today, bool include_current_day,
                                                                  std::vector<std::set<std::string>>& ledgers) const;
  std::expected<void, common::Error> upload_candidate(const service::HttpClient& client,
                                                      const state::AppConfig& settings,
                                                      const std::optional<std::string>& access_token,
                                                      const Candidate& candidate) const;
  void send_session_event(const state::AppConfig& settings) const;
  std::expected<void, common::Error> send_crash_event(const state::AppConfig& settings,
                                                      const Candidate& candidate) const;

  std::shared_ptr<const Telemetry> telemetry_;
  std::shared_ptr<PerformanceSampler> sampler_;
  const std::filesystem::path data_dir_;
  std::string session_id_;
  std::string session_started_at_;
  std::function<std::string()> today_;
  std::mutex call_mutex_;  // one call at a time
};

}  // namespace service
