#include "testing/session_stand_ins.hpp"

#include <gio/gio.h>

namespace testing_support {
namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

struct SessionStandIns::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Notification> notifications;
  std::optional<Item> item;
  uint32_t next_id = 1;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  bool started = false;
  std::string error;

  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant *actions = nullptr, *hints = nullptr;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      uint32_t id;
      {
        std::lock_guard lock(s->mutex);
        s->notifications.push_back({app, summary, body});
        id = s->next_id++;
      }
      g_variant_unref(actions);
      g_variant_unref(hints);
      s->cv.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "CloseNotification" || m == "RegisterStatusNotifierHost") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "stand-in", "kestrova-tests", "1.0", "1.2"));
    } else if (m == "RegisterStatusNotifierItem") {
      const gchar* what = nullptr;
      g_variant_get(params, "(&s)", &what);
      Item item = what[0] == '/' ? Item{sender, what} : Item{what, "/StatusNotifierItem"};
      {
        std::lock_guard lock(s->mutex);
        s->item = item;
      }
      s->cv.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      std::string full = item.service + item.path;
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", iface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no %s", method);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* s = static_cast<State*>(data);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(s->mutex);
    if (s->item) g_variant_builder_add(&b, "s", (s->item->service + s->item->path).c_str());
    return g_variant_builder_end(&b);
  }

  bool own(const char* name) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      error = std::string("cannot own ") + name + ": " + (err ? err->message : "");
      if (err) g_error_free(err);
      return false;
    }
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    if (code != 1) error = std::string("cannot own ") + name;
    return code == 1;
  }

  void run(const std::string& address) {
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!connection) {
      error = std::string("cannot connect: ") + (err ? err->message : "");
      if (err) g_error_free(err);
    } else {
      static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[1], &vtable, this,
                                        nullptr, nullptr);
      own("org.freedesktop.Notifications");
      if (error.empty()) own("org.kde.StatusNotifierWatcher");
    }
    {
      std::lock_guard lock(mutex);
      started = true;
    }
    cv.notify_all();
    if (error.empty()) g_main_loop_run(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
  }
};

SessionStandIns::SessionStandIns(const std::string& bus_address) : state_(std::make_shared<State>()) {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  thread_ = std::thread([s = state_, bus_address] { s->run(bus_address); });
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->started; });
  error_ = state_->error;
}

SessionStandIns::~SessionStandIns() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // The loop may not have started when setting up failed.
  if (!error_.empty()) g_main_loop_quit(state_->loop);
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::vector<SessionStandIns::Notification> SessionStandIns::notifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

bool SessionStandIns::wait_for_notifications(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->notifications.size() >= count; });
}

std::optional<SessionStandIns::Item> SessionStandIns::wait_for_item(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, limit, [&] { return state_->item.has_value(); });
  return state_->item;
}

std::string SessionStandIns::item_property(const Item& item, const std::string& name) const {
  GVariant* r = g_dbus_connection_call_sync(state_->connection, item.service.c_str(), item.path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  } else {
    gchar* text = g_variant_print(v, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

namespace {

// The (id, label) pairs of the menu's top level.
std::vector<std::pair<int, std::string>> menu_entries(GDBusConnection* c, const std::string& service,
                                                      const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* props[] = {"label", "type", nullptr};
  GVariant* r = g_dbus_connection_call_sync(c, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
    std::string label;
    const gchar* type = nullptr;
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator")
      label = "-";
    else if (g_variant_lookup(properties, "label", "&s", &text))
      label = text;
    out.emplace_back(id, label);
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

}  // namespace

std::vector<std::string> SessionStandIns::menu_labels(const Item& item) const {
  std::vector<std::string> out;
  for (auto& [id, label] : menu_entries(state_->connection, item.service, item_property(item, "Menu")))
    out.push_back(label);
  return out;
}

bool SessionStandIns::click_menu_entry(const Item& item, const std::string& label) const {
  for (auto& [id, l] : menu_entries(state_->connection, item.service, item_property(item, "Menu"))) {
    if (l != label) continue;
    GVariant* r = g_dbus_connection_call_sync(state_->connection, item.service.c_str(),
                                              item_property(item, "Menu").c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

}  // namespace testing_support
