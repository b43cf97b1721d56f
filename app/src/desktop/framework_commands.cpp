/*
 * Answers the commands a page sends by key, such as those for windows, dialogs, paths, images,
 * menus and the tray. A table of handlers is built once on first use; answer() looks the key up,
 * runs its handler and turns the returned value into the reply, while a thrown Refusal becomes the
 * rejection. Handlers that return no value keep a copy of the reply and answer later. Numbered
 * resources and event listeners live in one FrameworkState behind a plain mutex, so code that
 * already holds it must not call helpers that lock it, such as image_arg. install() connects all
 * this to the backend, and deliver_to_listeners() carries events back to the page.
 */
#include "desktop/framework_commands.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <variant>

#include "desktop/framework_image.hpp"
#include "logger.hpp"

// POSIX leaves it to the program to declare environ. open_with_system hands it to the child so
// that xdg-open sees the same session variables.
extern char** environ;

namespace desktop::framework {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The version of this desktop layer, answered for the framework's own version.
constexpr const char* kFrameworkVersion = "1.0.0";

// A call that cannot be answered: its text is the rejection.
struct Refusal {
  std::string message;
};

// The thrown Refusal does not derive from std::exception, so a handler for std::exception lets it
// pass and answer() catches it by its own type. Its message reaches the page unchanged, without
// the "failed" prefix that other exceptions get.
[[noreturn]] void refuse(std::string message) { throw Refusal{std::move(message)}; }

// Scalars are quoted with their JSON text and containers are only named: 5 gives "integer `5`",
// true gives "boolean `true`", [1,2] gives "sequence". Args::wrong puts this in front of ",
// expected ...".
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// The arguments of one call, read as the dispatcher reads those of the application's commands.
class Args {
 public:
  // Keeps a reference, so the message must outlive this object and any pointer or reference that
  // find, required or optional returns.
  Args(const CommandMessage& m) : m_(m) {}

  const std::string& key() const { return m_.name; }
  const std::string& caller() const { return m_.window_label; }

  // The one place where an argument is looked up. A raw body, absent arguments or arguments that
  // are not an object all read as "no such key"; required() then tells the raw body apart to give
  // a better message.
  const json* find(std::string_view name) const {
    if (m_.raw_body || !m_.args || !m_.args->is_object()) return nullptr;
    auto it = m_.args->find(std::string(name));
    return it == m_.args->end() ? nullptr : &*it;
  }
  [[noreturn]] void invalid(std::string_view name, const std::string& reason) const {
    refuse("invalid args `" + std::string(name) + "` for command `" + key() + "`: " + reason);
  }
  // Demands that the key be present, not that it hold something: an explicit null is returned as a
  // value, and the type check of the caller, for example in str(), then rejects it.
  const json& required(std::string_view name) const {
    if (m_.raw_body)
      invalid(name, "command " + key() + " expected a value for key " + std::string(name) +
                        " but the IPC call used a bytes payload");
    const json* v = find(name);
    if (!v) invalid(name, "command " + key() + " missing required key " + std::string(name));
    return *v;
  }
  // Treats a missing key and an explicit null alike, so the page may send null for an option it
  // leaves out. A value of the wrong type still comes back and is for the caller to reject.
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
  // Accepts integers as well as fractions, so 10 and 10.5 both pass; a numeric string such as "10"
  // is refused.
  double number(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_number()) wrong(name, v, "f64");
    return v.get<double>();
  }
  uint64_t id(std::string_view name) const {
    const json& v = required(name);
    // The JSON library keeps signed and unsigned integers as separate types, and either may arrive
    // for a non-negative number. So 7 passes in both forms, while -1, 7.0 and "7" are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) wrong(name, v, "u32");
    return v.get<uint64_t>();
  }
  std::vector<std::string> strings(std::string_view name) const {
    const json& v = required(name);
    if (!v.is_array()) wrong(name, v, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) {
      // One element of the wrong type refuses the whole list, and the message names the type of
      // that element rather than that of the list.
      if (!e.is_string()) wrong(name, e, "a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The window a window command is about: `label`, else the calling window.
  std::string window() const { return opt_str("label").value_or(caller()); }

 private:
  // A reference, not a copy: answer() builds Args on its stack beside the message, and both are
  // gone for a callback that runs after the handler has returned.
  const CommandMessage& m_;
};

// The finished sentence is made when the call is answered; the table holds the reason alone.
std::string unavailable_text(const std::string& key, const std::string& why) {
  return "Command " + key + " is not available on Linux: " + why;
}

// ---- resources the page holds by number: images, menu items, tray icons ----------------

struct ImageResource {
  FrameworkImage image;
};

// One struct serves all the kinds, and `kind` decides which fields count: `checked` for "Check",
// `predefined` for "Predefined", `icon` for "Icon". Children are held by number, not by pointer,
// so a child may be closed while a menu still lists it, and readers must look each number up
// again.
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

// The stored side of a tray icon; the picture itself is not kept here. page_made decides what the
// page may do: replacing the menu and removing the icon are refused when it is false.
struct TrayResource {
  std::string id;
  bool page_made = false;  // made by "plugin:tray|new" (else the program's own tray)
  std::string tooltip;
  std::optional<uint32_t> menu;
  std::string owner;
  std::optional<uint64_t> handler;
};

using Resource = std::variant<ImageResource, MenuResource, TrayResource>;

// `window` is where the callback runs and `target` is a filter on the events it hears. The two may
// differ: one window can listen for events aimed at another.
struct Listener {
  uint64_t id;
  std::string event;
  std::string window;                 // the listening window
  std::optional<std::string> target;  // none: any target
  uint64_t handler;
};

// Everything below the mutex is read and written with it held. The mutex is not recursive, so
// locking it again on the same thread would hang or worse. get() and add() do not lock and count
// on the caller for it.
struct FrameworkState {
  std::mutex mutex;
  uint32_t next_rid = 1;
  std::map<uint32_t, Resource> resources;
  uint64_t next_listener = 1;
  std::vector<Listener> listeners;
  uint64_t next_menu_id = 1;

  // Refuses both an unknown number and a number of another kind, so a tray's number passed as a
  // menu is "not found". The reference points into the map: adding other resources leaves it
  // valid, erasing this one does not, and it must not be used after the lock is released.
  template <class T>
  T& get(uint32_t rid, const char* what) {
    auto it = resources.find(rid);
    if (it == resources.end() || !std::holds_alternative<T>(it->second))
      refuse(std::string(what) + " resource " + std::to_string(rid) + " not found");
    return std::get<T>(it->second);
  }
  // Numbers count up from 1 and an erased one is not filled again by the next add, so an old
  // number held by the page is refused instead of reaching a newer resource.
  uint32_t add(Resource r) {
    uint32_t rid = next_rid++;
    resources.emplace(rid, std::move(r));
    return rid;
  }
};

// Makes the look-up and the creation in state_of one step. Without it two first calls on different
// threads could each create a state, and resources put in one would be missing from the other.
std::mutex g_state_creation;

// Creates the state on the first command that needs it. The result is shared: Services manages one
// reference and the caller holds another for the length of its call.
std::shared_ptr<FrameworkState> state_of(Services& services) {
  std::lock_guard lock(g_state_creation);
  auto s = services.state.get<FrameworkState>();
  if (!s) {
    s = std::make_shared<FrameworkState>();
    services.state.manage(s);
  }
  return s;
}

// Event names as the framework admits them.
void check_event_name(const Args& a, const std::string& event) {
  // all_of is true for an empty string, hence the separate test. The parameter is unsigned char
  // because isalnum is undefined for negative values, which a plain char gives for UTF-8 bytes.
  // "app/save:done" passes, "save done" is refused.
  bool ok = !event.empty() && std::all_of(event.begin(), event.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) refuse("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  (void)a;
}

// An event target: a window label, or {kind, label}; none for "Any".
std::optional<std::string> event_target(const Args& a, const json* t) {
  // No result means "no filter". A plain "main" and {"kind":"Window","label":"main"} both give
  // "main"; beyond "Any" and "App" the kind itself is not used, only its label.
  if (!t) return std::nullopt;
  if (t->is_string()) return t->get<std::string>();
  if (!t->is_object() || !t->contains("kind") || !(*t)["kind"].is_string()) a.wrong("target", *t, "an event target");
  std::string kind = (*t)["kind"];
  if (kind == "Any" || kind == "App") return std::nullopt;
  if (!t->contains("label") || !(*t)["label"].is_string()) a.invalid("target", "missing field `label`");
  return (*t)["label"].get<std::string>();
}

// A handler given as a callback number, or as the page library's channel text "__CHANNEL__:<n>".
std::optional<uint64_t> handler_of(const Args& a, std::string_view name = "handler") {
  // Absent or null gives no handler, and the caller decides whether that is allowed. Both 42 and
  // "__CHANNEL__:42" give 42; anything else is refused as not being a callback.
  const json* h = a.optional(name);
  if (!h) return std::nullopt;
  if (h->is_number_unsigned() || (h->is_number_integer() && h->get<int64_t>() >= 0)) return h->get<uint64_t>();
  if (h->is_string()) {
    std::string text = *h;
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (text.starts_with(prefix)) {
      // stoull throws when no digits follow the prefix or the number does not fit. The empty catch
      // lets control fall through to the refusal at the end, so the page gets the ordinary
      // argument error.
      try {
        return std::stoull(text.substr(prefix.size()));
      } catch (const std::exception&) {
      }
    }
  }
  a.wrong(name, *h, "a callback");
}

ojson position_json(int64_t x, int64_t y) { return ojson{{"x", x}, {"y", y}}; }
ojson size_json(int64_t w, int64_t h) { return ojson{{"width", w}, {"height", h}}; }

// Builds the object the page library reads: the full area of the monitor at the top level and the
// work area nested with its own position and size.
ojson monitor_json(const MonitorInfo& m) {
  return ojson{{"name", m.name},
               {"size", size_json(m.width, m.height)},
               {"position", position_json(m.x, m.y)},
               {"workArea", {{"position", position_json(m.work_x, m.work_y)},
                             {"size", size_json(m.work_width, m.work_height)}}},
               {"scaleFactor", m.scale_factor}};
}

// Gives a copy taken at this moment, so several fields read from it belong together. Some handlers
// call it only for the refusal, to reject a label that names no window.
WindowInfo window_or_refuse(Backend& b, const std::string& label) {
  auto info = b.window_info(label);
  if (!info) refuse("window not found");
  return *info;
}

// ---- the handlers -----------------------------------------------------------------------

struct Context {
  // The references hold only while answer() is running. A callback that outlives the call must
  // copy what it needs: the reply, strings, or a weak pointer made from state_ptr, which refers to
  // the same object as `state`.
  Backend& backend;
  const CommandMessage& message;
  const Args& args;
  FrameworkState& state;
  std::shared_ptr<FrameworkState> state_ptr;
};

// A handler answers through `reply` itself when it returns none (dialogs answer later).
using Handler = std::function<std::optional<ojson>(Context&)>;

// An entry with a null handler marks a key that is known but not available; answer() tests the
// handler, and only then is `unavailable` read.
struct Entry {
  Handler handler;
  std::string unavailable;  // why the key has no meaning here, when it has none
};

// Declared ahead of its definition because add() and unavailable() below need it before the key
// functions have been written out.
std::map<std::string, Entry>& table();

// Assigns through operator[], so registering a key a second time silently replaces the first
// handler. Keys must therefore be unique across all the *_keys functions.
void add(const std::string& key, Handler h) { table()[key] = Entry{std::move(h), {}}; }
void unavailable(const std::string& key, std::string why) { table()[key] = Entry{nullptr, std::move(why)}; }

// ---- app, deep link, notifications --------------------------------------------------------

void app_keys() {
  add("plugin:app|framework_version", [](Context&) -> std::optional<ojson> { return ojson(kFrameworkVersion); });
  add("plugin:app|bundle_type", [](Context&) -> std::optional<ojson> {
    // A program run from an AppImage knows it; other package kinds leave no trace.
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return ojson("appimage");
    // A JSON null is an answer and resolves the call. It is not the same as std::nullopt, which
    // tells answer() that the handler will reply by itself.
    return ojson(nullptr);
  });
  const std::string back = "the app's back-button listener exists only on Android";
  unavailable("plugin:app|register_listener", back);
  unavailable("plugin:app|remove_listener", back);

  // Both permission commands give a fixed answer without asking the desktop, so a page that checks
  // first always goes on to send its notification.
  add("plugin:notification|is_permission_granted", [](Context&) -> std::optional<ojson> { return ojson(true); });
  add("plugin:notification|request_permission", [](Context&) -> std::optional<ojson> { return ojson("granted"); });
  add("plugin:notification|notify", [](Context& c) -> std::optional<ojson> {
    const json& options = c.args.required("options");
    if (!options.is_object()) c.args.wrong("options", options, "struct NotificationData");
    // A title or body of another type is treated as missing. Either one alone is enough; the call
    // is refused only when both end up empty.
    std::string title, body;
    if (options.contains("title") && options["title"].is_string()) title = options["title"];
    if (options.contains("body") && options["body"].is_string()) body = options["body"];
    if (title.empty() && body.empty()) c.args.invalid("options", "missing field `title`");
    c.backend.notify(title, body);
    return ojson(nullptr);
  });
}

// ---- events --------------------------------------------------------------------------------

void event_keys() {
  // Arguments are read and checked before the lock is taken, so a refused call leaves no listener
  // behind. The window that calls becomes the one whose callback runs.
  add("plugin:event|listen", [](Context& c) -> std::optional<ojson> {
    std::string event = c.args.str("event");
    check_event_name(c.args, event);
    auto target = event_target(c.args, c.args.optional("target"));
    auto handler = handler_of(c.args);
    if (!handler) c.args.required("handler");
    std::lock_guard lock(c.state.mutex);
    uint64_t id = c.state.next_listener++;
    c.state.listeners.push_back(Listener{id, event, c.args.caller(), target, *handler});
    // The page must keep this number: unlisten needs it together with the event name.
    return ojson(id);
  });
  add("plugin:event|unlisten", [](Context& c) -> std::optional<ojson> {
    std::string event = c.args.str("event");
    uint64_t id = c.args.id("eventId");
    std::lock_guard lock(c.state.mutex);
    // Both the number and the event must match, so a number paired with the wrong event removes
    // nothing. Finding nothing is still a success, which makes a repeated unlisten harmless.
    std::erase_if(c.state.listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
    return ojson(nullptr);
  });
  add("plugin:event|emit", [](Context& c) -> std::optional<ojson> {
    std::string event = c.args.str("event");
    check_event_name(c.args, event);
    // A missing payload is sent as null, so listeners always find a `payload` field in what they
    // receive.
    const json* payload = c.args.find("payload");
    c.backend.emit(event, payload ? ojson(*payload) : ojson(nullptr));
    return ojson(nullptr);
  });
  add("plugin:event|emit_to", [](Context& c) -> std::optional<ojson> {
    // The target is read through required(), so here an explicit null is refused as "not an event
    // target", while listen reads it through optional() and takes null as no filter. A target of
    // kind "Any" still turns into no target.
    auto target = event_target(c.args, &c.args.required("target"));
    std::string event = c.args.str("event");
    check_event_name(c.args, event);
    const json* payload = c.args.find("payload");
    c.backend.emit(event, payload ? ojson(*payload) : ojson(nullptr), target);
    return ojson(nullptr);
  });
}

// ---- windows and webviews --------------------------------------------------------------------

void window_keys() {
  using Getter = std::function<ojson(const WindowInfo&)>;
  // Each pair gives the end of a key and how to read its answer from one WindowInfo. A new
  // read-only window property needs just a line here; the loop below registers it.
  const std::vector<std::pair<std::string, Getter>> getters = {
      {"title", [](const WindowInfo& w) { return ojson(w.title); }},
      {"scale_factor", [](const WindowInfo& w) { return ojson(w.scale_factor); }},
      {"theme", [](const WindowInfo& w) { return w.theme ? ojson(*w.theme) : ojson(nullptr); }},
      {"inner_position", [](const WindowInfo& w) { return position_json(w.inner_x, w.inner_y); }},
      {"outer_position", [](const WindowInfo& w) { return position_json(w.outer_x, w.outer_y); }},
      {"inner_size", [](const WindowInfo& w) { return size_json(w.inner_width, w.inner_height); }},
      {"outer_size", [](const WindowInfo& w) { return size_json(w.outer_width, w.outer_height); }},
      {"is_always_on_top", [](const WindowInfo& w) { return ojson(w.always_on_top); }},
      {"is_closable", [](const WindowInfo& w) { return ojson(w.closable); }},
      {"is_decorated", [](const WindowInfo& w) { return ojson(w.decorated); }},
      {"is_enabled", [](const WindowInfo& w) { return ojson(w.enabled); }},
      {"is_focused", [](const WindowInfo& w) { return ojson(w.focused); }},
      {"is_fullscreen", [](const WindowInfo& w) { return ojson(w.fullscreen); }},
      {"is_maximizable", [](const WindowInfo& w) { return ojson(w.maximizable); }},
      {"is_maximized", [](const WindowInfo& w) { return ojson(w.maximized); }},
      {"is_minimizable", [](const WindowInfo& w) { return ojson(w.minimizable); }},
      {"is_minimized", [](const WindowInfo& w) { return ojson(w.minimized); }},
      {"is_resizable", [](const WindowInfo& w) { return ojson(w.resizable); }},
      {"is_visible", [](const WindowInfo& w) { return ojson(w.visible); }},
  };
  // The getter is captured by value because the list is local to this function, while the handlers
  // stay in the table for the rest of the run.
  for (const auto& [name, get] : getters)
    add("plugin:window|" + name, [get](Context& c) -> std::optional<ojson> {
      return get(window_or_refuse(c.backend, c.args.window()));
    });

  add("plugin:window|get_all_windows", [](Context& c) -> std::optional<ojson> {
    return ojson(c.backend.window_labels());
  });
  add("plugin:window|close", [](Context& c) -> std::optional<ojson> {
    std::string label = c.args.window();
    window_or_refuse(c.backend, label);
    // As the window's own close button: the program may keep it (close to tray).
    auto& s = c.backend.services();
    // The hook answers true when it has dealt with the request, and the window then stays open as
    // far as this code goes. With no hook set, or a false from it, the window is closed.
    // menu_chosen repeats this rule for the "CloseWindow" item, so change both together.
    if (!(s.on_close_requested && s.on_close_requested(label))) c.backend.close_window(label);
    return ojson(nullptr);
  });
  add("plugin:window|show", [](Context& c) -> std::optional<ojson> {
    if (!c.backend.show_window(c.args.window())) refuse("window not found");
    return ojson(nullptr);
  });
  // Actions that need nothing but a window label share one handler; a false from the backend is
  // reported to the page as a missing window.
  const std::vector<std::pair<std::string, WindowAction>> actions = {
      {"minimize", WindowAction::Minimize},        {"unminimize", WindowAction::Unminimize},
      {"toggle_maximize", WindowAction::ToggleMaximize}, {"set_focus", WindowAction::Focus},
      {"start_dragging", WindowAction::StartDragging}};
  for (const auto& [name, action] : actions)
    add("plugin:window|" + name, [action](Context& c) -> std::optional<ojson> {
      if (!c.backend.window_action(c.args.window(), action)) refuse("window not found");
      return ojson(nullptr);
    });
  // The title bar's double click: only a window that may be maximised and resized changes.
  add("plugin:window|internal_toggle_maximize", [](Context& c) -> std::optional<ojson> {
    std::string label = c.args.window();
    auto w = window_or_refuse(c.backend, label);
    // A window that lacks either property is left as it is and the call still succeeds, so a
    // double click on a fixed window does not raise an error in the page.
    if (w.resizable && w.maximizable) c.backend.window_action(label, WindowAction::ToggleMaximize);
    return ojson(nullptr);
  });

  add("plugin:window|available_monitors", [](Context& c) -> std::optional<ojson> {
    ojson out = ojson::array();
    for (const auto& m : c.backend.monitors()) out.push_back(monitor_json(m));
    return out;
  });
  // The first monitor in the list is answered as the primary one, so the order in which the
  // backend lists them matters. No monitors gives null rather than a refusal.
  add("plugin:window|primary_monitor", [](Context& c) -> std::optional<ojson> {
    auto all = c.backend.monitors();
    return all.empty() ? ojson(nullptr) : monitor_json(all.front());
  });
  // The right and bottom edges are exclusive, so neighbours do not both claim a point: with
  // monitors 1920 wide at x = 0 and x = 1920, the point 1919 is on the first and 1920 on the
  // second. If areas overlap the first listed wins; a point outside them all gives null.
  auto monitor_at = [](Backend& b, double x, double y) -> ojson {
    for (const auto& m : b.monitors())
      if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return monitor_json(m);
    return ojson(nullptr);
  };
  add("plugin:window|monitor_from_point", [monitor_at](Context& c) -> std::optional<ojson> {
    return monitor_at(c.backend, c.args.number("x"), c.args.number("y"));
  });
  // The window belongs to the monitor under its centre. A window at x = 1800 that is 400 wide has
  // its centre at 2000, so it counts as being on a second monitor that starts at 1920.
  add("plugin:window|current_monitor", [monitor_at](Context& c) -> std::optional<ojson> {
    auto w = window_or_refuse(c.backend, c.args.window());
    return monitor_at(c.backend, double(w.outer_x + w.outer_width / 2), double(w.outer_y + w.outer_height / 2));
  });
  add("plugin:window|cursor_position", [](Context& c) -> std::optional<ojson> {
    auto p = c.backend.cursor_position();
    if (!p) refuse("the pointer's position is not known");
    return ojson{{"x", p->first}, {"y", p->second}};
  });
  const std::string ios = "window scenes and activities exist only on iOS";
  unavailable("plugin:window|activity_name", ios);
  unavailable("plugin:window|scene_identifier", ios);

  // One webview fills each window, under the window's label.
  add("plugin:webview|get_all_webviews", [](Context& c) -> std::optional<ojson> {
    ojson out = ojson::array();
    for (const auto& label : c.backend.window_labels()) out.push_back({{"windowLabel", label}, {"label", label}});
    return out;
  });
  // The window is looked up only to refuse an unknown label. The position is relative to the
  // window, which the webview fills, hence always 0, 0.
  add("plugin:webview|webview_position", [](Context& c) -> std::optional<ojson> {
    window_or_refuse(c.backend, c.args.window());
    return position_json(0, 0);
  });
  // As the webview fills the window, its size is the window's inner size, without the frame.
  add("plugin:webview|webview_size", [](Context& c) -> std::optional<ojson> {
    auto w = window_or_refuse(c.backend, c.args.window());
    return size_json(w.inner_width, w.inner_height);
  });
  unavailable("plugin:webview|internal_toggle_devtools",
              "the delivered program carries no developer tools (they would let anyone at the window run code "
              "with the page's command rights)");
}

// ---- dialogs ---------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::vector<std::string>>> filters_of(const Args& a, const json& options) {
  // A missing or null list means no filters. A malformed filter refuses the call, but an extension
  // that is not a string is merely dropped: {"name":"Images","extensions":["png",7]} becomes
  // "Images" with "png".
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (!options.contains("filters") || options["filters"].is_null()) return out;
  const json& filters = options["filters"];
  if (!filters.is_array()) a.wrong("options", filters, "a sequence of filters");
  for (const auto& f : filters) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      a.invalid("options", "a filter needs `name` and `extensions`");
    std::vector<std::string> exts;
    for (const auto& e : f["extensions"])
      if (e.is_string()) exts.push_back(e.get<std::string>());
    out.emplace_back(f["name"].get<std::string>(), std::move(exts));
  }
  return out;
}

// A value of the wrong type counts as absent, unlike Args::opt_str, which refuses it. Callers use
// it for options where a default is good enough.
std::optional<std::string> option_text(const json& options, const char* key) {
  if (options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
  return std::nullopt;
}

bool option_flag(const json& options, const char* key) {
  return options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

// Reads the options of both the open and the save dialog. Absent options are an empty object, so
// every field falls back to its default.
FileDialog file_dialog_of(const Args& a, bool save) {
  const json* o = a.optional("options");
  json options = o ? *o : json::object();
  if (!options.is_object()) a.wrong("options", options, "struct DialogOptions");
  FileDialog d;
  d.save = save;
  d.title = option_text(options, "title").value_or(save ? "Save" : "Open");
  // Choosing folders or several files makes sense for opening only, so both flags are forced off
  // for a save dialog whatever the page sends. The result callback relies on this when it picks
  // the form of its answer.
  d.directory = !save && option_flag(options, "directory");
  d.multiple = !save && option_flag(options, "multiple");
  d.filters = filters_of(a, options);
  // The path may name a folder or a file. An existing folder is used as it is; otherwise its
  // parent is used if that exists: "/home/u/docs/new.txt" starts in "/home/u/docs". If neither
  // exists the start folder stays unset. The error_code overloads make an unreadable path count as
  // "not a folder" instead of throwing.
  if (auto start = option_text(options, "defaultPath")) {
    fs::path p = *start;
    std::error_code ec;
    if (fs::is_directory(p, ec)) d.start_in = p;
    else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) d.start_in = p.parent_path();
  }
  return d;
}

void dialog_keys() {
  add("plugin:dialog|message", [](Context& c) -> std::optional<ojson> {
    MessageDialog d;
    d.message = c.args.str("message");
    d.title = c.args.opt_str("title").value_or(c.backend.services().app_name);
    // "info" passes without setting anything and so keeps the default kind of MessageDialog. An
    // unknown word is refused rather than shown as information.
    if (auto kind = c.args.opt_str("kind")) {
      if (*kind == "warning") d.kind = MessageDialog::Kind::Warning;
      else if (*kind == "error") d.kind = MessageDialog::Kind::Error;
      else if (*kind != "info")
        c.args.invalid("kind", "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`");
    }
    // The single labels are read first and `buttons`, handled below, may overwrite them, so
    // `buttons` wins when a page sends both.
    if (auto ok = c.args.opt_str("okButtonLabel")) d.ok_label = *ok;
    d.cancel_label = c.args.opt_str("cancelButtonLabel");
    if (const json* buttons = c.args.optional("buttons")) {
      // "Ok", "OkCancel", "YesNo", {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]}.
      if (buttons->is_string() && *buttons == "OkCancel") {
        // cancel_label is optional, and giving it a value is what asks for a second button. "Ok"
        // and "OkCustom" leave it as it was read above.
        d.cancel_label = "Cancel";
      } else if (buttons->is_string() && *buttons == "YesNo") {
        d.ok_label = "Yes";
        d.cancel_label = "No";
      } else if (buttons->is_object() && buttons->contains("OkCustom") && (*buttons)["OkCustom"].is_string()) {
        d.ok_label = (*buttons)["OkCustom"];
      } else if (buttons->is_object() && buttons->contains("OkCancelCustom") &&
                 (*buttons)["OkCancelCustom"].is_array() && (*buttons)["OkCancelCustom"].size() == 2 &&
                 (*buttons)["OkCancelCustom"][0].is_string() && (*buttons)["OkCancelCustom"][1].is_string()) {
        // The array test before this asks for exactly two strings, so both indexes are valid.
        // ["Keep","Drop"] makes "Keep" the accepting button and "Drop" the cancelling one.
        d.ok_label = (*buttons)["OkCancelCustom"][0];
        d.cancel_label = (*buttons)["OkCancelCustom"][1].get<std::string>();
      } else if (!(buttons->is_string() && *buttons == "Ok")) {
        c.args.invalid("buttons", "expected `Ok`, `OkCancel`, `YesNo`, `OkCustom` or `OkCancelCustom` (a message "
                                  "box here has at most two buttons)");
      }
    }
    // The parent is set only if the calling window is still known; otherwise the dialog is shown
    // without one.
    if (c.backend.window_info(c.args.caller())) d.parent_label = c.args.caller();
    // Copied because the callback runs after this handler, and with it the Context, may be gone.
    // The callback must capture nothing by reference.
    Reply reply = c.message.reply;
    c.backend.message_dialog(d, [reply](bool accepted) { reply.resolve(accepted); });
    return std::nullopt;
  });
  // Builds the handler for either dialog: the outer call fixes `save`, and the inner lambda is
  // what the table stores. Opening and saving then differ only in what file_dialog_of and the
  // callback do with that flag.
  auto files = [](bool save) {
    return [save](Context& c) -> std::optional<ojson> {
      FileDialog d = file_dialog_of(c.args, save);
      Reply reply = c.message.reply;
      auto scope = c.backend.services().scope;
      // The reply, the dialog settings and the scope are captured by value, as the user may take
      // any length of time to choose.
      c.backend.file_dialog(d, [reply, d, scope](std::vector<fs::path> chosen) {
        // Nothing chosen, as when the user cancels, is a normal outcome: the page gets null, not a
        // rejection. This test must come first, because the last line takes the front of the list.
        if (chosen.empty()) return reply.resolve(nullptr);
        // Files the user picked may be shown by the page through the asset protocol.
        if (scope && !d.save && !d.directory)
          for (const auto& f : chosen) scope->allow_file(f);
        // The form of the answer follows the request, not the number of files: with `multiple` one
        // chosen file still arrives as a list of one, otherwise as a plain string.
        if (d.multiple) {
          ojson out = ojson::array();
          for (const auto& f : chosen) out.push_back(f.string());
          return reply.resolve(out);
        }
        reply.resolve(chosen.front().string());
      });
      return std::nullopt;
    };
  };
  add("plugin:dialog|open", files(false));
  add("plugin:dialog|save", files(true));
}

// ---- paths --------------------------------------------------------------------------------------

fs::path home_dir() {
  // An empty HOME counts as unset; GLib then supplies the home folder.
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path(g_get_home_dir());
}

// The XDG base directory rules call for absolute paths, so a relative value is ignored like an
// empty one: XDG_CACHE_HOME=tmp gives the home folder plus ".cache".
fs::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return v;
  return home_dir() / fallback;
}

// GLib returns null for a folder the user has not configured, and owns the string it returns, so
// the text is copied into a path. The missing result ends up as "unknown path" for the page.
std::optional<fs::path> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  if (!p) return std::nullopt;
  return fs::path(p);
}

// The page library's base directories, by their number.
std::optional<fs::path> base_directory(uint64_t n, const std::string& identifier) {
  // Numbers that share a folder share a case, and an unlisted number gives no result. The numbers
  // come from the page library, so a case must not be renumbered here.
  fs::path data = xdg("XDG_DATA_HOME", ".local/share");
  fs::path config = xdg("XDG_CONFIG_HOME", ".config");
  fs::path cache = xdg("XDG_CACHE_HOME", ".cache");
  switch (n) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return cache;
    case 3: return config;
    case 4:
    case 5: return data;
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    // Takes the folder of the running program from the kernel's link instead of argv[0], which may
    // be relative or a bare name. An unreadable link gives no result.
    case 11: {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path();
    }
    // This overload throws when the temporary folder cannot be determined; answer() turns that
    // into a "failed" rejection.
    case 12: return fs::temp_directory_path();
    // Folders of the program's own hang below the shared ones by its identifier: with
    // "org.example.app" this gives "~/.config/org.example.app" when XDG_CONFIG_HOME is unset. The
    // folder is named, not created.
    case 13: return config / identifier;
    case 14:
    case 15: return data / identifier;
    case 16: return cache / identifier;
    case 17: return data / identifier / "logs";
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return home_dir() / ".local/bin";
    case 20: return data / "fonts";
    case 21: return home_dir();
    // The runtime folder has no fallback here: without the variable the page is told that the path
    // is unknown.
    case 22: {
      const char* r = std::getenv("XDG_RUNTIME_DIR");
      if (!r || !*r) return std::nullopt;
      return fs::path(r);
    }
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
  }
}

std::string normal_text(const fs::path& p) {
  // Works on the text alone: links are not followed and nothing needs to exist. "/a/b/../c/"
  // becomes "/a/c/" and then "/a/c"; "/" keeps its slash because of the size test, and an empty
  // path becomes ".".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

void path_keys() {
  add("plugin:path|resolve_directory", [](Context& c) -> std::optional<ojson> {
    uint64_t dir = c.args.id("directory");
    auto base = base_directory(dir, c.backend.services().identifier);
    if (!base) refuse("unknown path");
    fs::path out = *base;
    if (auto p = c.args.opt_str("path")) out /= *p;
    return ojson(normal_text(out));
  });
  add("plugin:path|resolve", [](Context& c) -> std::optional<ojson> {
    // Starts from the working folder and appends in turn, where an absolute part replaces what
    // came before: ["a", "/b", "c"] gives "/b/c". An empty list gives the working folder itself.
    fs::path out = fs::current_path();
    for (const auto& p : c.args.strings("paths")) out /= p;
    return ojson(normal_text(out));
  });
  add("plugin:path|normalize", [](Context& c) -> std::optional<ojson> {
    return ojson(normal_text(c.args.str("path")));
  });
  add("plugin:path|join", [](Context& c) -> std::optional<ojson> {
    fs::path out;
    for (const auto& p : c.args.strings("paths")) out /= p;
    return ojson(normal_text(out));
  });
  add("plugin:path|dirname", [](Context& c) -> std::optional<ojson> {
    fs::path p = c.args.str("path");
    // The second test is needed because the standard library calls "/" its own parent. A bare
    // "notes.txt" fails the first test, while "/a/b.txt" gives "/a".
    if (!p.has_parent_path() || p == p.root_path()) refuse("Path does not have a parent");
    return ojson(p.parent_path().string());
  });
  add("plugin:path|extname", [](Context& c) -> std::optional<ojson> {
    fs::path p = c.args.str("path");
    std::string ext = p.extension().string();
    // The extension includes its dot, so a lone "." from "file." is too short and is refused.
    // "a.tar.gz" gives "gz"; ".bashrc" counts as a name without an extension and is refused.
    if (ext.size() < 2) refuse("Path does not have an extension");
    return ojson(ext.substr(1));
  });
  add("plugin:path|basename", [](Context& c) -> std::optional<ojson> {
    // Normalising keeps a trailing slash, and such a path has no filename, so the name is taken
    // from its parent: "/a/b/" gives "b". "/" and ".." are refused, as neither leaves a usable
    // name.
    fs::path p = fs::path(c.args.str("path")).lexically_normal();
    std::string name = p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
    if (name.empty() || name == "..") refuse("Path does not have a basename");
    // The ending is compared as given, dot included: "report.txt" with ".txt" gives "report". The
    // name must be longer than the ending, so ".txt" with ".txt" stays as it is instead of
    // becoming empty.
    if (auto ext = c.args.opt_str("ext"); ext && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return ojson(name);
  });
  add("plugin:path|is_absolute", [](Context& c) -> std::optional<ojson> {
    return ojson(fs::path(c.args.str("path")).is_absolute());
  });
}

// ---- images -------------------------------------------------------------------------------------

// An image argument: an image resource's number, encoded bytes (an array of numbers) or a
// path inside the asset scope.
FrameworkImage image_arg(Context& c, std::string_view name, const json& v) {
  // Returns a copy of the stored pixels and takes the state lock for it. Callers must therefore
  // not hold the lock, which is why make_menu releases it around this call.
  if (v.is_number_unsigned() || v.is_number_integer()) {
    std::lock_guard lock(c.state.mutex);
    return c.state.get<ImageResource>(v.get<uint32_t>(), "image").image;
  }
  if (v.is_array()) {
    std::string bytes;
    for (const auto& b : v) {
      if (!b.is_number_unsigned() && !b.is_number_integer()) c.args.wrong(name, b, "u8");
      // Read as a wide signed number first, so that 256 or -1 is seen and refused rather than cut
      // down to a byte.
      int64_t n = b.get<int64_t>();
      if (n < 0 || n > 255) c.args.invalid(name, "invalid value: integer `" + std::to_string(n) + "`, expected u8");
      bytes.push_back(static_cast<char>(n));
    }
    auto image = decode_image(bytes);
    if (!image) refuse(image.error());
    return *image;
  }
  if (v.is_string()) {
    // Only the program's own folders (the asset scope): the page names no other file to read.
    auto scope = c.backend.services().scope;
    // A missing scope admits nothing, so the call is refused. The file is then opened by the path
    // that admit() returned, not by the text the page sent.
    auto admitted = scope ? scope->admit(v.get<std::string>()) : std::nullopt;
    if (!admitted) refuse("path not allowed on the configured scope: " + v.get<std::string>());
    auto image = read_image_file(*admitted);
    if (!image) refuse(image.error());
    return *image;
  }
  c.args.wrong(name, v, "an image");
}

void image_keys() {
  add("plugin:image|new", [](Context& c) -> std::optional<ojson> {
    const json& rgba = c.args.required("rgba");
    if (!rgba.is_array()) c.args.wrong("rgba", rgba, "a sequence");
    uint64_t w = c.args.id("width"), h = c.args.id("height");
    // The sides are tested against their limit before they are multiplied, so the product is
    // formed from bounded numbers only. Four values are expected per pixel: a 2 by 3 image needs
    // exactly 24. A zero side is refused as well.
    if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide || rgba.size() != w * h * 4)
      refuse("the image's pixels do not match its size");
    FrameworkImage image{std::vector<uint8_t>(), uint32_t(w), uint32_t(h)};
    image.rgba.reserve(rgba.size());
    for (const auto& b : rgba) {
      // The JSON library's integer test also covers unsigned numbers, so one test is enough here.
      // A value outside 0 to 255 refuses the whole image before anything is stored.
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) c.args.wrong("rgba", b, "u8");
      image.rgba.push_back(uint8_t(b.get<int64_t>()));
    }
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.add(ImageResource{std::move(image)}));
  });
  add("plugin:image|from_bytes", [](Context& c) -> std::optional<ojson> {
    const json& bytes = c.args.required("bytes");
    // Tested here because image_arg would also take a number or a path, which this command does
    // not offer.
    if (!bytes.is_array()) c.args.wrong("bytes", bytes, "a sequence");
    auto image = image_arg(c, "bytes", bytes);
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.add(ImageResource{std::move(image)}));
  });
  add("plugin:image|from_path", [](Context& c) -> std::optional<ojson> {
    // The text is wrapped as a JSON string so that image_arg takes its path branch, including the
    // scope check. The lock is taken only afterwards, which keeps file reading from holding up
    // other calls.
    auto image = image_arg(c, "path", json(c.args.str("path")));
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.add(ImageResource{std::move(image)}));
  });
  add("plugin:image|rgba", [](Context& c) -> std::optional<ojson> {
    // The lock covers the copying into JSON too, as get() returns a reference into the map. The
    // page receives one flat list of numbers, four per pixel.
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.get<ImageResource>(uint32_t(c.args.id("rid")), "image").image.rgba);
  });
  add("plugin:image|size", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    const auto& image = c.state.get<ImageResource>(uint32_t(c.args.id("rid")), "image").image;
    return size_json(image.width, image.height);
  });
  // Closes a resource of whatever kind. Menus that list the number keep it, and the walks over
  // their children skip numbers that are gone. A second close of the same number is refused.
  add("plugin:resources|close", [](Context& c) -> std::optional<ojson> {
    uint32_t rid = uint32_t(c.args.id("rid"));
    std::lock_guard lock(c.state.mutex);
    if (!c.state.resources.erase(rid)) refuse("resource " + std::to_string(rid) + " not found");
    return ojson(nullptr);
  });
}

// ---- menus ----------------------------------------------------------------------------------------

const std::vector<std::string> kMenuKinds = {"Menu", "Submenu", "MenuItem", "Predefined", "Check", "Icon"};

// Makes one menu resource from its options (items inline or by [rid, kind]). State locked.
uint32_t make_menu(Context& c, const std::string& kind, const json& options, std::optional<uint64_t> handler);

// An item is either an existing resource as [rid, kind] or an inline description that is made on
// the spot. In the pair only the number counts; the lookup is there to refuse one that is not a
// menu resource.
uint32_t menu_item_ref(Context& c, const json& item, std::optional<uint64_t> handler) {
  if (item.is_array() && item.size() == 2 && item[0].is_number_integer()) {
    uint32_t rid = item[0].get<uint32_t>();
    c.state.get<MenuResource>(rid, "menu item");
    return rid;
  }
  if (!item.is_object()) c.args.wrong("items", item, "a menu item");
  // An inline item has no kind field, so its keys tell. The order matters when several are
  // present: `items` comes before `item`, then `checked`, then `icon`.
  // {"text":"Mute","checked":false} is a "Check", because the key's presence counts and not its
  // value.
  std::string kind = item.contains("items") ? "Submenu"
                     : item.contains("item") ? "Predefined"
                     : item.contains("checked") ? "Check"
                     : item.contains("icon") ? "Icon"
                                             : "MenuItem";
  return make_menu(c, kind, item, handler);
}

// Calls itself through menu_item_ref for nested items, so children are stored before their parent
// and get lower numbers. The handler passed in goes to inline items at all levels. The caller
// holds the lock, but it is let go for a moment while an icon is read, so references into the
// state taken earlier may not survive this call.
uint32_t make_menu(Context& c, const std::string& kind, const json& options, std::optional<uint64_t> handler) {
  if (std::find(kMenuKinds.begin(), kMenuKinds.end(), kind) == kMenuKinds.end())
    c.args.invalid("kind", "unknown variant `" + kind + "`");
  MenuResource m;
  m.kind = kind;
  m.owner = c.args.caller();
  m.handler = handler;
  if (!options.is_null() && !options.is_object()) c.args.wrong("options", options, "menu options");
  // A field of the wrong type is skipped and the default of MenuResource stands: "enabled":"no"
  // leaves the item enabled.
  json o = options.is_object() ? options : json::object();
  if (o.contains("id") && o["id"].is_string()) m.id = o["id"];
  // An item always has an id, since a choice is reported by it. The counter also numbers tray
  // icons without an id, so numbers need not be consecutive among menus.
  if (m.id.empty()) m.id = "kestrova-menu-" + std::to_string(c.state.next_menu_id++);
  if (o.contains("text") && o["text"].is_string()) m.text = o["text"];
  if (o.contains("enabled") && o["enabled"].is_boolean()) m.enabled = o["enabled"];
  if (o.contains("checked") && o["checked"].is_boolean()) m.checked = o["checked"];
  if (o.contains("accelerator") && o["accelerator"].is_string()) m.accelerator = o["accelerator"].get<std::string>();
  if (kind == "Predefined") {
    const json& item = o.contains("item") ? o["item"] : json("Separator");
    // Both forms end up as a name: "Copy" as it is, and {"About": {...}} as its first key,
    // "About", whose details are not kept. Without `item` the result is a separator.
    if (item.is_string()) m.predefined = item.get<std::string>();
    else if (item.is_object() && !item.empty()) m.predefined = item.begin().key();  // {"About": {...}}
    else c.args.invalid("options", "a predefined item needs `item`");
    // A predefined item without a text shows its name, which is how the entries of the default
    // menu get their labels.
    if (m.text.empty()) m.text = *m.predefined;
  }
  if (kind == "Icon" && o.contains("icon") && !o["icon"].is_null()) {
    // image_arg takes this lock itself when the icon is given as a resource number, and would
    // block on it if it were still held here.
    c.state.mutex.unlock();
    FrameworkImage image;
    try {
      image = image_arg(c, "options", o["icon"]);
    } catch (...) {
      // Taken again before the exception travels on, because the caller's lock_guard will unlock
      // the mutex as it unwinds and must own it by then.
      c.state.mutex.lock();
      throw;
    }
    c.state.mutex.lock();
    // The icon becomes a resource of its own even when it was given by number. The item thus holds
    // a separate copy, and closing the original image does not affect it.
    m.icon = c.state.add(ImageResource{std::move(image)});
  }
  if (o.contains("items") && o["items"].is_array())
    for (const auto& item : o["items"]) m.children.push_back(menu_item_ref(c, item, handler));
  return c.state.add(std::move(m));
}

// Must be called with the lock held, and the reference must not be used after it is released.
MenuResource& menu_arg(Context& c) { return c.state.get<MenuResource>(uint32_t(c.args.id("rid")), "menu"); }

// Gives the pair [rid, kind], which the page can hand back to menu_item_ref. The number must
// belong to a live menu resource: both at() and std::get throw otherwise.
ojson item_ref(const FrameworkState& s, uint32_t rid) {
  const auto& m = std::get<MenuResource>(s.resources.at(rid));
  return ojson::array({rid, m.kind});
}

// The entries a backend shows for a menu, recursively. State locked.
std::vector<MenuEntry> entries_of(FrameworkState& s, const MenuResource& menu, int depth = 0) {
  std::vector<MenuEntry> out;
  // Menus refer to each other by number and could form a loop through several of them; the limit
  // ends the walk. Depths 0 to 16 are read and anything deeper is left out.
  if (depth > 16) return out;
  for (uint32_t rid : menu.children) {
    auto it = s.resources.find(rid);
    // A child that the page has closed since is passed over, so a menu still shows its remaining
    // items.
    if (it == s.resources.end() || !std::holds_alternative<MenuResource>(it->second)) continue;
    const auto& m = std::get<MenuResource>(it->second);
    MenuEntry e;
    e.id = m.id;
    e.label = m.text;
    e.enabled = m.enabled;
    e.check = m.kind == "Check";
    e.checked = m.checked;
    e.separator = m.predefined == "Separator";
    // A separator is known by its flag; its generated id and the default text "Separator" are
    // cleared so that neither is shown or chosen.
    if (e.separator) e.id.clear(), e.label.clear();
    // Predefined items this desktop does not carry out are shown, greyed.
    static const std::set<std::string> kDone = {"Separator", "Minimize", "Maximize", "CloseWindow", "Quit"};
    // Overrides what the page asked for. The set must agree with the names menu_chosen acts on: a
    // predefined item added there stays grey until it is listed here too.
    if (m.predefined && !kDone.count(*m.predefined)) e.enabled = false;
    if (m.kind == "Submenu") e.children = entries_of(s, m, depth + 1);
    out.push_back(std::move(e));
  }
  return out;
}

// Finds the item with `id` below `menu`. State locked.
MenuResource* find_item(FrameworkState& s, MenuResource& menu, const std::string& id, int depth = 0) {
  // Searches depth first and stops at the first match, so with duplicate ids the earlier item is
  // the one that answers. The pointer is good only under the lock. The depth limit is the same as
  // in entries_of.
  if (depth > 16) return nullptr;
  for (uint32_t rid : menu.children) {
    auto it = s.resources.find(rid);
    if (it == s.resources.end() || !std::holds_alternative<MenuResource>(it->second)) continue;
    auto& m = std::get<MenuResource>(it->second);
    if (m.id == id) return &m;
    if (auto* inner = find_item(s, m, id, depth + 1)) return inner;
  }
  return nullptr;
}

// The choice of a menu entry: a predefined item does its own work, any other goes to its
// handler (the item's id as the payload).
void menu_chosen(Backend& b, const std::shared_ptr<FrameworkState>& state, uint32_t menu_rid, const std::string& window,
                 const std::string& id) {
  // What the choice needs is copied under the lock and acted on after its release, because the
  // backend calls below may lead back into code that takes the same mutex.
  std::optional<std::string> predefined;
  std::optional<uint64_t> handler;
  std::string owner;
  {
    std::lock_guard lock(state->mutex);
    // The item is looked up anew, as the menu may have been changed or closed while it was on
    // screen. A choice that no longer exists is dropped silently.
    auto it = state->resources.find(menu_rid);
    if (it == state->resources.end() || !std::holds_alternative<MenuResource>(it->second)) return;
    MenuResource* item = find_item(*state, std::get<MenuResource>(it->second), id);
    if (!item) return;
    // Flipped before the page is told, so a callback that asks is_checked sees the new state.
    if (item->kind == "Check") item->checked = !item->checked;
    predefined = item->predefined;
    handler = item->handler;
    owner = item->owner;
  }
  if (predefined) {
    static const std::map<std::string, WindowAction> kWindow = {{"Minimize", WindowAction::Minimize},
                                                                {"Maximize", WindowAction::ToggleMaximize}};
    // Predefined items act on the window the menu was opened for, whereas an ordinary choice goes
    // to the window that made the item.
    if (auto a = kWindow.find(*predefined); a != kWindow.end()) b.window_action(window, a->second);
    else if (*predefined == "CloseWindow") {
      auto& s = b.services();
      if (!(s.on_close_requested && s.on_close_requested(window))) b.close_window(window);
    } else if (*predefined == "Quit") b.exit(0);
    // A predefined item ends here even if its name has no action, so its handler is not called.
    return;
  }
  if (handler) b.call_page_callback(owner, *handler, ojson(id));
}

std::optional<std::pair<double, double>> position_arg(const Args& a, const json* at) {
  // Takes a bare {"x":..,"y":..} or the same object wrapped in "Logical" or "Physical". No
  // position is a valid answer and leaves the placing to the backend.
  if (!at) return std::nullopt;
  const json* p = at;
  for (const char* k : {"Logical", "Physical"})
    if (at->is_object() && at->contains(k)) p = &(*at)[k];
  if (!p->is_object() || !p->contains("x") || !p->contains("y") || !(*p)["x"].is_number() || !(*p)["y"].is_number())
    a.wrong("at", *at, "a position");
  return std::pair{(*p)["x"].get<double>(), (*p)["y"].get<double>()};
}

void menu_keys() {
  // Answers [rid, id]. The id is read back from the stored resource because make_menu may have
  // generated it.
  add("plugin:menu|new", [](Context& c) -> std::optional<ojson> {
    std::string kind = c.args.str("kind");
    const json* options = c.args.optional("options");
    auto handler = handler_of(c.args);
    std::lock_guard lock(c.state.mutex);
    uint32_t rid = make_menu(c, kind, options ? *options : json(nullptr), handler);
    return ojson::array({rid, std::get<MenuResource>(c.state.resources.at(rid)).id});
  });
  add("plugin:menu|create_default", [](Context& c) -> std::optional<ojson> {
    // The default menu bar of this desktop: File, Edit, View, Window.
    json items = json::array();
    // Builds {"item": "Quit"} and the like. menu_item_ref then recognises these as "Predefined" by
    // their key, and the groups below as "Submenu" by their `items`.
    auto predefined = [](const char* item) { return json{{"item", item}}; };
    items.push_back({{"text", "File"}, {"items", {predefined("CloseWindow"), predefined("Quit")}}});
    items.push_back({{"text", "Edit"},
                     {"items", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                                predefined("Copy"), predefined("Paste"), predefined("SelectAll")}}});
    items.push_back({{"text", "View"}, {"items", {predefined("Fullscreen")}}});
    items.push_back({{"text", "Window"}, {"items", {predefined("Minimize"), predefined("Maximize")}}});
    std::lock_guard lock(c.state.mutex);
    uint32_t rid = make_menu(c, "Menu", json{{"items", items}}, handler_of(c.args));
    return ojson::array({rid, std::get<MenuResource>(c.state.resources.at(rid)).id});
  });
  // One body for three commands: `at_end` is append, a fixed position of 0 is prepend, and with
  // neither set the page must send `position`.
  auto inserting = [](std::optional<size_t> fixed_position, bool at_end) {
    return [fixed_position, at_end](Context& c) -> std::optional<ojson> {
      const json& items = c.args.required("items");
      std::lock_guard lock(c.state.mutex);
      auto& menu = menu_arg(c);
      if (menu.kind != "Menu" && menu.kind != "Submenu") refuse("only menus and submenus hold items");
      size_t position = fixed_position.value_or(0);
      if (!fixed_position && !at_end) {
        uint64_t p = c.args.id("position");
        position = size_t(p);
      }
      uint32_t menu_rid = uint32_t(c.args.id("rid"));
      std::vector<uint32_t> made;
      // A pair such as [7, "Check"] is a single item although it is an array; the number and
      // string inside give it away. It and a lone object are wrapped, while
      // [[7,"Check"],[8,"Check"]] is already a list.
      json list = items.is_array() && !(items.size() == 2 && items[0].is_number_integer() && items[1].is_string())
                      ? items
                      : json::array({items});
      for (const auto& item : list) made.push_back(menu_item_ref(c, item, menu.handler));
      // Looked up again because making an item may release the lock while an icon is read, and
      // another call may have closed the menu in between; it is then refused here.
      auto& target = c.state.get<MenuResource>(menu_rid, "menu");
      if (std::find(made.begin(), made.end(), menu_rid) != made.end()) refuse("a menu cannot hold itself");
      // Measured only now, after the new items were made, so that append uses the present length.
      if (at_end) position = target.children.size();
      // The length itself is allowed and means the end: with three children 3 is accepted and 4 is
      // refused. Insertion keeps the order of the new items, also for prepend.
      if (position > target.children.size()) refuse("position " + std::to_string(position) + " is out of range");
      target.children.insert(target.children.begin() + long(position), made.begin(), made.end());
      return ojson(nullptr);
    };
  };
  add("plugin:menu|append", inserting(std::nullopt, true));
  add("plugin:menu|prepend", inserting(size_t(0), false));
  add("plugin:menu|insert", inserting(std::nullopt, false));
  add("plugin:menu|remove", [](Context& c) -> std::optional<ojson> {
    const json& item = c.args.required("item");
    if (!item.is_array() || item.empty() || !item[0].is_number_integer()) c.args.wrong("item", item, "[rid, kind]");
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    // Takes out every occurrence of the number and does nothing if there is none. The item itself
    // remains a resource, so the page can insert it again until it closes it.
    std::erase(menu.children, item[0].get<uint32_t>());
    return ojson(nullptr);
  });
  add("plugin:menu|remove_at", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    uint64_t position = c.args.id("position");
    // A position past the end is answered with null, as nothing was removed, and not with a
    // refusal.
    if (position >= menu.children.size()) return ojson(nullptr);
    uint32_t rid = menu.children[position];
    menu.children.erase(menu.children.begin() + long(position));
    return item_ref(c.state, rid);
  });
  add("plugin:menu|items", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    ojson out = ojson::array();
    // Closed children are left out of the answer but stay in the list, so an index in this answer
    // can differ from the position that insert and remove_at count by.
    for (uint32_t rid : menu_arg(c).children)
      if (c.state.resources.count(rid)) out.push_back(item_ref(c.state, rid));
    return out;
  });
  add("plugin:menu|get", [](Context& c) -> std::optional<ojson> {
    std::string id = c.args.str("id");
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    // Looks at direct children only, unlike find_item, which also goes into submenus.
    for (uint32_t rid : menu.children) {
      auto it = c.state.resources.find(rid);
      if (it != c.state.resources.end() && std::get<MenuResource>(it->second).id == id) return item_ref(c.state, rid);
    }
    return ojson(nullptr);
  });
  add("plugin:menu|popup", [](Context& c) -> std::optional<ojson> {
    std::string window = c.args.opt_str("window").value_or(c.args.caller());
    auto at = position_arg(c.args, c.args.optional("at"));
    uint32_t rid = uint32_t(c.args.id("rid"));
    std::vector<MenuEntry> entries;
    {
      std::lock_guard lock(c.state.mutex);
      // The entries are copied out so that the lock is free again before the backend opens the
      // menu; a choice will need it.
      entries = entries_of(c.state, menu_arg(c));
    }
    Backend* b = &c.backend;
    // Held weakly so that a menu waiting for a choice does not keep the state alive. The backend
    // is a plain pointer and must outlive the callback.
    std::weak_ptr<FrameworkState> weak = c.state_ptr;
    auto shown = c.backend.popup_menu(window, entries, at, [b, weak, rid, window](const std::string& id) {
      if (auto s = weak.lock()) menu_chosen(*b, s, rid, window, id);
    });
    // This reports only whether the menu could be opened. The choice itself comes later through
    // the callback, not in this reply.
    if (!shown) refuse(shown.error());
    return ojson(nullptr);
  });
  auto text_get = [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    return ojson(menu_arg(c).text);
  };
  add("plugin:menu|text", text_get);
  add("plugin:menu|set_text", [](Context& c) -> std::optional<ojson> {
    std::string text = c.args.str("text");
    // Like the other setters, this changes the stored item alone. The change is picked up when
    // entries_of next reads the menu, at the next popup or when the tray's menu is set again.
    std::lock_guard lock(c.state.mutex);
    menu_arg(c).text = text;
    return ojson(nullptr);
  });
  add("plugin:menu|is_enabled", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    return ojson(menu_arg(c).enabled);
  });
  add("plugin:menu|set_enabled", [](Context& c) -> std::optional<ojson> {
    bool enabled = c.args.boolean("enabled");
    std::lock_guard lock(c.state.mutex);
    menu_arg(c).enabled = enabled;
    return ojson(nullptr);
  });
  add("plugin:menu|set_accelerator", [](Context& c) -> std::optional<ojson> {
    auto accelerator = c.args.opt_str("accelerator");
    std::lock_guard lock(c.state.mutex);
    menu_arg(c).accelerator = accelerator;
    return ojson(nullptr);
  });
  add("plugin:menu|is_checked", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    auto& m = menu_arg(c);
    // Every menu resource has a `checked` field, so the kind must be tested; otherwise a plain
    // item would answer false instead of being refused.
    if (m.kind != "Check") refuse("menu item " + m.id + " is not a check item");
    return ojson(m.checked);
  });
  add("plugin:menu|set_checked", [](Context& c) -> std::optional<ojson> {
    bool checked = c.args.boolean("checked");
    std::lock_guard lock(c.state.mutex);
    auto& m = menu_arg(c);
    if (m.kind != "Check") refuse("menu item " + m.id + " is not a check item");
    m.checked = checked;
    return ojson(nullptr);
  });
  add("plugin:menu|set_icon", [](Context& c) -> std::optional<ojson> {
    uint32_t rid = uint32_t(c.args.id("rid"));
    std::optional<FrameworkImage> image;
    // Read before the lock is taken, since image_arg may lock the state itself. A missing or null
    // icon leaves `image` empty, which clears the item's icon below.
    if (const json* icon = c.args.optional("icon")) image = image_arg(c, "icon", *icon);
    std::lock_guard lock(c.state.mutex);
    auto& m = c.state.get<MenuResource>(rid, "menu");
    if (m.kind != "Icon") refuse("menu item " + m.id + " is not an icon item");
    m.icon = image ? std::optional<uint32_t>(c.state.add(ImageResource{std::move(*image)})) : std::nullopt;
    return ojson(nullptr);
  });
  const std::string own = "the window shows the program's own application menu";
  unavailable("plugin:menu|set_as_app_menu", own);
  unavailable("plugin:menu|set_as_window_menu", own);
  const std::string mac = "the application's Window and Help menus are macOS menus";
  unavailable("plugin:menu|set_as_windows_menu_for_nsapp", mac);
  unavailable("plugin:menu|set_as_help_menu_for_nsapp", mac);
}

// ---- the tray -------------------------------------------------------------------------------------

TrayResource& tray_arg(Context& c) { return c.state.get<TrayResource>(uint32_t(c.args.id("rid")), "tray"); }

// The tray's items from a menu resource (submenus flattened away: the tray shows one level).
std::vector<TrayItem> tray_items_of(FrameworkState& s, uint32_t menu_rid) {
  std::vector<TrayItem> out;
  auto it = s.resources.find(menu_rid);
  if (it == s.resources.end() || !std::holds_alternative<MenuResource>(it->second)) return out;
  for (const auto& e : entries_of(s, std::get<MenuResource>(it->second))) {
    // An entry with children is left out together with what is below it. A submenu without live
    // children has none here and appears as an ordinary item.
    if (!e.children.empty()) continue;
    out.push_back(TrayItem{e.separator ? "" : e.id, e.label, e.enabled, e.check, e.checked});
  }
  return out;
}

// Shows the page's tray as it stands. State locked.
void show_page_tray(Context& c, TrayResource& t, std::optional<TrayImage> icon) {
  // Builds the whole configuration anew from the resource, so it has to be called again after the
  // menu changes. As the lock is held, on_item must not be run from within set_tray: it takes the
  // same mutex.
  TrayConfig config;
  config.id = t.id;
  config.tooltip = t.tooltip;
  config.icon = std::move(icon);
  if (t.menu) config.items = tray_items_of(c.state, *t.menu);
  Backend* b = &c.backend;
  std::weak_ptr<FrameworkState> weak = c.state_ptr;
  // Copies for the callbacks, which outlive this call and possibly the TrayResource too. The menu
  // number is fixed at this point, so choices go to the menu the tray was last shown with.
  std::optional<uint32_t> menu = t.menu;
  std::string owner = t.owner, id = t.id;
  std::optional<uint64_t> handler = t.handler;
  config.on_item = [b, weak, menu, owner](const std::string& item) {
    if (auto s = weak.lock(); s && menu) menu_chosen(*b, s, *menu, owner, item);
  };
  config.on_activate = [b, owner, id, handler] {
    if (handler) b->call_page_callback(owner, *handler, ojson{{"type", "Click"}, {"id", id}, {"button", "Left"},
                                                            {"buttonState", "Up"}});
  };
  c.backend.set_tray(std::move(config));
}

void tray_keys() {
  add("plugin:tray|new", [](Context& c) -> std::optional<ojson> {
    const json* o = c.args.optional("options");
    json options = o ? *o : json::object();
    if (!options.is_object()) c.args.wrong("options", options, "struct TrayIconOptions");
    // Checked before anything is created, so a refused call leaves neither a resource nor a
    // changed icon.
    if (auto current = c.backend.current_tray_id())
      refuse("the program already shows its tray icon `" + *current + "`; this desktop shows one per program");
    TrayResource t;
    t.page_made = true;
    t.owner = c.args.caller();
    t.handler = handler_of(c.args);
    std::optional<TrayImage> icon;
    // The picture is read before the lock is taken, because image_arg may lock the state to fetch
    // a stored image.
    if (options.contains("icon") && !options["icon"].is_null()) {
      auto image = image_arg(c, "options", options["icon"]);
      icon = TrayImage{std::move(image.rgba), image.width, image.height};
    }
    std::lock_guard lock(c.state.mutex);
    t.id = option_text(options, "id").value_or("kestrova-tray-" + std::to_string(c.state.next_menu_id++));
    t.tooltip = option_text(options, "tooltip").value_or("");
    if (options.contains("menu") && options["menu"].is_array() && !options["menu"].empty() &&
        options["menu"][0].is_number_integer()) {
      uint32_t menu = options["menu"][0].get<uint32_t>();
      // Called for its refusal alone: it makes sure the number is a live menu before the tray
      // refers to it.
      c.state.get<MenuResource>(menu, "menu");
      t.menu = menu;
    }
    uint32_t rid = c.state.add(t);
    show_page_tray(c, std::get<TrayResource>(c.state.resources.at(rid)), std::move(icon));
    std::string id = t.id;
    if (auto title = option_text(options, "title")) {
      // Released for the backend call and taken back before the result is examined, since refuse()
      // throws and the lock_guard then unlocks the mutex.
      c.state.mutex.unlock();
      auto set = c.backend.set_tray_title(id, *title);
      c.state.mutex.lock();
      if (!set) refuse(set.error());
    }
    return ojson::array({rid, id});
  });
  add("plugin:tray|get_by_id", [](Context& c) -> std::optional<ojson> {
    std::string id = c.args.str("id");
    if (!c.backend.has_tray(id)) return ojson(nullptr);
    std::lock_guard lock(c.state.mutex);
    // A tray already known is answered with its existing number, so repeated calls do not pile up
    // resources.
    for (const auto& [rid, r] : c.state.resources)
      if (auto* t = std::get_if<TrayResource>(&r); t && t->id == id) return ojson(rid);
    // A tray that the program made has no resource yet and gets one here. page_made stays false,
    // which keeps its menu and its removal out of the page's reach.
    TrayResource t;
    t.id = id;
    t.owner = c.args.caller();
    return ojson(c.state.add(std::move(t)));
  });
  add("plugin:tray|remove_by_id", [](Context& c) -> std::optional<ojson> {
    std::string id = c.args.str("id");
    bool page_made = false;
    {
      std::lock_guard lock(c.state.mutex);
      for (auto it = c.state.resources.begin(); it != c.state.resources.end(); ++it) {
        auto* t = std::get_if<TrayResource>(&it->second);
        // Resources made by get_by_id for the program's own tray share its id but are not
        // page_made, so they are passed over.
        if (!t || t->id != id || !t->page_made) continue;
        c.state.resources.erase(it);
        page_made = true;
        // The loop must end here, as erasing has made the iterator invalid.
        break;
      }
    }
    // The program's own tray carries the way back to a hidden window: it stays.
    if (!page_made) {
      if (c.backend.has_tray(id)) refuse("the program's own tray icon `" + id + "` cannot be removed");
      return ojson(nullptr);
    }
    // Compared with the id now on show, so that a leftover resource does not take down a different
    // icon.
    if (c.backend.current_tray_id() == id) c.backend.set_tray(std::nullopt);
    return ojson(nullptr);
  });
  add("plugin:tray|set_icon", [](Context& c) -> std::optional<ojson> {
    const json* icon = c.args.optional("icon");
    if (!icon) refuse("a tray icon on this desktop always has an image");
    auto image = image_arg(c, "icon", *icon);
    std::string id;
    {
      std::lock_guard lock(c.state.mutex);
      // Only the id is read under the lock; the backend is called after its release. The tooltip,
      // title and visibility commands below follow the same order.
      id = tray_arg(c).id;
    }
    auto set = c.backend.set_tray_icon(id, TrayImage{std::move(image.rgba), image.width, image.height});
    if (!set) refuse(set.error());
    return ojson(nullptr);
  });
  add("plugin:tray|set_menu", [](Context& c) -> std::optional<ojson> {
    const json* menu = c.args.optional("menu");
    std::lock_guard lock(c.state.mutex);
    auto& t = tray_arg(c);
    if (!t.page_made) refuse("the program's own tray menu `" + t.id + "` is not replaced by the page");
    if (menu) {
      if (!menu->is_array() || menu->empty() || !(*menu)[0].is_number_integer()) c.args.wrong("menu", *menu, "[rid, kind]");
      uint32_t rid = (*menu)[0].get<uint32_t>();
      c.state.get<MenuResource>(rid, "menu");
      // Set only after the pair and the number have been checked, so a refused call leaves the old
      // menu in place.
      t.menu = rid;
    } else {
      t.menu.reset();
    }
    // Showing the tray again is what replaces both its items and the menu number that its choice
    // callback holds.
    show_page_tray(c, t, std::nullopt);
    return ojson(nullptr);
  });
  add("plugin:tray|set_tooltip", [](Context& c) -> std::optional<ojson> {
    std::string tooltip = c.args.opt_str("tooltip").value_or("");
    std::string id;
    {
      std::lock_guard lock(c.state.mutex);
      auto& t = tray_arg(c);
      // Kept in the resource as well, because show_page_tray reads it from there when a later
      // set_menu builds the tray anew.
      t.tooltip = tooltip;
      id = t.id;
    }
    auto set = c.backend.set_tray_tooltip(id, tooltip);
    if (!set) refuse(set.error());
    return ojson(nullptr);
  });
  add("plugin:tray|set_title", [](Context& c) -> std::optional<ojson> {
    std::string title = c.args.opt_str("title").value_or("");
    std::string id;
    {
      std::lock_guard lock(c.state.mutex);
      id = tray_arg(c).id;
    }
    auto set = c.backend.set_tray_title(id, title);
    if (!set) refuse(set.error());
    return ojson(nullptr);
  });
  add("plugin:tray|set_visible", [](Context& c) -> std::optional<ojson> {
    bool visible = c.args.boolean("visible");
    std::string id;
    {
      std::lock_guard lock(c.state.mutex);
      id = tray_arg(c).id;
    }
    auto set = c.backend.set_tray_visible(id, visible);
    if (!set) refuse(set.error());
    return ojson(nullptr);
  });
  unavailable("plugin:tray|set_temp_dir_path",
              "tray icon files stay in the program's private temporary folder (the page does not choose where the "
              "program writes)");
  const std::string mac = "template icons are a macOS menu-bar feature";
  unavailable("plugin:tray|set_icon_as_template", mac);
  unavailable("plugin:tray|set_icon_with_as_template", mac);
  unavailable("plugin:tray|set_show_menu_on_left_click",
              "the desktop's indicator opens the tray menu on every click");
}

// A local static is created on first use, so the table does not depend on the order in which
// globals are initialised.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}

const std::map<std::string, Entry>& built_table() {
  // The language runs this initialiser once, even if several threads arrive together, and the
  // others wait for it. Nothing registers keys afterwards, which is why the table is read without
  // a lock.
  static const bool built = [] {
    app_keys();
    event_keys();
    window_keys();
    dialog_keys();
    path_keys();
    image_keys();
    menu_keys();
    tray_keys();
    return true;
  }();
  (void)built;
  return table();
}

// The keys that Services answers itself (identity and the deep link).
const std::vector<std::string> kServiceKeys = {"plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                                               "plugin:app|supports_multiple_windows",
                                               "plugin:deep-link|get_current"};

}  // namespace

// Returns false only for a key it does not know, with the message left unanswered. True means that
// the reply was given or that a handler has taken it over.
bool answer(Backend& backend, CommandMessage& message) {
  const auto& t = built_table();
  auto it = t.find(message.name);
  if (it == t.end()) return false;
  if (!it->second.handler) {
    message.reply.reject(unavailable_text(message.name, it->second.unavailable));
    return true;
  }
  Args args(message);
  auto state = state_of(backend.services());
  Context c{backend, message, args, *state, state};
  try {
    // Without a value nothing is sent here: the handler has kept the reply, as the dialogs do, and
    // must answer it once.
    if (auto value = it->second.handler(c)) message.reply.resolve(*value);
  } catch (const Refusal& r) {
    message.reply.reject(r.message);
  } catch (const std::exception& e) {
    message.reply.reject("Command " + message.name + " failed: " + e.what());
  }
  return true;
}

void install(const AppHandle& app) {
  // The function is stored inside the backend's own services. A strong pointer would make the
  // backend own itself and never be freed. If it is already gone, the command is reported as not
  // handled.
  std::weak_ptr<Backend> weak = app;
  app->services().framework_commands = [weak](CommandMessage& message) {
    auto strong = weak.lock();
    return strong && answer(*strong, message);
  };
}

// Joins the keys answered by Services with those of the table, the unavailable ones included. The
// sort is needed because the service keys were put in front.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = kServiceKeys;
    for (const auto& [k, _] : built_table()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return all;
}

// No sort is needed here, as the map already yields its keys in order.
const std::vector<std::string>& unavailable_keys() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    for (const auto& [k, e] : built_table())
      if (!e.handler) v.push_back(k);
    return v;
  }();
  return out;
}

void deliver_to_listeners(Backend& backend, const std::string& event, const nlohmann::ordered_json& payload,
                          const std::optional<std::string>& label) {
  // Fetches the state without creating it: if no command has run yet there can be no listeners.
  auto state = backend.services().state.get<FrameworkState>();
  if (!state) return;
  std::vector<Listener> chosen;
  {
    std::lock_guard lock(state->mutex);
    // A listener is passed over only when both sides name a target and these differ. For label
    // "main", listeners with target "main" or with none are chosen and one with "settings" is not;
    // without a label the event name alone decides.
    for (const auto& l : state->listeners)
      if (l.event == event && (!label || !l.target || *l.target == *label)) chosen.push_back(l);
  }
  // Works on copies with the lock released, so a callback may add or remove listeners. One removed
  // in the meantime can still receive this event.
  for (const auto& l : chosen)
    backend.call_page_callback(l.window, l.handler, ojson{{"event", event}, {"id", l.id}, {"payload", payload}});
}

std::expected<void, std::string> open_with_system(const std::string& target) {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  // xdg-open takes no "--": a target that looks like an option is refused instead.
  if (target.front() == '-') return std::unexpected("refusing to open `" + target + "`");
  std::string program = "xdg-open";
  // posix_spawnp wants pointers to writable text although it does not alter it, hence the named
  // string and the cast. No shell is involved: the target arrives as a single argument, with
  // spaces and quotes intact.
  std::vector<char*> argv = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // The error is the return value, not errno. Success means that xdg-open was started; whether it
  // could open the target shows up only in the log.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected("cannot start xdg-open: " + std::string(std::strerror(rc)));
  // Without a desktop session xdg-open runs the viewer itself and waits for it: the opener is
  // reaped aside, and a failure it reports is logged.
  std::thread([pid, target] {
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; any other error means there is no
    // child left to wait for. Without this wait the finished process would remain as a zombie.
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return;
    // A process ended by a signal has no exit code, so it is logged in the manner of shells as 128
    // plus the signal: signal 9 gives 137.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      logger::write_line("warn", "desktop", "xdg-open could not open the target",
                         "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }).detach();
  return {};
}

}  // namespace desktop::framework
