#include "desktop/session_instance.hpp"

#include <gio/gio.h>

namespace desktop {

struct SessionInstance::Impl {
  GApplication* application = nullptr;
  OnStart on_start;

  ~Impl() {
    if (application) g_object_unref(application);
  }

  // A later start of the program: its arguments and working directory.
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (impl->on_start) impl->on_start(args, cwd ? cwd : "");
    return 0;
  }
};

SessionInstance::~SessionInstance() = default;

Backend::InstanceRole SessionInstance::claim(const std::string& name, const std::vector<std::string>& args,
                                             GMainContext* context, OnStart on_start,
                                             std::unique_ptr<SessionInstance>& held, const common::log::LogSink& log) {
  if (held) return Backend::InstanceRole::Primary;
  const std::string id = name.empty() ? "com.kestrova.app" : name;
  if (!g_application_id_is_valid(id.c_str())) {
    log.write_line("warn", "desktop", "no single instance: the identifier is not a valid application id", id);
    return Backend::InstanceRole::Primary;
  }
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // The name's object is exported on the context that is the thread's default while it is
  // registered: later starts are delivered from the loop of that context.
  if (context) g_main_context_push_thread_default(context);
  GError* error = nullptr;
  const bool registered = g_application_register(application, nullptr, &error);
  if (context) g_main_context_pop_thread_default(context);
  if (!registered) {
    log.write_line("warn", "desktop", "no single instance: the session bus is not available",
                   error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(application);
    return Backend::InstanceRole::Primary;
  }
  if (g_application_get_is_remote(application)) {
    // Another instance holds the name: hand it this start (GApplication sends the working
    // directory along) and end here.
    std::vector<std::string> copy = args;
    if (copy.empty()) copy.emplace_back("app");
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_application_run(application, static_cast<int>(copy.size()), argv.data());
    g_object_unref(application);
    return Backend::InstanceRole::Secondary;
  }
  std::unique_ptr<SessionInstance> instance(new SessionInstance);
  instance->impl_ = std::make_unique<Impl>();
  instance->impl_->application = application;
  instance->impl_->on_start = std::move(on_start);
  g_signal_connect(application, "command-line", G_CALLBACK(&Impl::on_command_line), instance->impl_.get());
  held = std::move(instance);
  return Backend::InstanceRole::Primary;
}

}  // namespace desktop
