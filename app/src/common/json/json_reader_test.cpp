#include "common/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/json_record.hpp"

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
      {"at the limit", nested(common::json::kMaxDepth), false},
      {"one level more", nested(common::json::kMaxDepth + 1), true},
      {"objects one level more",
       std::string(common::json::kMaxDepth + 1, '{') + std::string(common::json::kMaxDepth + 1, '}'), true},
      {"200,000 deep in 400 kB", nested(200'000), true},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", false},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
      {"an escaped backslash does", "[\"\\\\\"," + nested(common::json::kMaxDepth) + "]", true},
      {"deep after an unclosed bracket run", std::string(300, ']') + nested(common::json::kMaxDepth), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::json::nests_too_deep(c.text), c.too_deep);
    auto parsed = common::json::parse(c.text);
    if (c.too_deep) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), common::Error::invalid_input("recursion limit exceeded"));
      EXPECT_TRUE(common::json::parse_or_discarded<nlohmann::ordered_json>(c.text).is_discarded());
    }
    // What the reader gives is safe to copy, compare and write, and the strict reader agrees
    // about its depth.
    if (parsed) {
      EXPECT_FALSE(common::json::too_deep(*parsed));
      const nlohmann::json copy = *parsed;
      EXPECT_EQ(nlohmann::json::parse(copy.dump()), copy);
    }
  }
  EXPECT_EQ(common::json::parse_node(nested(common::json::kMaxDepth)).has_value(), true);
  EXPECT_EQ(common::json::parse_node(nested(common::json::kMaxDepth + 1))
                .error()
                .message.starts_with("recursion limit exceeded"),
            true);
}

TEST(JsonReader, ErrorsAreTheJsonLibrarysAndValuesKeepTheirKind) {
  auto bad = common::json::parse("{\"a\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("[json.exception.parse_error.101]")) << bad.error();
  EXPECT_TRUE(bad.error().is_invalid_input());
  EXPECT_TRUE(common::json::parse_or_discarded("not json").is_discarded());
  EXPECT_FALSE(common::json::parse("  [1] \n").value().is_discarded());

  auto ordered = common::json::parse<nlohmann::ordered_json>(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->begin().key(), "z") << "the document's order";
  auto sorted = common::json::parse(R"({"z": 1, "a": 2})");
  EXPECT_EQ(sorted->begin().key(), "a");
}

}  // namespace
