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

#include "common/json_record.hpp"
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
  json_record::Json extra;
  friend bool operator==(const Outer&, const Outer&) = default;
};

}  // namespace

namespace json_record {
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
}  // namespace json_record

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_record::valid_utf8(text);
  (void)json_record::debug_quote(text);

  auto whole = json_record::parse(text);
  auto leading = json_record::parse_leading(text);
  FUZZ_CHECK(whole.has_value() == !leading.deferred.has_value(), text);
  if (whole) {
    (void)json_record::describe(*whole);
    const json_record::Json value = json_record::to_json(*whole);
    FUZZ_CHECK(json_record::to_json(leading.node) == value, text);
    for (const std::string& written : {json_record::dump_compact(value), json_record::dump_pretty(value)}) {
      auto again = json_record::parse(written);
      FUZZ_CHECK(again.has_value(), written);
      FUZZ_CHECK(json_record::to_json(*again) == value, written);
    }
    // An already parsed value reads like the text.
    (void)json_record::read_value<Outer>(value);
  } else {
    FUZZ_CHECK(!whole.error().message.empty(), text);
  }

  auto record = json_record::read_text<Outer>(text);
  if (record) {
    const std::string written = json_record::write_pretty(*record);
    auto again = json_record::read_text<Outer>(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(json_record::write_pretty(*again) == written, written);
  }
  return 0;
}
