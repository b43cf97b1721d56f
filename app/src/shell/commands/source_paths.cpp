#include "shell/commands/source_paths.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"
#include "media/kestrova_ffi.hpp"

extern char** environ;

namespace shell::commands {

namespace fs = std::filesystem;

namespace {

std::string probe_context(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!common::text::is_valid_utf8(ext)) ext.clear();
  return "probe_id=" + common::crypto::uuid_v4() + " source_ref=" + common::crypto::sha256_hex(path).substr(0, 16) +
         " source_ext=" + ext;
}

struct ProbeOutcome {
  double duration = 0;
  uintmax_t size = 0;
  kt_media_info info{};
};

std::expected<ProbeOutcome, common::Error> probe_checked(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return std::unexpected(common::Error::failed("Unable to access the source video: " + ec.message()));
  ProbeOutcome out;
  out.size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (!fs::is_regular_file(status) || ec || out.size == 0)
    return std::unexpected(common::Error::invalid_input("Select a non-empty video file"));
  auto info = media::probe_media(path);
  if (!info) return std::unexpected(info.error());
  out.info = *info;
  out.duration = info->duration_sec;
  if (!std::isfinite(out.duration) || out.duration <= 0)
    return std::unexpected(common::Error::failed("Unable to determine a valid source video duration"));
  return out;
}

// Runs `argv` and waits; the exit status in words when it is not 0.
std::expected<void, common::Error> run_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::unexpected(common::Error::failed("failed to reveal file: " + std::string(std::strerror(rc))));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(common::Error::failed("failed to reveal file: " + std::string(std::strerror(errno))));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string words = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                              : "signal: " + std::to_string(WTERMSIG(status));
  return std::unexpected(common::Error::failed(args[0] + " exited with status " + words));
}

std::string file_uri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::expected<double, common::Error> probe_source_video(const std::string& path, const common::log::LogSink& log) {
  const std::string context = probe_context(path);
  log.log_event("info", "media-probe", "probe started " + context);
  auto probed = probe_checked(path);
  if (!probed) {
    log.log_error("media-probe", "probe failed " + context, probed.error().message());
    return std::unexpected(probed.error());
  }
  log.log_event("info", "media-probe",
                "probe completed " + context + " source_size_bytes=" + std::to_string(probed->size) +
                    " duration_sec=" + common::text::fixed(probed->duration, 6) + " width=" +
                    std::to_string(probed->info.width) + " height=" + std::to_string(probed->info.height) +
                    " frame_rate=" + common::text::fixed(probed->info.frame_rate, 6));
  return probed->duration;
}

std::expected<VideoResolution, common::Error> probe_source_video_resolution(const std::string& path) {
  auto info = media::probe_media(path);
  if (!info) return std::unexpected(info.error());
  if (info->width < 2 || info->height < 2)
    return std::unexpected(common::Error::failed("Unable to determine a valid source video resolution"));
  const auto shown = media::displayed_size(*info);
  return VideoResolution{shown.width, shown.height};
}

std::optional<fs::path> resolve_task_source_video_path(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  return fs::path(path);
}

std::expected<fs::path, common::Error> resolve_source_video_path(const state::TaskStore& store,
                                                                 const std::string& local_id) {
  auto task = store.task(common::text::trimmed(local_id));
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  auto path = resolve_task_source_video_path(task->sourceVideoPath);
  if (!path) return std::unexpected(common::Error::not_found("Source video file not found"));
  return *path;
}

std::expected<void, common::Error> reveal_path_in_file_manager(const fs::path& path,
                                                               const std::vector<std::vector<std::string>>& programs) {
  std::vector<std::vector<std::string>> order = programs;
  if (order.empty()) {
    order.push_back({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                     "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                     "['" + file_uri(path) + "']", ""});
    order.push_back({"xdg-open", path.parent_path().string()});
  }
  std::expected<void, common::Error> last =
      std::unexpected(common::Error::failed("failed to reveal file: no file manager"));
  for (const auto& program : order) {
    last = run_and_wait(program);
    if (last) return last;
  }
  return last;
}

std::expected<void, common::Error> reveal_task_source(const state::TaskStore& store, const std::string& local_id) {
  auto task = store.task(common::text::trimmed(local_id));
  if (!task) return std::unexpected(common::Error::not_found("Task not found"));
  std::error_code ec;
  if (!fs::is_regular_file(task->sourceVideoPath, ec))
    return std::unexpected(common::Error::not_found("Local source video was not found"));
  return reveal_path_in_file_manager(task->sourceVideoPath);
}

}  // namespace shell::commands
