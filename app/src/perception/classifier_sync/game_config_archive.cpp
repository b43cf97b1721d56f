#include "perception/classifier_sync/game_config_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files/quiet_files.hpp"
#include "local_ai/resources/resource_manager.hpp"

namespace fs = std::filesystem;
using common::Error;

namespace perception::classifier_sync {

namespace {

using common::files::errno_text;

local_ai::resources::Rules rules(uint64_t max_total) {
  return {
      .unsafe_entry = "unsafe ZIP entry: ",
      .max_total_bytes = max_total,
      .size_overflow = "extracted game config size overflow",
      .too_large = "extracted game config exceeds the allowed size",
  };
}

}  // namespace

std::expected<std::string, Error> read_limited(const local_ai::resources::LimitedAnswer& answer, size_t limit) {
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(Error::failed("HTTP request failed status=" + answer.status_text));
  const std::string too_long = "HTTP response exceeds " + std::to_string(limit) + " bytes";
  if (answer.declared_length && *answer.declared_length > limit) return std::unexpected(Error::invalid_input(too_long));
  if (answer.over_limit || answer.body.size() > limit) return std::unexpected(Error::invalid_input(too_long));
  return answer.body;
}

std::expected<fs::path, Error> enclosed_name(std::string_view stored_name) {
  return local_ai::resources::enclosed_name(stored_name, rules(kMaxExtractedBytes));
}

std::expected<std::vector<ArchiveEntry>, Error> check_archive_bytes(std::string_view bytes, uint64_t max_total) {
  return local_ai::resources::check_archive_bytes(bytes, rules(max_total));
}

std::expected<void, Error> extract_archive(const fs::path& archive, const fs::path& destination, uint64_t max_total) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::failed(errno_text(errno)));
  ::close(fd);
  return local_ai::resources::extract_archive(archive, destination, rules(max_total));
}

}  // namespace perception::classifier_sync
