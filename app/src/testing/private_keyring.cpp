#include "testing/private_keyring.hpp"
#include "testing/processes.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::stop_process;

extern char** environ;

namespace testing_support {
namespace {

constexpr const char* kPassword = "kestrova-test";

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts `argv` with `env` (NAME=value overrides of our own environment); the child dies
// with us. Gives pipes to its standard input and output when asked.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipe_in, bool pipe_out) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& o : env)
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
    if (!overridden) env_strings.push_back(entry);
  }
  for (const auto& o : env) env_strings.push_back(o);
  std::vector<char*> c_env;
  for (auto& s : env_strings) c_env.push_back(s.data());
  c_env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& s : args) c_args.push_back(s.data());
  c_args.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (pipe_in) ::dup2(in_pipe[0], 0);
    if (pipe_out) ::dup2(out_pipe[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    if (!pipe_in) ::dup2(devnull, 0);
    if (!pipe_out) ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  Spawned s;
  s.pid = pid;
  if (pipe_in) {
    ::close(in_pipe[0]);
    s.stdin_fd = in_pipe[1];
  }
  if (pipe_out) {
    ::close(out_pipe[1]);
    s.stdout_fd = out_pipe[0];
  }
  return s;
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

}  // namespace

PrivateKeyring& PrivateKeyring::instance() {
  static PrivateKeyring keyring;
  return keyring;
}

PrivateKeyring::PrivateKeyring() {
  char tmpl[] = "/tmp/kestrova-keyring-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = std::string("cannot create a folder for the private keyring: ") + std::strerror(errno);
    return;
  }
  root_ = tmpl;
  std::filesystem::create_directories(home() / "data");
  std::filesystem::create_directories(root_ / "runtime");
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  if (!start_bus()) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  start_keyring();
}

PrivateKeyring::~PrivateKeyring() {
  stop_process(keyring_pid_);
  stop_process(bus_pid_);
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool PrivateKeyring::start_bus() {
  // A bus of our own with no service folders: nothing is started on demand, so a stopped
  // keyring stays stopped.
  const auto config = root_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << root_.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  Spawned bus =
      spawn({find_program("dbus-daemon"), "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {},
            false, true);
  if (bus.pid <= 0) {
    error_ = "cannot start dbus-daemon";
    return false;
  }
  bus_pid_ = bus.pid;
  std::string line;
  char c = 0;
  while (::read(bus.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(bus.stdout_fd);
  if (line.empty()) {
    error_ = "dbus-daemon printed no address";
    stop_process(bus_pid_);
    return false;
  }
  bus_address_ = line;
  return true;
}

bool PrivateKeyring::start_keyring() {
  if (bus_pid_ <= 0) return false;
  if (keyring_pid_ > 0) return true;
  Spawned daemon =
      spawn({find_program("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"},
            {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "HOME=" + home().string(),
             "XDG_DATA_HOME=" + (home() / "data").string(), "XDG_CONFIG_HOME=" + (home() / "config").string(),
             "XDG_CACHE_HOME=" + (home() / "cache").string(), "XDG_RUNTIME_DIR=" + (root_ / "runtime").string()},
            true, false);
  if (daemon.pid <= 0) {
    error_ = "cannot start gnome-keyring-daemon";
    return false;
  }
  keyring_pid_ = daemon.pid;
  // The daemon reads the login password from its standard input, then unlocks (or creates)
  // the login keyring with it.
  (void)!::write(daemon.stdin_fd, kPassword, std::strlen(kPassword));
  ::close(daemon.stdin_fd);
  if (!wait_for_service()) {
    stop_process(keyring_pid_);
    return false;
  }
  error_.clear();
  return true;
}

void PrivateKeyring::stop_keyring() {
  stop_process(keyring_pid_);
  secret_service_disconnect();
}

bool PrivateKeyring::wait_for_service() {
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (conn == nullptr) {
    error_ = std::string("cannot connect to the private bus: ") + (err ? err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  // Ready once the default collection exists (the daemon names itself first, then opens
  // the login keyring).
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply =
        g_dbus_connection_call_sync(conn, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (reply != nullptr) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      ready = path != nullptr && std::strcmp(path, "/") != 0;
      g_variant_unref(reply);
    }
    if (!ready) {
      int status = 0;
      if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
        keyring_pid_ = -1;
        error_ = "gnome-keyring-daemon ended at start-up";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  g_object_unref(conn);
  if (!ready && error_.empty()) error_ = "the private keyring did not come up";
  return ready;
}

}  // namespace testing_support
