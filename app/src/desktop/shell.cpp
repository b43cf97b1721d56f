#include "desktop/shell.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "desktop/framework/framework_support.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"

namespace desktop {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(false, nlohmann::ordered_json("The command ended without an answer"));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(const nlohmann::ordered_json& value) const {
  if (!state_->done.exchange(true) && state_->sink) state_->sink(true, value);
}

void Reply::reject(const nlohmann::ordered_json& value) const {
  if (!state_->done.exchange(true) && state_->sink) state_->sink(false, value);
}

void Reply::reject(const std::string& message) const { reject(nlohmann::ordered_json(message)); }

bool Reply::completed() const { return state_->done.load(); }

namespace {

// The framework's own commands that this layer answers itself.
bool framework_command(const Services& s, const CommandMessage& m) {
  if (m.name == "plugin:app|name") {
    m.reply.resolve(s.app_name);
  } else if (m.name == "plugin:app|version") {
    m.reply.resolve(s.app_version);
  } else if (m.name == "plugin:app|identifier") {
    m.reply.resolve(s.identifier);
  } else if (m.name == "plugin:app|supports_multiple_windows") {
    m.reply.resolve(true);
  } else if (m.name == "plugin:deep-link|get_current") {
    auto current = s.current_deep_links();
    m.reply.resolve(current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> MessageDialog::buttons() const {
  std::vector<std::string> out;
  if (ok_first) out.push_back(ok_label);
  if (cancel_label) out.push_back(*cancel_label);
  if (!ok_first) out.push_back(ok_label);
  return out;
}

std::optional<std::vector<std::string>> Services::current_deep_links() const {
  std::lock_guard lock(deep_link_mutex_);
  return current_deep_links_;
}

void Services::set_current_deep_links(std::vector<std::string> urls) {
  std::lock_guard lock(deep_link_mutex_);
  current_deep_links_ = std::move(urls);
}

std::vector<std::string> Services::deep_links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    auto colon = args[i].find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = common::text::to_lower_ascii(std::string_view(args[i]).substr(0, colon));
    for (const auto& s : url_schemes)
      if (common::text::to_lower_ascii(s) == scheme) {
        out.push_back(args[i]);
        break;
      }
  }
  return out;
}

void deliver_second_start(Backend& backend, const std::vector<std::string>& args, const std::string& cwd) {
  Services& s = backend.services();
  if (s.on_second_instance) s.on_second_instance(args, cwd);
  auto links = s.deep_links_in(args);
  if (links.empty()) return;
  s.set_current_deep_links(links);
  if (s.on_deep_link)
    for (const auto& url : links) s.on_deep_link(url);
  backend.emit("deep-link://new-url", nlohmann::ordered_json(links));
}

Services::Services() : framework_state(std::make_shared<framework::detail::FrameworkState>()) {}

void Services::invoke(CommandMessage message, CallOrigin origin) {
  if (authority) {
    if (auto allowed = authority->check(message.name, message.window_label, origin == CallOrigin::AppPage); !allowed) {
      message.reply.reject(allowed.error().message());
      return;
    }
  } else {
    message.reply.reject("Command " + message.name + " not allowed by ACL");
    return;
  }
  if (framework_command(*this, message)) return;
  bool handled = false;
  if (message.name.starts_with("plugin:")) {
    if (framework_commands) handled = framework_commands(message);
  } else if (dispatcher) {
    handled = dispatcher(message);
  }
  if (!handled) message.reply.reject("Command " + message.name + " not found");
}

SchemeResponse serve_app_scheme(const Services& services, const std::string& path) {
  SchemeResponse r;
  std::optional<desktop::Resolved> found;
  if (services.assets) {
    std::string p = path;
    if (auto q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
    if (auto decoded = percent_decode(p)) found = desktop::resolve(*services.assets, *decoded, nullptr, services.log);
  }
  if (!found) {
    r.status = 404;
    r.media_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.media_type = std::string(desktop::media_type(found->key));
  r.body = std::move(found->bytes);
  if (found->key.ends_with(".html") && !services.content_security_policy.empty())
    r.headers.emplace_back("Content-Security-Policy", services.content_security_policy);
  return r;
}

std::string bridge_script(const std::string& post) {
  return R"JS((function () {
  if (window.__KESTROVA__) return;
  var pending = new Map();
  var listeners = new Map();
  var callbacks = new Map();
  var next = 1;
  // Callback numbers outlive a page in the shell's tables (listeners): each page starts its
  // own at a random place, so a later page never receives an earlier page's deliveries.
  var nextCallback = 1 + Math.floor(Math.random() * 0x7fff0000);
  function send(message) { )JS" +
         post + R"JS(; }
  window.__KESTROVA__ = Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          send({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    // A page function that the shell may call back (event listeners, menu and tray
    // handlers): its number goes to a command as its `handler`.
    callback: function (fn, once) {
      var id = nextCallback++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) { callbacks.delete(id); },
    _callback: function (id, payload) {
      var c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      try { c.fn(payload); } catch (e) { console.error(e); }
    },
    listen: function (event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return function () { listeners.get(event).delete(handler); };
    },
    _reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    _event: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      set.forEach(function (h) { try { h(payload); } catch (e) { console.error(e); } });
    }
  });
})();)JS";
}

// Backends without a tray of their own have nothing to change in place.
bool Backend::has_tray(const std::string&) const { return false; }
std::expected<void, common::Error> Backend::set_tray_item_text(const std::string& item_id, const std::string&) {
  return std::unexpected(common::Error::not_found("menu item `" + item_id + "` not found"));
}
std::expected<void, common::Error> Backend::set_tray_item_checked(const std::string& item_id, bool) {
  return std::unexpected(common::Error::not_found("menu item `" + item_id + "` not found"));
}
std::expected<void, common::Error> Backend::set_tray_tooltip(const std::string& tray_id, const std::string&) {
  return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
}
std::expected<void, common::Error> Backend::set_tray_icon(const std::string& tray_id, const TrayImage&) {
  return std::unexpected(common::Error::not_found("tray icon `" + tray_id + "` not found"));
}

// Backends without these use their plain window and tray operations.
std::expected<void, common::Error> Backend::create_tray(TrayConfig tray) {
  set_tray(std::move(tray));
  return {};
}

std::expected<void, common::Error> Backend::window_step(const std::string& label, WindowStep) {
  if (!show_window(label)) return std::unexpected(common::Error::not_found("window `" + label + "` not found"));
  return {};
}

void Backend::set_app_menu(std::vector<MenuItem>) {}

}  // namespace desktop
