// The https rule read from the parsed URL: user information, spellings of the loopback host and
// hosts that only begin like one.
#include "runtime/http_rules.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

namespace {

TEST(HttpRules, TheHttpsRuleReadsTheHostTheUrlParserReads) {
  struct Case {
    const char* url;
    bool allow_loopback_http;
    bool ok;
  };
  const Case cases[] = {
      {"https://releases.example/v.json", false, true},
      {"HTTPS://releases.example/v.json", false, true},
      {"http://releases.example/v.json", true, false},
      {"http://127.0.0.1:8080/v.json", true, true},
      {"http://127.0.0.1:8080/v.json", false, false},
      {"http://127.9.8.7/v.json", true, true},
      {"http://localhost/v.json", true, true},
      {"http://[::1]:80/v.json", true, true},
      // The text begins like a loopback address; the host is another.
      {"http://127.0.0.1:80@host.example/", true, false},
      {"http://127.0.0.1.evil.example/", true, false},
      {"http://localhost.evil.example/", true, false},
      {"https://user:secret@releases.example/", false, false},
      {"file:///etc/passwd", true, false},
      {"ftp://127.0.0.1/x", true, false},
      {"https://", false, false},
      {"https://releases.example/a b", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime::check_https(c.url, c.allow_loopback_http).has_value(), c.ok) << c.url;
}

TEST(HttpRules, AnHttpsDownloadIsRedirectedOnlyToHttps) {
  EXPECT_STREQ(runtime::redirect_protocols("https://cdn.example/a.zip"), "https");
  EXPECT_STREQ(runtime::redirect_protocols("HTTPS://cdn.example/a.zip"), "https");
  EXPECT_STREQ(runtime::redirect_protocols("http://127.0.0.1:9/a.zip"), "http,https");
  EXPECT_STREQ(runtime::redirect_protocols("not a url"), "https");
}

TEST(HttpRules, CertificateAndProtocolFailuresAreRefusalsAndOthersAreNot) {
  EXPECT_EQ(runtime::refusal_of(CURLE_PEER_FAILED_VERIFICATION), runtime::Refusal::kCertificate);
  EXPECT_EQ(runtime::refusal_of(CURLE_UNSUPPORTED_PROTOCOL), runtime::Refusal::kScheme);
  for (int transient : {CURLE_COULDNT_CONNECT, CURLE_OPERATION_TIMEDOUT, CURLE_RECV_ERROR, CURLE_SSL_CONNECT_ERROR,
                        CURLE_PARTIAL_FILE})
    EXPECT_EQ(runtime::refusal_of(transient), std::nullopt) << transient;
}

}  // namespace
