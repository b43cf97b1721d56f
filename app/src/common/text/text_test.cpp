#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"

namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(common::crypto::sha256_hex(c.input), c.digest);
    const common::crypto::Digest raw = common::crypto::sha256_digest(c.input);
    EXPECT_EQ(common::text::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.digest);
  }
}

TEST(Sha256, PiecesHashAsIfJoined) {
  const std::string whole = std::string("name\0", 5) + "contents of the file";
  common::crypto::Hasher h;
  h.update("name");
  const char zero = 0;
  h.update(&zero, 1);
  h.update("contents of the file");
  EXPECT_EQ(h.finish_hex(), common::crypto::sha256_hex(whole));
  common::crypto::Hasher empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Text, Trim) {
  struct Case {
    std::string_view input, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"a\tb", "a\tb"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(common::text::trim(c.input), c.trimmed);
    EXPECT_EQ(common::text::is_blank(c.input), c.trimmed.empty());
  }
}

TEST(Text, ContentTypeCharset) {
  struct Case {
    std::string_view content_type, charset;
  };
  const Case cases[] = {
      {"application/json", ""},
      {"application/json; charset=utf-8", "utf-8"},
      {"text/plain; Charset=\"ISO-8859-1\"", "iso-8859-1"},
      {"text/plain;charset= windows-1252 ; format=flowed", "windows-1252"},
      {"text/plain; charset=\"", "\""},  // a lone quote is not a quoted value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type));
    EXPECT_EQ(common::text::content_type_charset(c.content_type), c.charset);
  }
}

TEST(Text, LowerAndHex) {
  struct Case {
    std::string_view input, lower, hex;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "436f6e74656e742d54797065"},
      {"AZaz09@[`{", "azaz09@[`{", "415a617a3039405b607b"},
      {"\xC3\x89T\xFF", "\xC3\x89t\xFF", "c38954ff"},  // bytes beyond ASCII stay as they are
      {std::string_view("\0\x10", 2), std::string_view("\0\x10", 2), "0010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(common::text::to_lower_ascii(c.input), c.lower);
    EXPECT_EQ(common::text::hex(c.input), c.hex);
  }
}

TEST(Text, TrimmedTakesUnicodeWhiteSpaceOff) {
  struct Case {
    std::string_view input, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0x y\xC2\xA0", "x y"},       // no-break space
      {"\xE3\x80\x80 title \xE2\x80\xA8", "title"},  // ideographic space, line separator
      {"\xFF \xC2", "\xFF \xC2"},          // bytes that are not UTF-8 stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(common::text::trimmed(c.input), c.trimmed);
  }
}

TEST(Text, Hex64) {
  const std::string lower(64, 'a');
  struct Case {
    std::string input;
    bool hex64;
  };
  const Case cases[] = {
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
      {lower.substr(1), false},
      {lower + "0", false},
      {lower.substr(1) + "g", false},
      {lower.substr(1) + " ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(common::text::is_hex64(c.input), c.hex64);
  }
}

TEST(Text, WholeNumber) {
  struct Case {
    std::string_view input;
    uint64_t value;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+42", 42, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-1", 0, "invalid digit found in string"},
      {" 1", 0, "invalid digit found in string"},
      {"1.5", 0, "invalid digit found in string"},
      {"99999999999999999999x", 0, "invalid digit found in string"},  // a bad digit before the size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto parsed = common::text::parse_whole_number(c.input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.refusal);
    }
  }
}

}  // namespace
