#include "service/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.hpp"
#include "service/performance_sampler.hpp"
#include "service/telemetry.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using service::log_kinds;

const service::LogKind& kind(std::string_view name) {
  for (const auto& k : log_kinds())
    if (k.kind == name) return k;
  throw std::logic_error("no kind");
}

void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The one entry of a ZIP archive: its name, bytes, modification time and mode.
struct ZipEntry {
  std::string name, bytes;
  time_t mtime = 0;
  uint32_t mode = 0;
  uint16_t method = 0;
};
ZipEntry unzip(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_TRUE(z);
  ZipEntry e;
  if (!z) return e;
  EXPECT_EQ(zip_get_num_entries(z, 0), 1);
  zip_stat_t st;
  zip_stat_index(z, 0, 0, &st);
  e.name = st.name;
  e.mtime = st.mtime;
  e.method = st.comp_method;
  zip_uint8_t os = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(z, 0, 0, &os, &attributes);
  e.mode = attributes >> 16;
  zip_file_t* f = zip_fopen_index(z, 0, 0);
  e.bytes.resize(st.size);
  zip_fread(f, e.bytes.data(), st.size);
  zip_fclose(f);
  zip_close(z);
  return e;
}

TEST(DiagnosticsLogDate, NamesOfEachKind) {
  struct Case {
    const char* kind;
    const char* name;
    std::optional<std::string> date;
  } cases[] = {
      {"client", "client-2026-12-15.log", "2026-12-15"},
      {"client", "client-2026-12-15.txt", std::nullopt},
      {"client", "client-2026-12-1.log", std::nullopt},
      {"client", "client-2026_12_15.log", std::nullopt},
      {"client", "local-ai-2026-12-15.log", std::nullopt},
      {"local-ai", "local-ai-2026-12-15.log", "2026-12-15"},
      {"crash", "crash-2026-12-15.log", "2026-12-15"},
      {"crash-dump", "app 2026-12-15 10.dmp", "2026-12-15"},
      {"crash-dump", "kestrova_1700000000_abc.dmp", "2023-11-14"},
      {"crash-dump", "kestrova_1700000000.dmp", "2023-11-14"},
      {"crash-dump", "kestrova_17x.dmp", std::nullopt},
      {"crash-dump", "kestrova_99999999999999999999999.dmp", std::nullopt},
      {"crash-dump", "other.dmp", std::nullopt},
      {"crash-ips", "Kestrova-2026-12-01-101010.ips", "2026-12-01"},
      {"crash-ips", "kestrova_1700000000.ips", std::nullopt},  // the timestamp form is for dumps only
      {"crash-ips", "Kestrova.ips", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service::log_date(kind(c.kind), c.name), c.date) << c.name;
}

TEST(DiagnosticsRedaction, ValuesAfterMarkers) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"open file=/home/u/v.mp4, size=3", "open file=<redacted>, size=3"},
      {"fetch video_url=https://x/y z", "fetch video_url=<redacted> z"},
      {"{model_path=/m/a.gguf}", "{model_path=<redacted>}"},
      {"[path=]", "[path=<redacted>]"},
      {"serverUrl=http://10.0.0.2:8080\nnext", "serverUrl=<redacted>\nnext"},
      {"objectKey=a/b/c\u00a0tail", "objectKey=<redacted>\u00a0tail"},
      {"a path=1 path=2", "a path=<redacted> path=<redacted>"},
      {"no markers here", "no markers here"},
      {"File=upper", "File=upper"},
      // Whole paths, whatever marker stands before them or none.
      {"File=/Upper/case", "File=<redacted>"},
      {"open file=/home/u/My Videos/v.mp4, size=3", "open file=<redacted>, size=3"},
      {"export_highlight_clip: enter start=5.000 end=11.000 in=/home/u/My Videos/a b.mp4 out=/home/u/Clips/o.mp4",
       "export_highlight_clip: enter start=5.000 end=11.000 in=<redacted> out=<redacted>"},
      {"[media] cannot open file:///home/u/My%20Videos/a.mp4\nnext line", "[media] cannot open <redacted>\nnext line"},
      {"scan ~/Videos/stream one.mkv | No such file or directory",
       "scan <redacted> | No such file or directory"},
      {"cb access_token=abc&state=x", "cb access_token=<redacted>"},
      {"Authorization: Bearer eyJabc.def rest", "Authorization: Bearer <redacted> rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::redact_log_text(c.in), c.out) << c.in;
}

TEST(DiagnosticsRecords, LedgerAnswerAndRequest) {
  EXPECT_EQ(service::read_ledger(R"(["b","a","a"])"), (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(service::read_ledger("{broken"));
  EXPECT_FALSE(service::read_ledger("[1]"));
  EXPECT_EQ(service::write_ledger({"b", "a"}), "[\n  \"a\",\n  \"b\"\n]");

  auto answer = service::read_upload_response(
      R"({"uploadUrl":"https://u","uploadMethod":"put","headers":{"x-a":"1"},"extra":true})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{{"x-a", "1"}}));
  for (const char* bad : {R"({"uploadUrl":"u","uploadMethod":"put"})", R"({"uploadUrl":"u","uploadMethod":"put",
      "headers":{"a":1}})",
                          "<html>", ""})
    EXPECT_FALSE(service::read_upload_response(bad)) << bad;
  EXPECT_EQ(service::read_upload_response(R"({"uploadMethod":"put","headers":{}})").error().message(),
            "missing field `uploadUrl` at line 1 column 35");

  auto request = service::read_upload_request(ordered_json::parse(R"({"includeCurrentDay":true,"other":1})"));
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->includeCurrentDay);
  EXPECT_FALSE(request->accessToken);
  EXPECT_FALSE(service::read_upload_request(ordered_json::parse(R"({"includeCurrentDay":"yes"})")));
  EXPECT_EQ(service::write_summary({5, 3, 2}), R"({"attempted":5,"uploaded":3,"skipped":2})");
}

TEST(DiagnosticsArchive, OneDeflatedEntryOf1980WithMode0644) {
  const std::string text(10000, 'x');
  auto archive = service::zip_single_entry("client.log", text);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_LT(archive->size(), text.size());
  const ZipEntry e = unzip(*archive);
  EXPECT_EQ(e.name, "client.log");
  EXPECT_EQ(e.bytes, text);
  EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
  EXPECT_EQ(e.mode, 0100644u);
  std::tm tm{};
  localtime_r(&e.mtime, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 1980);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
}

class DiagnosticsUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.serverUrl = service.url();
    settings.installId = "install-1";
    service::Services services = service::Services::defaults(home.paths());
    services.log = [this](std::string_view level, std::string_view category, std::string_view message) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(std::string(level) + " " + std::string(category) + " " + std::string(message));
    };
    t = service::Telemetry::create(std::move(services));
    diagnostics =
        std::make_unique<service::Diagnostics>(t, std::make_shared<service::PerformanceSampler>(), home.data_dir());
    diagnostics->TEST_set_today([] { return std::string("2026-12-16"); });
    data = home.data_dir();
  }

  service::UploadPendingClientLogsSummary run(bool current_day = false, std::optional<std::string> token = {}) {
    auto summary = diagnostics->upload_pending_client_logs(settings, {current_day, token});
    EXPECT_TRUE(summary) << summary.error();
    return summary.value_or(service::UploadPendingClientLogsSummary{});
  }
  // The preparation bodies, in order.
  std::vector<ordered_json> preparations() {
    std::vector<ordered_json> out;
    for (const auto& r : service.requests_to("/v1/kestrova/diagnostics/uploads"))
      out.push_back(ordered_json::parse(r.body));
    return out;
  }
  std::vector<testing_support::AnalysisServiceStandIn::Logged> uploads() {
    std::vector<testing_support::AnalysisServiceStandIn::Logged> out;
    for (auto& r : service.requests())
      if (r.path.starts_with("/upload/")) out.push_back(std::move(r));
    return out;
  }
  std::vector<ordered_json> events(const std::string& name) {
    std::vector<ordered_json> out;
    for (const auto& r : service.requests_to("/v1/telemetry/local-task-events")) {
      ordered_json e = ordered_json::parse(r.body)["events"][0];
      if (e["eventName"] == name) out.push_back(e);
    }
    return out;
  }

  testing_support::ScratchDataHome home;
  testing_support::AnalysisServiceStandIn service;
  state::AppConfig settings;
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::shared_ptr<service::Telemetry> t;
  std::unique_ptr<service::Diagnostics> diagnostics;
  fs::path data;
};

TEST_F(DiagnosticsUpload, FiveOfSevenCrashArtefactsFirstPathsRedacted) {
  put_file(data / "logs" / "client-2026-12-10.log",
        "open file=/home/user/secret video.mp4, ok\nurl=https://x/y\n"
        "export_highlight_clip: enter start=1.000 end=2.000 in=/home/user/My Videos/s.mp4 out=/home/user/o.mp4\n");
  put_file(data / "logs" / "client-2026-12-11.log", "b\n");
  put_file(data / "local-ai" / "local-ai-2026-12-09.log", "model_path=/models/g.gguf}\n");
  put_file(data / "crashes" / "crash-2026-12-12.log", "c\n");
  put_file(data / "crashes" / "crash-2026-12-13.log", "d\n");
  put_file(data / "crashes" / "kestrova_1700000000_x.dmp", "dump");
  put_file(data / "crashs" / "Kestrova-2026-12-14-101010.ips", "{\"bundleID\":\"com.kestrova.app\"}\n");
  put_file(data / "logs" / "notes.txt", "not a log");

  const auto summary = run();
  EXPECT_EQ(summary.attempted, 5u);
  EXPECT_EQ(summary.uploaded, 5u);
  EXPECT_EQ(summary.skipped, 0u);
  auto prepared = preparations();
  ASSERT_EQ(prepared.size(), 5u);
  std::vector<std::string> order;
  for (const auto& p : prepared)
    order.push_back(p["logKind"].get<std::string>() + " " + p["logDate"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"crash-dump 2023-11-14", "crash-ips 2026-12-14", "local-ai 2026-12-09",
                                             "client 2026-12-10", "client 2026-12-11"}));
  EXPECT_EQ(prepared[0]["uploadKind"], "event");
  EXPECT_EQ(prepared[3]["uploadKind"], "final");
  EXPECT_EQ(prepared[3]["kind"], "client-log");
  EXPECT_EQ(prepared[3]["platform"], "macos");
  for (const auto& r : service.requests_to("/v1/kestrova/diagnostics/uploads")) EXPECT_TRUE(r.signature_valid);

  // The archives went to the targets with the target's header only, and hold redacted text.
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].method, "PUT") << "\"put\" from the service";
  EXPECT_EQ(sent[0].header("x-upload-token"), "one-time");
  EXPECT_FALSE(sent[0].has_header("x-kestrova-signature"));
  EXPECT_FALSE(sent[0].has_header("authorization"));
  EXPECT_FALSE(sent[0].has_header("user-agent")) << "the diagnostics client sends no user agent";
  EXPECT_FALSE(sent[0].has_header("content-type")) << "no form type of the HTTP library's own";
  EXPECT_EQ(prepared[3]["sizeBytes"], sent[3].body.size());
  EXPECT_EQ(prepared[3]["sha256"], common::crypto::sha256_hex(sent[3].body));
  const ZipEntry client_log = unzip(sent[3].body);
  EXPECT_EQ(client_log.name, "client.log");
  EXPECT_EQ(client_log.bytes,
            "open file=<redacted>, ok\nurl=<redacted>\n"
            "export_highlight_clip: enter start=1.000 end=2.000 in=<redacted> out=<redacted>\n");
  EXPECT_EQ(unzip(sent[2].body).bytes, "model_path=<redacted>}\n");
  EXPECT_EQ(unzip(sent[0].body).bytes, "dump") << "crash artefacts are sent unchanged";

  // The session event, and one crash event per crash artefact.
  auto sessions = events("app_session_started");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["eventId"], diagnostics->session_id());
  EXPECT_TRUE(sessions[0]["properties"]["hardware"].contains("memoryTotalBytes"));
  auto crashes = events("app_crash_detected");
  ASSERT_EQ(crashes.size(), 2u);
  EXPECT_EQ(crashes[0]["eventId"], "app-crash-" + common::crypto::sha256_hex("kestrova_1700000000_x.dmp"));
  EXPECT_EQ(crashes[0]["properties"],
            ordered_json::parse(R"({"reportId":")" + common::crypto::sha256_hex("kestrova_1700000000_x.dmp") +
                                R"(","reportKind":"crash-dump"})"));

  // The ledgers hold what went; the next call takes the other two.
  std::ifstream ledger(data / "logs" / "uploaded-client-logs.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ledger), {}),
            "[\n  \"client-2026-12-10.log\",\n  \"client-2026-12-11.log\"\n]");
  EXPECT_EQ(run().attempted, 2u);
  EXPECT_EQ(run().attempted, 0u);
  EXPECT_EQ(events("app_session_started").back()["eventId"], diagnostics->session_id()) << "one session per process";
}

TEST_F(DiagnosticsUpload, TodayFutureAndCurrentSnapshots) {
  put_file(data / "logs" / "client-2026-12-16.log", "today\n");
  put_file(data / "logs" / "client-2026-12-17.log", "tomorrow\n");
  put_file(data / "crashes" / "dump-2026-12-16.dmp", "d");
  EXPECT_EQ(run(false).attempted, 1u) << "only the dump of today";
  EXPECT_EQ(run(true).attempted, 1u) << "today's log as a snapshot";
  EXPECT_EQ(run(true).attempted, 1u) << "again: snapshots are not recorded";
  auto prepared = preparations();
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[1]["uploadKind"], "current");
  // Tomorrow the same file goes once more as the day's final log.
  diagnostics->TEST_set_today([] { return std::string("2026-12-17"); });
  EXPECT_EQ(run(false).attempted, 1u);
  EXPECT_EQ(preparations().back()["uploadKind"], "final");
  EXPECT_EQ(preparations().back()["logDate"], "2026-12-16");
  EXPECT_EQ(run(false).attempted, 0u);
}

TEST_F(DiagnosticsUpload, DumpTooLargeFailsEveryTimeAndTakesAPlace) {
  const fs::path dump = data / "crashes" / "kestrova_1700000000.dmp";
  fs::create_directories(dump.parent_path());
  const int fd = ::open(dump.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 60 * 1024 * 1024), 0);  // sparse: no 60 MiB written
  ::close(fd);
  for (int call = 0; call < 2; ++call) {
    const auto summary = run();
    EXPECT_EQ(summary.attempted, 1u);
    EXPECT_EQ(summary.skipped, 1u);
    EXPECT_EQ(summary.uploaded, 0u);
  }
  EXPECT_TRUE(preparations().empty()) << "nothing is read or sent";
  std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "warn diagnostics client log upload skipped kind=crash-dump log_date=2023-11-14 error=upload "
                      "failed: dump too large size_bytes=62914560 max_bytes=52428800"),
            log.end());
  std::ifstream ledger(data / "crashes" / "uploaded-crash-dumps.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ledger), {}), "[]");
}

TEST_F(DiagnosticsUpload, LinksOutOfTheFolderAreNotFollowed) {
  put_file(home.root() / "private" / "client-2026-12-01.log", "file=/etc/secret\n");
  put_file(home.root() / "private" / "id_rsa.dmp", "KEY");
  fs::create_directories(data / "logs");
  fs::create_directories(data / "crashes");
  fs::create_symlink(home.root() / "private" / "client-2026-12-01.log", data / "logs" / "client-2026-12-01.log");
  fs::create_symlink(home.root() / "private" / "id_rsa.dmp", data / "crashes" / "kestrova_1700000000.dmp");
  fs::create_symlink(home.root() / "private", data / "crashes" / "crash-2026-12-02.log");  // a folder
  EXPECT_EQ(run().attempted, 0u);
  EXPECT_TRUE(uploads().empty());
}

TEST_F(DiagnosticsUpload, ServiceAnswersMethodsTokensAndLedgers) {
  put_file(data / "logs" / "client-2026-12-01.log", "a\n");
  put_file(data / "logs" / "uploaded-client-logs.json", "{not a ledger");
  // A method the upload cannot use.
  service.answer("/v1/kestrova/diagnostics/uploads", 200,
                 R"({"uploadUrl":")" + service.url() + R"(/upload/x","uploadMethod":"patch","headers":{}})",
                 "application/json");
  auto summary = run();
  EXPECT_EQ(summary.skipped, 1u);
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    EXPECT_EQ(log.back(),
              "warn diagnostics client log upload skipped kind=client log_date=2026-12-01 error=upload failed: "
              "unsupported upload method PATCH");
  }
  std::ifstream ledger(data / "logs" / "uploaded-client-logs.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ledger), {}), "[]") << "the damaged ledger is replaced";

  // An answer of 200 with garbage, and a header that would smuggle another in.
  service.answer("/v1/kestrova/diagnostics/uploads", 200, "<html>ok</html>", "text/html");
  EXPECT_EQ(run().skipped, 1u);
  service.answer("/v1/kestrova/diagnostics/uploads", 200,
                 R"({"uploadUrl":")" + service.url() + R"(/upload/x","uploadMethod":"PUT",
                     "headers":{"x-a":"1\r\nAuthorization: Bearer stolen"}})",
                 "application/json");
  EXPECT_EQ(run().skipped, 1u);
  service.answer("/v1/kestrova/diagnostics/uploads", 503, "busy");
  EXPECT_EQ(run().skipped, 1u);
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    EXPECT_TRUE(log.back().ends_with("error=upload failed: prepare HTTP 503 Service Unavailable: busy")) << log.back();
  }
  EXPECT_TRUE(uploads().empty());

  // With a token the preparation carries it alone.
  service.answer("/v1/kestrova/diagnostics/uploads", 200,
                 R"({"uploadUrl":")" + service.url() + R"(/upload/x","uploadMethod":"POST","headers":{}})",
                 "application/json");
  EXPECT_EQ(run(false, std::string("  tok ")).uploaded, 1u);
  auto prepared = service.requests_to("/v1/kestrova/diagnostics/uploads");
  EXPECT_EQ(prepared.back().header("authorization"), "Bearer tok");
  EXPECT_FALSE(prepared.back().has_header("x-kestrova-signature"));
  EXPECT_EQ(uploads().back().method, "POST");
}

TEST_F(DiagnosticsUpload, NothingWithoutUsageAnalyticsOrAddress) {
  put_file(data / "logs" / "client-2026-12-01.log", "a\n");
  for (int i = 0; i < 3; ++i) {
    auto s = settings;
    if (i == 0) s.usageAnalytics = false;
    if (i == 1) s.serverUrl = " ";
    if (i == 2) s.installId = "";
    auto summary = diagnostics->upload_pending_client_logs(s, {true, std::nullopt});
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->attempted, 0u);
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(data / "logs" / "uploaded-client-logs.json"));
}

}  // namespace
