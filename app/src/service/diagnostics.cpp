/*
 * Sends pending diagnostic files to the service and reports the session start and crash events
 * along the way. A call picks candidates by the date in their names and by the ledgers, packs each
 * into a one-entry ZIP, announces that archive in a preparation request and sends it to the target
 * the answer names. Log text is redacted before packing. A candidate's row in the kind table also
 * selects its ledger, so both follow the same order. Ledgers are changed in memory during the call
 * and written at its end, all under one mutex.
 */
#include "service/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "common/text/redaction.hpp"
#include "common/crypto/sha256.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "local_ai/runtime/local_llm_hardware_profile.hpp"
#include "service/install_key.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry.hpp"
#include "service/telemetry_http.hpp"
#include "state/task_store.hpp"

namespace {
// The JSON shape of the service's answer, with the headers as an object. read_upload_response
// turns it into the public type, whose headers are a list of pairs.
struct UploadAnswer {
  std::string uploadUrl;
  std::string uploadMethod;
  std::map<std::string, std::string> headers;
};
}  // namespace

// This specialisation must stand before read_upload_request, which instantiates it; the same holds
// for the two below and their readers and writers.
template <>
struct common::json::RecordDef<service::UploadPendingClientLogsRequest> {
  static const RecordDefinition<service::UploadPendingClientLogsRequest>& get() {
    using R = service::UploadPendingClientLogsRequest;
    static const RecordDefinition<R> def{
        "UploadPendingClientLogsRequest",
        {field("includeCurrentDay", &R::includeCurrentDay), field("accessToken", &R::accessToken)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<service::UploadPendingClientLogsSummary> {
  static const RecordDefinition<service::UploadPendingClientLogsSummary>& get() {
    using S = service::UploadPendingClientLogsSummary;
    static const RecordDefinition<S> def{
        "UploadPendingClientLogsSummary",
        {field("attempted", &S::attempted), field("uploaded", &S::uploaded), field("skipped", &S::skipped)},
        false};
    return def;
  }
};

template <>
struct common::json::RecordDef<UploadAnswer> {
  // The three fields are marked required because the second request cannot be built without its
  // address, method and headers.
  static const RecordDefinition<UploadAnswer>& get() {
    static const RecordDefinition<UploadAnswer> def{
        "DiagnosticLogUploadResponse",
        {field("uploadUrl", &UploadAnswer::uploadUrl, Presence::Required),
         field("uploadMethod", &UploadAnswer::uploadMethod, Presence::Required),
         field("headers", &UploadAnswer::headers, Presence::Required)},
        false};
    return def;
  }
};

namespace service {
namespace fs = std::filesystem;
using common::json::Json;

namespace {

constexpr uint64_t kRequestTimeoutSeconds = 20;

// Markers are found as plain substrings with case, so "path=" also matches the end of
// "model_path=". Such overlaps do no harm, because redacting a value that already reads
// "<redacted>" gives the same text.
const std::vector<std::string_view>& redaction_markers() {
  static const std::vector<std::string_view> markers = {
      "path=", "source=", "file=", "current_exe=", "current_dir=", "model_path=", "mmproj_path=", "manifest_path=",
      "highlight_path=", "editing_path=", "video_spec_path=", "log=", "object=", "object_key=", "objectKey=",
      "serverUrl=", "redirectUrl=", "url=",
      // Credentials, should a line ever hold one: no secret leaves the machine in a log.
      "access_token=", "refresh_token=", "id_token=", "Bearer "};
  return markers;
}

// The character that ends a value stays in the text, so the structure around a redacted value
// remains readable. The index must be below the text's size.
bool ends_value(std::string_view text, size_t i) {
  const char c = text[i];
  return c == ',' || c == '}' || c == ']' || common::text::white_space_length(text, i) > 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first ten characters shaped YYYY-MM-DD in `text`.
std::optional<std::string> first_date(std::string_view text) {
  // The bound is written as an addition, since size() - 10 would wrap around for a text shorter
  // than ten characters. In "Kestrova-2024-05-01-101500" the window matches at i = 9 and gives
  // "2024-05-01". The shape is checked, not the calendar.
  for (size_t i = 0; i + 10 <= text.size(); ++i) {
    const std::string_view s = text.substr(i, 10);
    bool ok = s[4] == '-' && s[7] == '-';
    for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && is_digit(s[k]);
    if (ok) return std::string(s);
  }
  return std::nullopt;
}

// "kestrova_<seconds>[_anything]": the UTC date of that time.
std::optional<std::string> timestamp_date(std::string_view stem) {
  constexpr std::string_view prefix = "kestrova_";
  if (!stem.starts_with(prefix)) return std::nullopt;
  stem.remove_prefix(prefix.size());
  const size_t end = stem.find('_');
  // Without a second underscore, end is npos and substr takes the whole rest.
  // "kestrova_1700000000_x" leaves "1700000000", which becomes 2023-11-14.
  const std::string_view digits = stem.substr(0, end);
  int64_t seconds = 0;
  auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // from_chars stops at the first character that is no digit, so the end position is compared too:
  // "12ab" is refused instead of being read as 12.
  if (digits.empty() || error != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The year is held to at most four digits, because dates are compared as strings and log_date
  // promises ten characters.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) return std::nullopt;
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return std::string(out);
}

// Whether `path` is a regular file (after links) that lies inside `folder` (canonical).
std::optional<fs::path> file_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // canonical resolves links, so the comparison below sees where the file really lies. It fails
  // for a dangling link, which is then passed over.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // The parent must equal the folder exactly, so a file in a subfolder is refused as well. With a
  // folder that is not canonical, even its own files could fail this test.
  if (real.parent_path() != folder) return std::nullopt;
  return real;
}

// Reads at most `limit` + 1 bytes, so a file that grows meanwhile is still caught.
std::expected<std::string, std::string> read_bounded(const fs::path& path, uint64_t limit) {
  // Callers pass a path already resolved by file_inside, so a link as its last component can only
  // have appeared since then; O_NOFOLLOW makes the open fail in that case.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
    // Passing the limit is not an error here: the caller recognises it by a result larger than the
    // limit.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

// Maps the measured profile to the names the session event uses, for example
// "dedicatedGpuMemoryBytes" to "gpuDedicatedMemoryBytes". Without a measurement a default profile
// is used, so the event keeps the same keys.
Json hardware_json(const std::optional<local_ai::runtime::LocalLlmHardwareProfile>& measured) {
  // The profile is const, so a lookup cannot add a key: each name read below must be one that
  // hardware_profile_json writes.
  const Json profile =
      local_ai::runtime::hardware_profile_json(measured.value_or(local_ai::runtime::LocalLlmHardwareProfile{}));
  Json out = Json::object();
  out["cpuModel"] = profile["cpuModel"];
  out["logicalCpuCount"] = profile["logicalCpuCount"];
  out["gpuAdapterName"] = profile["gpuAdapterName"];
  out["gpuDedicatedMemoryBytes"] = profile["dedicatedGpuMemoryBytes"];
  out["gpuSharedMemoryBytes"] = profile["sharedGpuMemoryBytes"];
  out["gpuMemoryArchitecture"] = profile["gpuMemoryArchitecture"];
  out["effectiveGpuMemoryBytes"] = profile["effectiveGpuMemoryBytes"];
  out["memoryTotalBytes"] = profile["totalMemoryBytes"];
  return out;
}

// Changes ASCII letters only and does not depend on the locale.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// ---- the pure parts --------------------------------------------------------------------------

const std::vector<LogKind>& log_kinds() {
  // Row positions serve as indexes for Candidate::row and for the ledgers of a call. Two kinds
  // share the folder "crashes": their file names tell them apart, and each needs its own ledger
  // name so that one does not overwrite the other.
  static const std::vector<LogKind> kinds = {
      {"client", "logs", "client", "", "uploaded-client-logs.json", "client.log", false},
      {"local-ai", "local-ai", "local-ai", "", "uploaded-local-ai-logs.json", "local-ai.log", false},
      {"crash", "crashes", "crash", "", "uploaded-crash-logs.json", "crash.log", false},
      {"crash-dump", "crashes", "", ".dmp", "uploaded-crash-dumps.json", "crash.dmp", true},
      {"crash-ips", "crashs", "", ".ips", "uploaded-crash-ips.json", "crash.ips", true},
  };
  return kinds;
}

// Dated logs must match their name exactly, while crash artefacts need the extension and a date
// somewhere in the name. Ledgers lie in the same folders but end in ".json", so they are refused
// here and not uploaded.
std::optional<std::string> log_date(const LogKind& kind, std::string_view name) {
  if (!kind.crash_artefact) {
    const std::string head = std::string(kind.prefix) + "-";
    // The exact length leaves room for the date and nothing else: for "client" it is 7 + 10 + 4 =
    // 21, as in "client-2024-05-01.log". It also makes the substr below valid.
    if (!name.starts_with(head) || !name.ends_with(".log") || name.size() != head.size() + 10 + 4) return std::nullopt;
    const std::string_view date = name.substr(head.size(), 10);
    for (char c : date)
      if (!is_digit(c) && c != '-') return std::nullopt;
    return std::string(date);
  }
  if (!name.ends_with(kind.extension)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kind.extension.size());
  if (auto date = first_date(stem)) return date;
  // Dumps may carry seconds since 1970 instead of a date. An archived report without a written
  // date has no such second chance and is passed over.
  if (kind.kind == "crash-dump") return timestamp_date(stem);
  return std::nullopt;
}

std::string redact_log_text(std::string_view input) {
  // Whole paths first (a value with spaces is then one "<redacted>"), then the markers.
  std::string text = common::text::redact_paths(input);
  // Each marker makes one pass over the result of the pass before it.
  for (std::string_view marker : redaction_markers()) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(marker, from)) != std::string::npos;) {
      const size_t value = at + marker.size();
      // Copies the text up to and including the marker, so the log still shows which value was
      // removed. For "id_token=abc, next", value is 9 and end stops at the comma at 12, giving
      // "id_token=<redacted>, next".
      out.append(text, from, value - from);
      out += "<redacted>";
      size_t end = value;
      while (end < text.size() && !ends_value(text, end)) ++end;
      // The search goes on after the old value, not in the inserted text. It moves forward even
      // for an empty value, because the marker itself has been passed.
      from = end;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::optional<std::set<std::string>> read_ledger(std::string_view text) {
  auto names = common::json::read_text<std::vector<std::string>>(text);
  // candidates() treats this as an empty ledger, so the files of that kind count as not yet sent.
  if (!names) return std::nullopt;
  return std::set<std::string>(names->begin(), names->end());
}

std::string write_ledger(const std::set<std::string>& names) {
  // The set is ordered and free of duplicates, so equal contents give the same ledger text.
  return common::json::write_pretty(std::vector<std::string>(names.begin(), names.end()));
}

std::expected<DiagnosticLogUploadResponse, common::Error> read_upload_response(std::string_view text) {
  auto answer = common::json::read_text<UploadAnswer>(text);
  if (!answer) return std::unexpected(common::Error::invalid_input(answer.error().message));
  DiagnosticLogUploadResponse out{std::move(answer->uploadUrl), std::move(answer->uploadMethod), {}};
  // The map yields the headers sorted by name and each name once; the names are const there and
  // are copied, while the values are moved.
  for (auto& [name, value] : answer->headers) out.headers.emplace_back(name, std::move(value));
  return out;
}

std::expected<UploadPendingClientLogsRequest, common::Error> read_upload_request(const nlohmann::ordered_json& value) {
  auto request = common::json::read_value<UploadPendingClientLogsRequest>(value);
  if (!request) return std::unexpected(common::Error::invalid_input(request.error().message));
  return std::move(*request);
}

std::string write_summary(const UploadPendingClientLogsSummary& summary) {
  return common::json::write_compact(summary);
}

std::expected<std::string, common::Error> zip_single_entry(std::string_view entry_name, std::string_view bytes) {
  return zip_entries({{std::string(entry_name), bytes}});
}

// Builds the archive in a libzip memory buffer and copies it out after zip_close. Each exit has to
// release the error object, which fail() does for the failures up to the close.
std::expected<std::string, common::Error> zip_entries(
    const std::vector<std::pair<std::string, std::string_view>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  auto fail = [&error](std::string what) {
    std::string message = what + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(common::Error::failed(std::move(message)));
  };
  if (!buffer) return fail("failed to create the archive");
  // The archive takes over one reference to the buffer and drops it when closed. This second
  // reference keeps the buffer alive so that it can be read back.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer);
    return fail("failed to open the archive");
  }
  bool ok = true;
  for (const auto& [entry_name, bytes] : entries) {
    // The last argument 0 means libzip neither copies nor frees the bytes. It reads them in
    // zip_close, which is why they must stay valid until then.
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = data ? zip_file_add(archive, entry_name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    ok = index >= 0;
    // A successful zip_file_add owns the source; after a failed one it still belongs to this
    // function.
    if (!ok && data) zip_source_free(data);
    // 1980-01-01 00:00:00, Unix mode 0644, Deflate at the default level.
    ok = ok && zip_file_set_dostime(archive, index, 0, (0 << 9) | (1 << 5) | 1, 0) == 0;
    // The Unix mode occupies the upper 16 bits of the attributes; 0100000 in it marks a regular
    // file.
    ok = ok && zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) == 0;
    ok = ok && zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 0) == 0;
    if (!ok) break;
  }
  if (!ok) {
    // The error belongs to the archive, so it is copied before zip_discard frees both.
    zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)), 0);
    zip_discard(archive);
    zip_source_free(buffer);
    return fail("failed to add the archive entry");
  }
  if (zip_close(archive) != 0) {
    zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)), 0);
    // A failed zip_close leaves the archive open, so it must still be discarded.
    zip_discard(archive);
    zip_source_free(buffer);
    return fail("failed to write the archive");
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
    out.resize(st.size);
    const zip_int64_t got = zip_source_read(buffer, out.data(), st.size);
    zip_source_close(buffer);
    // A short read clears the result. An archive with an entry has at least its headers, so an
    // empty string can stand for failure below.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) out.clear();
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  if (out.empty()) return std::unexpected(common::Error::failed("failed to read the archive back"));
  return out;
}

// ---- the upload --------------------------------------------------------------------------------

struct Diagnostics::Candidate {
  size_t row = 0;  // index in log_kinds()
  fs::path path;
  std::string name;
  std::string date;
  // Whether a success enters the ledger; false for a log of the current day.
  bool record = false;
  std::string upload_kind;  // "current", "final", "event"

  const LogKind& kind() const { return log_kinds()[row]; }
};

// The session identifier and start are fixed here, so each later call reports the same session.
Diagnostics::Diagnostics(std::shared_ptr<const Telemetry> telemetry, std::shared_ptr<PerformanceSampler> sampler,
                         fs::path data_dir)
    : telemetry_(std::move(telemetry)),
      sampler_(std::move(sampler)),
      data_dir_(std::move(data_dir)),
      session_id_("app-session-" + common::crypto::uuid_v4()),
      session_started_at_(common::rfc3339_utc_now()),
      today_([] { return common::log::daily_file_label(); }) {}

// Collects the files not yet sent, crash artefacts first and then oldest first, cut to the limit
// per call. It also fills one ledger per kind, which the caller extends and writes back.
std::expected<std::vector<Diagnostics::Candidate>, common::Error> Diagnostics::candidates(
    const fs::path& data_dir, const std::string& today, bool include_current_day,
    std::vector<std::set<std::string>>& ledgers) const {
  std::vector<Candidate> out;
  const auto& kinds = log_kinds();
  ledgers.assign(kinds.size(), {});
  for (size_t row = 0; row < kinds.size(); ++row) {
    const LogKind& kind = kinds[row];
    const fs::path folder = data_dir / kind.folder;
    // A missing or damaged ledger leaves the empty set assigned above.
    if (auto text = common::files::read_file(folder / kind.ledger))
      if (auto names = read_ledger(*text)) ledgers[row] = std::move(*names);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!common::text::is_valid_utf8(name)) continue;
      auto real = file_inside(it->path(), real_folder);
      if (!real) continue;
      auto date = log_date(kind, name);
      // Dates in year-month-day form sort as text in calendar order, so a plain comparison drops
      // files dated after today.
      if (!date || *date > today) continue;
      // Starts as a finished file to be recorded. Crash artefacts keep this even when dated today,
      // since the case below leaves them out.
      Candidate c{row, *real, name, *date, true, kind.crash_artefact ? "event" : "final"};
      if (*date == today && !kind.crash_artefact) {
        if (!include_current_day) continue;
        // Today's log may still grow, so it is sent as a snapshot and stays out of the ledger.
        // From the next day on it is picked up as "final".
        c.record = false;
        c.upload_kind = "current";
      } else if (ledgers[row].count(name)) {
        continue;
      }
      out.push_back(std::move(c));
    }
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.kind().crash_artefact != b.kind().crash_artefact) return a.kind().crash_artefact;
    return std::tie(a.date, a.kind().kind, a.name) < std::tie(b.date, b.kind().kind, b.name);
  });
  // With 3 dumps and 4 logs waiting, the dumps and the 2 oldest logs remain. The others are not
  // recorded, so a later call finds them again.
  if (out.size() > kFilesPerCall) out.resize(kFilesPerCall);
  return out;
}

std::expected<void, common::Error> Diagnostics::upload_diagnostic_payload(
    const service::HttpClient& client, const state::AppConfig& settings, const std::optional<std::string>& access_token,
    const std::string& preparation_body, const std::string& archive) const {
  // The headers are made for this exact body, so the request below must send the same string
  // unchanged.
  auto auth = authentication_headers(data_dir_, client, settings, access_token, preparation_body);
  if (!auth) return std::unexpected(auth.error());
  service::HttpRequest prepare{.method = "POST",
                               .url = service::service_url(settings.serverUrl, kDiagnosticsPath),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = preparation_body};
  prepare.headers.insert(prepare.headers.end(), auth->begin(), auth->end());
  auto reply = client.send(prepare);
  if (!reply) return std::unexpected(common::Error(reply.error().kind, service::error_text(reply.error())));
  if (!service::is_success(reply->status))
    return std::unexpected(
        common::Error::failed("prepare HTTP " + service::status_line(reply->status) + ": " + reply->body));
  auto target = read_upload_response(reply->body);
  if (!target) return std::unexpected(target.error());
  // All returned headers are checked before the second request, so one bad header means nothing is
  // uploaded.
  for (const auto& [name, value] : target->headers)
    if (auto ok = service::check_header(name, value); !ok) return std::unexpected(ok.error());
  const std::string method = upper(target->uploadMethod);
  if (method != "PUT" && method != "POST")
    return std::unexpected(common::Error::invalid_input("unsupported upload method " + method));
  // The target receives the headers from the answer and none of the authentication headers. Its
  // reply body is not read, so a failure below can name just the status.
  auto uploaded = client.send(
      {.method = method, .url = target->uploadUrl, .headers = target->headers, .body = archive, .read_body = false});
  if (!uploaded) return std::unexpected(common::Error(uploaded.error().kind, service::error_text(uploaded.error())));
  if (!service::is_success(uploaded->status))
    return std::unexpected(common::Error::failed("upload HTTP " + service::status_line(uploaded->status)));
  return {};
}

std::expected<void, common::Error> Diagnostics::upload_candidate(const service::HttpClient& client,
                                                                 const state::AppConfig& settings,
                                                                 const std::optional<std::string>& access_token,
                                                                 const Candidate& c) const {
  std::string bytes;
  // Crash artefacts go byte for byte under a size limit; logs must be valid UTF-8 and are
  // redacted.
  if (c.kind().crash_artefact) {
    std::error_code ec;
    const uint64_t size = fs::file_size(c.path, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    auto too_large = [](uint64_t n) {
      return "dump too large size_bytes=" + std::to_string(n) + " max_bytes=" + std::to_string(kCrashArtefactLimit);
    };
    // Checking the size first spares reading an oversized file; the second check after the read
    // catches one that grew in between. A file of exactly 52428800 bytes passes both.
    if (size > kCrashArtefactLimit) return std::unexpected(common::Error::failed(too_large(size)));
    auto read = read_bounded(c.path, kCrashArtefactLimit);
    if (!read) return std::unexpected(common::Error::failed(read.error()));
    if (read->size() > kCrashArtefactLimit) return std::unexpected(common::Error::failed(too_large(read->size())));
    bytes = std::move(*read);
  } else {
    auto read = common::files::read_file(c.path);
    if (!read) return std::unexpected(common::Error::failed(read.error().message));
    if (!common::text::is_valid_utf8(*read))
      return std::unexpected(common::Error::failed("stream did not contain valid UTF-8"));
    bytes = redact_log_text(*read);
  }
  auto archive = zip_single_entry(c.kind().entry, bytes);
  if (!archive) return std::unexpected(archive.error());
  Json body = Json::object();
  body["kind"] = "client-log";
  body["installId"] = settings.installId;
  body["logDate"] = c.date;
  body["logKind"] = std::string(c.kind().kind);
  body["uploadKind"] = c.upload_kind;
  // Size and hash describe the ZIP archive, which is what the target receives, not the log inside
  // it.
  body["sizeBytes"] = archive->size();
  body["sha256"] = common::crypto::sha256_hex(*archive);
  body["appVersion"] = std::string(kAppVersion);
  body["platform"] = std::string(kPlatform);
  body["arch"] = std::string(kArch);
  return upload_diagnostic_payload(client, settings, access_token, common::json::dump_compact(body), *archive);
}

// A failure is logged and goes no further, so it does not hold up the file uploads.
void Diagnostics::send_session_event(const state::AppConfig& settings) const {
  const auto hardware = telemetry_->hardware_profile();
  if (sampler_) sampler_->refresh();
  TelemetryEvent event;
  // The session identifier doubles as the event identifier, so repeated calls send the same one.
  event.eventId = session_id_;
  event.eventName = "app_session_started";
  event.status = "started";
  event.occurredAt = session_started_at_;
  Json properties = Json::object();
  properties["hardware"] = hardware_json(hardware);
  event.properties = common::json::Value(std::move(properties));
  if (auto sent = telemetry_->submit_event(settings, std::nullopt, event); !sent)
    telemetry_->log("warn", "telemetry", "app session telemetry skipped: " + sent.error().message());
}

std::expected<void, common::Error> Diagnostics::send_crash_event(const state::AppConfig& settings,
                                                                 const Candidate& c) const {
  // The digest is taken from the file name, not its contents. A retry for the same file therefore
  // carries the same event identifier, and the name itself is not put in the event.
  const std::string digest = common::crypto::sha256_hex(c.name);
  TelemetryEvent event;
  event.eventId = "app-crash-" + digest;
  event.eventName = "app_crash_detected";
  event.status = "crashed";
  struct stat st {};
  // The modification time stands for the time of the crash. If the file cannot be examined,
  // midnight UTC of its log date is used, such as "2024-05-01T00:00:00Z".
  event.occurredAt = ::stat(c.path.c_str(), &st) != 0
                         ? c.date + "T00:00:00Z"
                         : common::rfc3339_utc(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
  Json properties = Json::object();
  properties["reportId"] = digest;
  properties["reportKind"] = std::string(c.kind().kind);
  event.properties = common::json::Value(std::move(properties));
  return telemetry_->submit_event(settings, std::nullopt, event);
}

std::expected<UploadPendingClientLogsSummary, common::Error> Diagnostics::upload_pending_client_logs(
    const state::AppConfig& settings, const UploadPendingClientLogsRequest& request) {
  std::lock_guard<std::mutex> one_call(call_mutex_);
  UploadPendingClientLogsSummary summary;
  // Without consent, address or installation identifier the summary stays all zero, and this
  // counts as success.
  if (!settings.usageAnalytics || common::text::trim_white_space(settings.serverUrl).empty() ||
      common::text::trim_white_space(settings.installId).empty())
    return summary;
  send_session_event(settings);
  std::vector<std::set<std::string>> ledgers;
  auto selected = candidates(data_dir_, today_(), request.includeCurrentDay, ledgers);
  if (!selected) return std::unexpected(selected.error());
  // Counted after the cut to the limit, so when the loop ends this equals uploaded plus skipped.
  summary.attempted = selected->size();
  auto client = service::blocking_client(settings.proxyMode, kRequestTimeoutSeconds);
  if (!client) return std::unexpected(client.error());
  std::optional<std::string> token;
  // A token of nothing but white space counts as no token.
  if (request.accessToken && !common::text::trim_white_space(*request.accessToken).empty())
    token = std::string(common::text::trim_white_space(*request.accessToken));

  for (const Candidate& c : *selected) {
    auto uploaded = upload_candidate(*client, settings, token, c);
    // Starts out as success, so kinds without a crash event cannot fail on its account. For crash
    // artefacts the event is sent even when the upload failed.
    std::expected<void, common::Error> event;
    if (c.kind().crash_artefact) event = send_crash_event(settings, c);
    std::string failure;
    if (!uploaded && !event) {
      failure = "upload failed: " + uploaded.error().message() + "; crash event failed: " + event.error().message();
    } else if (!uploaded) {
      failure = "upload failed: " + uploaded.error().message();
    } else if (!event) {
      failure = "crash event failed: " + event.error().message();
    }
    const std::string kind(c.kind().kind);
    if (!failure.empty()) {
      telemetry_->log("warn", "diagnostics",
                      "client log upload skipped kind=" + kind + " log_date=" + c.date + " error=" + failure);
      // One failed file does not stop the others. As it is not recorded, the next call can choose
      // it again, and for a crash artefact both upload and event are then repeated.
      ++summary.skipped;
      continue;
    }
    if (c.record) ledgers[c.row].insert(c.name);
    telemetry_->log("info", "diagnostics",
                    "client log uploaded kind=" + kind + " upload_kind=" + c.upload_kind + " log_date=" + c.date);
    ++summary.uploaded;
  }

  const auto& kinds = log_kinds();
  // Files sent become permanent knowledge here; if the process ends earlier, they count as unsent
  // next time. A kind without a folder is passed over, as it had no candidates.
  for (size_t row = 0; row < kinds.size(); ++row) {
    const fs::path folder = data_dir_ / kinds[row].folder;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    if (auto written = common::files::write_atomically(folder / kinds[row].ledger, write_ledger(ledgers[row]));
        !written)
      return std::unexpected(written.error());
  }
  return summary;
}

}  // namespace service
