#include "local_ai/runtime/local_ai_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/log/logger.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"

namespace fs = std::filesystem;

namespace local_ai::runtime {
namespace {

constexpr size_t kReadBufferBytes = 8192;

// The line without every trailing line feed and carriage return, in any order.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

fs::path local_ai_log_folder(const fs::path& data_dir) { return data_dir / "local-ai"; }

std::string local_ai_log_file_name(std::chrono::system_clock::time_point now) {
  return "local-ai-" + common::local_date(now) + ".log";
}

std::string local_ai_log_line(std::chrono::system_clock::time_point now, std::string_view log_name,
                              std::string_view stream, std::string_view text) {
  std::string line = common::local_datetime_millis(now);
  line += " [";
  line += log_name;
  line += "] [";
  line += stream;
  line += "] ";
  line += common::log::escape_line_breaks(text);
  line += '\n';
  return line;
}

void append_local_ai_log(const fs::path& folder, std::string_view log_name, std::string_view stream,
                         std::string_view text) {
  // The day of the file name and the time of the line are read apart, as the day may turn
  // between the two.
  const fs::path file = folder / local_ai_log_file_name(std::chrono::system_clock::now());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string line = local_ai_log_line(std::chrono::system_clock::now(), log_name, stream, text);
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
}

void copy_output_lines(::runtime::Fd pipe, const fs::path& folder, const std::string& log_name,
                       const std::string& stream) {
  char buffer[kReadBufferBytes];
  std::string line;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      append_local_ai_log(folder, log_name, stream,
                          std::string("failed to read runtime log stream: ") + std::strerror(errno));
      return;
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, end + 1));
      chunk.remove_prefix(end + 1);
      append_local_ai_log(folder, log_name, stream, common::text::lossy_utf8(without_line_end(line)));
      line.clear();
    }
  }
  if (!line.empty()) append_local_ai_log(folder, log_name, stream, common::text::lossy_utf8(without_line_end(line)));
}

std::expected<void, common::Error> capture_output(::runtime::Fd pipe, const fs::path& folder,
                                                  const std::string& log_name, const std::string& stream) {
  try {
    std::thread(copy_output_lines, std::move(pipe), folder, log_name, stream).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(common::Error::unavailable(e.what()));
  }
  return {};
}

}  // namespace local_ai::runtime
