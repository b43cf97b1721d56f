#include "common/text/redaction.hpp"

#include <cctype>
#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/ed25519.hpp"

namespace {

TEST(PathRedaction, WholePathsLeaveTheMachineRedacted) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Source video file not found: /home/ana/Videos/stream.mp4", "Source video file not found: <redacted>"},
      {"Transcoding \"/home/ana/My Videos/a.mkv\" (2/5)", "Transcoding \"<redacted>\" (2/5)"},
      {"open '/srv/a b.mp4' now", "open '<redacted>' now"},
      {"path=/tmp/x, next", "path=<redacted>, next"},
      {"cannot open ~/clips/a.mp4", "cannot open <redacted>"},
      {"(/var/lib/k)", "(<redacted>)"},
      // A path with spaces is redacted whole, not only its first word.
      {"Source video file not found: /home/ana/My Videos/game.mp4", "Source video file not found: <redacted>"},
      {"cannot open ~/My Clips/first take.mp4", "cannot open <redacted>"},
      // The media core's fields: each path up to the next field.
      {"export_highlight_clip: enter start=5.000 end=11.000 in=/home/ana/My Videos/a.mp4 out=/home/ana/Clip s/b.mp4",
       "export_highlight_clip: enter start=5.000 end=11.000 in=<redacted> out=<redacted>"},
      {"transcode in=/a b/c.mp4 out=/d/e.mp4 elapsed_ms=12", "transcode in=<redacted> out=<redacted> elapsed_ms=12"},
      // A file address whole, its scheme included, in any case.
      {"open file:///home/ana/My%20Videos/a.mp4 failed", "open <redacted>"},
      {"src=FILE:///home/ana/a.mp4, ok", "src=<redacted>, ok"},
      {"\"file:///home/ana/a b.mp4\"", "\"<redacted>\""},
      // What follows a path on its line stays when it plainly is something else.
      {"cannot open /home/ana/My Videos/a.mp4: No such file or directory",
       "cannot open <redacted>: No such file or directory"},
      {"probe /home/ana/My Videos/a.mp4 | detail", "probe <redacted> | detail"},
      {"skip /a/b c.mp4; next", "skip <redacted>; next"},
      {"at /a/b  ", "at <redacted>  "},
      {"one /a/b c\ntwo /d e/f\r\nthree", "one <redacted>\ntwo <redacted>\r\nthree"},
      {"\"/home/ana/a b.mp4\nnext", "\"<redacted>\nnext"},
      {"{\"path\":\"/home/ana/a, b.mp4\",\"size\":3}", "{\"path\":\"<redacted>\",\"size\":3}"},
      {"clip /home/ana/x (1).mp4 done", "clip <redacted>"},
      // Not paths.
      {"GET https://api.example.com/v1/jobs failed", "GET https://api.example.com/v1/jobs failed"},
      {"Step 2/5: Analyzing audio", "Step 2/5: Analyzing audio"},
      {"disk I/O error", "disk I/O error"},
      {"ratio 3/4 and a//b", "ratio 3/4 and a//b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::text::redact_paths(c.in), c.out) << c.in;
}

TEST(SecretRedaction, KeysAndBearerTokens) {
  const std::vector<std::string> key = {"sk-live-0123456789"};
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string out;
  } cases[] = {
      {"HTTP 401 Unauthorized: Invalid API key: Bearer sk-live-0123456789", key,
       "HTTP 401 Unauthorized: Invalid API key: Bearer <redacted>"},
      {R"({"error":{"message":"bad key sk-live-0123456789","key":"sk-live-0123456789"}})", key,
       R"({"error":{"message":"bad key <redacted>","key":"<redacted>"}})"},
      {"authorization: bearer eyJ.abc-def_9 rest", {}, "authorization: bearer <redacted> rest"},
      {"BEARER  tok\"", {}, "BEARER  <redacted>\""},
      {"Bearer", {}, "Bearer"},
      {"Bearer ", {}, "Bearer "},
      {"a short key abc stays", {"abc"}, "a short key abc stays"},
      {"no secret here", {"", "sk-other-key"}, "no secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::text::redact_secrets(c.in, c.secrets), c.out) << c.in;
}

// A peer that echoes the key may write it escaped: every escaped form goes like the key itself.
TEST(SecretRedaction, EscapedEchoesOfAKey) {
  const std::string key = "sk-live/0123456789";
  const std::string odd = "sk-\xF0\x9F\x98\x80?\xC3\xA9 k";  // U+1F600, a "?" and U+00E9 and a space
  auto every_byte = [](const std::string& text, const char* format) {
    std::string out;
    char buffer[8];
    for (unsigned char c : text) {
      std::snprintf(buffer, sizeof buffer, format, c);
      out += buffer;
    }
    return out;
  };
  auto b64url = [](std::string text) {
    text = common::crypto::base64_encode(text);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  const std::string basic =
      common::crypto::base64_encode("ana:" + key);  // "ana:" is 4 bytes: the key starts in group 2
  const std::string basic_odd = common::crypto::base64_encode("ana:" + odd);
  ASSERT_NE(basic_odd.find('/'), std::string::npos) << "the JSON form below escapes a slash of it";
  std::string basic_odd_json = basic_odd;
  for (size_t at = 0; (at = basic_odd_json.find('/', at)) != std::string::npos; at += 2)
    basic_odd_json.insert(at, "\\");
  struct Case {
    const char* name;
    std::string key;
    std::string in;
    std::string out;
  } cases[] = {
      {"JSON escapes the slash", key, R"({"error":"bad key sk-live\/0123456789"})",
       R"({"error":"bad key <redacted>"})"},
      {"\\u escapes, either case", key, R"({"key":"sk\u002Dlive\u002f0123456789"})", R"({"key":"<redacted>"})"},
      {"every byte as \\u", key, "echo " + every_byte(key, "\\u%04x") + " end", "echo <redacted> end"},
      {"a character beyond U+FFFF as a surrogate pair", odd, R"({"k":"sk-\ud83d\ude00?\u00e9 k"})",
       R"({"k":"<redacted>"})"},
      {"percent-encoded slash", key, "GET /v1?key=sk-live%2F0123456789&x=1", "GET /v1?key=<redacted>&x=1"},
      {"lower-case percent digits", key, "key=sk-live%2f0123456789", "key=<redacted>"},
      {"every byte percent-encoded", key, "k=" + every_byte(key, "%%%02X") + ";", "k=<redacted>;"},
      {"a form's + for the space", odd, "k=sk-%F0%9F%98%80%3F%C3%A9+k&n=1", "k=<redacted>&n=1"},
      {"a percent-encoded key inside a JSON string", key, R"({"url":"https:\/\/h\/v1?key=sk-live%2F0123456789"})",
       R"({"url":"https:\/\/h\/v1?key=<redacted>"})"},
      {"Base64 of user:key", key, "Authorization: Basic " + basic,
       "Authorization: Basic " + basic.substr(0, 4) + "<redacted>"},
      {"Base64 of the key alone", key, "token " + common::crypto::base64_encode(key) + " sent",
       "token <redacted> sent"},
      {"URL-safe Base64 without padding", key, "t=" + b64url(key) + "&", "t=<redacted>&"},
      {"Base64 glued to a word", key, "Basic" + common::crypto::base64_encode(key), "Basic<redacted>"},
      {"Base64 inside a JSON string with its slashes escaped", odd, "{\"auth\":\"Basic " + basic_odd_json + "\"}",
       "{\"auth\":\"Basic " + basic_odd_json.substr(0, 4) + "<redacted>\"}"},
      {"after Bearer, encoded", key, "Authorization: Bearer sk-live%2F0123456789", "Authorization: Bearer <redacted>"},
      {"the key twice, in two forms", key, "sk-live/0123456789 and sk-live\\/0123456789", "<redacted> and <redacted>"},
      // What stays.
      {"another key", key, "bad key sk-live/0123456789x-other", "bad key <redacted>x-other"},
      {"escapes that hold no key", key, R"({"path":"a\/b","q":"x%2Fy","b":"aGVsbG8gd29ybGQ="})",
       R"({"path":"a\/b","q":"x%2Fy","b":"aGVsbG8gd29ybGQ="})"},
      {"broken escapes", key, R"(sk-live\u00 sk-live% \ud83d)", R"(sk-live\u00 sk-live% \ud83d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::text::redact_secrets(c.in, std::vector<std::string>{c.key}), c.out);
    EXPECT_EQ(common::text::quote_redacted(c.in, std::vector<std::string>{c.key}, 1000), c.out);
  }
}

// A key echoed through several services, each escaping what it quotes in its own way: JSON
// inside JSON, a percent-encoded address quoted in a JSON error, and so on, up to three levels
// in every order.
TEST(SecretRedaction, AKeyEscapedOverAndOverIsFoundAtEveryLevel) {
  const std::string key = "sk-live/ab+cd=ef/0123456789";
  auto json_escaped = [](const std::string& text, bool as_unicode) {
    std::string out;
    for (char c : text) {
      char buffer[8];
      if (as_unicode && (c == '/' || c == '+' || c == '=')) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
        out += buffer;
      } else if (c == '"' || c == '\\' || c == '/') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out;
  };
  auto percent_encoded = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", c);
        out += buffer;
      }
    }
    return out;
  };
  // Every sequence of one to three escapings: 'j' JSON, 'u' JSON with \u escapes, 'p' percent.
  std::vector<std::string> ways;
  for (const std::string first : {"j", "u", "p"}) {
    ways.push_back(first);
    for (const std::string second : {"j", "u", "p"}) {
      ways.push_back(first + second);
      for (const std::string third : {"j", "u", "p"}) ways.push_back(first + second + third);
    }
  }
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    std::string echoed = key;
    for (char step : way) echoed = step == 'p' ? percent_encoded(echoed) : json_escaped(echoed, step == 'u');
    const std::string line = "HTTP 401: {\"error\":\"upstream: " + echoed + " is not valid\"} (attempt 1)";
    EXPECT_EQ(common::text::redact_secrets(line, std::vector<std::string>{key}),
              "HTTP 401: {\"error\":\"upstream: <redacted> is not valid\"} (attempt 1)")
        << line;
    EXPECT_EQ(common::text::quote_redacted(line, std::vector<std::string>{key}, 1000),
              "HTTP 401: {\"error\":\"upstream: <redacted> is not valid\"} (attempt 1)");
  }
}

// Only the beginning of a large body is looked at; a key cut off where the look ends is not
// quoted in part, however much the redactions before it shortened the text.
TEST(SecretRedaction, QuotesOfLargeBodiesNeverShowAKeyInPart) {
  const std::string key = "sk-" + std::string(2000, 'q') + "/end";
  std::string escaped;
  for (unsigned char c : key) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
    escaped += buffer;
  }
  std::string body;
  while (body.size() < 4 * 1024 * 1024) body += escaped + ",";
  const std::string quote = common::text::quote_redacted(body, std::vector<std::string>{key});
  EXPECT_LE(quote.size(), common::text::kMaxQuotedBodyBytes + 3);
  EXPECT_EQ(quote.find("\\u00"), std::string::npos) << quote;
  EXPECT_TRUE(quote.starts_with("<redacted>,<redacted>,")) << quote;
  EXPECT_TRUE(quote.ends_with("...")) << quote;

  // A plain large body is quoted as quote_body does.
  const std::string plain(1 << 20, 'b');
  EXPECT_EQ(common::text::quote_redacted(plain, std::vector<std::string>{key}), common::text::quote_body(plain));
}

TEST(SecretRedaction, QuotedBodiesAreCutAtACharacterBoundary) {
  EXPECT_EQ(common::text::quote_body("short"), "short");
  EXPECT_EQ(common::text::quote_body(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(common::text::quote_body(std::string(301, 'a')), std::string(300, 'a') + "...");
  // "é" would be split by the cut: it goes whole.
  EXPECT_EQ(common::text::quote_body(std::string(299, 'a') + "\xC3\xA9tail"), std::string(299, 'a') + "...");
  EXPECT_EQ(common::text::quote_body(std::string(1 << 20, 'b')).size(), 303u);
}

}  // namespace
