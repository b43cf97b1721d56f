// Fuzz target: the strict JSON reader and the record codec on arbitrary text.
// Properties: no crash; a text that parses is written back in a form that parses to the same
// value; the streaming form agrees with the whole-text form; a record that reads is written
// in a form that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_record.hpp"
#include "fuzz_check.hpp"

namespace {

// A record with a field of every codec kind, nested once.
struct Inner {
  std::string name;
  std::optional<int32_t> count;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string id;
  uint32_t version = 0;
  int64_t offset = 0;
  double ratio = 0;
  float gain = 0;
  bool enabled = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, uint8_t> levels;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  common::json::Json extra;
  friend bool operator==(const Outer&, const Outer&) = default;
};

}  // namespace

namespace common::json {
template <>
struct RecordDef<Inner> {
  static const RecordDefinition<Inner>& get() {
    static const RecordDefinition<Inner> def{
        "Inner", {field("name", &Inner::name, Presence::Required), field("count", &Inner::count)}};
    return def;
  }
};
template <>
struct RecordDef<Outer> {
  static const RecordDefinition<Outer>& get() {
    static const RecordDefinition<Outer> def{"Outer",
                                             {
                                                 field("id", &Outer::id, Presence::Required),
                                                 field_default("version", &Outer::version, 3u),
                                                 field("offset", &Outer::offset),
                                                 field("ratio", &Outer::ratio),
                                                 field("gain", &Outer::gain),
                                                 field("enabled", &Outer::enabled),
                                                 field_omit_absent("note", &Outer::note),
                                                 field("tags", &Outer::tags),
                                                 field("levels", &Outer::levels),
                                                 field("inner", &Outer::inner, Presence::Optional),
                                                 field("items", &Outer::items),
                                                 field("extra", &Outer::extra),
                                             }};
    return def;
  }
};
}  // namespace common::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)common::json::valid_utf8(text);
  (void)common::json::debug_quote(text);

  auto whole = common::json::parse_node(text);
  auto leading = common::json::parse_leading(text);
  FUZZ_CHECK(whole.has_value() == !leading.deferred.has_value(), text);
  if (whole) {
    (void)common::json::describe(*whole);
    const common::json::Json value = common::json::to_json(*whole);
    FUZZ_CHECK(common::json::to_json(leading.node) == value, text);
    for (const std::string& written : {common::json::dump_compact(value), common::json::dump_pretty(value)}) {
      auto again = common::json::parse_node(written);
      FUZZ_CHECK(again.has_value(), written);
      FUZZ_CHECK(common::json::to_json(*again) == value, written);
    }
    // An already parsed value reads like the text.
    (void)common::json::read_value<Outer>(value);
  } else {
    FUZZ_CHECK(!whole.error().message.empty(), text);
  }

  auto record = common::json::read_text<Outer>(text);
  if (record) {
    const std::string written = common::json::write_pretty(*record);
    auto again = common::json::read_text<Outer>(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(common::json::write_pretty(*again) == written, written);
  }
  return 0;
}
