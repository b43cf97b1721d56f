// Fuzz target: the secret redaction on an answer a peer made up. The input's first line is the
// secret, the rest the text; an input without a short first line is all text, with a key of
// the form the providers issue.
// Properties: no crash; the text keeps no occurrence of the secret as it is (a secret made of
// the marker's own characters aside, which the marker itself may spell); the secret echoed
// after the text as a JSON string, percent-encoded or in Base64 goes whole; a quote of a text
// within the look of `quote_redacted` is the quote of the redacted text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto/ed25519.hpp"
#include "common/text/redaction.hpp"
#include "common/text/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

// Whether `secret` could appear where the marker stands, or across it.
bool marker_may_spell(const std::string& secret) {
  return secret.find_first_of("<>") != std::string::npos ||
         std::string_view(common::text::kRedacted).find(secret) != std::string_view::npos;
}

std::string percent_encoded(const std::string& secret) {
  std::string out;
  char buffer[4];
  for (unsigned char c : secret) {
    std::snprintf(buffer, sizeof buffer, "%%%02X", c);
    out += buffer;
  }
  return out;
}

// The secret echoed after `text` in `form` is redacted whole.
void check_echo(std::string_view text, const std::vector<std::string>& secrets, const std::string& form) {
  const std::string out = common::text::redact_secrets(std::string(text) + " \"" + form + "\"", secrets);
  FUZZ_CHECK(out.ends_with(" \"<redacted>\""), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  const bool keyed = line != std::string_view::npos && line <= 256;
  const std::vector<std::string> secrets{keyed ? std::string(input.substr(0, line))
                                               : std::string("sk-live/0123+45=67")};
  const std::string& secret = secrets.front();
  const std::string_view text = keyed ? input.substr(line + 1) : input;
  const std::string redacted = common::text::redact_secrets(text, secrets);
  const std::string quote = common::text::quote_redacted(text, secrets);
  FUZZ_CHECK(quote.size() <= common::text::kMaxQuotedBodyBytes + 3, quote);
  if (text.size() <= 64 * 1024) FUZZ_CHECK(quote == common::text::quote_body(redacted), quote);
  if (secret.size() < 4) return 0;
  if (!marker_may_spell(secret)) FUZZ_CHECK(redacted.find(secret) == std::string::npos, redacted);
  if (text.size() > 64 * 1024) return 0;
  if (common::text::is_valid_utf8(secret)) {
    const std::string dumped = nlohmann::json(secret).dump(-1, ' ', true);
    check_echo(text, secrets, dumped.substr(1, dumped.size() - 2));
  }
  check_echo(text, secrets, percent_encoded(secret));
  check_echo(text, secrets, common::crypto::base64_encode(secret));
  return 0;
}
