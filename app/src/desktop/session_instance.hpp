#pragma once
// The program's single instance on the session bus, shared by both backends: the first start
// of a session owns the application's name (through GApplication); a later start hands its
// arguments and working directory to it and ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell.hpp"

typedef struct _GMainContext GMainContext;

namespace desktop {

class SessionInstance {
 public:
  using OnStart = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // Claims the name `id` (empty: "com.kestrova.app") for this start, whose whole argument list is `args`.
  // - Primary: `held` keeps the name; every later start reaches `on_start` from the loop that
  //   runs `context` (null: the default main context).
  // - Secondary: `args` and the working directory have been handed to the running instance.
  // Without a session bus, or with an identifier that is not a valid name, every start is
  // Primary and `held` stays empty (said in `log`).
  static Backend::InstanceRole claim(const std::string& id, const std::vector<std::string>& args, GMainContext* context,
                                     OnStart on_start, std::unique_ptr<SessionInstance>& held,
                                     const common::log::LogSink& log);
  ~SessionInstance();
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

 private:
  SessionInstance() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
