#include "service/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/threads/async_runtime.hpp"
#include "common/text/text.hpp"
#include "state/task_store.hpp"
#include "testing/processes.hpp"
#include "testing/raw_reply_server.hpp"
#include "testing/runtime_env.hpp"
#include "testing/service_stand_in.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::ServiceStandIn;

TEST(ServiceAddress, NormalisesTheServerUrl) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  https://10.0.0.2:8000///  ", "https://10.0.0.2:8000"},
      {"192.168.1.5:8000", "http://192.168.1.5:8000"},
      {"////", ""},
      {"   ", ""},
      {"", ""},
      {"HTTPS://a", "http://HTTPS://a"},
      {"http://a/b/", "http://a/b"},
      {"\u00a0\u3000https://svc.example\u2028", "https://svc.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::normalize_server_url(c.in), c.out) << "input: " << c.in;
}

TEST(ServiceAddress, NormalisesTheProxyMode) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  system \t", "system"}, {"system", "system"}, {"System", "none"},  {"", "none"},
      {"none", "none"},          {"direct", "none"},   {"sys tem", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::normalize_proxy_mode(c.in), c.out) << "input: " << c.in;
}

TEST(ServiceAddress, TellsLanServers) {
  struct Case {
    std::string address;
    bool lan;
  };
  const Case cases[] = {
      {"http://nas.local:8080/api", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"http://192.168.0.10:8000", true},
      {"https://https://10.0.0.1", true},
      {"+10.0.0.1", true},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"192.168.1", false},
      {"NAS.LOCAL", false},
      {"https://api.kestrova.example", false},
      {"10.0.0.256", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::is_lan_server_url(c.address), c.lan) << c.address;
}

TEST(ServiceAddress, DerivesTheStartupProbeTarget) {
  struct Case {
    std::string address;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8080/api", "192.168.1.20:8080"},
      {" 10.0.0.9:9000?x=1 ", "10.0.0.9:9000"},
      {"http://nas.local", "nas.local"},
      {"https://api.kestrova.example", std::nullopt},
      {"127.0.0.1:8000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service::local_probe_target(c.address), c.target) << c.address;

  EXPECT_FALSE(service::probe_local_server_on_startup(std::nullopt)) << "no configuration: no thread";
  state::AppConfig config;
  config.serverUrl = "https://api.kestrova.example";
  EXPECT_FALSE(service::probe_local_server_on_startup(config));
  config.serverUrl = "http://192.168.1.20";  // no port: the thread ends without connecting
  EXPECT_TRUE(service::probe_local_server_on_startup(config));
}

TEST(ServiceHttpError, FormatsTheDiagnosticLine) {
  service::HttpError bare{.message = "boom"};
  EXPECT_EQ(service::format_http_request_error(bare, "https://api.kestrova.example", std::nullopt, "send request"),
            "send request failed status=<none> timeout=false connect=false body=false decode=false "
            "configured_timeout_seconds=<unknown> connect_timeout_seconds=3 error=boom source_chain=<none>");

  service::HttpError full{.message = "top",
                          .causes = {"inner", "root"},
                          .status = 502,
                          .timeout = true,
                          .connect = true,
                          .body = true,
                          .decode = true};
  EXPECT_EQ(service::format_http_request_error(full, "https://api.kestrova.example", 15, "read response body"),
            "read response body failed status=502 timeout=true connect=true body=true decode=true "
            "configured_timeout_seconds=15 connect_timeout_seconds=3 error=top source_chain=[0] inner; [1] root");

  const std::string lan = service::format_http_request_error(bare, "http://192.168.1.20:8000", 15, "x");
  EXPECT_TRUE(lan.starts_with("x failed status=<none>")) << lan;
  EXPECT_TRUE(lan.ends_with("(this is usually the cause when terminal curl works but the client fails)")) << lan;
}

TEST(ServiceHttpClients, CachesOneClientPerModeAndTimeout) {
  service::HttpClients clients;
  auto a = service::kestrova_http_client(clients, "system", 15);
  auto b = service::kestrova_http_client(clients, "  system ", 15);
  auto c = service::kestrova_http_client(clients, "none", 15);
  auto d = service::kestrova_http_client(clients, "system", 1200);
  auto e = service::kestrova_async_http_client(clients, "system", 15);
  ASSERT_TRUE(a && b && c && d && e);
  EXPECT_TRUE(a->same_as(*b)) << "system with and without spaces share one client";
  EXPECT_FALSE(a->same_as(*c));
  EXPECT_FALSE(a->same_as(*d));
  EXPECT_FALSE(a->same_as(*e)) << "the asynchronous cache is its own";
  EXPECT_EQ(c->proxy_mode(), "none");
  EXPECT_EQ(d->timeout_seconds(), 1200u);
  EXPECT_EQ((*clients.blocking().lock())->size(), 3u);
  EXPECT_TRUE(service::kestrova_http_client(clients, "", 15)->same_as(*c)) << "an empty mode is none";
}

TEST(ServiceHttpClients, APoisonedCacheRefusesWithThePoisonText) {
  service::HttpClients clients;
  try {
    auto guard = clients.blocking().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(service::kestrova_http_client(clients, "none", 15).error().message(),
            "poisoned lock: another task failed inside");
  EXPECT_TRUE(service::kestrova_async_http_client(clients, "none", 15).has_value());
}

// The loopback service sees the one user agent, and mode "none" ignores a proxy in the
// environment that would swallow every request, while mode "system" takes it.
TEST(ServiceHttpClients, SendTheUserAgentAndKeepToTheProxyMode) {
  ServiceStandIn service;
  service.on("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing_support::dead_port());
  ScopedEnv http_proxy("http_proxy", dead_proxy);
  ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  service::HttpClients clients;
  auto direct = service::kestrova_http_client(clients, "none", 15);
  ASSERT_TRUE(direct);
  auto response = direct->send({.url = service.url("/ping")});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "pong");
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].header("User-Agent"), "Kestrova/2.2.9");

  auto system = service::kestrova_http_client(clients, "system", 15);
  ASSERT_TRUE(system);
  auto through_proxy = system->send({.url = service.url("/ping")});
  ASSERT_FALSE(through_proxy) << "mode system used the environment's (dead) proxy";
  EXPECT_TRUE(through_proxy.error().connect);
  EXPECT_EQ(service.request_count(), 1u);
}

// A proxy in the environment that is not a URL fails the system-mode client with the
// variable's name, and never shows its value; mode none does not look at it.
TEST(ServiceHttpClients, AProxySettingThatIsNotAUrlGivesAClearError) {
  for (const char* bad : {"::bad url", "http://user:s3cret@exa mple:80"}) {
    ScopedEnv proxy("https_proxy", std::string(bad));
    service::HttpClients clients;
    auto system = service::kestrova_http_client(clients, "system", 15);
    ASSERT_FALSE(system) << bad;
    EXPECT_EQ(system.error().message(), "The system proxy setting https_proxy is not a valid proxy URL");
    EXPECT_TRUE((*clients.blocking().lock())->empty()) << "a failed build stores nothing";
    EXPECT_TRUE(service::kestrova_http_client(clients, "none", 15));
  }
  ScopedEnv proxy("https_proxy", std::string("proxy.example:3128"));
  service::HttpClients clients;
  EXPECT_TRUE(service::kestrova_http_client(clients, "system", 15)) << "host:port without a scheme is a proxy URL";
}

std::expected<std::pair<uint16_t, std::string>, common::Error> post(service::HttpClients& clients,
                                                                    const std::string& service_url,
                                                                    const std::string& url, uint64_t timeout = 15) {
  common::threads::Executor executor;
  return executor
      .spawn([&](common::threads::JobContext& ctx) {
        return service::kestrova_async_post_json(ctx, clients, service_url, url, "none", timeout, R"({"a":1})");
      })
      .join()
      .value();
}

TEST(ServiceHttpClients, PostJsonReturnsEveryStatusWithItsBody) {
  ServiceStandIn service;
  service.on("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("it broke", "text/plain");
  });
  service.on("/latin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
  });
  service::HttpClients clients;
  auto failed = post(clients, service.url(), service.url("/fail"));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->first, 500);
  EXPECT_EQ(failed->second, "it broke");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].header("User-Agent"), "Kestrova/2.2.9");

  auto latin = post(clients, service.url(), service.url("/latin"));
  ASSERT_TRUE(latin) << latin.error().message();
  EXPECT_EQ(latin->second, "caf\u00e9") << "the body is decoded with its charset";
}

TEST(ServiceHttpClients, AFailedPostIsWordedWithTheLanAdviceOnlyForLanServices) {
  service::HttpClients clients;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing_support::dead_port()) + "/updates/check";
  auto lan = post(clients, "http://192.168.1.20:8000", nowhere);
  ASSERT_FALSE(lan);
  EXPECT_TRUE(lan.error().message().starts_with("send request failed status=<none> timeout=false connect=true"))
      << lan.error().message();
  EXPECT_NE(lan.error().message().find("configured_timeout_seconds=15 connect_timeout_seconds=3"), std::string::npos);
  EXPECT_TRUE(lan.error().message().ends_with("terminal curl works but the client fails)")) << lan.error().message();

  auto public_service = post(clients, "https://api.kestrova.example", nowhere);
  ASSERT_FALSE(public_service);
  EXPECT_EQ(public_service.error().message().find("local network"), std::string::npos)
      << public_service.error().message();
}

TEST(ServiceHttpClients, ASlowAnswerEndsAtTheTotalTimeOut) {
  // The answer comes only once the client has given up, however long a busy machine takes
  // to reach its time-out.
  struct Late {
    std::mutex mutex;
    std::condition_variable cv;
    bool client_gave_up = false;
    void release() {
      std::lock_guard lock(mutex);
      client_gave_up = true;
      cv.notify_all();
    }
  };
  auto late = std::make_shared<Late>();
  ServiceStandIn service;
  service.on("/slow", [late](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(late->mutex);
    late->cv.wait_for(lock, testing_support::kHangBound, [&] { return late->client_gave_up; });
    res.set_content("late", "text/plain");
  });
  // Released before the stand-in stops, whatever the test's outcome.
  struct ReleaseAtEnd {
    std::shared_ptr<Late> late;
    ~ReleaseAtEnd() { late->release(); }
  } release_at_end{late};
  service::HttpClients clients;
  auto client = service::kestrova_http_client(clients, "none", 1);
  ASSERT_TRUE(client);
  auto response = client->send({.url = service.url("/slow")});
  late->release();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().timeout);
  EXPECT_FALSE(response.error().connect);
}

// Redirects are followed, a streamed body is sent again after one, and https never
// redirects to plain http.
TEST(ServiceHttpClients, FollowsRedirectsWithoutLeavingHttps) {
  ServiceStandIn plain;
  ServiceStandIn tls(true);
  plain.on("/moved",
           [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/here"), 307); });
  plain.on("/here",
           [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  tls.on("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/here"), 302); });
  service::HttpClients clients(service::ClientOptions{tls.ca_file()});
  auto client = service::kestrova_http_client(clients, "none", 15);
  ASSERT_TRUE(client);

  testing_support::ScratchDataHome home;
  const auto body_file = home.root() / "body.bin";
  std::ofstream(body_file) << "streamed body";
  service::HttpRequest put{.method = "PUT", .url = plain.url("/moved"), .body_file = body_file, .body_file_size = 13};
  auto moved = client->send(put);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "streamed body");

  auto downgrade = client->send({.url = tls.url("/down")});
  ASSERT_FALSE(downgrade) << downgrade->status;
  // The scheme in capitals is https all the same.
  std::string shouted = tls.url("/down");
  shouted.replace(0, 5, "HTTPS");
  auto shouted_downgrade = client->send({.url = shouted});
  ASSERT_FALSE(shouted_downgrade) << shouted_downgrade->status;
  EXPECT_EQ(plain.requests().size(), 2u) << "the plain host never saw the redirected request";
}

// The header lines of a request head as "name: value", names in lower case, the Host value
// left out (it carries the ephemeral port), sorted.
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> lines;
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const size_t colon = line.find(':');
    const std::string name = common::text::to_lower_ascii(line.substr(0, colon));
    const std::string value(common::text::trim(line.substr(colon + 1)));
    lines.push_back(name == "host" ? "host" : name + ": " + value);
    at = end;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// What reaches the server is exactly the caller's headers and what framing needs: no Accept,
// no form Content-Type, no Expect from the library; only the cached clients add their user
// agent, and a caller's own User-Agent replaces it.
TEST(ServiceHttpClients, SendExactlyTheHeadersTheCallerGives) {
  testing_support::ScratchDataHome home;
  const auto body_file = home.root() / "body.bin";
  std::ofstream(body_file) << "streamed body";
  const std::string big(1536 * 1024, 'x');
  struct Case {
    std::string label;
    bool cached;
    service::HttpRequest request;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"POST with a JSON body",
       false,
       {.method = "POST",
        .headers = {{"Content-Type", "application/json"}, {"X-Kestrova-Install-Id", "i-1"}},
        .body = R"({"a":1})"},
       {"content-length: 7", "content-type: application/json", "host", "x-kestrova-install-id: i-1"}},
      {"GET without headers", false, {}, {"host"}},
      {"POST without a body", false, {.method = "POST"}, {"content-length: 0", "host"}},
      {"large PUT body with the target's header",
       false,
       {.method = "PUT", .headers = {{"x-upload-token", "one-time"}}, .body = big},
       {"content-length: " + std::to_string(big.size()), "host", "x-upload-token: one-time"}},
      {"streamed file", false, {.body_file = body_file, .body_file_size = 13}, {"content-length: 13", "host"}},
      {"header with an empty value", false, {.headers = {{"X-Empty", ""}}}, {"host", "x-empty: "}},
      {"cached client", true, {}, {"host", "user-agent: Kestrova/2.2.9"}},
      {"cached client, caller's user agent",
       true,
       {.headers = {{"User-Agent", "Other/1"}}},
       {"host", "user-agent: Other/1"}},
  };
  service::HttpClients clients;
  for (const Case& c : cases) {
    testing_support::RawReplyServer server(kOkReply);
    auto client =
        c.cached ? service::kestrova_http_client(clients, "none", 15) : service::build_http_client("none", 15);
    ASSERT_TRUE(client) << c.label;
    service::HttpRequest request = c.request;
    request.url = server.url("/x");
    auto response = client->send(request);
    ASSERT_TRUE(response) << c.label << ": " << response.error().message;
    EXPECT_EQ(response->status, 200) << c.label;
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u) << c.label;
    EXPECT_EQ(header_lines(heads[0]), c.expected) << c.label << "\n" << heads[0];
  }
}

// A header name or value that could end its line early is refused with an error of kind
// invalid input, by blocking and asynchronous sends alike, and nothing reaches the server.
TEST(ServiceHttpClients, RefuseHeadersThatCouldSmuggleAnother) {
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"X-A", "1\r\nX-Evil: 1", "failed to parse header value"},
      {"X-A", "1\nX-Evil: 1", "failed to parse header value"},
      {"X-A", "1\rX-Evil: 1", "failed to parse header value"},
      {"X-A", std::string("1\0X-Evil: 1", 11), "failed to parse header value"},
      {"X-A\r\nX-Evil", "1", "invalid HTTP header name: X-A\r\nX-Evil"},
      {"X A", "1", "invalid HTTP header name: X A"},
      {"X-A:", "1", "invalid HTTP header name: X-A:"},
      {"", "1", "invalid HTTP header name: empty"},
  };
  testing_support::RawReplyServer server(kOkReply);
  service::HttpClients clients;
  auto blocking = service::kestrova_http_client(clients, "none", 15);
  ASSERT_TRUE(blocking);
  for (const Case& c : cases) {
    const service::HttpRequest request{.method = "POST",
                                       .url = server.url("/x"),
                                       .headers = {{"Content-Type", "application/json"}, {c.name, c.value}},
                                       .body = "{}"};
    auto refused = blocking->send(request);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind, common::ErrorKind::kInvalidInput) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(refused.error().request);
    common::threads::Executor executor;
    auto refused_async = executor
                             .spawn([&](common::threads::JobContext& ctx) {
                               auto client = service::kestrova_async_http_client(clients, "none", 15);
                               return client->send(ctx, request);
                             })
                             .join()
                             .value();
    ASSERT_FALSE(refused_async) << c.message;
    EXPECT_EQ(refused_async.error().kind, common::ErrorKind::kInvalidInput) << c.message;
  }
  EXPECT_EQ(server.requests(), 0) << "a refused request sends nothing";

  // A tab inside a value is allowed, and the server was there all along.
  auto sent = blocking->send({.url = server.url("/x"), .headers = {{"X-A", "a\tb"}}});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(server.requests(), 1);
}

TEST(ServiceUrls, ParsesWithTheClientsParser) {
  auto https = service::parse_url("https://Host.Example:8443/a?b=c");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->scheme, "https");
  EXPECT_EQ(https->host, "Host.Example");
  auto ftp = service::parse_url("ftp://host/x");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->scheme, "ftp");
  EXPECT_FALSE(service::parse_url("not a url"));
  EXPECT_FALSE(service::parse_url("http://"));
}

}  // namespace
