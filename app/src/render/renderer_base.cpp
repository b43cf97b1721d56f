#include "render/renderer_base.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/http_rules.hpp"
#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "local_ai/resources/resource_manager.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using common::Error;

constexpr uint64_t kMaxArchiveBytes = 2'147'483'648ULL;
constexpr uint64_t kMaxExtractedBytes = 4'294'967'296ULL;
constexpr int64_t kMaxEntries = 50'000;
constexpr std::string_view kManifestName = "renderer-base-manifest.json";
constexpr std::string_view kArtifactName = "renderer-base.zip";

// The pinned base of this platform. The address and digest are those of the archive the
// release publishes; KESTROVA_RENDERER_BASE_URL may point elsewhere for the same archive.
constexpr std::string_view kPinDocument = R"({
  "schemaVersion": 1,
  "id": "renderer-base-linux-x64",
  "platform": "linux",
  "arch": "x86_64",
  "version": "v1",
  "url": "https://media.kestrova.app/renderer-base/linux-x64/renderer-base-linux-x64-v1.zip",
  "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
  "sizeBytes": 67108864,
  "nodeBinary": "bin/node",
  "remotionCli": "lib/render-cli.mjs"
})";

// The manifest says "x64" where the pin says "x86_64".
constexpr std::string_view kManifestArch = "x64";

using common::text::to_lower_ascii;

using common::files::errno_text;

// Required files in the order they are checked, and whether each must be executable.
std::vector<std::pair<std::string, bool>> required_files(const BasePin& pin) {
  return {{pin.nodeBinary, true},
          {pin.remotionCli, false},
          {"bin/ffmpeg", true},
          {"bin/ffprobe", true},
          {std::string(kManifestName), false}};
}

nlohmann::ordered_json pin_json(const BasePin& pin) {
  // Key order: the record is stored as an object with sorted members.
  nlohmann::json out{{"schemaVersion", pin.schemaVersion},
                     {"id", pin.id},
                     {"platform", pin.platform},
                     {"arch", pin.arch},
                     {"version", pin.version},
                     {"url", pin.url},
                     {"sha256", pin.sha256},
                     {"sizeBytes", pin.sizeBytes},
                     {"nodeBinary", pin.nodeBinary},
                     {"remotionCli", pin.remotionCli}};
  return nlohmann::ordered_json(out);
}

std::optional<BasePin> pin_from_json(const nlohmann::json& doc) {
  try {
    BasePin pin;
    pin.schemaVersion = doc.at("schemaVersion").get<uint32_t>();
    for (auto [key, field] : {std::pair{"id", &pin.id},
                              {"platform", &pin.platform},
                              {"arch", &pin.arch},
                              {"version", &pin.version},
                              {"url", &pin.url},
                              {"sha256", &pin.sha256},
                              {"nodeBinary", &pin.nodeBinary},
                              {"remotionCli", &pin.remotionCli}}) {
      *field = doc.at(key).get<std::string>();
    }
    pin.sizeBytes = doc.at("sizeBytes").get<uint64_t>();
    return pin;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Equal in every member but the address, the digest compared in any case.
bool same_release(const BasePin& a, const BasePin& b) {
  return a.schemaVersion == b.schemaVersion && a.id == b.id && a.platform == b.platform && a.arch == b.arch &&
         a.version == b.version && to_lower_ascii(a.sha256) == to_lower_ascii(b.sha256) && a.sizeBytes == b.sizeBytes &&
         a.nodeBinary == b.nodeBinary && a.remotionCli == b.remotionCli;
}

struct Digests {
  std::string node, cli, manifest;
};

std::expected<Digests, Error> digests(const local_ai::resources::ResourceStore& store, const fs::path& dir,
                                      const BasePin& pin) {
  Digests out;
  for (auto [rel, field] : {std::pair{&pin.nodeBinary, &out.node}, {&pin.remotionCli, &out.cli}}) {
    auto digest = local_ai::resources::file_sha256(store, dir / *rel);
    if (!digest) return std::unexpected(digest.error());
    *field = *digest;
  }
  auto digest = local_ai::resources::file_sha256(store, dir / kManifestName);
  if (!digest) return std::unexpected(digest.error());
  out.manifest = *digest;
  return out;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry name as a path inside the staging folder; none when it would leave it.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\') || (name.size() > 1 && name[1] == ':')) return std::nullopt;
  fs::path out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end == name.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::expected<BasePin, Error> read_base_pin(std::string_view document, std::optional<std::string> url_override) {
  auto doc = common::json::parse_or_discarded<nlohmann::json>(document);
  if (doc.is_discarded()) return std::unexpected(Error::failed("Invalid renderer base pin: not a JSON document"));
  auto pin = pin_from_json(doc);
  if (!pin) return std::unexpected(Error::failed("Invalid renderer base pin: a member is missing or of another type"));
  if (pin->schemaVersion != 1 || pin->id != "renderer-base-linux-x64" || pin->platform != "linux" ||
      pin->arch != "x86_64" || pin->version.empty() || !common::text::is_hex64(pin->sha256) || pin->sizeBytes < 1 ||
      pin->sizeBytes > kMaxArchiveBytes) {
    return std::unexpected(Error::failed("Pinned renderer base metadata is invalid"));
  }
  for (const auto* rel : {&pin->nodeBinary, &pin->remotionCli}) {
    if (auto ok = base_relative(*rel); !ok) return std::unexpected(ok.error());
  }
  if (url_override && !common::text::trimmed(*url_override).empty()) pin->url = common::text::trimmed(*url_override);
  // Read by the URL parser: https, or plain http to a loopback host only (a test's server), never
  // a host that merely starts like one ("127.0.0.1.example.com") or hides behind user information.
  if (!::runtime::check_https(pin->url, /*allow_loopback_http=*/true)) {
    return std::unexpected(Error::failed("Renderer base URL must use HTTPS"));
  }
  return *pin;
}

std::expected<BasePin, Error> pinned_base(const std::optional<std::string>& base_url) {
  return read_base_pin(kPinDocument, base_url);
}

std::expected<fs::path, Error> base_relative(std::string_view text) {
  auto unsafe = [&] {
    return std::unexpected(Error::invalid_input("Unsafe renderer base path: " + std::string(text)));
  };
  if (common::text::trimmed(text).empty() || text.starts_with('/') || text.starts_with('.')) return unsafe();
  fs::path out;
  for (const auto& part : fs::path(text)) {
    if (part == ".." || part == "." || part.empty() || part.has_root_directory()) return unsafe();
    out /= part;
  }
  return out;
}

std::string install_folder_name(const BasePin& pin) {
  std::string name;
  for (char c : pin.version) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += plain ? c : '_';
  }
  return name + "-" + pin.sha256.substr(0, 12);
}

std::expected<void, Error> base_files_present(const fs::path& dir, const BasePin& pin) {
  std::ifstream in(dir / kManifestName, std::ios::binary);
  if (!in) return std::unexpected(Error::failed("Cannot read renderer base manifest: " + errno_text(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = common::json::parse_or_discarded<nlohmann::json>(text);
  if (doc.is_discarded()) return std::unexpected(Error::failed("Invalid renderer base manifest: not a JSON document"));
  std::optional<uint32_t> schema;
  std::map<std::string, std::string> members;
  try {
    schema = doc.at("schemaVersion").get<uint32_t>();
    for (const char* key : {"id", "version", "platform", "arch", "nodeBinary", "remotionCli"}) {
      members[key] = doc.at(key).get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::failed(std::string("Invalid renderer base manifest: ") + e.what()));
  }
  if (*schema != 1 || members["id"] != pin.id || members["version"] != pin.version ||
      members["platform"] != pin.platform || members["arch"] != kManifestArch ||
      members["nodeBinary"] != pin.nodeBinary || members["remotionCli"] != pin.remotionCli) {
    return std::unexpected(Error::failed("Renderer base manifest does not match the required " + pin.version +
                                         " runtime (found " + members["version"] +
                                         "). Install the pinned renderer base before rendering."));
  }
  const auto files = required_files(pin);
  for (const auto& [rel, executable] : files) {
    auto safe = base_relative(rel);
    if (!safe) return std::unexpected(safe.error());
    std::error_code ec;
    if (!fs::is_regular_file(dir / *safe, ec)) return std::unexpected(Error::failed("Renderer base is missing " + rel));
  }
  for (const auto& [rel, executable] : files) {
    if (!executable) continue;
    struct stat st {};
    if (::stat((dir / rel).c_str(), &st) != 0) return std::unexpected(Error::failed(errno_text(errno)));
    if ((st.st_mode & 0111) == 0) {
      return std::unexpected(Error::failed("Renderer base file is not executable: " + rel));
    }
  }
  return {};
}

std::expected<void, Error> extract_base_archive(const local_ai::resources::ResourceStore& store,
                                                const fs::path& archive, const fs::path& staging) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(Error::failed(text));
  }
  const int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count > kMaxEntries) return std::unexpected(Error::failed("Renderer base archive contains too many entries"));
  uint64_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(Error::failed(zip_strerror(zip.get())));
    const std::string name(raw);
    auto rel = enclosed_name(name);
    if (!rel) return std::unexpected(Error::invalid_input("Unsafe renderer ZIP entry: " + name));
    if (rel->empty()) continue;
    const fs::path target = staging / *rel;
    std::error_code ec;
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(Error::failed(ec.message()));
      continue;
    }
    zip_stat_t st;
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) return std::unexpected(Error::failed(zip_strerror(zip.get())));
    if (total + st.size < total) return std::unexpected(Error::failed("Extracted renderer size overflow"));
    total += st.size;
    if (total > kMaxExtractedBytes) {
      return std::unexpected(Error::failed("Extracted renderer base exceeds the allowed size"));
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::failed(ec.message()));
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), i, 0));
    if (!entry) return std::unexpected(Error::failed(zip_strerror(zip.get())));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(Error::failed(errno_text(errno)));
    auto copied = local_ai::resources::copy_interruptible(
        store,
        [&](char* buffer, size_t capacity) -> std::expected<size_t, Error> {
          zip_int64_t n = zip_fread(entry.get(), buffer, capacity);
          if (n < 0) return std::unexpected(Error::failed(zip_file_strerror(entry.get())));
          return static_cast<size_t>(n);
        },
        [&](const char* data, size_t size) -> std::expected<void, Error> {
          out.write(data, static_cast<std::streamsize>(size));
          if (!out) return std::unexpected(Error::failed(errno_text(errno)));
          return {};
        });
    if (!copied) return std::unexpected(copied.error());
    out.close();
    uint8_t opsys = 0;
    uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      mode_t mode = (attributes >> 16) & 0777;
      if (mode != 0 && ::chmod(target.c_str(), mode) != 0) return std::unexpected(Error::failed(errno_text(errno)));
    }
  }
  return {};
}

std::expected<fs::path, Error> resolve_node(const fs::path& base, const BasePin& pin) {
  fs::path node = base / pin.nodeBinary;
  std::error_code ec;
  if (!fs::is_regular_file(node, ec))
    return std::unexpected(Error::not_found("Built-in Node not found: " + node.string()));
  return node;
}

std::expected<fs::path, Error> resolve_compositor_binary(const fs::path& base, std::string_view tool) {
  fs::path path = base / "bin" / std::string(tool);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return std::unexpected(Error::not_found("Built-in renderer " + std::string(tool) + " not found: " + path.string()));
  }
  return path;
}

bool render_app_ready(const fs::path& dir) {
  for (const char* rel : {"dist/bundle/index.html", "scripts/render-local-video-spec.mjs",
                          "scripts/remotion-render.config.mjs", "tsconfig.json"}) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / rel, ec)) return false;
  }
  // The renderer the entry scripts launch.
  std::error_code ec;
  const fs::path renderer = dir / "bin" / "kestrova-render";
  return fs::is_regular_file(renderer, ec) && ::access(renderer.c_str(), X_OK) == 0;
}

void RendererBase::remember(const fs::path& dir) {
  std::lock_guard lock(cache_mutex_);
  if (!cache_) cache_ = dir;
}

std::expected<std::optional<fs::path>, Error> RendererBase::installation_path(std::string_view metadata) {
  auto doc = common::json::parse_or_discarded<nlohmann::json>(metadata);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("pin")) return std::nullopt;
  auto stored = pin_from_json(doc["pin"]);
  if (!stored || !same_release(*stored, pin_)) return std::nullopt;
  auto dir_name = doc.value("installDir", std::string());
  auto rel = base_relative(dir_name);
  if (!rel) return std::unexpected(rel.error());
  const fs::path dir = root() / *rel;
  if (!base_files_present(dir, pin_)) return std::nullopt;
  auto now = digests(manager_.store(), dir, pin_);
  if (!now) return std::unexpected(now.error());
  if (to_lower_ascii(doc.value("nodeSha256", "")) != now->node ||
      to_lower_ascii(doc.value("cliSha256", "")) != now->cli ||
      to_lower_ascii(doc.value("manifestSha256", "")) != now->manifest) {
    return std::nullopt;
  }
  return dir;
}

std::expected<std::optional<fs::path>, Error> RendererBase::installed() {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && base_files_present(*cache_, pin_)) return cache_;
  }
  auto record = manager_.installed(pin_.id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  auto dir = installation_path((*record)->metadata);
  if (!dir || !*dir) return dir;
  if ((*record)->installed_paths.empty() || (*record)->installed_paths.front() != **dir) return std::nullopt;
  return dir;
}

std::expected<fs::path, Error> RendererBase::ensure(std::string_view proxy_mode) {
  auto found = installed();
  if (!found) return std::unexpected(found.error());
  if (*found) {
    remember(**found);
    return **found;
  }
  std::error_code ec;
  fs::create_directories(root(), ec);
  if (ec) return std::unexpected(Error::failed(ec.message()));
  const std::string folder = install_folder_name(pin_);
  const fs::path target = root() / folder;
  auto manifest = local_ai::resources::ResourceManifest::create(
      pin_.id, folder,
      {local_ai::resources::ResourceArtifact::downloadable(std::string(kArtifactName), pin_.url, pin_.sha256,
                                                           pin_.sizeBytes)});
  auto registered = manager_.register_current(manifest);
  if (!registered) return std::unexpected(registered.error());
  auto policy =
      local_ai::resources::ResourceCleanupPolicy(root()).remove_prefix(".install-").remove_suffix(".download");
  policy.remove_other_directories = true;
  auto done = manager_.with_resource<fs::path>(
      manifest, nullptr, [&](local_ai::resources::ResourceSession& session) -> std::expected<fs::path, Error> {
        if (auto running = session.store().check_running(); !running) return std::unexpected(running.error());
        // Another caller may have finished the install while this one waited for the lock.
        auto previous = local_ai::resources::read_installation(session.resource_dir() / "installed.json");
        if (!previous) return std::unexpected(previous.error());
        if (*previous) {
          if (auto dir = installation_path((*previous)->metadata); dir && *dir) return **dir;
        }
        auto archive = session.download_artifact(manifest.artifacts[0], proxy_mode, 0, pin_.sizeBytes);
        if (!archive) return std::unexpected(archive.error());
        auto staging = session.staging_directory(pin_.id, root());
        if (!staging) return std::unexpected(staging.error());
        auto fail = [&](Error e) -> std::expected<fs::path, Error> {
          std::error_code ignored;
          fs::remove_all(*staging, ignored);
          return std::unexpected(std::move(e));
        };
        if (auto ok = extract_base_archive(session.store(), *archive, *staging); !ok) return fail(ok.error());
        if (auto ok = base_files_present(*staging, pin_); !ok) return fail(ok.error());
        auto sums = digests(session.store(), *staging, pin_);
        if (!sums) return fail(sums.error());
        nlohmann::json record{{"pin", pin_json(pin_)},
                              {"installDir", folder},
                              {"nodeSha256", sums->node},
                              {"cliSha256", sums->cli},
                              {"manifestSha256", sums->manifest}};
        if (auto ok = session.replace_directory(*staging, target); !ok) return fail(ok.error());
        auto complete = session.complete_with_metadata_and_cleanup({target}, nlohmann::ordered_json(record), policy);
        if (!complete) return std::unexpected(complete.error());
        return target;
      });
  if (!done) return std::unexpected(done.error());
  remember(*done);
  return *done;
}

}  // namespace render
