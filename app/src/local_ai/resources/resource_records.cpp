/*
 * Defines how resource records are turned into JSON and back, checks manifests, picks releases
 * from a catalog and describes what is on disk. The codecs and record definitions fix the keys of
 * "installed.json"; parse_installation and installation_text go through them, and
 * read_installation adds the manifest check on top. The built-in catalog is assembled from
 * constants and a base address cleaned by model_base_url, and select hands out validated copies of
 * its releases. The functions here share no mutable state, so locking around the record file is
 * left to the callers.
 */
#include "local_ai/resources/resource_records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/files/quiet_files.hpp"
#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/log/logger.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace local_ai::resources {
namespace fs = std::filesystem;
using common::Error;
}  // namespace local_ai::resources

// ---- codecs ----------------------------------------------------------------------------------

namespace common::json {

// Unsigned 128-bit numbers: plain integers, and integral floats of at least 2^64 (the reader
// keeps integers beyond 64 bits as floats).
template <>
struct Codec<local_ai::resources::u128> {
  static std::string expecting() { return "u128"; }
  static void read(const Node& n, local_ai::resources::u128& out) {
    constexpr double kTwo64 = 18446744073709551616.0;
    if (n.kind == Node::Kind::UInt) {
      out = n.uint_value;
      return;
    }
    if (n.kind == Node::Kind::Int)
      fail_at(n.end, "invalid value: integer `" + std::to_string(n.int_value) + "`, expected u128");
    // The lower bound leaves smaller values to the integer kinds, so 5.0 falls through to the type
    // error while 1e20 is accepted. The upper bound of 2^128 is exclusive because converting a
    // double outside the target's range is undefined behaviour.
    if (n.kind == Node::Kind::Float && n.float_value >= kTwo64 && n.float_value < kTwo64 * kTwo64 &&
        std::floor(n.float_value) == n.float_value) {
      out = static_cast<local_ai::resources::u128>(n.float_value);
      return;
    }
    fail_type(n, expecting());
  }
  static Json write(local_ai::resources::u128 v) {
    // Values that fit 64 bits stay exact integers. Larger ones go out as a double, the form that
    // the float branch of read takes back.
    if (v <= std::numeric_limits<uint64_t>::max()) return Json(static_cast<uint64_t>(v));
    return Json(static_cast<double>(v));
  }
};

template <>
struct Codec<std::filesystem::path> {
  static std::string expecting() { return "a string"; }
  static void read(const Node& n, std::filesystem::path& out) {
    std::string s;
    Codec<std::string>::read(n, s);
    out = s;
  }
  // File names on Linux are plain bytes while JSON text is UTF-8, hence the conversion.
  // installed_path_state applies the same one to its path, so the two texts of one path agree.
  static Json write(const std::filesystem::path& v) { return Json(common::text::lossy_utf8(v.native())); }
};

// The key strings are the on-disk format and independent of the member names. Changing a required
// key makes existing records unreadable, and read_installation deletes a record it cannot parse.
// "installPath" is left out of the JSON when the artifact has none.
template <>
struct RecordDef<local_ai::resources::ResourceArtifact> {
  static const RecordDefinition<local_ai::resources::ResourceArtifact>& get() {
    using A = local_ai::resources::ResourceArtifact;
    // A function-local static is built on the first call, and the language makes that
    // initialisation safe across threads; later calls return the same object.
    static const RecordDefinition<A> def{
        "ResourceArtifact",
        {field("name", &A::name, Presence::Required), field("url", &A::url, Presence::Required),
         field("sha256", &A::sha256, Presence::Required), field("sizeBytes", &A::size_bytes, Presence::Required),
         field_omit_absent("installPath", &A::install_path)}};
    return def;
  }
};

template <>
struct RecordDef<local_ai::resources::ResourceManifest> {
  static const RecordDefinition<local_ai::resources::ResourceManifest>& get() {
    using M = local_ai::resources::ResourceManifest;
    static const RecordDefinition<M> def{
        "ResourceManifest",
        {field("id", &M::id, Presence::Required), field("version", &M::version, Presence::Required),
         field("artifacts", &M::artifacts, Presence::Required)}};
    return def;
  }
};

template <>
struct RecordDef<local_ai::resources::InstalledPathState> {
  static const RecordDefinition<local_ai::resources::InstalledPathState>& get() {
    using S = local_ai::resources::InstalledPathState;
    static const RecordDefinition<S> def{
        "InstalledPathState",
        {field("path", &S::path, Presence::Required), field("isDirectory", &S::is_directory, Presence::Required),
         field("sizeBytes", &S::size_bytes, Presence::Required),
         field("modifiedNs", &S::modified_ns, Presence::Required)}};
    return def;
  }
};

namespace {
// "metadata": any JSON value, kept as its compact text.
Field<local_ai::resources::ResourceInstallation> metadata_field() {
  // The field is built by hand because its two sides differ: the struct holds JSON text, the file
  // holds the value itself. Text {"a": 1} in the file becomes the string {"a":1} in memory and is
  // written back as an object, not as a quoted string.
  Field<local_ai::resources::ResourceInstallation> f;
  f.key = "metadata";
  f.presence = Presence::Default;
  f.read = [](const Node& n, local_ai::resources::ResourceInstallation& out) {
    out.metadata = dump_compact(to_json(n));
  };
  f.write = [](const local_ai::resources::ResourceInstallation& in) {
    // Metadata text that does not parse is written as null, so it cannot make the whole record
    // unwritable.
    Json value = common::json::parse_or_discarded<Json>(in.metadata);
    return value.is_discarded() ? Json(nullptr) : value;
  };
  // A record without the key gets the text "null", which is itself valid JSON and so survives the
  // next write unchanged.
  f.set_default = [](local_ai::resources::ResourceInstallation& out) { out.metadata = "null"; };
  return f;
}
}  // namespace

template <>
struct RecordDef<local_ai::resources::ResourceInstallation> {
  static const RecordDefinition<local_ai::resources::ResourceInstallation>& get() {
    using I = local_ai::resources::ResourceInstallation;
    static const RecordDefinition<I> def{"ResourceInstallation",
                                         {field("manifest", &I::manifest, Presence::Required),
                                          field("installedPaths", &I::installed_paths, Presence::Required),
                                          field("installedAtMs", &I::installed_at_ms, Presence::Required),
                                          metadata_field(), field("pathStates", &I::path_states)}};
    return def;
  }
};

}  // namespace common::json

namespace local_ai::resources {

namespace {

// The built-in model base address, on the media download host.
constexpr std::string_view kBuiltinModelBaseUrl = "https://media.kestrova.app/local-ai-model";

using common::files::errno_text;

}  // namespace

// The install path starts out empty; a caller that knows the destination sets it afterwards, as
// builtin_catalog does.
ResourceArtifact ResourceArtifact::downloadable(std::string name, std::string url, std::string sha256,
                                                uint64_t size_bytes) {
  return ResourceArtifact{std::move(name), std::move(url), std::move(sha256), size_bytes, std::nullopt};
}

// Nothing is checked here. A manifest is judged when validate runs, which select and
// read_installation both do before handing one out.
ResourceManifest ResourceManifest::create(std::string id, std::string version,
                                          std::vector<ResourceArtifact> artifacts) {
  return ResourceManifest{std::move(id), std::move(version), std::move(artifacts)};
}

// Ids, versions and artifact names become parts of file names, so the accepted set has no slash:
// "whisper-small" passes, "a/b" does not. "." and ".." consist of allowed characters and need
// their own test. The limit of 160 counts bytes, and bytes outside ASCII are refused.
bool valid_component(std::string_view value) {
  if (value.empty() || value.size() > 160 || value == "." || value == "..") return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The label only shapes the message, as in "Invalid resource id: a/b".
std::expected<void, Error> validate_component(std::string_view label, std::string_view value) {
  if (valid_component(value)) return {};
  return std::unexpected(Error::invalid_input("Invalid " + std::string(label) + ": " + std::string(value)));
}

// Stops at the first problem. The id is checked before anything else because the later messages
// quote it.
std::expected<void, Error> ResourceManifest::validate() const {
  if (auto ok = validate_component("resource id", id); !ok) return ok;
  if (auto ok = validate_component("resource version", version); !ok) return ok;
  if (artifacts.empty()) return std::unexpected(Error::invalid_input("Resource " + id + " has no artifacts"));
  for (size_t i = 0; i < artifacts.size(); ++i) {
    const auto& artifact = artifacts[i];
    if (auto ok = validate_component("artifact name", artifact.name); !ok) return ok;
    // Compares with the earlier artifacts only, which finds each pair once. Names must differ
    // because the partial download file is named after version and artifact, so two equal names
    // would share one file.
    for (size_t j = 0; j < i; ++j)
      if (artifacts[j].name == artifact.name)
        return std::unexpected(
            Error::invalid_input("Resource " + id + " contains duplicate artifact " + artifact.name));
    // A zero size is refused along with a blank address and a digest that is not 64 hex digits,
    // since downloads are verified by size and digest.
    if (common::text::is_blank(artifact.url) || artifact.size_bytes == 0 || !common::text::is_hex64(artifact.sha256))
      return std::unexpected(
          Error::invalid_input("Resource " + id + " artifact " + artifact.name + " has invalid download metadata"));
  }
  return {};
}

// The version comes from the argument, else from the `current` entry of the id, else from the only
// release with that id. An unknown version is an error and does not fall back to another release.
std::expected<ResourceManifest, Error> ResourceCatalog::select(std::string_view id,
                                                               const std::optional<std::string>& version) const {
  if (schema != 1)
    return std::unexpected(Error::failed("Unsupported resource catalog schema " + std::to_string(schema)));
  std::optional<std::string> wanted = version;
  if (!wanted) {
    if (auto it = current.find(std::string(id)); it != current.end()) wanted = it->second;
  }
  const ResourceManifest* chosen = nullptr;
  if (wanted) {
    for (const auto& release : releases)
      if (release.id == id && release.version == *wanted) {
        chosen = &release;
        break;
      }
    if (!chosen) return std::unexpected(Error::not_found("Resource " + std::string(id) + " has no matching release"));
  } else {
    size_t count = 0;
    for (const auto& release : releases)
      if (release.id == id) {
        chosen = &release;
        ++count;
      }
    // Without a named version the choice must be unambiguous: no release and two releases both end
    // here, exactly one is taken.
    if (count != 1)
      return std::unexpected(
          Error::not_found("Resource catalog must declare the current version for " + std::string(id)));
  }
  // The caller gets its own copy, so later catalog changes do not reach it. Validating only the
  // chosen release means a bad entry elsewhere does not block this one.
  ResourceManifest copy = *chosen;
  if (auto ok = copy.validate(); !ok) return std::unexpected(ok.error());
  return copy;
}

// Cleans a configured address, falling back to the built-in one for null, invalid UTF-8 or text
// with nothing left. "  base/a//  " becomes "base/a", and "/" becomes empty and so the built-in
// address. Removing the end slashes matters because builtin_catalog joins with its own "/".
std::string model_base_url(const char* raw) {
  if (raw == nullptr || !common::text::is_valid_utf8(raw)) return std::string(kBuiltinModelBaseUrl);
  std::string value(common::text::trim_white_space(raw));
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) return std::string(kBuiltinModelBaseUrl);
  return value;
}

ResourceCatalog builtin_catalog(const fs::path& data_dir, const std::string& base) {
  // The SHA-256 digests of the published model files (the Hugging Face and sherpa-onnx releases).
  // The speaker-diarization version and the embedding model's folder are derived from them.
  constexpr std::string_view kWhisperVersion = "5359861c739e955e79d9a303bcbc70fb988958b1";
  constexpr std::string_view kWhisperSha = "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b";
  constexpr std::string_view kGemmaVersion = "b8093469224f83f5c38f691eb906c380e9e63114";
  constexpr std::string_view kGemmaSha = "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2";
  constexpr std::string_view kMmprojSha = "197f49a93027f9843772bd24a6a9e0be2a32a788de5a3def330e9c585d86edd1";
  constexpr std::string_view kSegmentationSha = "d582f4b4c6b48205de7e0643c57df0df5615a3c176189be3fc461e9d18827b5d";
  // Changing this digest also moves the diarization release: its first 8 digits give the version
  // "9403a69-c5915837", and its first 12 give the download folder "c59158379255". The segmentation
  // digest has no such effect, so a new segmentation file needs its version text changed by hand.
  constexpr std::string_view kEmbeddingSha = "c59158379255ad66e161679cca6af8d52d51e389e3224ab7d7a7baae295c2db5";

  // An artifact at base/{folder}/{url_folder}/{name}, installed as models/{folder}/{name}.
  auto model = [&](const std::string& folder, const std::string& url_folder, const std::string& name,
                   std::string_view sha, uint64_t size) {
    auto artifact = ResourceArtifact::downloadable(name, base + "/" + folder + "/" + url_folder + "/" + name,
                                                   std::string(sha), size);
    // The path leaves out `url_folder`, so two versions of a model with the same file name share
    // one place on disk, and a new version replaces the old file.
    artifact.install_path = data_dir / "models" / folder / name;
    return artifact;
  };
  const std::string whisper(kWhisperVersion);
  const std::string gemma(kGemmaVersion);
  const std::string diarization = "9403a69-" + std::string(kEmbeddingSha.substr(0, 8));
  ResourceCatalog catalog;
  catalog.schema = 1;
  catalog.releases = {
      ResourceManifest::create("whisper-small", whisper,
                               {model("whisper", whisper, "ggml-small.bin", kWhisperSha, 487601967)}),
      ResourceManifest::create("gemma-4-e4b", gemma,
                               {model("gemma-4-e4b", gemma, "gemma-4-E4B-it-Q4_0.gguf", kGemmaSha, 4590807392ULL),
                                model("gemma-4-e4b", gemma, "mmproj-gemma-4-E4B-it-Q8_0.gguf", kMmprojSha, 559874816)}),
      ResourceManifest::create(
          "speaker-diarization", diarization,
          {model("speaker-diarization", "9403a69", "pyannote-segmentation-3.0.int8.onnx", kSegmentationSha, 1540506),
           model("speaker-diarization", std::string(kEmbeddingSha.substr(0, 12)),
                 "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx", kEmbeddingSha, 26485263)}),
  };
  // This lets select work without a version. Each id occurs once in the list above; if an id were
  // listed twice, the later release would become current.
  for (const auto& release : catalog.releases) catalog.current[release.id] = release.version;
  return catalog;
}

// stat follows symbolic links, so the state describes the target, and a dangling link is an error
// like a missing path. For a directory the size is that of the directory entry itself, not of the
// files inside.
std::expected<InstalledPathState, Error> installed_path_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        Error::failed("Cannot inspect installed resource " + path.string() + ": " + errno_text(errno)));
  InstalledPathState state;
  state.path = common::text::lossy_utf8(path.native());  // the text the records compare
  state.is_directory = S_ISDIR(st.st_mode);
  state.size_bytes = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. A time before
  // 1970 has negative seconds, which would wrap to a huge unsigned number, so the field then keeps
  // its default.
  if (st.st_mtim.tv_sec >= 0)
    state.modified_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return state;
}

// Checks the JSON shape only; whether the manifest inside obeys the naming and digest rules is
// left to the caller.
std::expected<ResourceInstallation, Error> parse_installation(std::string_view text) {
  auto record = common::json::read_text<ResourceInstallation>(text);
  if (!record) return std::unexpected(Error::invalid_input(record.error().message));
  return std::move(*record);
}

std::string installation_text(const ResourceInstallation& installation) {
  return common::json::write_pretty(installation);
}

// Tells three cases apart: no record (also after discarding an invalid one), a valid record, and
// an error when an existing file cannot be read. May delete the file, so it is more than a plain
// read.
std::expected<std::optional<ResourceInstallation>, Error> read_installation(const fs::path& path,
                                                                            const common::log::LogSink& log) {
  std::error_code ec;
  // A missing file, a folder under that name and a path that cannot be inspected all count as no
  // record.
  if (!fs::is_regular_file(path, ec)) return std::optional<ResourceInstallation>{};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  // A read failure says nothing about the contents, so the file is kept and the error returned,
  // unlike the invalid record below.
  if (!in || in.bad())
    return std::unexpected(Error::failed("Cannot read " + path.string() + ": " + errno_text(errno ? errno : EIO)));
  auto record = parse_installation(bytes.str());
  std::string problem;
  // The manifest is validated only if the text parsed, so `problem` holds the first failure found.
  if (!record) {
    problem = record.error().message();
  } else if (auto ok = record->manifest.validate(); !ok) {
    problem = ok.error().message();
  }
  if (problem.empty()) return std::optional<ResourceInstallation>(std::move(*record));
  log.log_event("warn", "resource-manager",
                "ignoring invalid resource installation path=" + path.string() + " error=" + problem);
  // Deleting the invalid record keeps the next read from meeting it again. The result of the
  // removal is not checked, because the answer is "no record" either way; the installed files
  // themselves stay.
  fs::remove(path, ec);
  return std::optional<ResourceInstallation>{};
}

}  // namespace local_ai::resources
