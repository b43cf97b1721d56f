#include "desktop/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "desktop/framework/framework_commands.hpp"
#include "desktop/gtk_backend_impl.hpp"
#include "desktop/session_instance.hpp"

namespace desktop {

// A new pixbuf of the RGBA image (the caller unrefs it), or null for an empty or short one.
GdkPixbuf* pixbuf_of(const TrayImage& image) {
  if (!image.width || !image.height || image.rgba.size() != size_t(image.width) * image.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  p->fn();
  return G_SOURCE_REMOVE;
}

// Before the toolkit starts: the program is known by its identifier, not by the file name of
// its executable. The Wayland application id then matches the desktop entry (so the desktop
// shows its icon and name), and the web engine keeps its data and cache in folders of that
// name under the user's data and cache folders.
void name_the_program(const std::string& identifier) {
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
}

// After the toolkit started (it sets its own window class while starting) and before any
// window: the X11 window class is the identifier too, and every window's icon is the theme's
// when the program is installed (a scalable one), else the image carried by the program.
void set_window_identity(const std::string& identifier, const std::optional<TrayImage>& image) {
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  if (!identifier.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), identifier.c_str())) {
    gtk_window_set_default_icon_name(identifier.c_str());
    return;
  }
  if (GdkPixbuf* pixbuf = image ? pixbuf_of(*image) : nullptr) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
}

}  // namespace

WebKitWebView* GtkBackend::Impl::on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto it = impl->windows.find("main");
  if (it == impl->windows.end()) it = impl->windows.begin();
  return it == impl->windows.end() ? nullptr : it->second.view;
}

void GtkBackend::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->owner->services().app_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), impl);
  impl->owner->services().log.write_line(
      "warn", "app", std::string("automation session started: ") + webkit_automation_session_get_id(session));
}

void GtkBackend::Impl::allow_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
}

GtkBackend::GtkBackend(std::shared_ptr<Services> services) : Backend(std::move(services)), impl_(new Impl) {
  impl_->owner = this;
  impl_->main_thread = std::this_thread::get_id();
}

GtkBackend::~GtkBackend() = default;

Backend::InstanceRole GtkBackend::claim_single_instance(const std::vector<std::string>& args) {
  // Later starts arrive on the default main context, which the GTK loop runs.
  auto role = SessionInstance::claim(
      services_->identifier, args, nullptr,
      [this](const std::vector<std::string>& later, const std::string& cwd) {
        deliver_second_start(*this, later, cwd);
      },
      impl_->instance, services_->log);
  if (role == InstanceRole::Primary)
    if (auto links = services_->deep_links_in(args); !links.empty())
      services_->set_current_deep_links(std::move(links));
  return role;
}

int GtkBackend::run(std::function<void()> setup) {
  impl_->main_thread = std::this_thread::get_id();
  name_the_program(services_->identifier);
  if (!gtk_init_check(nullptr, nullptr)) {
    services_->log.write_line("error", "desktop", "cannot open the display");
    return 1;
  }
  set_window_identity(services_->identifier, services_->window_icon);
  impl_->register_schemes();
  impl_->running = true;
  if (setup) post(std::move(setup));
  gtk_main();
  impl_->running = false;
  // Destroying a window removes it from the table, so take the table first.
  std::vector<GtkWidget*> left;
  for (auto& [label, w] : impl_->windows) left.push_back(w.window);
  impl_->windows.clear();
  for (GtkWidget* w : left) gtk_widget_destroy(w);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  impl_->stopped = true;
  return impl_->exit_code;
}

void GtkBackend::exit(int code) {
  post([this, code] {
    impl_->exit_code = code;
    if (services_->on_exit_requested) services_->on_exit_requested(code);
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkBackend::post(std::function<void()> fn) {
  // Always queued, never run on the spot: g_main_context_invoke would run `fn` on the calling
  // thread whenever no loop holds the context (before run() and after it), and GTK belongs
  // to the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_posted, new Posted{std::move(fn)}, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void GtkBackend::notify(const std::string& title, const std::string& body) {
  post([this, title, body] {
    if (!impl_->notify_ready) impl_->notify_ready = notify_init(services_->app_name.c_str());
    if (!impl_->notify_ready) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      services_->log.write_line("warn", "desktop", "notification not shown", error ? error->message : "");
      if (error) g_error_free(error);
    }
    g_object_unref(n);
  });
}

void GtkBackend::run_on_main(const std::function<void()>& fn) {
  on_main([&] { fn(); });
}

}  // namespace desktop
