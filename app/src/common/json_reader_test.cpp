#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json_record.hpp"

namespace {

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The reader takes what the strict reader takes as deep, and refuses the rest in one pass,
// whatever brackets the strings hold.
TEST(JsonReader, NestingUpToTheStrictReadersLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  } cases[] = {
      {"flat", R"({"a": [1, 2], "b": {"c": null}})", false},
      {"at the limit", nested(json_reader::kMaxDepth), false},
      {"one level more", nested(json_reader::kMaxDepth + 1), true},
      {"objects one level more",
       std::string(json_reader::kMaxDepth + 1, '{') + std::string(json_reader::kMaxDepth + 1, '}'), true},
      {"200,000 deep in 400 kB", nested(200'000), true},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", false},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
      {"an escaped backslash does", "[\"\\\\\"," + nested(json_reader::kMaxDepth) + "]", true},
      {"deep after an unclosed bracket run", std::string(300, ']') + nested(json_reader::kMaxDepth), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_reader::nests_too_deep(c.text), c.too_deep);
    auto parsed = json_reader::parse(c.text);
    if (c.too_deep) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), error::Error::invalid_input("recursion limit exceeded"));
      EXPECT_TRUE(json_reader::parse_or_discarded<nlohmann::ordered_json>(c.text).is_discarded());
    }
    // What the reader gives is safe to copy, compare and write, and the strict reader agrees
    // about its depth.
    if (parsed) {
      EXPECT_FALSE(json_record::too_deep(*parsed));
      const nlohmann::json copy = *parsed;
      EXPECT_EQ(nlohmann::json::parse(copy.dump()), copy);
    }
  }
  EXPECT_EQ(json_record::parse(nested(json_reader::kMaxDepth)).has_value(), true);
  EXPECT_EQ(
      json_record::parse(nested(json_reader::kMaxDepth + 1)).error().message.starts_with("recursion limit exceeded"),
      true);
}

TEST(JsonReader, ErrorsAreTheJsonLibrarysAndValuesKeepTheirKind) {
  auto bad = json_reader::parse("{\"a\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("[json.exception.parse_error.101]")) << bad.error();
  EXPECT_TRUE(bad.error().is_invalid_input());
  EXPECT_TRUE(json_reader::parse_or_discarded("not json").is_discarded());
  EXPECT_FALSE(json_reader::parse("  [1] \n").value().is_discarded());

  auto ordered = json_reader::parse<nlohmann::ordered_json>(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->begin().key(), "z") << "the document's order";
  auto sorted = json_reader::parse(R"({"z": 1, "a": 2})");
  EXPECT_EQ(sorted->begin().key(), "a");
}

}  // namespace
