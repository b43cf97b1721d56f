#include "perception/game_config_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "local_ai/resource_manager.hpp"

namespace fs = std::filesystem;
using error::Error;

namespace game_config_sync {

namespace {

constexpr std::string_view kTooLarge = "extracted game config exceeds the allowed size";
constexpr size_t kCopyBlock = 64 * 1024;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<Error> failed(std::string message) { return std::unexpected(Error::failed(std::move(message))); }
std::unexpected<Error> unsafe(std::string_view name) {
  return std::unexpected(Error::invalid_input("unsafe ZIP entry: " + std::string(name)));
}
std::string system_text(int err) { return std::generic_category().message(err); }

std::expected<std::vector<ArchiveEntry>, Error> check_entries(zip_t* z, uint64_t max_total) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return failed(zip_strerror(z));
  std::vector<ArchiveEntry> entries;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return failed(zip_strerror(z));
    ArchiveEntry entry;
    entry.index = i;
    entry.name = st.name;
    auto relative = enclosed_name(entry.name);
    if (!relative) return std::unexpected(relative.error());
    entry.relative = std::move(*relative);
    entry.directory = entry.name.ends_with('/') || entry.name.ends_with('\\');
    if (!entry.directory && !entry.relative.empty()) {
      entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      if (total + entry.size < total) return std::unexpected(Error::invalid_input("extracted game config size overflow"));
      total += entry.size;
      if (total > max_total) return std::unexpected(Error::invalid_input(std::string(kTooLarge)));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Copies one file entry to `path`, never more than its declared size.
std::expected<void, Error> write_entry(zip_t* z, const ArchiveEntry& entry, const fs::path& path) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, entry.index, 0));
  if (!file) return failed(zip_strerror(z));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failed(ec.message());
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return failed(system_text(errno));
  std::vector<char> buffer(kCopyBlock);
  uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return failed(zip_file_strerror(file.get()));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > entry.size) return std::unexpected(Error::invalid_input(std::string(kTooLarge)));
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(out.fd, buffer.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(system_text(errno));
      off += w;
    }
  }
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return failed(system_text(errno));
  return {};
}

std::expected<ZipHandle, Error> open_archive(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(system_text(errno));
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(text);
  }
  return ZipHandle(z);
}

}  // namespace

std::expected<std::string, Error> read_limited(const resource_manager::LimitedAnswer& answer, size_t limit) {
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(Error::failed("HTTP request failed status=" + answer.status_text));
  const std::string too_long = "HTTP response exceeds " + std::to_string(limit) + " bytes";
  if (answer.declared_length && *answer.declared_length > limit) return std::unexpected(Error::invalid_input(too_long));
  if (answer.over_limit || answer.body.size() > limit) return std::unexpected(Error::invalid_input(too_long));
  return answer.body;
}

std::expected<fs::path, Error> enclosed_name(std::string_view stored_name) {
  if (stored_name.find('\0') != std::string_view::npos) return unsafe(stored_name);
  if (stored_name.starts_with('/')) return unsafe(stored_name);
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= stored_name.size()) {
    size_t end = stored_name.find('/', start);
    if (end == std::string_view::npos) end = stored_name.size();
    const std::string_view element = stored_name.substr(start, end - start);
    if (element == "..") {
      if (elements.empty()) return unsafe(stored_name);
      elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  fs::path out;
  for (std::string_view element : elements) out /= std::string(element);
  return out;
}

std::expected<std::vector<ArchiveEntry>, Error> check_archive_bytes(std::string_view bytes, uint64_t max_total) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(text);
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(text);
  }
  zip_error_fini(&error);
  ZipHandle handle(z);
  return check_entries(z, max_total);
}

std::expected<void, Error> extract_archive(const fs::path& archive, const fs::path& destination, uint64_t max_total) {
  auto z = open_archive(archive);
  if (!z) return std::unexpected(z.error());
  auto entries = check_entries(z->get(), max_total);
  if (!entries) return std::unexpected(entries.error());
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return failed(ec.message());
  for (const ArchiveEntry& entry : *entries) {
    if (entry.relative.empty()) continue;
    const fs::path path = destination / entry.relative;
    if (entry.directory) {
      fs::create_directories(path, ec);
      if (ec) return failed(ec.message());
      continue;
    }
    if (auto written = write_entry(z->get(), entry, path); !written) return written;
  }
  return {};
}

}  // namespace game_config_sync
