// The playback server over real loopback HTTP: curl for the client side, a TLS server with
// a certificate made for the test standing in for the remote stream host.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "shell/playback/playback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/crypto/uuid.hpp"
#include "common/log/logger.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "testing/text_files.hpp"

using testing_support::command_output;

namespace fs = std::filesystem;
using namespace shell::playback;

namespace {

using testing_support::read_text;
using testing_support::write_text;

// The same seed gives the same bytes on every run, so a failing comparison can be repeated. The
// bytes include zeros and line breaks, which would show up any handling of a body as text.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A connection to the loopback server; -1 when it fails. Its reads and writes time out after a
// minute, so that a client never waits for ever, whatever the server does.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call needs no check of its own: connect on -1 fails too and leaves through
  // this branch.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Sends `request` as is and returns everything the server wrote before it closed.
std::string raw_exchange(uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  // This text is neither empty nor a status line, so it fails the tests that expect no answer as
  // well as those that expect one.
  if (fd < 0) return "<connect failed>";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // The server may close before it has read everything, as it does with an oversized head. That
    // is no error here: the loop ends and whatever was answered is still read below. MSG_NOSIGNAL
    // keeps such a send from killing the process with SIGPIPE.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Only the sending side is shut by now. The server sees the end of the input and need not wait
  // for the rest of an unfinished head, while its answer can still arrive.
  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return response;
}

struct CurlResult {
  // Stays 0 when curl received no response: it then prints 000 as the code, which atoi turns into
  // 0. Tests use this to recognise a connection closed unanswered.
  int status = 0;
  std::string head;
  std::string body;
};

// curl with the given options against `address`; head and body kept apart.
CurlResult curl(const std::string& options, const std::string& address, const fs::path& scratch) {
  // A fresh name for each call keeps a later request in the same test from reading the head or
  // body of an earlier one.
  const fs::path head_file = scratch / ("head-" + common::crypto::uuid_v4());
  const fs::path body_file = scratch / ("body-" + common::crypto::uuid_v4());
  // The options go to the shell as they are, so a caller can pass several and quote them itself.
  // The address is put in single quotes because its "?" would otherwise be open to the shell's own
  // interpretation.
  std::string status = command_output("curl -s -o '" + body_file.string() + "' -D '" + head_file.string() +
                                      "' -w '%{http_code}' " + options + " '" + address + "'");
  CurlResult result;
  result.status = std::atoi(status.c_str());
  result.head = read_text(head_file);
  result.body = read_text(body_file);
  return result;
}

std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the line feed only, so the carriage return of each header line is still
    // there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      // Skips the colon and the one space after it: "Content-Range" has 13 characters, so in
      // "Content-Range: bytes 0-499/1000" the value starts at index 15.
      return line.substr(name.size() + 2);
    }
  }
  return "<none>";
}

// Gives each test its own server on a port of its own, so that registrations and connections do
// not carry over from one test to the next.
class PlaybackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = home_.root() / "scratch";
    fs::create_directories(scratch_);
    auto started = PlaybackServer::start();
    // A failed assertion returns from this function only. A derived fixture that goes on setting
    // up has to ask HasFatalFailure itself.
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  testing_support::ScratchDataHome home_;
  fs::path scratch_;
  // Declared last and so destroyed first: unless a test still holds a reference, the server has
  // stopped before the directory object that its files live under goes away.
  std::shared_ptr<PlaybackServer> server_;
};

TEST_F(PlaybackServerTest, ByteRangesOfAThousandByteFile) {
  const std::string content = random_bytes(1000, 7);
  write_text(scratch_ / "clip.mp4", content);
  auto address = server_->url_for(scratch_ / "clip.mp4");
  ASSERT_TRUE(address) << address.error();
  EXPECT_TRUE(address->starts_with("http://" + server_->addr() + "/media/"));
  // The 32 characters are the token, a UUID without its dashes.
  EXPECT_EQ(address->size(), ("http://" + server_->addr() + "/media/").size() + 32);

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t first, count;
  };
  // "-200" means the last 200 bytes, so it starts at 1000 - 200 = 800. "900-2000" is cut at the
  // last byte, 999, which leaves 100 bytes. A start at 1000 lies just past the end, "5-4" runs
  // backwards and "0-1,5-6" asks for two ranges; all three get 416 with the file size. The empty
  // entry sends no Range header and gets the whole file.
  const Case cases[] = {
      {"0-499", 206, "bytes 0-499/1000", 0, 500},    {"500-", 206, "bytes 500-999/1000", 500, 500},
      {"-200", 206, "bytes 800-999/1000", 800, 200}, {"900-2000", 206, "bytes 900-999/1000", 900, 100},
      {"1000-", 416, "bytes */1000", 0, 0},          {"5-4", 416, "bytes */1000", 0, 0},
      {"0-1,5-6", 416, "bytes */1000", 0, 0},        {"", 200, "<none>", 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("range " + c.range);
    auto result = curl(c.range.empty() ? "" : "-r " + c.range, *address, scratch_);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(header_value(result.head, "Content-Range"), c.content_range);
    EXPECT_EQ(header_value(result.head, "Content-Length"), std::to_string(c.count));
    // The 416 cases have a count of 0, so this also checks that they carry no body.
    EXPECT_EQ(result.body, content.substr(c.first, c.count));
    if (c.status != 416) {
      EXPECT_EQ(header_value(result.head, "Content-Type"), "video/mp4");
    }
    EXPECT_EQ(header_value(result.head, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header_value(result.head, "Cache-Control"), "no-store");
  }
}

TEST_F(PlaybackServerTest, EmptyFileAndHeadRequests) {
  write_text(scratch_ / "empty.webm", "");
  auto empty = server_->url_for(scratch_ / "empty.webm");
  ASSERT_TRUE(empty) << empty.error();
  // An empty file has no byte 0, so even a range starting there cannot be met; without a range the
  // same file is a normal 200 of length 0.
  auto ranged = curl("-r 0-10", *empty, scratch_);
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(header_value(ranged.head, "Content-Range"), "bytes */0");
  auto whole = curl("", *empty, scratch_);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header_value(whole.head, "Content-Length"), "0");
  EXPECT_EQ(header_value(whole.head, "Content-Type"), "video/webm");

  // The upper-case extension checks that the type is found whatever the case.
  write_text(scratch_ / "clip.MOV", random_bytes(1000, 3));
  auto address = server_->url_for(scratch_ / "clip.MOV");
  ASSERT_TRUE(address);
  const std::string path = address->substr(address->find("/media/"));
  // Once without and once with a range, so that the 200 head and the 206 head are both compared
  // between GET and HEAD.
  for (const std::string& extra : {std::string(), std::string("Range: bytes=100-199\r\n")}) {
    SCOPED_TRACE(extra);
    std::string get = raw_exchange(server_->port(),
                                   "GET " + path + " HTTP/1.1\r\nHost: " + server_->addr() + "\r\n" + extra + "\r\n");
    std::string head = raw_exchange(server_->port(),
                                    "HEAD " + path + " HTTP/1.1\r\nHost: " + server_->addr() + "\r\n" + extra + "\r\n");
    size_t end = get.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // end + 4 takes in the blank line, so the two heads must match to the byte, including the
    // Content-Length of a body that HEAD does not send.
    EXPECT_EQ(head, get.substr(0, end + 4)) << "HEAD has the head of GET and no body";
    // Shows that GET did send a body; without one the comparison above would prove nothing about
    // HEAD.
    EXPECT_GT(get.size(), end + 4);
    EXPECT_NE(head.find("Content-Type: video/quicktime\r\n"), std::string::npos);
  }
}

TEST_F(PlaybackServerTest, RegistrationRules) {
  write_text(scratch_ / "a.mkv", "x");
  fs::create_symlink(scratch_ / "a.mkv", scratch_ / "link.mkv");
  fs::create_directories(scratch_ / "sub");
  auto first = server_->url_for(scratch_ / "a.mkv");
  // "sub/../link.mkv" goes through a parent step and a symbolic link and still ends at a.mkv, so
  // it must give the address already handed out.
  auto second = server_->url_for(scratch_ / "sub" / ".." / "link.mkv");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  // A missing file already fails while its path is being resolved and reports the system's reason.
  // The folder below resolves well and is turned down by the regular-file check, hence the
  // different message.
  auto missing = server_->url_for(scratch_ / "missing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cannot access video for playback: ")) << missing.error();
  auto folder = server_->url_for(scratch_ / "sub");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Video file not found");

  // Registering fetches nothing: the address is parsed, its scheme checked and the client stored.
  // The example hosts are therefore not contacted by this test.
  auto client = make_curl_client();
  auto plain = server_->url_for_remote("http://example.com/a.m3u8", client);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Remote playback requires an HTTPS URL");
  auto invalid = server_->url_for_remote("not a url", client);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("Invalid remote playback URL: ")) << invalid.error();
  auto a = server_->url_for_remote("https://example.com/a.m3u8", client);
  auto b = server_->url_for_remote("https://example.com/a.m3u8", client);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "every remote registration gets its own token";
  EXPECT_TRUE(a->ends_with("?url=https%3A%2F%2Fexample.com%2Fa.m3u8")) << *a;
}

TEST_F(PlaybackServerTest, AnsweredRequestFailures) {
  write_text(scratch_ / "a.mp4", "abc");
  auto address = server_->url_for(scratch_ / "a.mp4");
  ASSERT_TRUE(address);
  const std::string media = address->substr(address->find("/media/"));
  const std::string host = "Host: " + server_->addr() + "\r\n";
  struct Case {
    std::string request;
    std::string status_line;
  };
  // The Host header must name the server itself; a foreign name with the right port gets 403, and
  // so does a missing header. Method names are case-sensitive, so "get" is 405. "range :" with a
  // space before the colon is not taken as a Range header and yields the whole file, while
  // "RANGE:" without a following space is honoured. For /hls/, a plain http address is 400 even
  // though the token is unknown too; with https the unknown token gives 404.
  const Case cases[] = {
      {"GET /elsewhere HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /media/ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /media/00000000000000000000000000000000 HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"POST " + media + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"get " + media + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"OPTIONS " + media + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 204 No Content"},
      {"GET " + media + " HTTP/1.1\r\nHost: rebound.example:" + std::to_string(server_->port()) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET " + media + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"GET " + media + " HTTP/1.1\r\n" + host + "range : bytes=0-0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET " + media + " HTTP/1.1\r\n" + host + "RANGE:bytes=1-1\r\n\r\n", "HTTP/1.1 206 Partial Content"},
      {"GET /hls/abc?url=http%3A%2F%2Fexample.com%2Fa.ts HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hls/abc?url=https%3A%2F%2Fexample.com%2Fa.ts HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"no line end", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Sent over a bare socket because several of these requests are malformed in ways that have to
    // reach the server unaltered.
    std::string response = raw_exchange(server_->port(), c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line);
  }
}

TEST_F(PlaybackServerTest, CorsHeadersOnlyForTheApplicationsOrigin) {
  write_text(scratch_ / "a.mp4", "abc");
  auto address = server_->url_for(scratch_ / "a.mp4");
  ASSERT_TRUE(address);
  auto own = curl("-H 'Origin: app://localhost'", *address, scratch_);
  EXPECT_EQ(header_value(own.head, "Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(header_value(own.head, "Access-Control-Expose-Headers"), "Accept-Ranges, Content-Length, Content-Range");
  // A foreign origin is still answered with the file. Only the CORS headers are left out, which is
  // what makes a browser withhold the answer from that page's scripts.
  auto other = curl("-H 'Origin: https://pages.example'", *address, scratch_);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(header_value(other.head, "Access-Control-Allow-Origin"), "<none>");
  EXPECT_EQ(header_value(other.head, "Access-Control-Allow-Methods"), "<none>");
}

TEST_F(PlaybackServerTest, OversizedAndBrokenHeadsAreDroppedAndLogged) {
  // The session must be installed before the requests, because the server writes to the installed
  // one when its options name no log.
  common::log::init_session(common::files::AppPaths::from_environment().data);
  auto log = common::log::current_log_path();
  ASSERT_TRUE(log);
  // The head has no closing blank line and 40000 bytes of padding, so it is the size that ends the
  // request rather than a complete parse.
  const std::string big = "GET /media/x HTTP/1.1\r\nHost: " + server_->addr() + "\r\nX-Pad: " + std::string(40000, 'a');
  EXPECT_EQ(raw_exchange(server_->port(), big), "");
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The request is otherwise complete, apart from
  // its missing Host header, yet it is dropped rather than answered with a status.
  EXPECT_EQ(raw_exchange(server_->port(), "GET /media/\xff\xfe HTTP/1.1\r\n\r\n"), "");
  const std::string expected[] = {
      "[warn] [playback] local_playback_request_failed error=Playback request headers are too large",
      "[warn] [playback] local_playback_request_failed error=Playback request head is not valid UTF-8"};
  // The client can see the connection close before the line is in the log file, so the file is
  // read again until both lines are there.
  std::string text;
  for (int i = 0; i < 1000; ++i) {  // up to 20 s on a loaded machine
    text = read_text(*log);
    if (text.find(expected[0]) != std::string::npos && text.find(expected[1]) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST(PlaybackHelpers, RangeParsing) {
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* value;
    uint64_t size;
    R expected;
  };
  // The suffix "-10" of a 5-byte file is longer than the file and becomes all of it, 0 to 4,
  // whereas "-0" names no bytes and is refused. A plus sign before a number is accepted, a space
  // is not, and the unit must be in lower case. The end of twenty nines does not fit into 64 bits
  // and is refused, not cut to the file size as a merely large end would be.
  const Case cases[] = {
      {"bytes=0-0", 10, R({0, 0})},   {"bytes=+2-+3", 10, R({2, 3})},
      {"bytes=-10", 5, R({0, 4})},    {"bytes=-0", 5, std::nullopt},
      {"bytes=-", 5, std::nullopt},   {"Bytes=0-1", 5, std::nullopt},
      {"bytes=1", 5, std::nullopt},   {"bytes=a-2", 5, std::nullopt},
      {"bytes=0-x", 5, std::nullopt}, {"bytes=0-99999999999999999999", 5, std::nullopt},
      {"bytes=0-", 0, std::nullopt},  {"bytes= 0-1", 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, c.size), c.expected) << c.value << " of " << c.size;

  EXPECT_EQ(media_content_type("a.WEBM"), "video/webm");
  EXPECT_EQ(media_content_type("a.avi"), "video/x-msvideo");
  // An extension without a type of its own and a name without any extension both fall back to
  // "video/mp4".
  EXPECT_EQ(media_content_type("a.ts"), "video/mp4");
  EXPECT_EQ(media_content_type("noext"), "video/mp4");
}

TEST(PlaybackHelpers, PlaylistRewriting) {
  const std::string base = "http://127.0.0.1:9/hls/tok";
  // Mixes the forms that the rewriting must handle: both kinds of line break, a relative address
  // inside an attribute, a segment line with blanks around it, an absolute address, an empty line
  // and a path that climbs a directory.
  const std::string playlist =
      "#EXTM3U\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k 1.bin\",IV=0x1\r\n"
      "#EXTINF:4.0,\n"
      "  seg-0.ts?x=1&y=2  \n"
      "https://cdn.example/abs.ts\n"
      "\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"../audio/a.m3u8\",NAME=\"en\"\n";
  std::vector<std::string> produced;
  std::string out = rewrite_hls_playlist(playlist, "https://media.example/live/index.m3u8", base, &produced);
  // Addresses are resolved against the playlist's own address and then encoded as a query value.
  // The space in "k 1.bin" first becomes %20 and the encoding turns its percent sign into %25,
  // hence %2520; decoding the query once gives back %20. "../audio" leaves /live/. Carriage
  // returns, the blanks around the segment and the final line break are dropped, while the empty
  // line stays.
  const std::string expected =
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
      base +
      "?url=https%3A%2F%2Fmedia.example%2Flive%2Fkeys%2Fk%25201.bin\",IV=0x1\n"
      "#EXTINF:4.0,\n" +
      base + "?url=https%3A%2F%2Fmedia.example%2Flive%2Fseg-0.ts%3Fx%3D1%26y%3D2\n" + base +
      "?url=https%3A%2F%2Fcdn.example%2Fabs.ts\n"
      "\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"" +
      base + "?url=https%3A%2F%2Fmedia.example%2Faudio%2Fa.m3u8\",NAME=\"en\"";
  EXPECT_EQ(out, expected);
  // The collected addresses are the resolved ones before encoding, in playlist order. They have to
  // equal the decoded query exactly, because that is what a registration is later allowed to
  // fetch.
  EXPECT_EQ(produced, (std::vector<std::string>{"https://media.example/live/keys/k%201.bin",
                                                "https://media.example/live/seg-0.ts?x=1&y=2",
                                                "https://cdn.example/abs.ts", "https://media.example/audio/a.m3u8"}));
  // The first URI is rewritten; the second has no closing quote, so it stays as it was instead of
  // being guessed at.
  EXPECT_EQ(rewrite_hls_uri_attributes("#X:URI=\"a.key\",B=1,URI=\"b.key", "https://h.example/p/", base),
            "#X:URI=\"" + base + "?url=https%3A%2F%2Fh.example%2Fp%2Fa.key\",B=1,URI=\"b.key");
  // A base that does not parse comes back unchanged, with no query added.
  EXPECT_EQ(proxy_url("not a base", "https://x.example/"), "not a base");
  // The plus and percent signs are the delicate ones: left unescaped they would decode to
  // something else. The accented letter covers characters of more than one byte.
  EXPECT_EQ(form_decode(form_encode("a b&c=d/é+%")), "a b&c=d/é+%");
}

// ---- remote streams through a loopback TLS server ----

class RemotePlaybackTest : public PlaybackServerTest {
 protected:
  void SetUp() override {
    PlaybackServerTest::SetUp();
    // A failed assertion in the base fixture only returned from its own SetUp, so without this
    // check the code below would run without a server.
    if (HasFatalFailure()) return;
    cert_ = scratch_ / "cert.pem";
    key_ = scratch_ / "key.pem";
    // The stream host is addressed by IP, so the certificate must carry that IP as a subject
    // alternative name for the client's host check to pass. Standard error is captured as well, so
    // that the assertion below can show why no certificate was made.
    std::string made = command_output(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_.string() + "' -out '" + cert_.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(cert_)) << made;
    tls_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ASSERT_TRUE(tls_->is_valid());
    // 300000 bytes, the total that the Content-Range and Content-Length checks expect.
    segment_ = random_bytes(300 * 1000, 11);
    // Names key.bin and seg0.ts, which exist, and missing.ts, for which no handler is registered.
    // secret.bin below is the reverse: it exists upstream but no playlist names it.
    tls_->Get("/live/index.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\nmissing.ts\n",
          "application/vnd.apple.mpegurl");
    });
    tls_->Get("/live/seg0.ts", [this](const httplib::Request& req, httplib::Response& res) {
      seen_user_agent_ = req.get_header_value("User-Agent");
      res.set_content(segment_, "video/mp2t");
    });
    tls_->Get("/live/key.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789abcdef", "application/octet-stream");
    });
    tls_->Get("/live/secret.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "application/octet-stream");
    });
    tls_->Get("/live/huge.m3u8", [](const httplib::Request&, httplib::Response& res) {
      // The first line alone is 8 bytes, so the playlist is 8 bytes over the limit.
      res.set_content("#EXTM3U\n" + std::string(MAX_PLAYLIST_BYTES, '#'), "application/vnd.apple.mpegurl");
    });
    tls_->Get("/live/slow.ts", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked answer carries no Content-Length, so the relay cannot know the size in advance.
      // The provider is called again with the number of bytes sent so far: offset 0 gives the
      // first part, the next call the rest.
      res.set_chunked_content_provider("video/mp2t", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first-part", 10);
          return true;
        }
        // The rest only once the player has received the first part.
        for (int i = 0; i < 500 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reached when the test sets `released_`, or after 500 waits of 10 ms, about 5 seconds.
        // That is longer than the 3 seconds for which the test's socket waits, so a relay that
        // collected the whole body first would fail the test instead of passing late.
        sink.write("second-part", 11);
        sink.done();
        return true;
      });
    });
    // Binding comes before the thread starts, so the port is known here and can go into the
    // addresses and the client's options.
    tls_port_ = tls_->bind_to_any_port("127.0.0.1");
    tls_thread_ = std::thread([this] { tls_->listen_after_bind(); });
    while (!tls_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CurlClientOptions options;
    options.ca_file = cert_;
    // The client refuses addresses off the public internet; this one host and port is exempted so
    // that it can stand for a remote host. Any other loopback port is still refused.
    options.TEST_allowed_peers = {"127.0.0.1:" + std::to_string(tls_port_)};
    client_ = make_curl_client(options);
  }
  // Runs even if SetUp gave up early, hence both checks. The thread has to be joined here, since
  // destroying a std::thread that is still joinable ends the program.
  void TearDown() override {
    if (tls_) tls_->stop();
    if (tls_thread_.joinable()) tls_thread_.join();
  }
  std::string remote(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tls_port_) + path; }

  fs::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> tls_;
  std::thread tls_thread_;
  int tls_port_ = 0;
  std::string segment_;
  std::string seen_user_agent_;
  // Atomic because the test thread sets it while a TLS server thread polls it.
  std::atomic<bool> released_{false};
  std::shared_ptr<HttpClient> client_;
};

TEST_F(RemotePlaybackTest, MediaBodiesArePassedOnAsTheyArrive) {
  auto address = server_->url_for_remote(remote("/live/slow.ts"), client_);
  ASSERT_TRUE(address) << address.error();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(server_->port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
  // Shorter than the roughly 5 seconds for which the upstream holds back the second part; a relay
  // that buffers is caught by this timeout.
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const std::string request =
      "GET " + address->substr(address->find("/hls/")) + " HTTP/1.1\r\nHost: " + server_->addr() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  // The marker may be split over two reads, so the search covers everything received so far. A
  // timeout or a close ends the loop, and the check after it reports the failure.
  while (received.find("first-part") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(received.find("first-part"), std::string::npos) << "the first part is held back: " << received;
  EXPECT_EQ(received.find("Content-Length:"), std::string::npos) << "length unknown upstream";
  // Only now may the upstream go on, so the first part has been shown to arrive while the body was
  // still incomplete.
  released_ = true;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The two parts follow the head directly, with no chunk sizes between them: the upstream's
  // chunked framing is not passed on, and the closing connection marks the end of the body.
  EXPECT_TRUE(received.ends_with("\r\n\r\nfirst-partsecond-part")) << received;
}

TEST_F(RemotePlaybackTest, OversizedPlaylistIsRefused) {
  common::log::init_session(common::files::AppPaths::from_environment().data);
  auto address = server_->url_for_remote(remote("/live/huge.m3u8"), client_);
  ASSERT_TRUE(address);
  // The size is found out before any head is sent, so the client gets no status at all rather than
  // a truncated playlist.
  auto result = curl("", *address, scratch_);
  EXPECT_EQ(result.status, 0) << "closed unanswered";
  std::string text;
  const std::string line = "local_playback_request_failed error=Remote playlist is too large";
  for (int i = 0; i < 1000 && text.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = read_text(*common::log::current_log_path());
  }
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(RemotePlaybackTest, PlaylistIsRewrittenAndSegmentsComeThroughUnchanged) {
  auto address = server_->url_for_remote(remote("/live/index.m3u8"), client_);
  ASSERT_TRUE(address) << address.error();
  // Everything before the query is the registration's own address. All rewritten entries share it,
  // and with it the token.
  const std::string base = address->substr(0, address->find('?'));
  EXPECT_TRUE(base.starts_with("http://" + server_->addr() + "/hls/"));

  // This fetch has to come first: rewriting the playlist is what adds its entries to the
  // registration's allowed addresses. Until then only the playlist itself may be fetched.
  auto playlist = curl("", *address, scratch_);
  ASSERT_EQ(playlist.status, 200) << playlist.head;
  EXPECT_EQ(header_value(playlist.head, "Content-Type"), "application/vnd.apple.mpegurl");
  // The encoding works character by character and leaves letters, digits and dots alone, so the
  // encoded directory with "seg0.ts" appended equals the encoding of the whole address.
  const std::string encoded_root = form_encode(remote("/live/"));
  const std::string segment_address = base + "?url=" + encoded_root + "seg0.ts";
  EXPECT_EQ(playlist.body, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + base + "?url=" + encoded_root +
                               "key.bin\"\n#EXTINF:4.0,\n" + segment_address + "\n#EXTINF:4.0,\n" + base +
                               "?url=" + encoded_root + "missing.ts");

  auto segment = curl("", segment_address, scratch_);
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(header_value(segment.head, "Content-Type"), "video/mp2t");
  // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch prints a length and not 300000 random
  // bytes.
  EXPECT_TRUE(segment.body == segment_) << "segment of " << segment.body.size() << " bytes differs";
  EXPECT_EQ(seen_user_agent_, std::string("Kestrova/") + KESTROVA_VERSION);

  // Both ends are included, so 10-19 is ten bytes, as the substr below expects.
  auto part = curl("-r 10-19", segment_address, scratch_);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(header_value(part.head, "Content-Range"), "bytes 10-19/300000");
  EXPECT_EQ(part.body, segment_.substr(10, 10));

  auto key = curl("", base + "?url=" + encoded_root + "key.bin", scratch_);
  EXPECT_EQ(key.body, "0123456789abcdef");

  // Named by the playlist but missing upstream: a gateway error, no body.
  auto missing = curl("", base + "?url=" + encoded_root + "missing.ts", scratch_);
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "");

  // Never named by the playlist: not fetched.
  auto secret = curl("", base + "?url=" + encoded_root + "secret.bin", scratch_);
  EXPECT_EQ(secret.status, 403);
  EXPECT_EQ(secret.body, "");

  // HEAD of a segment: the head only.
  const std::string target = segment_address.substr(segment_address.find("/hls/"));
  // Goes over a bare socket to see the exact bytes: the full length of the segment is announced,
  // yet nothing follows the blank line.
  std::string head =
      raw_exchange(server_->port(), "HEAD " + target + " HTTP/1.1\r\nHost: " + server_->addr() + "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

// A remote playlist that names an address on this machine or its network (or one registered
// so): nothing is fetched from it, whatever the playlist says; only the public internet (here
// the test's one loopback server standing for it) is reached.
TEST_F(RemotePlaybackTest, AddressesOffThePublicInternetAreNeverFetched) {
  // A real listener, so that an attempt to connect would succeed and leave a trace. It is made
  // non-blocking so that the accept at the end returns at once when nobody came.
  testing_support::LoopbackListener inside{"a host on this machine", 8};
  ::fcntl(inside.fd(), F_SETFL, ::fcntl(inside.fd(), F_GETFL) | O_NONBLOCK);
  const std::string local = "https://127.0.0.1:" + std::to_string(inside.port());
  tls_->Get("/live/inside.m3u8", [local](const httplib::Request&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXTINF:4.0,\n" + local + "/seg.ts\n#EXTINF:4.0,\nhttps://10.1.2.3/seg.ts\n",
                    "application/vnd.apple.mpegurl");
  });
  auto address = server_->url_for_remote(remote("/live/inside.m3u8"), client_);
  ASSERT_TRUE(address) << address.error();
  // Fetching the playlist puts both inner addresses on the registration's allowed list. The
  // refusals below therefore cannot come from that list and must come from the client that does
  // the fetching.
  auto playlist = curl("", *address, scratch_);
  ASSERT_EQ(playlist.status, 200) << playlist.head;
  const std::string base = address->substr(0, address->find('?'));
  for (const std::string& named : {local + "/seg.ts", std::string("https://10.1.2.3/seg.ts")}) {
    SCOPED_TRACE(named);
    auto segment = curl("", base + "?url=" + form_encode(named), scratch_);
    EXPECT_NE(segment.status, 200);
    EXPECT_EQ(segment.body, "");
  }
  // Registered directly.
  auto direct = server_->url_for_remote(local + "/live/index.m3u8", client_);
  // Registration succeeds because it looks only at the form and the scheme of the address; the
  // refusal comes when the address is fetched.
  ASSERT_TRUE(direct);
  EXPECT_NE(curl("", *direct, scratch_).status, 200);
  // The listener would have queued any connection made to it, so a failing accept shows that none
  // was made, which a status other than 200 alone would not.
  EXPECT_LT(::accept(inside.fd(), nullptr, nullptr), 0) << "a connection reached the host inside";
}

TEST_F(RemotePlaybackTest, UntrustedCertificateFailsWithoutAnAnswer) {
  common::log::init_session(common::files::AppPaths::from_environment().data);
  CurlClientOptions without_the_certificate;
  // The peer is allowed as in the fixture, and only the certificate file is left out. The failure
  // therefore comes from the certificate check and not from the address rule.
  without_the_certificate.TEST_allowed_peers = {"127.0.0.1:" + std::to_string(tls_port_)};
  auto address = server_->url_for_remote(remote("/live/index.m3u8"), make_curl_client(without_the_certificate));
  ASSERT_TRUE(address);
  auto result = curl("", *address, scratch_);
  EXPECT_EQ(result.status, 0) << "the connection closes unanswered";
  std::string text;
  for (int i = 0; i < 1000 && text.find("local_playback_request_failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = read_text(*common::log::current_log_path());
  }
  EXPECT_NE(text.find("local_playback_request_failed error="), std::string::npos) << text;
}

// ---- load: many clients at once, with stalled and slow heads among them ----

namespace {
namespace load {

// Sends all of `text`, continuing after partial writes. False means that the peer has closed or
// the send timed out, which a staller has to expect.
bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes; false when the read failed or timed out first (a reset
// by the peer counts as closed).
bool read_to_close(int fd, std::string& out) {
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    out.append(buffer, static_cast<size_t>(n));
  }
}

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// Makes one request and returns the answer, or nothing if the connection broke, timed out or held
// no full head. Unlike raw_exchange it does not shut its sending side, so it relies on the server
// to close after answering. A body that was cut short is not noticed here; the callers compare it
// with the bytes they expect.
std::optional<Response> exchange(uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  bool closed = send_text(fd, request) && read_to_close(fd, bytes);
  ::close(fd);
  size_t end = bytes.find("\r\n\r\n");
  if (!closed || end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) return std::nullopt;
  Response response;
  // "HTTP/1.1 " is 9 characters long, so the status code starts at index 9.
  response.status = std::atoi(bytes.c_str() + 9);
  // Keeps the line break of the last header and drops the blank line; the body starts after all
  // four characters.
  response.head = bytes.substr(0, end + 2);
  response.body = bytes.substr(end + 4);
  return response;
}

// The server's own threads: "kestrova-playback-server" and "-request", of which the kernel
// keeps the first 15 bytes.
int server_threads() {
  int count = 0;
  std::error_code ec;
  // Counts over the whole process, so the threads of every server alive in it are included. A test
  // with two servers has to expect both accept threads.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (read_text(task.path() / "comm").starts_with("kestrova-playba")) ++count;
  }
  return count;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" has 6 characters; atol skips the blanks after it and stops before the unit, giving
    // KiB.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Samples the server's threads and the process's memory until stopped.
class Monitor {
 public:
  // The thread starts inside the constructor and uses the atomics at once. Members are initialised
  // in the order of their declaration, so `thread_` has to stay the last one.
  Monitor() : thread_([this] { run(); }) {}
  ~Monitor() { stop(); }
  void stop() {
    done_ = true;
    // The test calls stop itself and the destructor calls it again; joinable makes the second call
    // harmless.
    if (thread_.joinable()) thread_.join();
  }
  int peak_threads() const { return peak_threads_; }
  long peak_kib() const { return peak_kib_; }

 private:
  void run() {
    while (!done_) {
      // Reading and storing are two steps, which is enough because this thread is the only writer.
      // Samples are 20 ms apart, so a shorter peak can be missed: the result is a lower bound.
      peak_threads_ = std::max(peak_threads_.load(), server_threads());
      peak_kib_ = std::max(peak_kib_.load(), resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<int> peak_threads_{0};
  std::atomic<long> peak_kib_{0};
  std::thread thread_;
};

}  // namespace load
}  // namespace

// Runs 200 clients with 5 requests each beside 40 connections whose heads never finish in time.
// Every answer must be complete and correct, the stalled ones must be dropped, and threads, memory
// and latency must stay within bounds. Then the same server is stopped with two connections still
// open.
TEST_F(RemotePlaybackTest, TwoHundredClientsWithStalledAndSlowHeads) {
  constexpr int kClients = 200;
  constexpr int kRequestsPerClient = 5;  // three local ranges, the playlist, a segment range
  constexpr int kStallersPerKind = 10;
  constexpr auto kServerHeadTimeout = std::chrono::seconds(5);

  const std::string file = random_bytes(4 * 1024 * 1024, 5);
  write_text(scratch_ / "long.mp4", file);
  auto local = server_->url_for(scratch_ / "long.mp4");
  ASSERT_TRUE(local) << local.error();
  const std::string media_target = local->substr(local->find("/media/"));
  auto playlist = server_->url_for_remote(remote("/live/index.m3u8"), client_);
  ASSERT_TRUE(playlist) << playlist.error();
  const std::string playlist_target = playlist->substr(playlist->find("/hls/"));
  const std::string host = "Host: " + server_->addr() + "\r\n";

  // The playlist once before the load: its segments become fetchable, and its rewritten text
  // is what every client must get.
  auto first = load::exchange(server_->port(), "GET " + playlist_target + " HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_TRUE(first && first->status == 200);
  const std::string rewritten = first->body;
  // "seg0.ts" has 7 characters, so this is the position just behind the name.
  const size_t segment_end = rewritten.find("seg0.ts") + 7;
  // The search runs back from the name to the line break before it, so one further is the start of
  // the segment's own line.
  const size_t segment_start = rewritten.rfind('\n', segment_end - 1) + 1;
  // Cuts the line out and then drops the scheme and the host, leaving the path and query that a
  // request line needs.
  const std::string segment_target = rewritten.substr(segment_start, segment_end - segment_start)
                                         .substr(rewritten.substr(segment_start).find("/hls/"));
  // The thread of the first exchange may live a little longer than its answer. Waiting for it
  // keeps it out of the memory baseline taken next.
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 1; }))
      << "the accept thread alone";
  const long baseline_kib = load::resident_kib();

  load::Monitor monitor;
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // The three lists are guarded by `failures_mutex` as well.
  std::vector<double> latencies_ms, local_ms, remote_ms;  // all, local file, proxied
  // Keeps the first 20 messages, so that a general breakdown does not flood the report; the
  // counters still show its extent. It takes the mutex itself and so must not be called with the
  // mutex held.
  auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  auto client = [&](int index) {
    // A generator for each client needs no lock, and its fixed seed makes the client ask for the
    // same ranges in every run.
    std::mt19937 random(static_cast<unsigned>(1000 + index));
    std::vector<double> mine, mine_local, mine_remote;
    for (int i = 0; i < kRequestsPerClient; ++i) {
      std::string request;
      std::string want_body;
      std::string want_range;
      if (i < 3) {
        uint64_t from = random() % file.size();
        // Up to 256 KiB, cut at the end of the file. In the 4194304-byte file, a start of 4194000
        // and a random length part of 1000 give min(4194303, 4195000) = 4194303, and so 304 bytes.
        uint64_t to = std::min<uint64_t>(file.size() - 1, from + random() % (256 * 1024));
        request = "GET " + media_target + " HTTP/1.1\r\n" + host + "Range: bytes=" + std::to_string(from) + "-" +
                  std::to_string(to) + "\r\n\r\n";
        want_body = file.substr(from, to - from + 1);
        want_range = "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(file.size());
      } else if (i == 3) {
        // No Range header and no `want_range`, which is also what makes the check below expect 200
        // instead of 206.
        request = "GET " + playlist_target + " HTTP/1.1\r\n" + host + "\r\n";
        want_body = rewritten;
      } else {
        uint64_t from = random() % segment_.size();
        uint64_t to = std::min<uint64_t>(segment_.size() - 1, from + random() % 4096);
        request = "GET " + segment_target + " HTTP/1.1\r\n" + host + "Range: bytes=" + std::to_string(from) + "-" +
                  std::to_string(to) + "\r\n\r\n";
        want_body = segment_.substr(from, to - from + 1);
        want_range = "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(segment_.size());
      }
      // The time covers connecting too, so waiting in the listen queue counts as latency.
      const auto started = std::chrono::steady_clock::now();
      auto response = load::exchange(server_->port(), request);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      mine.push_back(ms);
      (i < 3 ? mine_local : mine_remote).push_back(ms);
      const int want_status = want_range.empty() ? 200 : 206;
      if (!response) {
        fail("client " + std::to_string(index) + " request " + std::to_string(i) + ": no complete answer");
      } else if (response->status != want_status || response->body != want_body ||
                 (!want_range.empty() && header_value(response->head, "Content-Range") != want_range)) {
        fail("client " + std::to_string(index) + " request " + std::to_string(i) + ": status " +
             std::to_string(response->status) + ", " + std::to_string(response->body.size()) + " bytes");
      } else {
        ++answered;
      }
    }
    // Results are merged once, after the last request, so the clients do not contend for the lock
    // while being timed. The last call of `fail` is over by then, as the mutex must not be locked
    // twice by one thread.
    std::lock_guard lock(failures_mutex);
    latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    local_ms.insert(local_ms.end(), mine_local.begin(), mine_local.end());
    remote_ms.insert(remote_ms.end(), mine_remote.begin(), mine_remote.end());
  };

  // Stallers: connect, send a head that never ends (at once, a byte at a time, or bytes that
  // are no HTTP), then wait. The server must drop them unanswered once its head timeout passed.
  struct Staller {
    std::string text;
    std::chrono::milliseconds pause;  // between bytes; 0 sends the text at once
  };
  // The first text lacks the blank line that ends a head. The second is a complete request, but at
  // 400 ms a byte only about 12 bytes go out within the 5-second limit, so it must be dropped
  // although each byte comes in good time. The last sends about 7 bytes in that time.
  const Staller kinds[] = {
      {"GET " + media_target + " HTTP/1.1\r\n" + host, std::chrono::milliseconds(0)},
      {"GET " + media_target + " HTTP/1.1\r\n" + host + "Range: bytes=0-99\r\n\r\n", std::chrono::milliseconds(400)},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not a request", std::chrono::milliseconds(0)},
      {"GET " + playlist_target + " HTTP/1.1\r\nX-Pad: ", std::chrono::milliseconds(700)},
  };
  std::atomic<int> dropped_in_time{0};
  auto staller = [&](const Staller& kind) {
    int fd = connect_to(server_->port());
    if (fd < 0) return fail("a staller could not connect");
    const auto started = std::chrono::steady_clock::now();
    std::string received;
    bool closed = false;
    if (kind.pause.count() == 0) {
      load::send_text(fd, kind.text);
      closed = load::read_to_close(fd, received);
    } else {
      // A byte at a time, far slower than the whole head may take; stop when the server closes.
      for (size_t i = 0; i < kind.text.size() && !closed; ++i) {
        if (!load::send_text(fd, std::string_view(kind.text).substr(i, 1))) break;
        pollfd watch{fd, POLLIN, 0};
        // The poll serves as the pause between bytes and also wakes up as soon as the server
        // closes, so the time held is not rounded up to the next byte.
        if (::poll(&watch, 1, static_cast<int>(kind.pause.count())) > 0) closed = load::read_to_close(fd, received);
      }
      // Gets here if a send failed or the text ran out with the connection still open; reading on
      // tells whether the server closed it.
      if (!closed) closed = load::read_to_close(fd, received);
    }
    // Taken as soon as the end was seen. For the byte-at-a-time kinds it includes the sending,
    // since the time runs from just after connecting.
    const auto held = std::chrono::steady_clock::now() - started;
    ::close(fd);
    if (!closed || !received.empty()) {
      return fail("a staller was answered or never dropped: " + std::to_string(received.size()) + " bytes");
    }
    // Load only makes the drop later, so the lower bound holds on a busy machine.
    if (held < kServerHeadTimeout - std::chrono::milliseconds(500)) return fail("a staller was dropped early");
    // Well above the 5-second limit, to leave room for a busy machine, and below the 60-second
    // socket timeout of connect_to.
    if (held > std::chrono::seconds(30))
      return fail("a staller was held for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(held).count()) + " s");
    ++dropped_in_time;
  };

  const auto load_started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const auto& kind : kinds) {
    // The stallers start before the clients, so that the clients meet a server already busy with
    // stalled heads. Passing `kind` by reference is sound because `kinds` outlives the threads
    // joined below.
    for (int i = 0; i < kStallersPerKind; ++i) threads.emplace_back(staller, std::cref(kind));
  }
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  for (auto& thread : threads) thread.join();
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_started).count();

  // Every connection thread ends once its connection is done.
  EXPECT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 1; }))
      << load::server_threads() << " server threads left";
  // Ends the sampling before the peaks are read, so the printed numbers are the ones that were
  // checked.
  monitor.stop();
  // Read without the lock: all threads that could add to the list have been joined.
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);
  EXPECT_EQ(dropped_in_time.load(), 4 * kStallersPerKind);
  // At most one thread per connection open at once, plus the accept thread.
  EXPECT_LE(monitor.peak_threads(), kClients + 4 * kStallersPerKind + 1);
  EXPECT_LT(monitor.peak_kib() - baseline_kib, 256 * 1024) << "memory grows with the load";

  // Takes its list by value because it sorts it. For 1000 values the index is 1000 * 99 / 100 =
  // 990, the 991st smallest; the index is below the size for any list that is not empty.
  auto p99 = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() * 99 / 100];
  };
  std::printf(
      "playback load: %d of %d requests answered in %.1f s, p99 latency %.0f ms (local ranges %.0f ms, "
      "proxied playlist and segments %.0f ms), %d stallers dropped, peak server threads %d, peak resident "
      "memory %.1f MiB (%.1f MiB over the start)\n",
      answered.load(), kClients * kRequestsPerClient, load_seconds, p99(latencies_ms), p99(local_ms), p99(remote_ms),
      dropped_in_time.load(), monitor.peak_threads(), monitor.peak_kib() / 1024.0,
      (monitor.peak_kib() - baseline_kib) / 1024.0);
  // Each answer is small: even a loaded 2-core machine gives 99 in 100 of them well within the
  // head timeout. An answer that waits for a stalled connection's timeout, or behind the other
  // clients one at a time, takes longer than that.
  const double p99_ms = p99(latencies_ms);
  const double bound_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kServerHeadTimeout).count();
  EXPECT_LT(p99_ms, bound_ms) << "the p99 latency of the answers under load";

  // Stopping with a stalled head and a stream that its client does not read: both connections
  // are ended and their threads are gone when stop returns.
  write_text(scratch_ / "large.mp4", "");
  // Far more than the socket buffers can take, so a server sending to a client that does not read
  // gets stuck in the middle of the body.
  fs::resize_file(scratch_ / "large.mp4", 256 * 1024 * 1024);  // sparse: no disk space taken
  auto large = server_->url_for(scratch_ / "large.mp4");
  ASSERT_TRUE(large);
  int stalled = connect_to(server_->port());
  int unread = connect_to(server_->port());
  ASSERT_GE(stalled, 0);
  ASSERT_GE(unread, 0);
  load::send_text(stalled, "GET " + media_target + " HTTP/1.1\r\n");
  load::send_text(unread, "GET " + large->substr(large->find("/media/")) + " HTTP/1.1\r\n" + host + "\r\n");
  // The accept thread and one thread for each of the two connections. Stopping earlier could find
  // a connection not yet accepted and would not test how a running one is ended.
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 3; }));
  server_->stop();
  // stop waited for both connections; their threads end right after.
  EXPECT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 0; }))
      << load::server_threads() << " server threads outlive the server";
  std::string rest;
  // Data may still have been on its way, so the result here is only that the connection ended, not
  // that nothing was received.
  EXPECT_TRUE(load::read_to_close(stalled, rest)) << "the stalled connection is closed";
  rest.clear();
  EXPECT_TRUE(load::read_to_close(unread, rest)) << "the unread stream is closed";
  // What had already reached the socket buffers still arrives. Receiving the full 256 MiB would
  // mean that stop had let the stream run to its end.
  EXPECT_LT(rest.size(), 256u * 1024 * 1024) << "the stream was cut, not finished";
  ::close(stalled);
  ::close(unread);
}

TEST_F(PlaybackServerTest, ConnectionsBeyondTheLimitWaitForAFreeOne) {
  write_text(scratch_ / "a.mp4", "abc");
  PlaybackServer::Options options;
  // Small enough for two idle connections to use it up.
  options.max_connections = 2;
  auto started = PlaybackServer::start(options);
  ASSERT_TRUE(started) << started.error();
  auto server = *started;
  auto address = server->url_for(scratch_ / "a.mp4");
  ASSERT_TRUE(address);
  const std::string request =
      "GET " + address->substr(address->find("/media/")) + " HTTP/1.1\r\nHost: " + server->addr() + "\r\n\r\n";

  // The fixture's server and this one's accept thread, then a thread for each connection.
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 2; }));
  // These two send nothing, so each occupies a thread while the server waits for its head. The
  // head timeout of about 5 seconds would free them as well, which leaves ample time for the
  // checks below.
  int first = connect_to(server->port());
  int second = connect_to(server->port());
  ASSERT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 4; }));
  std::optional<load::Response> third;
  // The connect succeeds although the server does not accept yet, because the kernel completes it
  // in the listen queue. The client then waits for its answer instead of being refused.
  std::thread waiting([&] { third = load::exchange(server->port(), request); });
  // Time enough for a third thread to appear if the limit did not hold; the count of 4 is two
  // accept threads and two connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(load::server_threads(), 4) << "no third connection thread";
  EXPECT_FALSE(third) << "answered while both connections were taken";
  ::close(first);  // its thread ends, and the waiting connection is taken in
  // The join also makes `third` complete before it is read below.
  waiting.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->body, "abc");
  ::close(second);
  server->stop();
  EXPECT_TRUE(testing_support::wait_until(testing_support::kHangBound, [] { return load::server_threads() == 1; }))
      << "the fixture's own server is left";
}

}  // namespace
