#include "local_ai/resources/safe_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "local_ai/resources/resource_manager.hpp"

namespace fs = std::filesystem;
using common::Error;

namespace local_ai::resources {

namespace {

constexpr size_t kCopyBlock = 64 * 1024;

// Archive-made attribute systems (the "version made by" high byte).
constexpr uint8_t kMadeOnDos = 0;
constexpr uint8_t kMadeOnUnix = 3;
constexpr uint8_t kMadeOnNtfs = 10;
constexpr uint8_t kMadeOnVfat = 14;
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<Error> failed(std::string message) { return std::unexpected(Error::failed(std::move(message))); }
std::unexpected<Error> refused(std::string_view message) {
  return std::unexpected(Error::invalid_input(std::string(message)));
}
std::unexpected<Error> unsafe(const Rules& rules, std::string_view name) {
  return std::unexpected(Error::invalid_input(std::string(rules.unsafe_entry) + std::string(name)));
}
std::string zip_system_text(int err) { return std::generic_category().message(err); }
std::string described(const Rules& rules, Step step, const fs::path& path, const std::string& cause) {
  return rules.describe ? rules.describe(step, path, cause) : cause;
}

bool starts_with_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// The permission bits an entry carries, or nothing; refused for an entry that is neither a
// plain file nor a folder (a link, a device, a pipe, a socket).
std::expected<std::optional<mode_t>, Error> entry_mode(zip_t* z, zip_uint64_t index, std::string_view name,
                                                       const Rules& rules) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0 || attributes == 0)
    return std::optional<mode_t>{};
  if (opsys == kMadeOnUnix) {
    mode_t mode = attributes >> 16;
    mode_t type = mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return unsafe(rules, name);
    return std::optional<mode_t>{mode};
  }
  if (opsys == kMadeOnDos || opsys == kMadeOnNtfs || opsys == kMadeOnVfat) {
    mode_t mode = (attributes & kDosDirectory) ? 040775 : 0100664;
    if (attributes & kDosReadOnly) mode &= 0555;
    return std::optional<mode_t>{mode};
  }
  return std::optional<mode_t>{};
}

// Count, names, kinds and declared sizes of every entry, in archive order.
std::expected<std::vector<Entry>, Error> check_entries(zip_t* z, const Rules& rules) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return failed(zip_strerror(z));
  std::vector<Entry> entries;
  if (rules.max_entries) {
    if (static_cast<uint64_t>(count) > *rules.max_entries) return refused(rules.too_many_entries);
    entries.reserve(static_cast<size_t>(count));
  }
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return failed(zip_strerror(z));
    Entry entry;
    entry.index = i;
    entry.name = st.name;
    auto relative = enclosed_name(entry.name, rules);
    if (!relative) return std::unexpected(relative.error());
    entry.relative = std::move(*relative);
    entry.directory = entry.name.ends_with('/') || entry.name.ends_with('\\');
    if (rules.read_modes) {
      auto mode = entry_mode(z, i, entry.name, rules);
      if (!mode) return std::unexpected(mode.error());
      entry.mode = *mode;
    }
    if (!entry.directory && !entry.relative.empty()) {
      entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      if (total + entry.size < total) return refused(rules.size_overflow);
      total += entry.size;
      if (total > rules.max_total_bytes) return refused(rules.too_large);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Copies `reader` into `writer` 64 KiB at a time, for an extraction without a store.
std::expected<void, Error> copy_plain(const local_ai::resources::ChunkReader& reader,
                                      const local_ai::resources::ChunkWriter& writer) {
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    auto got = reader(buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto ok = writer(buffer.data(), *got); !ok) return std::unexpected(ok.error());
  }
}

// Copies one file entry to `path`, never more than its declared size.
std::expected<void, Error> write_entry(zip_t* z, const Entry& entry, const fs::path& path, const Rules& rules,
                                       const local_ai::resources::ResourceStore* store) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, entry.index, 0));
  if (!file) return failed(zip_strerror(z));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failed(described(rules, Step::kCreate, path.parent_path(), ec.message()));
  FdCloser out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return failed(described(rules, Step::kCreate, path, zip_system_text(errno)));
  uint64_t read_so_far = 0;
  bool past_declared_size = false;
  auto reader = [&](char* buffer, size_t capacity) -> std::expected<size_t, Error> {
    const zip_int64_t n = zip_fread(file.get(), buffer, capacity);
    if (n < 0) return failed(zip_file_strerror(file.get()));
    read_so_far += static_cast<uint64_t>(n);
    if (read_so_far > entry.size) {
      past_declared_size = true;
      return failed(std::string(rules.too_large));
    }
    return static_cast<size_t>(n);
  };
  auto writer = [&](const char* data, size_t size) -> std::expected<void, Error> {
    for (size_t off = 0; off < size;) {
      const ssize_t w = ::write(out.fd, data + off, size - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(described(rules, Step::kWrite, path, zip_system_text(errno)));
      off += static_cast<size_t>(w);
    }
    return {};
  };
  std::expected<void, Error> copied;
  if (store) {
    if (auto done = local_ai::resources::copy_interruptible(*store, reader, writer); !done)
      copied = std::unexpected(done.error());
  } else {
    copied = copy_plain(reader, writer);
  }
  if (!copied && past_declared_size) return refused(rules.too_large);
  if (!copied) return copied;
  if (entry.mode && ::fchmod(out.fd, *entry.mode & 07777) != 0)
    return failed(described(rules, Step::kSetPermissions, path, zip_system_text(errno)));
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return failed(described(rules, Step::kWrite, path, zip_system_text(errno)));
  return {};
}

std::expected<ZipHandle, Error> open_archive(const fs::path& archive, const Rules& rules) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(described(rules, Step::kOpenArchive, archive, text));
  }
  return ZipHandle(z);
}

}  // namespace

std::expected<fs::path, Error> enclosed_name(std::string_view stored_name, const Rules& rules) {
  if (stored_name.find('\0') != std::string_view::npos) return unsafe(rules, stored_name);
  if (stored_name.starts_with('/')) return unsafe(rules, stored_name);
  if (rules.backslash_separates && (stored_name.starts_with('\\') || starts_with_drive(stored_name)))
    return unsafe(rules, stored_name);
  const std::string_view separators = rules.backslash_separates ? "/\\" : "/";
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= stored_name.size()) {
    size_t end = stored_name.find_first_of(separators, start);
    if (end == std::string_view::npos) end = stored_name.size();
    const std::string_view element = stored_name.substr(start, end - start);
    if (element == "..") {
      if (elements.empty()) return unsafe(rules, stored_name);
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

std::expected<std::vector<Entry>, Error> check_archive_bytes(std::string_view bytes, const Rules& rules) {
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
  return check_entries(z, rules);
}

std::expected<void, Error> extract_archive(const fs::path& archive, const fs::path& target, const Rules& rules,
                                           const local_ai::resources::ResourceStore* store) {
  auto z = open_archive(archive, rules);
  if (!z) return std::unexpected(z.error());
  auto entries = check_entries(z->get(), rules);
  if (!entries) return std::unexpected(entries.error());
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return failed(described(rules, Step::kCreate, target, ec.message()));
  for (const Entry& entry : *entries) {
    if (entry.relative.empty()) continue;
    const fs::path path = target / entry.relative;
    if (entry.directory) {
      fs::create_directories(path, ec);
      if (ec) return failed(described(rules, Step::kCreate, path, ec.message()));
      continue;
    }
    if (auto written = write_entry(z->get(), entry, path, rules, store); !written) return written;
  }
  return {};
}

}  // namespace local_ai::resources
