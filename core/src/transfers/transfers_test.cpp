#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kestrova_core.h"
#include "testing/analysis_service_stub.hpp"
#include "testing/test_support.hpp"
#include "transfers/transfer_state.hpp"

namespace {

using kestrova::testing::AnalysisServiceStub;
using kestrova::testing::read_text;
using kestrova::testing::ScratchTest;

constexpr uint64_t kChunk = 4 * 1024 * 1024;

class TransfersTest : public ScratchTest {
 protected:
  std::string make_file(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(static_cast<unsigned>(size));
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  int32_t upload(const std::string& file, const char* token, std::string* response = nullptr,
                 const char* strategy = nullptr) {
    std::string dir = state_dir();
    kt_upload_options options{kChunk, dir.c_str(), token, strategy};
    char* out = nullptr;
    int32_t rc = kt_upload(service.url().c_str(), file.c_str(), &options, nullptr, nullptr, &out);
    if (response) *response = out ? out : "";
    kt_free(out);
    return rc;
  }
  std::string state_dir() const { return (dir_ / "state").string(); }
  std::vector<std::filesystem::path> state_files() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(state_dir(), ec)) out.push_back(entry.path());
    return out;
  }

  AnalysisServiceStub service;
};

TEST_F(TransfersTest, UploadSendsChunksWithRangesAndRemovesItsState) {
  std::string file = make_file("match.mp4", 10 * 1024 * 1024);
  std::vector<double> fractions;
  std::string dir = state_dir();
  kt_upload_options options{kChunk, dir.c_str(), "secret-token", nullptr};
  char* out = nullptr;
  auto record = [](double f, const char* stage, void* context) {
    if (std::string(stage) == "uploading") static_cast<std::vector<double>*>(context)->push_back(f);
  };
  ASSERT_EQ(kt_upload(service.url().c_str(), file.c_str(), &options, record, &fractions, &out), 0) << kt_last_error();
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "stored/match.mp4");
  kt_free(out);

  auto posts = service.requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/api/uploads");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].body, R"({"candidateStrategy":"auto","filename":"match.mp4","total_size":10485760})");
  EXPECT_EQ(posts[1].path, "/api/uploads/up-1/complete");
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer secret-token");

  auto puts = service.requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  const char* ranges[] = {"bytes 0-4194303/10485760", "bytes 4194304-8388607/10485760",
                          "bytes 8388608-10485759/10485760"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i].header("Content-Range"), ranges[i]);
    EXPECT_EQ(puts[i].header("Authorization"), "Bearer secret-token");
  }
  EXPECT_EQ(service.uploads["up-1"].bytes, read_text(file));
  EXPECT_EQ(fractions, (std::vector<double>{0.4, 0.8, 1.0}));
  EXPECT_TRUE(state_files().empty());
}

TEST_F(TransfersTest, UploadKilledAfterTwoChunksResumesFromTheServersFigure) {
  std::string file = make_file("long.mp4", 10 * 1024 * 1024);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The stand-in kills this process when the third chunk arrives.
    upload(file, "tok");
    _exit(0);
  }
  {
    std::lock_guard lock(service.mutex_);
    service.on_put = [&] {
      std::lock_guard inner(service.mutex_);
      if (service.puts_seen == 3) kill(child, SIGKILL);
    };
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto files = state_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_text(files[0]).find("\"received_bytes\": 8388608"), std::string::npos) << read_text(files[0]);

  // The service lost part of the second chunk: the upload goes on from what it confirms.
  {
    std::lock_guard lock(service.mutex_);
    service.on_put = nullptr;
    service.uploads["up-1"].bytes.resize(6000000);
  }
  size_t before = service.requests().size();
  std::string response;
  ASSERT_EQ(upload(file, "tok", &response), 0) << kt_last_error();
  EXPECT_EQ(response, "stored/long.mp4");
  auto after = service.requests();
  std::vector<std::string> seen;
  for (size_t i = before; i < after.size(); ++i) {
    seen.push_back(after[i].method + " " + after[i].path + " " + after[i].header("Content-Range"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/uploads/up-1 ", "PUT /api/uploads/up-1 bytes 6000000-10194303/10485760",
                      "PUT /api/uploads/up-1 bytes 10194304-10485759/10485760", "POST /api/uploads/up-1/complete "}));
  EXPECT_EQ(service.uploads["up-1"].bytes, read_text(file));
  EXPECT_TRUE(state_files().empty());
}

TEST_F(TransfersTest, UploadStartsAnewWhenTheIdentityChangesOrTheServiceForgetsTheUpload) {
  std::string file = make_file("clip.mp4", 5 * 1024 * 1024);
  service.chunk_status = 500;
  std::string response;
  EXPECT_EQ(upload(file, "first"), -6);
  EXPECT_EQ(state_files().size(), 1u);
  service.chunk_status = 200;

  // Another token: another key, so a second start request.
  EXPECT_EQ(upload(file, "second"), 0) << kt_last_error();
  EXPECT_EQ(service.requests("POST").size(), 3u);  // start, start, complete

  // The first token's state names up-1, which the service no longer knows.
  service.uploads.erase("up-1");
  service.next_upload_id = "fresh";
  EXPECT_EQ(upload(file, "first", &response), 0) << kt_last_error();
  auto gets = service.requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/api/uploads/up-1");
  EXPECT_EQ(service.uploads["fresh"].bytes, read_text(file));
  EXPECT_TRUE(state_files().empty());
}

TEST_F(TransfersTest, UploadFailuresCarryTheServicesAnswer) {
  std::string file = make_file("a b.mp4", 1000);
  std::string empty = make_file("empty.mp4", 0);
  struct Case {
    const char* name;
    std::function<void(AnalysisServiceStub&)> script;
    std::string file;
    const char* token;
    int32_t code;
    std::string error;
    std::string response;
  } cases[] = {
      {"no token", [](auto&) {}, file, "", -1, "upload: missing access_token", ""},
      {"start refused",
       [](auto& s) {
         s.start_status = 503;
         s.start_body = "busy";
       },
       file, "t", -4, "upload: HTTP 503: busy", "HTTP 503: busy"},
      {"start without id",
       [](auto& s) {
         s.start_status = 200;
         s.start_body = "{}";
       },
       file, "t", -4, "upload: server did not return upload_id: {}", "server did not return upload_id: {}"},
      {"chunk refused", [](auto& s) { s.chunk_status = 507; }, file, "u", -6,
       "upload: chunk upload HTTP 507: {\"error\":\"disk full\"}", "chunk upload HTTP 507: {\"error\":\"disk full\"}"},
      {"complete refused",
       [](auto& s) {
         s.complete_status = 409;
         s.complete_body = "late";
       },
       file, "v", -8, "upload: HTTP 409: late", "HTTP 409: late"},
      {"complete without name", [](auto& s) { s.complete_body = "{\"fileName\":\"\"}"; }, file, "w", -9,
       "upload: complete response missing fileName", ""},
      {"zero bytes", [](auto&) {}, empty, "x", 0, "", "stored/empty.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t puts_before = service.requests("PUT").size();
    {
      std::lock_guard lock(service.mutex_);
      service.start_status = 200;
      service.start_body.clear();
      service.chunk_status = 200;
      service.complete_status = 200;
      service.complete_body.clear();
      c.script(service);
    }
    size_t before = service.requests().size();
    std::string response = "unset";
    EXPECT_EQ(upload(c.file, c.token, &response), c.code);
    EXPECT_EQ(std::string(kt_last_error()), c.error);
    EXPECT_EQ(response, c.response);
    if (c.code == -1) EXPECT_EQ(service.requests().size(), before);
    if (c.file == empty) EXPECT_EQ(service.requests("PUT").size(), puts_before);
  }
}

TEST_F(TransfersTest, NullOptionsAndOutPointerAreRefusedWithoutARequest) {
  std::string file = make_file("f.mp4", 10);
  char* out = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(kt_upload(service.url().c_str(), file.c_str(), nullptr, nullptr, nullptr, &out), -1);
  EXPECT_STREQ(kt_last_error(), "upload: missing access_token");
  EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
  kt_upload_options options{0, nullptr, "t", nullptr};
  EXPECT_EQ(kt_upload(service.url().c_str(), file.c_str(), &options, nullptr, nullptr, nullptr), -1);
  // Every refusal names itself in the last error, the null out-pointers too.
  EXPECT_STREQ(kt_last_error(), "upload: missing response out-pointer");
  EXPECT_EQ(kt_start_analysis(service.url().c_str(), "t", "f", nullptr, nullptr), -1);
  EXPECT_STREQ(kt_last_error(), "start_analysis: missing job out-pointer");
  EXPECT_TRUE(service.requests().empty());
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("upload: enter"), std::string::npos);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("upload: exit rc=-1 | upload: missing access_token") != std::string::npos;
  }));
  EXPECT_NE(lines.back().find("error: start_analysis: missing job out-pointer"), std::string::npos) << lines.back();
}

TEST_F(TransfersTest, StartAnalysisJob) {
  struct Case {
    const char* name;
    const char* token;
    const char* file;
    int status;
    std::string body;
    int32_t code;
    std::string out;
    std::string error;
  } cases[] = {
      {"started", "tok", "stored/x.mp4", 200, "{\"jobid\":\"job-7\"}", 0, "job-7", ""},
      {"empty token", "", "stored/x.mp4", 200, "", -1, "", "start_analysis: empty token or fileName"},
      {"empty file", "tok", "", 200, "", -1, "", "start_analysis: empty token or fileName"},
      {"refused", "tok", "f", 403, "denied", -4, "HTTP 403: denied", "start_analysis: HTTP 403: denied"},
      {"no job id", "tok", "f", 200, "{\"jobid\":\"\"}", -5, "", "start_analysis: response missing jobid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.job_status = c.status;
    service.job_body = c.body;
    size_t before = service.requests().size();
    char* out = nullptr;
    EXPECT_EQ(kt_start_analysis(service.url().c_str(), c.token, c.file, nullptr, &out), c.code);
    EXPECT_EQ(std::string(out ? out : ""), c.out);
    EXPECT_EQ(std::string(kt_last_error()), c.error);
    kt_free(out);
    if (c.code == -1) {
      EXPECT_EQ(service.requests().size(), before);
    } else {
      auto last = service.requests().back();
      EXPECT_EQ(last.path, "/v1/kestrova/StartHighlightAnalysisJob");
      EXPECT_EQ(last.header("Authorization"), "Bearer tok");
      EXPECT_EQ(last.body, std::string("{\"candidateStrategy\":\"auto\",\"fileName\":\"") + c.file + "\"}");
    }
  }
}

TEST_F(TransfersTest, IdsFromTheServiceAreEncodedIntoOnePathSegment) {
  std::string file = make_file("f.mp4", 100);
  service.next_upload_id = "../admin?x=1 y";
  ASSERT_EQ(upload(file, "tok"), 0) << kt_last_error();
  auto puts = service.requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/uploads/..%2Fadmin%3Fx%3D1%20y");
  service.manifest = "{}";
  ASSERT_EQ(kt_download_manifest(service.url().c_str(), "a/b", path("m.json").c_str(), nullptr, nullptr, nullptr), 0)
      << kt_last_error();
  EXPECT_EQ(service.requests().back().target, "/api/jobs/a%2Fb/manifest");
}

TEST_F(TransfersTest, ManifestDownloadResumesAndKeepsOnlySuccessBodies) {
  std::string manifest = R"({"clips":[{"start":1.5,"end":9.25}],"padding":")" + std::string(3000, 'p') + "\"}";
  service.manifest = manifest;
  std::string out = path("jobs/j1/manifest.json");
  double last = 0;
  auto record = [](double f, const char*, void* c) { *static_cast<double*>(c) = f; };

  // A partial body from an earlier, interrupted transfer.
  std::filesystem::create_directories(path("jobs/j1"));
  std::ofstream(out + ".partial", std::ios::binary) << manifest.substr(0, 1234);
  ASSERT_EQ(kt_download_manifest(service.url().c_str(), "j1", out.c_str(), nullptr, record, &last), 0)
      << kt_last_error();
  EXPECT_EQ(service.requests().back().header("Range"), "bytes=1234-");
  EXPECT_TRUE(read_text(out) == manifest);
  EXPECT_FALSE(std::filesystem::exists(out + ".partial"));
  EXPECT_EQ(last, 1.0);

  // A fresh download replaces the complete file without a range.
  service.manifest = "{\"v\":2}";
  ASSERT_EQ(kt_download_manifest(service.url().c_str(), "j1", out.c_str(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(service.requests().back().header("Range"), "");
  EXPECT_EQ(read_text(out), "{\"v\":2}");

  // An error answer writes nothing and keeps the manifest already there.
  service.manifest_status = 404;
  EXPECT_EQ(kt_download_manifest(service.url().c_str(), "j1", out.c_str(), nullptr, nullptr, nullptr), -5);
  EXPECT_STREQ(kt_last_error(), "download_manifest: HTTP 404");
  EXPECT_EQ(read_text(out), "{\"v\":2}");
  EXPECT_FALSE(std::filesystem::exists(out + ".partial"));

  // A partial that already holds the whole body asks beyond its end.
  service.manifest_status = 200;
  std::ofstream(out + ".partial", std::ios::binary) << service.manifest;
  EXPECT_EQ(kt_download_manifest(service.url().c_str(), "j1", out.c_str(), nullptr, nullptr, nullptr), -5);
  EXPECT_STREQ(kt_last_error(), "download_manifest: HTTP 416");

  EXPECT_EQ(kt_download_manifest(nullptr, "j1", out.c_str(), nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(kt_last_error(), "download_manifest: missing args");
}

TEST_F(TransfersTest, UnreachableServiceIsATransportFailure) {
  std::string file = make_file("f.mp4", 10);
  std::string dir = state_dir();
  kt_upload_options options{0, dir.c_str(), "t", "smart"};
  char* out = nullptr;
  EXPECT_EQ(kt_upload("http://127.0.0.1:1", file.c_str(), &options, nullptr, nullptr, &out), -4);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out).rfind("curl: ", 0), 0u) << out;
  kt_free(out);
  EXPECT_EQ(kt_download_manifest("http://127.0.0.1:1", "j", path("m.json").c_str(), nullptr, nullptr, nullptr), -4);
}

// A redirect leaves http and https for nothing else (FTP, a file): the transfer fails and the
// address it names is never reached.
TEST_F(TransfersTest, RedirectsStayOnTheWebsProtocols) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/manifest.json";
  httplib::Server server;
  std::string target;
  server.Get(R"(/api/jobs/(.+)/manifest)",
             [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 302); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string service_url = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& to : {ftp, std::string("file:///etc/hostname")}) {
    SCOPED_TRACE(to);
    target = to;
    EXPECT_NE(kt_download_manifest(service_url.c_str(), "j", path("m.json").c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(path("m.json")));
  }
  server.stop();
  serving.join();
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the redirect's address was reached";
  ::close(listener);
}

// Figures from the service or from a state file that no integer holds (1e300, 2^63, 12.5) are
// refused like a text in their place, never cast; whole floats are taken.
TEST_F(TransfersTest, FiguresNoIntegerHoldsAreRefusedNotCast) {
  std::string file = make_file("v.mp4", 1000);
  {
    std::lock_guard lock(service.mutex_);
    service.start_body = R"({"upload_id":"u-1","received_bytes":1e300})";
  }
  EXPECT_EQ(upload(file, "t"), KT_ERR_EXCEPTION);
  EXPECT_NE(std::string(kt_last_error()).find("number out of range for an integer field"), std::string::npos)
      << kt_last_error();

  struct UploadCase {
    const char* text;
    std::string upload_id;
    int64_t received_bytes;
  } uploads[] = {
      {R"({"upload_id":"u","received_bytes":1e300,"total_size":5})", "u", 0},
      {R"({"upload_id":"u","received_bytes":9223372036854775808})", "u", 0},
      {R"({"upload_id":"u","received_bytes":12.5})", "u", 0},
      {R"({"upload_id":"u","received_bytes":4096.0})", "u", 4096},
  };
  for (const UploadCase& c : uploads) {
    SCOPED_TRACE(c.text);
    std::ofstream(path("s.upload.json"), std::ios::trunc) << c.text;
    kestrova::UploadState state;
    kestrova::read_upload_state(path("s.upload.json"), state);
    EXPECT_EQ(state.upload_id, c.upload_id);
    EXPECT_EQ(state.received_bytes, c.received_bytes);
  }

  struct TranscodeCase {
    const char* text;
    bool reads;
  } transcodes[] = {
      {R"({"fps":1e400})", false},
      {R"({"duration_sec":-1e400})", false},
      {R"({"short_side":4294967296})", false},
      {R"({"output_index":1e300})", false},
      {R"({"source_size":1.5})", false},
      {R"({"short_side":480.0,"output_index":-9223372036854775808})", true},
  };
  for (const TranscodeCase& c : transcodes) {
    SCOPED_TRACE(c.text);
    std::ofstream(path("s.transcode.json"), std::ios::trunc) << c.text;
    kestrova::TranscodeState state;
    EXPECT_EQ(kestrova::read_transcode_state(path("s.transcode.json"), state), c.reads);
  }
}

TEST(UploadStateTest, KeyCoversFileServiceTokenStrategyAndSize) {
  using kestrova::make_upload_state_key;
  std::string base = make_upload_state_key("/v.mp4", "http://s", "tok", "auto", 10);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, make_upload_state_key("/v.mp4", "http://s", "tok", "auto", 10));
  EXPECT_NE(base, make_upload_state_key("/w.mp4", "http://s", "tok", "auto", 10));
  EXPECT_NE(base, make_upload_state_key("/v.mp4", "http://t", "tok", "auto", 10));
  EXPECT_NE(base, make_upload_state_key("/v.mp4", "http://s", "tok2", "auto", 10));
  EXPECT_NE(base, make_upload_state_key("/v.mp4", "http://s", "tok", "smart", 10));
  EXPECT_NE(base, make_upload_state_key("/v.mp4", "http://s", "tok", "auto", 11));
}

}  // namespace
