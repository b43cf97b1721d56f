#include "common/json/json_record.hpp"

#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using common::json::Json;
using common::json::Presence;

struct Inner {
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string id;
  std::optional<double> size;
  uint32_t count = 0;
  bool enabled = true;
  std::optional<Inner> inner;
  std::optional<std::string> quality;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<std::string> note;
  std::string status;
  double progress = 0;
  bool operator==(const Sample&) const = default;
};

struct Wide {
  int64_t i64 = 0;
  int8_t i8 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  std::optional<Json> any;
};

}  // namespace

namespace common::json {
template <>
struct RecordDef<Inner> {
  static const RecordDefinition<Inner>& get() {
    static const RecordDefinition<Inner> def{"Inner",
                                             {
                                                 field("name", &Inner::name, Presence::Required),
                                                 field("flag", &Inner::flag),
                                                 field("note", &Inner::note, Presence::Optional),
                                             }};
    return def;
  }
};
template <>
struct RecordDef<Sample> {
  static const RecordDefinition<Sample>& get() {
    static const RecordDefinition<Sample> def{"Sample",
                                              {
                                                  field("id", &Sample::id, Presence::Required),
                                                  field("size", &Sample::size),
                                                  field_default("count", &Sample::count, 7u),
                                                  field_default("enabled", &Sample::enabled, false),
                                                  field("inner", &Sample::inner),
                                                  field_omit_absent("quality", &Sample::quality),
                                                  field("tags", &Sample::tags),
                                                  field("labels", &Sample::labels),
                                                  field("note", &Sample::note, Presence::Optional),
                                                  field("status", &Sample::status, Presence::Required),
                                                  field("progress", &Sample::progress, Presence::Required),
                                              }};
    return def;
  }
};
template <>
struct RecordDef<Wide> {
  static const RecordDefinition<Wide>& get() {
    static const RecordDefinition<Wide> def{"Wide",
                                            {
                                                field("i64", &Wide::i64),
                                                field("i8", &Wide::i8),
                                                field("u64", &Wide::u64),
                                                field("f32", &Wide::f32),
                                                field("any", &Wide::any),
                                            }};
    return def;
  }
};
}  // namespace common::json

namespace {

struct ErrorCase {
  std::string text;
  std::string message;
};

std::string read_error(std::string_view text) {
  auto r = common::json::read_text<Sample>(text);
  return r ? std::string("<read>") : r.error().message;
}

TEST(JsonRecordParse, SyntaxErrorsNameTheLastByteConsumed) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"true x", "trailing characters at line 1 column 6"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
      {"{\n  \"a\": 1\n}\nx", "trailing characters at line 4 column 1"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = common::json::parse_node(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JsonRecordParse, KeepsDuplicatesKindsAndPositions) {
  auto r = common::json::parse_node(
      "{\n  \"a\": [1, -2, 3.5, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808],\n"
      "  \"a\": \"\\u00e9\\ud83d\\ude00\\n\",\n  \"b\": {}\n}\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& root = *r;
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "a");
  EXPECT_EQ(root.members[1].key, "a");
  const auto& items = root.members[0].value.items;
  ASSERT_EQ(items.size(), 7u);
  using K = common::json::Node::Kind;
  EXPECT_EQ(items[0].kind, K::UInt);
  EXPECT_EQ(items[1].kind, K::Int);
  EXPECT_EQ(items[1].int_value, -2);
  EXPECT_EQ(items[2].kind, K::Float);
  EXPECT_EQ(items[3].kind, K::Float);  // "-0" is the float -0.0
  EXPECT_TRUE(std::signbit(items[3].float_value));
  EXPECT_EQ(items[4].uint_value, UINT64_MAX);
  EXPECT_EQ(items[5].kind, K::Float);
  EXPECT_EQ(items[6].kind, K::Int);
  EXPECT_EQ(items[6].int_value, INT64_MIN);
  EXPECT_EQ(root.members[1].value.string, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(root.members[1].key_end.line, 3);
  EXPECT_EQ(root.members[1].key_end.column, 5);
  EXPECT_EQ(root.end.line, 5);
  EXPECT_EQ(root.end.column, 1);
  // 127 levels of nesting are fine.
  EXPECT_TRUE(common::json::parse_node(std::string(127, '[') + std::string(127, ']')).has_value());
}

TEST(JsonRecordWrite, FloatsTakeTheirShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {42.0, "42.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.92, "0.92"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e300, "1e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(common::json::format_float(value), text);
    EXPECT_EQ(common::json::dump_compact(Json(value)), text);
    auto back = common::json::parse_node(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->float_value, value);
  }
  EXPECT_EQ(common::json::dump_compact(Json(std::nan(""))), "null");
  EXPECT_EQ(common::json::dump_compact(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonRecordWrite, PrettyAndCompactLayouts) {
  Json v = Json::object();
  v["z"] = Json::array();
  v["b"] = Json::object();
  v["c"] = Json::array({1, Json::object({{"d", nullptr}}), -3, true});
  v["e"] = std::string("x\"\\/\n\t\x01\x7f\xc3\xa9 \xff");
  EXPECT_EQ(common::json::dump_pretty(v),
            "{\n"
            "  \"z\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    },\n"
            "    -3,\n"
            "    true\n"
            "  ],\n"
            "  \"e\": \"x\\\"\\\\/\\n\\t\\u0001\x7f\xc3\xa9 \xef\xbf\xbd\"\n"
            "}");
  EXPECT_EQ(
      common::json::dump_compact(v),
      "{\"z\":[],\"b\":{},\"c\":[1,{\"d\":null},-3,true],\"e\":\"x\\\"\\\\/\\n\\t\\u0001\x7f\xc3\xa9 \xef\xbf\xbd\"}");
  EXPECT_EQ(common::json::dump_pretty(Json::array()), "[]");
  EXPECT_EQ(common::json::dump_pretty(Json::object()), "{}");
  // Whatever is written reads back.
  EXPECT_TRUE(common::json::parse_node(common::json::dump_pretty(v)).has_value());
}

TEST(JsonRecordRead, StoredTextRulesWithExactTexts) {
  const std::vector<ErrorCase> cases = {
      {"{\n  \"size\": 1\n}", "missing field `id` at line 3 column 1"},
      {R"({"size": 1, "progress": 2})", "missing field `id` at line 1 column 26"},
      {R"({"id": "a", "progress": 1})", "missing field `status` at line 1 column 26"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id" :"b"})", "duplicate field `id` at line 1 column 15"},
      {R"({"enabled": "abc"})", "invalid type: string \"abc\", expected a boolean at line 1 column 17"},
      {R"({"enabled": "a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 20"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"enabled": 1.5})", "invalid type: floating point `1.5`, expected a boolean at line 1 column 15"},
      {R"({"enabled": 1e300})", "invalid type: floating point `1e300`, expected a boolean at line 1 column 17"},
      {R"({"enabled": 2.0})", "invalid type: floating point `2.0`, expected a boolean at line 1 column 15"},
      {R"({"id": [1]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"id": {"a": 1}})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"id": null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"id": true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"count": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"count": -0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 12"},
      {R"({"count": "7"})", "invalid type: string \"7\", expected u32 at line 1 column 13"},
      {R"({"size": "big"})", "invalid type: string \"big\", expected f64 at line 1 column 14"},
      {R"({"inner": {}})", "missing field `name` at line 1 column 12"},
      {R"({"inner": 5})", "invalid type: integer `5`, expected struct Inner at line 1 column 11"},
      {R"({"inner": {"name": "n", "name": "n"}})", "duplicate field `name` at line 1 column 30"},
      {R"({"tags": ["a", 2]})", "invalid type: integer `2`, expected a string at line 1 column 16"},
      {R"({"tags": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"({"labels": []})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      // An error inside the value comes before text after it.
      {R"({"enabled": 1} x)", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"id":"a","status":"s","progress":1} x)", "trailing characters at line 1 column 38"},
      // Of a syntax error and a reading error, the one earlier in the text is named.
      {R"({"enabled": 1, "x": })", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"id": [1, )", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"id":"a","id":"b")", "duplicate field `id` at line 1 column 14"},
      {R"({"tags": ["a", x)", "expected value at line 1 column 16"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {R"({"id": tru)", "EOF while parsing a value at line 1 column 10"},
      {R"(["a", 1)", "EOF while parsing a list at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Array form.
      {R"(["a"])", "invalid length 1, expected struct Sample with 11 elements at line 1 column 5"},
      {R"(["a", null, 7, true, null, null, [], {}, null, "s"])",
       "invalid length 10, expected struct Sample with 11 elements at line 1 column 51"},
      {R"(["a", null, 7, true, null, null, [], {}, null, "s", 1, 2])", "trailing characters at line 1 column 56"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.message);
  }
}

TEST(JsonRecordRead, DefaultsUnknownKeysAndNestedRecords) {
  auto r = common::json::read_text<Sample>(
      R"({"id":"a","x":{"y":[1,{"z":2}]},"Status":"q","status":"s","progress":1,
          "inner":{"name":"n","extra":[]},"labels":{"k":"1","k":"2"},"note":null,"size":1e300})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->status, "s");
  EXPECT_EQ(r->progress, 1.0);  // an integer reads as a float
  EXPECT_EQ(r->count, 7u);      // declared default, not the member's own
  EXPECT_FALSE(r->enabled);
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->name, "n");
  EXPECT_FALSE(r->inner->flag);
  EXPECT_FALSE(r->inner->note.has_value());
  EXPECT_EQ(r->labels.at("k"), "2");  // a map keeps the later of two equal keys
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->size, 1e300);

  // Largest u32 reads; the array form fills trailing defaults and needs the optional's slot.
  auto max = common::json::read_text<Sample>(R"({"id":"a","status":"s","progress":0,"count":4294967295})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->count, 4294967295u);
  auto arr = common::json::read_text<Sample>(
      R"(["a", 2, 3, true, ["n", false, null], "hi", ["t"], {"k": "v"}, null, "s", 0.5])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->inner->name, "n");
  EXPECT_EQ(arr->quality, "hi");
  EXPECT_EQ(arr->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(arr->progress, 0.5);
}

TEST(JsonRecordRead, ParsedValuesKeepTheLastDuplicateAndReadInKeyOrder) {
  struct ValueCase {
    std::string text;
    std::string message;  // empty: reads
  };
  const std::vector<ValueCase> cases = {
      {R"({"id":"a","status":"s","progress":1,"enabled":true,"enabled":false})", ""},
      {R"({"size": 1})", "missing field `id`"},
      {R"({"status": 1, "id": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"count": -1})", "invalid value: integer `-1`, expected u32"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 11 elements"},
      {R"(["a", null, 7, true, null, null, [], {}, null, "s", 1, 2])",
       "invalid length 12, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = common::json::read_value<Sample>(Json::parse(c.text));
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_FALSE(r->enabled);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The same duplicate in stored text fails.
  EXPECT_EQ(read_error(R"({"enabled":true,"enabled":false})"), "duplicate field `enabled` at line 1 column 25");
  // The text reader names the first wrong value in text order.
  EXPECT_EQ(read_error(R"({"status": 1, "id": 2})"),
            "invalid type: integer `1`, expected a string at line 1 column 12");
}

TEST(JsonRecordWrite, RecordsInDeclarationOrderAndBack) {
  Sample s;
  s.id = "a";
  s.status = "s";
  s.progress = 1;
  EXPECT_EQ(common::json::write_pretty(s),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"size\": null,\n"
            "  \"count\": 0,\n"
            "  \"enabled\": true,\n"
            "  \"inner\": null,\n"
            "  \"tags\": [],\n"
            "  \"labels\": {},\n"
            "  \"note\": null,\n"
            "  \"status\": \"s\",\n"
            "  \"progress\": 1.0\n"
            "}");
  s.size = std::numeric_limits<double>::infinity();
  s.quality = "720p";
  s.inner = Inner{"n", true, "x"};
  s.labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(common::json::write_compact(s),
            R"({"id":"a","size":null,"count":0,"enabled":true,"inner":{"name":"n","flag":true,"note":"x"},)"
            R"("quality":"720p","tags":[],"labels":{"a":"1","b":"2"},"note":null,"status":"s","progress":1.0})");
  // A non-finite float comes back absent; everything else comes back equal.
  auto back = common::json::read_text<Sample>(common::json::write_pretty(s));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_FALSE(back->size.has_value());
  s.size.reset();
  EXPECT_EQ(*back, s);
}

// A float written by the codec reads back as the same float, up to the largest ones, whose
// shortest texts lie just beyond the float range.
TEST(JsonRecordRead, FloatsAtTheEdgesOfTheirRangeComeBackExactly) {
  constexpr float kMax = std::numeric_limits<float>::max();
  for (float value : {kMax, -kMax, std::nextafter(kMax, 0.0f), std::numeric_limits<float>::min(),
                      std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(), 0.1f,
                      16777217.0f, -0.0f}) {
    SCOPED_TRACE(value);
    Wide w;
    w.f32 = value;
    const std::string text = common::json::write_compact(w);
    auto back = common::json::read_text<Wide>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(std::bit_cast<uint32_t>(back->f32), std::bit_cast<uint32_t>(value)) << text;
  }
  EXPECT_NE(common::json::write_compact(Wide{.f32 = kMax}).find("3.4028235e38"), std::string::npos);
  struct Case {
    const char* text;
    std::optional<float> value;  // none: refused
  } cases[] = {
      {R"({"f32": 3.4028235e38})", kMax},
      {R"({"f32": 3.40282356e38})", kMax},  // still below half a step above the largest float
      {R"({"f32": -3.40282356e38})", -kMax},
      {R"({"f32": 3.4028236e38})", std::nullopt},
      {R"({"f32": -3.4028236e38})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = common::json::read_text<Wide>(c.text);
    ASSERT_EQ(r.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(r->f32, *c.value);
    }
  }
}

TEST(JsonRecordRead, WideIntegersFloatsAndAnyValues) {
  const std::vector<ErrorCase> cases = {
      {R"({"i64": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"i64": -9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 28"},
      {R"({"i8": -129})", "invalid value: integer `-129`, expected i8 at line 1 column 11"},
      {R"({"i8": 128})", "invalid value: integer `128`, expected i8 at line 1 column 10"},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"f32": true})", "invalid type: boolean `true`, expected f32 at line 1 column 12"},
      // Found by the JSON fuzz target: 1.5e77 read as an infinite f32, written back as null.
      {R"({"f32": 1.5e77})", "invalid value: floating point `1.5e77`, expected f32 at line 1 column 14"},
      {R"({"f32": -3.5e38})", "invalid value: floating point `-3.5e38`, expected f32 at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = common::json::read_text<Wide>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  auto ok = common::json::read_text<Wide>(
      R"({"i64": -9223372036854775808, "i8": -128, "u64": 18446744073709551615, "f32": 3,
          "any": {"z": [1, {"q": null}], "a": "x", "a": "y"}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->i64, INT64_MIN);
  EXPECT_EQ(ok->i8, -128);
  EXPECT_EQ(ok->u64, UINT64_MAX);
  EXPECT_EQ(ok->f32, 3.0f);
  ok->f32 = 0.1f;
  EXPECT_EQ(common::json::dump_compact(common::json::write_json(ok->f32)), "0.1");
  // Any value keeps one member per key (the later one), its keys in ascending order.
  EXPECT_EQ(common::json::dump_compact(*ok->any), R"({"a":"y","z":[1,{"q":null}]})");
}

// `{"a":` and `depth - 1` arrays, closed: `depth` levels of nesting.
std::string nested_text(int depth) {
  return "{\"a\":" + std::string(size_t(depth - 1), '[') + std::string(size_t(depth - 1), ']') + "}";
}

TEST(JsonRecordRead, ParsedValuesNestedBeyondTheLimitAreRefusedBeforeAnyRecursion) {
  struct Case {
    int depth;
    bool refused;
  } cases[] = {
      {2, false}, {common::json::kMaxRecordDepth, false}, {common::json::kMaxRecordDepth + 1, true}, {20000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = nested_text(c.depth);
    // The text reader and the readers of parsed values draw the line at the same depth.
    EXPECT_EQ(!common::json::parse_node(text).has_value(), c.refused);
    const auto sorted = nlohmann::json::parse(text);
    const auto ordered = Json::parse(text);
    EXPECT_EQ(common::json::too_deep(sorted), c.refused);
    EXPECT_EQ(common::json::too_deep(ordered), c.refused);
    auto from_sorted = common::json::read_value<Json>(sorted);
    auto from_ordered = common::json::read_value<Json>(ordered);
    auto converted = common::json::to_ordered(sorted);
    EXPECT_EQ(common::json::describe(sorted), "map");
    EXPECT_EQ(common::json::describe(ordered), "map");
    if (c.refused) {
      ASSERT_FALSE(from_sorted);
      ASSERT_FALSE(from_ordered);
      ASSERT_FALSE(converted);
      EXPECT_EQ(from_sorted.error().message, "recursion limit exceeded");
      EXPECT_EQ(from_ordered.error().message, "recursion limit exceeded");
      EXPECT_EQ(converted.error().message, "recursion limit exceeded");
      EXPECT_THROW(common::json::from_json(sorted), common::json::ReadError);
    } else {
      ASSERT_TRUE(from_sorted) << from_sorted.error().message;
      ASSERT_TRUE(from_ordered) << from_ordered.error().message;
      ASSERT_TRUE(converted) << converted.error().message;
      EXPECT_EQ(common::json::dump_compact(*from_sorted), text);
      EXPECT_EQ(common::json::dump_compact(*converted), text);
    }
  }
  // A record reads from a parsed value of either kind without converting it first.
  auto outer = common::json::read_value<Wide>(nlohmann::json::parse(nested_text(20000)));
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message, "recursion limit exceeded");
}

}  // namespace
