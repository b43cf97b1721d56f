/*
 * Turns a window's JSON settings into a WindowConfig and cuts its sizes down to a screen.
 * WindowConfig::from_json wraps the object in a Reader, which looks keys up and writes into a
 * config that starts with its defaults, so an absent key leaves the default standing. A value of
 * the wrong type throws inside Reader or read_color, and from_json turns that exception into an
 * invalid-input error. fit_to_work_area then works on a finished config and reads no JSON.
 */
#include "desktop/window_config.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "common/json/json_record.hpp"
#include "common/text/text.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// Puts a hyphen before each capital and lowers it: `alwaysOnTop` becomes `always-on-top`, while
// `width` comes back unchanged.
std::string hyphen_form(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '-';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Holds a reference, so the JSON object must outlive the Reader and the pointers that find
// returns.
struct Reader {
  const json& object;
  // The camelCase spelling wins when an object has both. A one-word key has no second form, so its
  // second lookup is skipped.
  const json* find(std::string_view key) const {
    auto it = object.find(std::string(key));
    if (it != object.end()) return &*it;
    auto hyphen = hyphen_form(key);
    if (hyphen != key) {
      it = object.find(hyphen);
      if (it != object.end()) return &*it;
    }
    return nullptr;
  }
  [[noreturn]] static void type_error(const json& v, std::string_view expected) {
    throw std::runtime_error("invalid type: " + common::json::describe(v) + ", expected " + std::string(expected));
  }
  // An absent key leaves `out` alone, but an explicit null is a type error here, unlike in
  // optional_number and string.
  void boolean(std::string_view key, bool& out) const {
    if (auto* v = find(key)) {
      if (!v->is_boolean()) type_error(*v, "a boolean");
      out = v->get<bool>();
    }
  }
  // Integers pass as well as fractions, so 800 is read as 800.0.
  void number(std::string_view key, double& out) const {
    if (auto* v = find(key)) {
      if (!v->is_number()) type_error(*v, "f64");
      out = v->get<double>();
    }
  }
  void optional_number(std::string_view key, std::optional<double>& out) const {
    if (auto* v = find(key); v && !v->is_null()) {
      if (!v->is_number()) type_error(*v, "f64");
      out = v->get<double>();
    }
  }
  std::optional<std::string> string(std::string_view key) const {
    if (auto* v = find(key); v && !v->is_null()) {
      if (!v->is_string()) type_error(*v, "a string");
      return v->get<std::string>();
    }
    return std::nullopt;
  }
};

std::array<uint8_t, 4> read_color(const json& v) {
  auto channel = [](const json& c) {
    // Negative and fractional numbers are refused, and the range is tested before the cast, which
    // would otherwise wrap 256 to 0.
    if (!c.is_number_unsigned() || c.get<uint64_t>() > 255) Reader::type_error(c, "u8");
    return static_cast<uint8_t>(c.get<uint64_t>());
  };
  if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
    std::array<uint8_t, 4> out{0, 0, 0, 255};
    for (size_t i = 0; i < v.size(); ++i) out[i] = channel(v[i]);
    return out;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (!s.empty() && s[0] == '#') s.erase(0, 1);
    // The digits are checked first because std::stoul alone would accept a sign or leading space.
    // `#ff8000` gives 255, 128, 0 and keeps the preset alpha of 255; the three-digit short form is
    // refused.
    if ((s.size() == 6 || s.size() == 8) && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      std::array<uint8_t, 4> out{0, 0, 0, 255};
      for (size_t i = 0; i < s.size() / 2; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(s.substr(i * 2, 2), nullptr, 16));
      return out;
    }
  }
  Reader::type_error(v, "a color as an RGB(A) array or hex string");
}

}  // namespace

WebviewUrl WebviewUrl::parse(const std::string& text) {
  auto colon = text.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
  if (has_scheme) {
    for (size_t i = 0; i < colon; ++i) {
      char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') has_scheme = false;
    }
  }
  if (!has_scheme) return WebviewUrl{Kind::App, text};
  const std::string scheme = common::text::to_lower_ascii(std::string_view(text).substr(0, colon));
  if (scheme == "http" || scheme == "https") return WebviewUrl{Kind::External, text};
  return WebviewUrl{Kind::CustomProtocol, text};
}

std::expected<WindowConfig, common::Error> WindowConfig::from_json(const nlohmann::json& value) {
  // find on a non-object just reports nothing found, so without this test an array or a string
  // would yield a config made of defaults.
  if (!value.is_object()) {
    return std::unexpected(common::Error::invalid_input("invalid type: " + common::json::describe(value) +
                                                        ", expected struct WindowConfig"));
  }
  try {
    Reader r{value};
    WindowConfig c;
    if (auto label = r.string("label")) c.label = *label;
    if (auto url = r.string("url")) c.url = WebviewUrl::parse(*url);
    c.title = r.string("title");
    r.number("width", c.width);
    r.number("height", c.height);
    r.optional_number("minWidth", c.min_width);
    r.optional_number("minHeight", c.min_height);
    r.optional_number("maxWidth", c.max_width);
    r.optional_number("maxHeight", c.max_height);
    r.optional_number("x", c.x);
    r.optional_number("y", c.y);
    r.boolean("create", c.create);
    r.boolean("center", c.center);
    r.boolean("resizable", c.resizable);
    r.boolean("maximizable", c.maximizable);
    r.boolean("minimizable", c.minimizable);
    r.boolean("closable", c.closable);
    r.boolean("focus", c.focus);
    r.boolean("visible", c.visible);
    r.boolean("decorations", c.decorations);
    r.boolean("fullscreen", c.fullscreen);
    r.boolean("maximized", c.maximized);
    r.boolean("alwaysOnTop", c.always_on_top);
    r.boolean("skipTaskbar", c.skip_taskbar);
    r.boolean("hiddenTitle", c.hidden_title);
    if (auto style = r.string("titleBarStyle")) {
      const std::string s = common::text::to_lower_ascii(*style);
      // An unknown style is not an error: it falls back to Visible.
      c.title_bar_style = s == "overlay"       ? TitleBarStyle::Overlay
                          : s == "transparent" ? TitleBarStyle::Transparent
                                               : TitleBarStyle::Visible;
    }
    if (auto* color = r.find("backgroundColor"); color && !color->is_null()) c.background_color = read_color(*color);
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::invalid_input(e.what()));
  }
}

// Fractions are dropped before the comparison. A 1200 x 700.9 window on a 1024 x 768 work area
// becomes 1024 x 700, and an unset minimum stays 0.
WindowSizes fit_to_work_area(const WindowConfig& config, int work_width, int work_height) {
  const auto fit = [](double wanted, int room) {
    const int size = static_cast<int>(wanted);
    return room > 0 && size > room ? room : size;
  };
  return WindowSizes{fit(config.width, work_width), fit(config.height, work_height),
                     fit(config.min_width.value_or(0), work_width), fit(config.min_height.value_or(0), work_height)};
}

}  // namespace desktop
