#pragma once
// The window-configuration record of the desktop layer: one window and its webview.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace desktop {

// Where a window's page comes from.
struct WebviewUrl {
  enum class Kind { App, External, CustomProtocol };
  Kind kind = Kind::App;
  std::string value = "index.html";  // a path inside the embedded front end, or a full address

  // "https://…"/"http://…" is external, any other "scheme:…" a custom protocol, anything else
  // a path of the embedded front end.
  static WebviewUrl parse(const std::string& text);
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label = "main";
  WebviewUrl url;
  std::optional<std::string> title;  // none: the framework's own title
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::array<uint8_t, 4>> background_color;  // red, green, blue, alpha

  // The framework's JSON form: camelCase keys, and the hyphenated form of every multi-word
  // key (`min-width` beside `minWidth`). Fails as invalid input, with messages like the JSON reader's:
  // "invalid type: string \"x\", expected f64".
  static std::expected<WindowConfig, common::Error> from_json(const nlohmann::json& value);
};

// A window's sizes on a screen: the size it opens with and the smallest it may be made (0: no
// minimum), in logical pixels.
struct WindowSizes {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;

  bool operator==(const WindowSizes&) const = default;
};

// The configured sizes on a screen whose work area (the screen without its panels) is
// `work_width` x `work_height`: no size is larger than the work area, so that on a screen
// smaller than the configured minimum the window still fits the screen and no part of its page
// lies beyond the screen's edge. A work area that is not known (0 or less) changes nothing.
WindowSizes fit_to_work_area(const WindowConfig& config, int work_width, int work_height);

// The framework's default title, shown when a window has none of its own.
inline constexpr const char* kDefaultWindowTitle = "Kestrova Desktop Shell";

}  // namespace desktop
