#include "package.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "common/files/atomic_file.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace update_helper {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSealBytes = size_t(64) << 20;
constexpr const char* kRequiredPrograms[] = {"bin/app", "bin/kestrova-update-helper"};
constexpr const char* kRequiredFiles[] = {"lib/libkestrova_core.so"};

ToolResult failure(int status, std::string text) { return {status, std::move(text) + "\n"}; }

// ---- entry names and kinds ----------------------------------------------------------------

enum class Kind { Folder, File, Link };

struct Entry {
  zip_uint64_t index = 0;
  std::string path;  // inside the package, without a trailing "/"
  Kind kind = Kind::File;
  bool executable = false;
  uint64_t size = 0;
};

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

std::expected<Archive, common::Error> open_archive(const fs::path& package) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(common::Error::failed(package.string() + ": not a readable package: " + text));
  }
  return Archive(archive);
}

// A relative path of non-empty components, none "." or "..", no control characters.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/' || !common::text::is_valid_utf8(path))
    return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether a link at `link_path` (inside the package) pointing at `target` stays in the folder.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.size() > kMaxPathBytes) return false;
  std::vector<std::string> where;
  for (const auto& part : fs::path(std::string(link_path)).parent_path()) where.push_back(part.string());
  for (const auto& part : fs::path(std::string(target))) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (where.size() <= 1) return false;  // above kestrova/
      where.pop_back();
    } else {
      where.push_back(p);
    }
  }
  return true;
}

std::expected<std::string, common::Error> read_entry(zip_t* archive, const Entry& e, uint64_t limit) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, e.index, 0), zip_fclose);
  if (!file) return std::unexpected(common::Error::failed(e.path + ": cannot be read: " + zip_strerror(archive)));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0)
      return std::unexpected(common::Error::failed(e.path + ": cannot be read: " + zip_file_strerror(file.get())));
    if (n == 0) break;
    if (bytes.size() + size_t(n) > limit)
      return std::unexpected(common::Error::failed(e.path + ": longer than announced"));
    bytes.append(buffer, size_t(n));
  }
  return bytes;
}

// The package's entries, checked: kinds, names, duplicates, limits and links.
std::expected<std::vector<Entry>, common::Error> entries_of(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return std::unexpected(common::Error::failed("the package's entries cannot be listed"));
  if (uint64_t(count) > kMaxEntries)
    return std::unexpected(common::Error::failed("the package holds " + std::to_string(count) + " entries, more than " +
                                                 std::to_string(kMaxEntries)));
  std::vector<Entry> entries;
  std::set<std::string> seen;
  uint64_t total = 0;
  const std::string root = std::string(kFolderName) + "/";
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return std::unexpected(common::Error::failed("entry " + std::to_string(i) + " cannot be read"));
    std::string name = st.name;
    if (name.size() > kMaxPathBytes)
      return std::unexpected(common::Error::failed("an entry's path is " + std::to_string(name.size()) +
                                                   " bytes long, more than " + std::to_string(kMaxPathBytes)));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
      return std::unexpected(
          common::Error::failed(common::text::trimmed(name.substr(0, 200)) + ": an entry without a Unix mode"));
    const mode_t mode = attributes >> 16;
    Entry e{.index = i, .size = st.size};
    if (S_ISDIR(mode)) {
      e.kind = Kind::Folder;
      if (name.ends_with('/')) name.pop_back();
    } else if (S_ISREG(mode)) {
      e.kind = Kind::File;
      e.executable = (mode & S_IXUSR) != 0;
    } else if (S_ISLNK(mode)) {
      e.kind = Kind::Link;
    } else {
      return std::unexpected(common::Error::failed(name + ": a special file (mode " + std::to_string(mode) +
                                                   "), which a package cannot hold"));
    }
    if (name != kFolderName && (!name.starts_with(root) || !safe_relative(name)))
      return std::unexpected(common::Error::failed("an entry outside the folder " + std::string(kFolderName) +
                                                   "/ or with an unsafe path: " + name.substr(0, 200)));
    if (!seen.insert(name).second) return std::unexpected(common::Error::failed(name + ": the package holds it twice"));
    total += st.size;
    if (total > kMaxUnpackedBytes)
      return std::unexpected(common::Error::failed("the package unpacks to more than 16 GiB"));
    e.path = std::move(name);
    if (e.kind == Kind::Link) {
      auto target = read_entry(archive, e, kMaxPathBytes);
      if (!target) return std::unexpected(target.error());
      if (!link_stays_inside(e.path, *target))
        return std::unexpected(common::Error::failed(e.path + ": a symbolic link that leaves the folder (" +
                                                     target->substr(0, 200) + ")"));
    }
    entries.push_back(std::move(e));
  }
  // No entry lies below a link: unpacking it would write through the link.
  for (const auto& e : entries) {
    if (e.kind != Kind::Link) continue;
    const auto below = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& o) { return o.path.starts_with(e.path + "/"); });
    if (below != entries.end())
      return std::unexpected(common::Error::failed(below->path + ": lies below the symbolic link " + e.path));
  }
  if (entries.empty()) return std::unexpected(common::Error::failed("the package is empty"));
  return entries;
}

std::expected<void, common::Error> write_file(const fs::path& path, std::string_view bytes, bool executable) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return std::unexpected(common::Error::failed(path.string() + ": " + std::strerror(errno)));
  const bool written = common::files::write_all(fd, bytes);
  const int saved = errno;
  ::fchmod(fd, executable ? 0755 : 0644);
  ::close(fd);
  if (!written) return std::unexpected(common::Error::failed(path.string() + ": " + std::strerror(saved)));
  return {};
}

std::expected<void, common::Error> unpack(zip_t* archive, const std::vector<Entry>& entries, const fs::path& mount) {
  std::error_code ec;
  auto ensure_folder = [&](const fs::path& folder) -> std::expected<void, common::Error> {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(common::Error::failed(folder.string() + ": " + ec.message()));
    return {};
  };
  // Folders and files first, links last: nothing is written after a link exists.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries) {
      if ((e.kind == Kind::Link) != (pass == 1)) continue;
      const fs::path target = mount / e.path;
      if (e.kind == Kind::Folder) {
        if (auto made = ensure_folder(target); !made) return made;
        continue;
      }
      if (auto made = ensure_folder(target.parent_path()); !made) return made;
      auto bytes = read_entry(archive, e, e.kind == Kind::Link ? kMaxPathBytes : e.size);
      if (!bytes) return std::unexpected(bytes.error());
      if (e.kind == Kind::Link) {
        fs::create_symlink(*bytes, target, ec);
        if (ec) return std::unexpected(common::Error::failed(target.string() + ": " + ec.message()));
      } else if (auto written = write_file(target, *bytes, e.executable); !written) {
        return written;
      }
    }
  }
  return {};
}

// Links that lead out of `folder` (or nowhere), as the file system resolves them.
std::optional<std::string> escaping_link(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return folder.string() + ": " + ec.message();
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code resolve_ec;
    const fs::path resolved = fs::canonical(it->path(), resolve_ec);
    const auto rel = resolved.lexically_relative(root);
    if (resolve_ec || rel.empty() || *rel.begin() == "..")
      return it->path().string() + ": a symbolic link that leaves the folder or leads nowhere";
  }
  if (ec) return folder.string() + ": " + ec.message();
  return std::nullopt;
}

struct Seal {
  std::string manifest;
  common::crypto::PublicKey key{};
  common::crypto::Signature signature{};
};

std::expected<Seal, common::Error> read_seal(const fs::path& folder) {
  const fs::path dir = folder / kSealFolder;
  auto read = [&](const char* name, size_t limit) -> std::expected<std::string, common::Error> {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dir / name, ec)))
      return std::unexpected(common::Error::failed(folder.string() + ": code object is not signed at all"));
    if (fs::file_size(dir / name, ec) > limit)
      return std::unexpected(common::Error::failed((dir / name).string() + ": too large"));
    auto text = common::files::read_file(dir / name);
    if (!text) return std::unexpected(common::Error::failed(text.error().message));
    return *text;
  };
  Seal seal;
  auto manifest = read("manifest", kMaxSealBytes);
  if (!manifest) return std::unexpected(manifest.error());
  seal.manifest = std::move(*manifest);
  auto key_text = read("public-key", 1024);
  if (!key_text) return std::unexpected(key_text.error());
  auto signature_text = read("signature", 1024);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto key = common::crypto::base64_decode(common::text::trimmed(*key_text));
  auto signature = common::crypto::base64_decode(common::text::trimmed(*signature_text));
  if (!key || key->size() != seal.key.size() || !signature || signature->size() != seal.signature.size())
    return std::unexpected(common::Error::failed(folder.string() + ": the signature's key or signature is malformed"));
  std::copy(key->begin(), key->end(), seal.key.begin());
  std::copy(signature->begin(), signature->end(), seal.signature.begin());
  return seal;
}

std::string mode_text(unsigned mode) {
  std::string text(6, '0');
  for (int i = 5; i >= 0; --i, mode >>= 3) text[size_t(i)] = char('0' + (mode & 7));
  return text;
}

}  // namespace

std::string identity_of(const common::crypto::PublicKey& key) {
  std::string hex = common::crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return char(std::toupper(c)); });
  return hex;
}

std::expected<std::string, common::Error> manifest_of(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    if (rel == kSealFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (!safe_relative(rel))
      return std::unexpected(common::Error::failed(rel.substr(0, 200) + ": a path a package cannot hold"));
    const auto status = it->symlink_status(ec);
    if (ec) break;
    std::string line;
    if (fs::is_symlink(status)) {
      line = mode_text(0120777) + " " + common::crypto::sha256_hex(fs::read_symlink(it->path(), ec).string());
    } else if (fs::is_directory(status)) {
      line = mode_text(040755) + " -";
    } else if (fs::is_regular_file(status)) {
      const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      auto digest = common::crypto::file_sha256_hex(it->path());
      if (!digest) return std::unexpected(digest.error());
      line = mode_text(executable ? 0100755 : 0100644) + " " + *digest;
    } else {
      return std::unexpected(common::Error::failed(rel + ": a special file, which a package cannot hold"));
    }
    if (ec) break;
    lines.emplace_back(rel, line + " " + rel + "\n");
  }
  if (ec) return std::unexpected(common::Error::failed(folder.string() + ": " + ec.message()));
  std::sort(lines.begin(), lines.end());
  std::string manifest;
  for (const auto& [path, line] : lines) manifest += line;
  return manifest;
}

ToolResult verify(const fs::path& package) {
  auto archive = open_archive(package);
  if (!archive) return failure(1, archive.error().message());
  auto entries = entries_of(archive->get());
  if (!entries) return failure(1, package.string() + ": " + entries.error().message());
  return {};
}

ToolResult attach(const fs::path& package, const fs::path& mount) {
  std::error_code ec;
  if (!fs::is_directory(mount, ec) || !fs::is_empty(mount, ec))
    return failure(1, mount.string() + ": not an empty folder");
  auto archive = open_archive(package);
  if (!archive) return failure(1, archive.error().message());
  auto entries = entries_of(archive->get());
  if (!entries) return failure(1, package.string() + ": " + entries.error().message());
  if (auto unpacked = unpack(archive->get(), *entries, mount); !unpacked) return failure(1, unpacked.error().message());
  if (auto escape = escaping_link(mount)) return failure(1, *escape);
  return {};
}

ToolResult detach(const fs::path& mount) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(mount, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) return failure(1, it->path().string() + ": " + ec.message());
  }
  if (ec) return failure(1, mount.string() + ": " + ec.message());
  return {};
}

ToolResult copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return failure(1, from.string() + ": not a folder");
  if (fs::exists(fs::symlink_status(to, ec))) return failure(1, to.string() + ": already exists");
  if (!fs::create_directory(to, ec)) return failure(1, to.string() + ": " + ec.message());
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = to / it->path().lexically_relative(from);
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, ec);
      if (!ec) fs::permissions(target, status.permissions() & fs::perms::all, ec);
    } else {
      return failure(1, it->path().string() + ": a special file");
    }
    if (ec) return failure(1, target.string() + ": " + ec.message());
  }
  if (ec) return failure(1, from.string() + ": " + ec.message());
  return {};
}

ToolResult signature_check(const fs::path& folder) {
  auto seal = read_seal(folder);
  if (!seal) return failure(1, seal.error().message());
  if (!common::crypto::verify(seal->key, seal->manifest, seal->signature))
    return failure(1, folder.string() + ": invalid signature (code or signature have been modified)");
  auto now = manifest_of(folder);
  if (!now) return failure(1, folder.string() + ": " + now.error().message());
  if (*now != seal->manifest) return failure(1, folder.string() + ": a sealed resource is missing or invalid");
  return {};
}

ToolResult assessment(const fs::path& folder) {
  std::error_code ec;
  auto rejected = [&](const std::string& why) { return failure(3, folder.string() + ": rejected\n" + why); };
  for (const char* rel : kRequiredPrograms) {
    const fs::path p = folder / rel;
    if (!fs::is_regular_file(fs::symlink_status(p, ec)) || ::access(p.c_str(), X_OK) != 0)
      return rejected(std::string(rel) + " is not an executable file");
  }
  for (const char* rel : kRequiredFiles)
    if (!fs::is_regular_file(fs::symlink_status(folder / rel, ec))) return rejected(std::string(rel) + " is missing");
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) continue;
    if (!fs::is_directory(status) && !fs::is_regular_file(status))
      return rejected(it->path().string() + " is a special file");
    using fs::perms;
    if ((status.permissions() & (perms::set_uid | perms::set_gid | perms::group_write | perms::others_write)) !=
        perms::none)
      return rejected(it->path().string() + " is set-id or writable by others");
  }
  if (ec) return rejected(ec.message());
  if (auto escape = escaping_link(folder)) return rejected(*escape);
  return {};
}

ToolResult team_identifier(const fs::path& folder) {
  auto seal = read_seal(folder);
  if (!seal) return failure(1, seal.error().message());
  return {0, "Executable=" + (folder / "bin" / "app").string() + "\nIdentifier=com.kestrova.app\n" +
                 "Format=Kestrova signed folder\nTeamIdentifier=" + identity_of(seal->key) + "\n"};
}

std::expected<void, common::Error> seal(const fs::path& folder, const common::crypto::PrivateKey& key) {
  std::error_code ec;
  fs::remove_all(folder / kSealFolder, ec);
  auto manifest = manifest_of(folder);
  if (!manifest) return std::unexpected(manifest.error());
  auto public_key = common::crypto::public_key_of(key);
  if (!public_key) return std::unexpected(public_key.error());
  auto signature = common::crypto::sign(key, *manifest);
  if (!signature) return std::unexpected(signature.error());
  auto as_text = [](const auto& bytes) {
    return common::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"manifest", *manifest},
                                   {"public-key", as_text(*public_key)}, {"signature", as_text(*signature)}}) {
    if (auto written = common::files::write_atomically(folder / kSealFolder / name, text); !written)
      return std::unexpected(written.error());
    fs::permissions(folder / kSealFolder / name, fs::perms(0644), ec);
  }
  fs::permissions(folder / kSealFolder, fs::perms(0755), ec);
  return {};
}

std::expected<void, common::Error> zip_folder(const fs::path& folder, const fs::path& package) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return std::unexpected(common::Error::failed(package.string() + ": cannot be created"));
  auto fail = [&](const std::string& what) {
    std::string text = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(common::Error::failed(text));
  };
  const fs::path base = folder.parent_path();
  std::vector<fs::path> paths{folder};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  for (const auto& p : paths) {
    const std::string name = p.lexically_relative(base).generic_string();
    const auto status = fs::symlink_status(p, ec);
    zip_int64_t index = -1;
    mode_t mode = 0;
    if (fs::is_directory(status)) {
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      mode = S_IFDIR | 0755;
    } else {
      zip_source_t* source = nullptr;
      if (fs::is_symlink(status)) {
        const std::string target = fs::read_symlink(p, ec).string();
        char* copy = static_cast<char*>(std::malloc(target.size() + 1));
        if (copy != nullptr) {
          std::memcpy(copy, target.c_str(), target.size() + 1);
          source = zip_source_buffer(archive, copy, target.size(), 1);
        }
        mode = S_IFLNK | 0777;
      } else {
        source = zip_source_file(archive, p.c_str(), 0, -1);
        mode = S_IFREG | (::mode_t(status.permissions()) & 0777);
      }
      if (source == nullptr) return fail(name);
      index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0 || zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                      zip_uint32_t(mode) << 16) != 0)
      return fail(name);
  }
  if (zip_close(archive) != 0) return fail(package.string());
  return {};
}

}  // namespace update_helper
