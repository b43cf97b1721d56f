#include "desktop/framework/framework_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/framework/framework_support.hpp"

extern char** environ;

namespace desktop::framework {
namespace detail {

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

// A handler given as a callback number, or as the page library's channel text "__CHANNEL__:<n>".
std::optional<uint64_t> handler_of(const Args& a, std::string_view name) {
  const json* h = a.optional(name);
  if (!h) return std::nullopt;
  if (h->is_number_unsigned() || (h->is_number_integer() && h->get<int64_t>() >= 0)) return h->get<uint64_t>();
  if (h->is_string()) {
    std::string text = *h;
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (text.starts_with(prefix)) {
      try {
        return std::stoull(text.substr(prefix.size()));
      } catch (const std::exception&) {
      }
    }
  }
  a.wrong(name, *h, "a callback");
}

ojson size_json(int64_t w, int64_t h) { return ojson{{"width", w}, {"height", h}}; }

std::optional<std::string> option_text(const json& options, const char* key) {
  if (options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
  return std::nullopt;
}

void CommandTable::add(const std::string& key, Handler h) { entries_[key] = Entry{std::move(h), {}}; }

void CommandTable::unavailable(const std::string& key, const std::string& why) {
  entries_[key] = Entry{nullptr, "Command " + key + " is not available on Linux: " + why};
}

void CommandTable::withheld(const std::string& key, const std::string& why) {
  entries_[key] = Entry{nullptr, "Command " + key + " is not available: " + why};
}

const CommandTable::Entry* CommandTable::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace detail

namespace {

using namespace detail;

// The version of this desktop layer, answered for the framework's own version.
constexpr const char* kFrameworkVersion = "1.0.0";

// Event names as the framework admits them.
void check_event_name(const std::string& event) {
  bool ok = !event.empty() && std::all_of(event.begin(), event.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) refuse("only alphanumeric, '-', '/', ':', '_' permitted for event names");
}

// An event target: a window label, or {kind, label}; none for "Any".
std::optional<std::string> event_target(const Args& a, const json* t) {
  if (!t) return std::nullopt;
  if (t->is_string()) return t->get<std::string>();
  if (!t->is_object() || !t->contains("kind") || !(*t)["kind"].is_string()) a.wrong("target", *t, "an event target");
  std::string kind = (*t)["kind"];
  if (kind == "Any" || kind == "App") return std::nullopt;
  if (!t->contains("label") || !(*t)["label"].is_string()) a.invalid("target", "missing field `label`");
  return (*t)["label"].get<std::string>();
}

ojson position_json(int64_t x, int64_t y) { return ojson{{"x", x}, {"y", y}}; }

ojson monitor_json(const MonitorInfo& m) {
  return ojson{
      {"name", m.name},
      {"size", size_json(m.width, m.height)},
      {"position", position_json(m.x, m.y)},
      {"workArea", {{"position", position_json(m.work_x, m.work_y)}, {"size", size_json(m.work_width, m.work_height)}}},
      {"scaleFactor", m.scale_factor}};
}

WindowInfo window_or_refuse(Backend& b, const std::string& label) {
  auto info = b.window_info(label);
  if (!info) refuse("window not found");
  return *info;
}
// ---- app, deep link, notifications --------------------------------------------------------

void app_keys(CommandTable& t, bool appimage) {
  t.add("plugin:app|framework_version", [](Context&) -> std::optional<ojson> { return ojson(kFrameworkVersion); });
  t.add("plugin:app|bundle_type", [appimage](Context&) -> std::optional<ojson> {
    // A program run from an AppImage knows it; other package kinds leave no trace.
    if (appimage) return ojson("appimage");
    return ojson(nullptr);
  });
  const std::string back = "the app's back-button listener exists only on Android";
  t.unavailable("plugin:app|register_listener", back);
  t.unavailable("plugin:app|remove_listener", back);

  t.add("plugin:notification|is_permission_granted", [](Context&) -> std::optional<ojson> { return ojson(true); });
  t.add("plugin:notification|request_permission", [](Context&) -> std::optional<ojson> { return ojson("granted"); });
  t.add("plugin:notification|notify", [](Context& c) -> std::optional<ojson> {
    const json& options = c.args.required("options");
    if (!options.is_object()) c.args.wrong("options", options, "struct NotificationData");
    std::string title, body;
    if (options.contains("title") && options["title"].is_string()) title = options["title"];
    if (options.contains("body") && options["body"].is_string()) body = options["body"];
    if (title.empty() && body.empty()) c.args.invalid("options", "missing field `title`");
    c.backend.notify(title, body);
    return ojson(nullptr);
  });
}

// ---- events --------------------------------------------------------------------------------

void event_keys(CommandTable& t) {
  t.add("plugin:event|listen", [](Context& c) -> std::optional<ojson> {
    std::string event = c.args.str("event");
    check_event_name(event);
    auto target = event_target(c.args, c.args.optional("target"));
    auto handler = handler_of(c.args);
    if (!handler) c.args.required("handler");
    std::lock_guard lock(c.state.mutex);
    uint64_t id = c.state.next_listener++;
    c.state.listeners.push_back(Listener{id, event, c.args.caller(), target, *handler});
    return ojson(id);
  });
  t.add("plugin:event|unlisten", [](Context& c) -> std::optional<ojson> {
    std::string event = c.args.str("event");
    uint64_t id = c.args.id("eventId");
    std::lock_guard lock(c.state.mutex);
    std::erase_if(c.state.listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
    return ojson(nullptr);
  });
  t.add("plugin:event|emit", [](Context& c) -> std::optional<ojson> {
    std::string event = c.args.str("event");
    check_event_name(event);
    const json* payload = c.args.find("payload");
    c.backend.emit(event, payload ? ojson(*payload) : ojson(nullptr));
    return ojson(nullptr);
  });
  t.add("plugin:event|emit_to", [](Context& c) -> std::optional<ojson> {
    auto target = event_target(c.args, &c.args.required("target"));
    std::string event = c.args.str("event");
    check_event_name(event);
    const json* payload = c.args.find("payload");
    c.backend.emit(event, payload ? ojson(*payload) : ojson(nullptr), target);
    return ojson(nullptr);
  });
}

// ---- windows and webviews --------------------------------------------------------------------

// The monitor holding a point of the desktop, none when no monitor does.
ojson monitor_at(Backend& b, double x, double y) {
  for (const auto& m : b.monitors())
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return monitor_json(m);
  return ojson(nullptr);
}

// What the page may ask of a window: its title, scale, theme, position, size and states.
void window_question_keys(CommandTable& t) {
  using Getter = std::function<ojson(const WindowInfo&)>;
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
  for (const auto& [name, get] : getters)
    t.add("plugin:window|" + name,
          [get](Context& c) -> std::optional<ojson> { return get(window_or_refuse(c.backend, c.args.window())); });
  const std::string ios = "window scenes and activities exist only on iOS";
  t.unavailable("plugin:window|activity_name", ios);
  t.unavailable("plugin:window|scene_identifier", ios);
}

// The program's windows listed, closed, shown, minimised, maximised, focused and dragged.
void window_action_keys(CommandTable& t) {
  t.add("plugin:window|get_all_windows",
        [](Context& c) -> std::optional<ojson> { return ojson(c.backend.window_labels()); });
  t.add("plugin:window|close", [](Context& c) -> std::optional<ojson> {
    std::string label = c.args.window();
    window_or_refuse(c.backend, label);
    // As the window's own close button: the program may keep it (close to tray).
    auto& s = c.backend.services();
    if (!(s.on_close_requested && s.on_close_requested(label))) c.backend.close_window(label);
    return ojson(nullptr);
  });
  t.add("plugin:window|show", [](Context& c) -> std::optional<ojson> {
    if (!c.backend.show_window(c.args.window())) refuse("window not found");
    return ojson(nullptr);
  });
  const std::vector<std::pair<std::string, WindowAction>> actions = {{"minimize", WindowAction::Minimize},
                                                                     {"unminimize", WindowAction::Unminimize},
                                                                     {"toggle_maximize", WindowAction::ToggleMaximize},
                                                                     {"set_focus", WindowAction::Focus},
                                                                     {"start_dragging", WindowAction::StartDragging}};
  for (const auto& [name, action] : actions)
    t.add("plugin:window|" + name, [action](Context& c) -> std::optional<ojson> {
      if (!c.backend.window_action(c.args.window(), action)) refuse("window not found");
      return ojson(nullptr);
    });
  // The title bar's double click: only a window that may be maximised and resized changes.
  t.add("plugin:window|internal_toggle_maximize", [](Context& c) -> std::optional<ojson> {
    std::string label = c.args.window();
    auto w = window_or_refuse(c.backend, label);
    if (w.resizable && w.maximizable) c.backend.window_action(label, WindowAction::ToggleMaximize);
    return ojson(nullptr);
  });
}

// The desktop's monitors (all, the primary one, the one at a point or under a window) and
// the pointer's position.
void monitor_keys(CommandTable& t) {
  t.add("plugin:window|available_monitors", [](Context& c) -> std::optional<ojson> {
    ojson out = ojson::array();
    for (const auto& m : c.backend.monitors()) out.push_back(monitor_json(m));
    return out;
  });
  t.add("plugin:window|primary_monitor", [](Context& c) -> std::optional<ojson> {
    auto all = c.backend.monitors();
    return all.empty() ? ojson(nullptr) : monitor_json(all.front());
  });
  t.add("plugin:window|monitor_from_point", [](Context& c) -> std::optional<ojson> {
    return monitor_at(c.backend, c.args.number("x"), c.args.number("y"));
  });
  t.add("plugin:window|current_monitor", [](Context& c) -> std::optional<ojson> {
    auto w = window_or_refuse(c.backend, c.args.window());
    return monitor_at(c.backend, double(w.outer_x + w.outer_width / 2), double(w.outer_y + w.outer_height / 2));
  });
  t.add("plugin:window|cursor_position", [](Context& c) -> std::optional<ojson> {
    auto p = c.backend.cursor_position();
    if (!p) refuse("the pointer's position is not known");
    return ojson{{"x", p->first}, {"y", p->second}};
  });
}

// One webview fills each window, under the window's label.
void webview_keys(CommandTable& t) {
  t.add("plugin:webview|get_all_webviews", [](Context& c) -> std::optional<ojson> {
    ojson out = ojson::array();
    for (const auto& label : c.backend.window_labels()) out.push_back({{"windowLabel", label}, {"label", label}});
    return out;
  });
  t.add("plugin:webview|webview_position", [](Context& c) -> std::optional<ojson> {
    window_or_refuse(c.backend, c.args.window());
    return position_json(0, 0);
  });
  t.add("plugin:webview|webview_size", [](Context& c) -> std::optional<ojson> {
    auto w = window_or_refuse(c.backend, c.args.window());
    return size_json(w.inner_width, w.inner_height);
  });
  t.withheld("plugin:webview|internal_toggle_devtools",
             "the delivered program carries no developer tools (they would let anyone at the window run code "
             "with the page's command rights)");
}

void window_keys(CommandTable& t) {
  window_question_keys(t);
  window_action_keys(t);
  monitor_keys(t);
  webview_keys(t);
}

// ---- dialogs ---------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::vector<std::string>>> filters_of(const Args& a, const json& options) {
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

bool option_flag(const json& options, const char* key) {
  return options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

enum class FileDialogKind { Open, Save };

FileDialog file_dialog_of(const Args& a, FileDialogKind kind) {
  const bool save = kind == FileDialogKind::Save;
  const json* o = a.optional("options");
  json options = o ? *o : json::object();
  if (!options.is_object()) a.wrong("options", options, "struct DialogOptions");
  FileDialog d;
  d.save = save;
  d.title = option_text(options, "title").value_or(save ? "Save" : "Open");
  d.directory = !save && option_flag(options, "directory");
  d.multiple = !save && option_flag(options, "multiple");
  d.filters = filters_of(a, options);
  if (auto start = option_text(options, "defaultPath")) {
    fs::path p = *start;
    std::error_code ec;
    if (fs::is_directory(p, ec))
      d.start_in = p;
    else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
      d.start_in = p.parent_path();
  }
  return d;
}

void dialog_keys(CommandTable& t) {
  t.add("plugin:dialog|message", [](Context& c) -> std::optional<ojson> {
    MessageDialog d;
    d.message = c.args.str("message");
    d.title = c.args.opt_str("title").value_or(c.backend.services().app_name);
    if (auto kind = c.args.opt_str("kind")) {
      if (*kind == "warning")
        d.kind = MessageDialog::Kind::Warning;
      else if (*kind == "error")
        d.kind = MessageDialog::Kind::Error;
      else if (*kind != "info")
        c.args.invalid("kind", "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`");
    }
    if (auto ok = c.args.opt_str("okButtonLabel")) d.ok_label = *ok;
    d.cancel_label = c.args.opt_str("cancelButtonLabel");
    if (const json* buttons = c.args.optional("buttons")) {
      // "Ok", "OkCancel", "YesNo", {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]}.
      if (buttons->is_string() && *buttons == "OkCancel") {
        d.cancel_label = "Cancel";
      } else if (buttons->is_string() && *buttons == "YesNo") {
        d.ok_label = "Yes";
        d.cancel_label = "No";
      } else if (buttons->is_object() && buttons->contains("OkCustom") && (*buttons)["OkCustom"].is_string()) {
        d.ok_label = (*buttons)["OkCustom"];
      } else if (buttons->is_object() && buttons->contains("OkCancelCustom") &&
                 (*buttons)["OkCancelCustom"].is_array() && (*buttons)["OkCancelCustom"].size() == 2 &&
                 (*buttons)["OkCancelCustom"][0].is_string() && (*buttons)["OkCancelCustom"][1].is_string()) {
        d.ok_label = (*buttons)["OkCancelCustom"][0];
        d.cancel_label = (*buttons)["OkCancelCustom"][1].get<std::string>();
      } else if (!(buttons->is_string() && *buttons == "Ok")) {
        c.args.invalid("buttons",
                       "expected `Ok`, `OkCancel`, `YesNo`, `OkCustom` or `OkCancelCustom` (a message "
                       "box here has at most two buttons)");
      }
    }
    if (c.backend.window_info(c.args.caller())) d.parent_label = c.args.caller();
    Reply reply = c.message.reply;
    c.backend.message_dialog(d, [reply](bool accepted) { reply.resolve(accepted); });
    return std::nullopt;
  });
  auto files = [](FileDialogKind kind) {
    return [kind](Context& c) -> std::optional<ojson> {
      FileDialog d = file_dialog_of(c.args, kind);
      const json* o = c.args.optional("options");
      const bool with_tokens = o && o->is_object() && option_flag(*o, "choiceToken");
      Reply reply = c.message.reply;
      auto scope = c.backend.services().scope;
      auto choices = c.backend.services().choices;
      c.backend.file_dialog(d, [reply, d, scope, choices, with_tokens](std::vector<fs::path> chosen) {
        if (chosen.empty()) return reply.resolve(nullptr);
        // Files the user picked may be shown by the page through the asset protocol.
        if (scope && !d.save && !d.directory)
          for (const auto& f : chosen) scope->allow_file(f);
        // Each path the person opened is a choice a command may rely on; the page gets its
        // token with it when it asked for one ({"path", "token"} in place of the path).
        auto answer = [&](const fs::path& f) {
          if (d.save) return ojson(f.string());
          const std::string token =
              choices->record(f, d.directory ? DialogChoices::Kind::Folder : DialogChoices::Kind::File);
          return with_tokens ? ojson{{"path", f.string()}, {"token", token}} : ojson(f.string());
        };
        if (d.multiple) {
          ojson out = ojson::array();
          for (const auto& f : chosen) out.push_back(answer(f));
          return reply.resolve(out);
        }
        reply.resolve(answer(chosen.front()));
      });
      return std::nullopt;
    };
  };
  t.add("plugin:dialog|open", files(FileDialogKind::Open));
  t.add("plugin:dialog|save", files(FileDialogKind::Save));
}

// The path commands answer with `folders` (the key lists below give none: they read only the keys).
CommandTable build_table(const BaseFolders& folders, bool appimage = false) {
  CommandTable t;
  app_keys(t, appimage);
  event_keys(t);
  window_keys(t);
  dialog_keys(t);
  path_keys(t, folders);
  image_keys(t);
  menu_keys(t);
  tray_keys(t);
  return t;
}

// The keys that Services answers itself (identity and the deep link).
const std::vector<std::string> kServiceKeys = {"plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                                               "plugin:app|supports_multiple_windows", "plugin:deep-link|get_current"};

}  // namespace

bool answer(const detail::CommandTable& table, Backend& backend, CommandMessage& message) {
  const auto* entry = table.find(message.name);
  if (!entry) return false;
  if (!entry->handler) {
    message.reply.reject(entry->unavailable);
    return true;
  }
  Args args(message);
  const auto& state = backend.services().framework_state;
  Context c{backend, message, args, *state, state};
  try {
    if (auto value = entry->handler(c)) message.reply.resolve(*value);
  } catch (const Refusal& r) {
    message.reply.reject(r.message);
  } catch (const std::exception& e) {
    message.reply.reject("Command " + message.name + " failed: " + e.what());
  }
  return true;
}

void install(const AppHandle& app) {
  std::weak_ptr<Backend> weak = app;
  auto table =
      std::make_shared<const CommandTable>(build_table(app->services().base_folders, app->services().appimage));
  app->services().framework_commands = [weak, table](CommandMessage& message) {
    auto strong = weak.lock();
    return strong && answer(*table, *strong, message);
  };
}

// The key lists are constants, read once from a table of their own.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = kServiceKeys;
    const CommandTable table = build_table(BaseFolders{});
    for (const auto& [k, _] : table.entries()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return all;
}

const std::vector<std::string>& unavailable_keys() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    const CommandTable table = build_table(BaseFolders{});
    for (const auto& [k, e] : table.entries())
      if (!e.handler) v.push_back(k);
    return v;
  }();
  return out;
}

void deliver_to_listeners(Backend& backend, const std::string& event, const nlohmann::ordered_json& payload,
                          const std::optional<std::string>& label) {
  auto& state = backend.services().framework_state;
  std::vector<Listener> chosen;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& l : state->listeners)
      if (l.event == event && (!label || !l.target || *l.target == *label)) chosen.push_back(l);
  }
  for (const auto& l : chosen)
    backend.call_page_callback(l.window, l.handler, ojson{{"event", event}, {"id", l.id}, {"payload", payload}});
}

std::expected<void, common::Error> open_with_system(const std::string& target, common::log::LogSink log) {
  if (target.empty()) return std::unexpected(common::Error::invalid_input("nothing to open"));
  // xdg-open takes no "--": a target that looks like an option is refused instead.
  if (target.front() == '-') return std::unexpected(common::Error::invalid_input("refusing to open `" + target + "`"));
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    return std::unexpected(common::Error::unavailable("cannot start xdg-open: " + std::string(std::strerror(rc))));
  // Without a desktop session xdg-open runs the viewer itself and waits for it: the opener is
  // reaped aside, and a failure it reports is logged.
  std::thread([pid, target, log = std::move(log)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      log.write_line("warn", "desktop", "xdg-open could not open the target",
                     "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }).detach();
  return {};
}

}  // namespace desktop::framework
