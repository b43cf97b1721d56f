#pragma once
// What the files of the framework commands share (framework_commands.cpp, framework_paths.cpp,
// framework_resources.cpp): argument reading, the resources the page holds by number, the
// per-call context and the registration of handlers. Include from those files only.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/framework/framework_image.hpp"
#include "desktop/shell.hpp"

namespace desktop::framework::detail {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A call that cannot be answered: its text is the rejection.
struct Refusal {
  std::string message;
};

[[noreturn]] inline void refuse(std::string message) { throw Refusal{std::move(message)}; }

// The JSON reader's name of a value's type, as in "invalid type: string \"x\", expected u32".
std::string type_name(const json& v);

// The arguments of one call, read as the dispatcher reads those of the application's commands.
class Args {
 public:
  explicit Args(const CommandMessage& m) : m_(m) {}

  const std::string& key() const { return m_.name; }
  const std::string& caller() const { return m_.window_label; }

  const json* find(std::string_view name) const {
    if (m_.body == CommandMessage::Body::Bytes || !m_.args || !m_.args->is_object()) return nullptr;
    auto it = m_.args->find(std::string(name));
    return it == m_.args->end() ? nullptr : &*it;
  }
  [[noreturn]] void invalid(std::string_view name, const std::string& reason) const {
    refuse("invalid args `" + std::string(name) + "` for command `" + key() + "`: " + reason);
  }
  const json& required(std::string_view name) const {
    if (m_.body == CommandMessage::Body::Bytes)
      invalid(name, "command " + key() + " expected a value for key " + std::string(name) +
                        " but the IPC call used a bytes payload");
    const json* v = find(name);
    if (!v) invalid(name, "command " + key() + " missing required key " + std::string(name));
    return *v;
  }
  const json* optional(std::string_view name) const {
    const json* v = find(name);
    return v && !v->is_null() ? v : nullptr;
  }
  [[noreturn]] void wrong(std::string_view name, const json& v, const char* expected) const {
    invalid(name, "invalid type: " + type_name(v) + ", expected " + expected);
  }
  std::string str(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_string()) wrong(name, v, "a string");
    return v.get<std::string>();
  }
  std::optional<std::string> opt_str(std::string_view name) const {
    const json* v = optional(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrong(name, *v, "a string");
    return v->get<std::string>();
  }
  bool boolean(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_boolean()) wrong(name, v, "a boolean");
    return v.get<bool>();
  }
  double number(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_number()) wrong(name, v, "f64");
    return v.get<double>();
  }
  uint64_t id(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) wrong(name, v, "u32");
    return v.get<uint64_t>();
  }
  std::vector<std::string> strings(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_array()) wrong(name, v, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) wrong(name, e, "a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The window a window command is about: `label`, else the calling window.
  std::string window() const { return opt_str("label").value_or(caller()); }

 private:
  const CommandMessage& m_;
};
// ---- resources the page holds by number: images, menu items, tray icons ----------------

struct ImageResource {
  FrameworkImage image;
};

struct MenuResource {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Predefined", "Check", "Icon"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<std::string> predefined;  // "Copy", "Separator", "Quit", ...
  std::optional<uint32_t> icon;           // an image resource
  std::vector<uint32_t> children;         // menus and submenus
  std::string owner;                      // the window that made it
  std::optional<uint64_t> handler;        // the page callback of its choices
};

struct TrayResource {
  std::string id;
  bool page_made = false;  // made by "plugin:tray|new" (else the program's own tray)
  std::string tooltip;
  std::optional<uint32_t> menu;
  std::string owner;
  std::optional<uint64_t> handler;
};

using Resource = std::variant<ImageResource, MenuResource, TrayResource>;

struct Listener {
  uint64_t id;
  std::string event;
  std::string window;                 // the listening window
  std::optional<std::string> target;  // none: any target
  uint64_t handler;
};

struct FrameworkState {
  std::mutex mutex;
  uint32_t next_rid = 1;
  std::map<uint32_t, Resource> resources;
  uint64_t next_listener = 1;
  std::vector<Listener> listeners;
  uint64_t next_menu_id = 1;

  template <class T>
  T& get(uint32_t rid, const char* what) {
    auto it = resources.find(rid);
    if (it == resources.end() || !std::holds_alternative<T>(it->second))
      refuse(std::string(what) + " resource " + std::to_string(rid) + " not found");
    return std::get<T>(it->second);
  }
  uint32_t add(Resource r) {
    uint32_t rid = next_rid++;
    resources.emplace(rid, std::move(r));
    return rid;
  }
};

// A handler given as a callback number, or as the page library's channel text "__CHANNEL__:<n>".
std::optional<uint64_t> handler_of(const Args& a, std::string_view name = "handler");

ojson size_json(int64_t w, int64_t h);
std::optional<std::string> option_text(const json& options, const char* key);

struct Context {
  Backend& backend;
  const CommandMessage& message;
  const Args& args;
  FrameworkState& state;
  std::shared_ptr<FrameworkState> state_ptr;
};

// A handler answers through `reply` itself when it returns none (dialogs answer later).
using Handler = std::function<std::optional<ojson>(Context&)>;

// The framework commands by key. Each installation (framework::install) builds its own, and
// the backend's command handler holds it; it is not changed once built.
class CommandTable {
 public:
  struct Entry {
    Handler handler;
    std::string unavailable;  // the whole answer of a key without a handler
  };

  // Registers the handler of a key; or a key that answers why it has no meaning on this
  // desktop ("Command <key> is not available on Linux: <why>"); or one that the program
  // withholds from the page ("Command <key> is not available: <why>").
  void add(const std::string& key, Handler h);
  void unavailable(const std::string& key, const std::string& why);
  void withheld(const std::string& key, const std::string& why);

  const Entry* find(const std::string& key) const;
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

// An image argument: an image resource's number, PNG bytes (an array of numbers) or a PNG
// file inside the asset scope.
FrameworkImage image_arg(Context& c, std::string_view name, const json& v);

// The handlers of each file. The path commands answer with `folders`.
void path_keys(CommandTable& t, const BaseFolders& folders);
void image_keys(CommandTable& t);
void menu_keys(CommandTable& t);
void tray_keys(CommandTable& t);

}  // namespace desktop::framework::detail
