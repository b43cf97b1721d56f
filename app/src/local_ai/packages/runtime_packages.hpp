#pragma once
// The native server runtimes (`whisper-server` for speech recognition, `llama-server` for the
// language model) as downloadable runtime packages: the signed manifest of the runtime host,
// the choice of one package per component for this machine, the checks a package passes
// before anything is downloaded, and the names and folders derived from it.
//
//   auto manifest = fetch_manifest(fetch, platform_base_url(services.runtime_base), "system");
//   auto package = select_package(manifest->packages, RuntimeComponent::Llm, configured_backend(store));
//   if (auto valid = validate_package(*package, services.runtime_base); !valid) ...
//
// Trust: the manifest is only read after its Ed25519 signature verified against the public
// key built into the program (see ManifestFetch), and every archive is then checked against
// the manifest's SHA-256, so a server executable is started only when its bytes trace back to
// a signed manifest. Manifests and packages travel over https only; plain http is allowed for
// loopback hosts when the caller says so (tests).
//
// Errors carry kinds: interruptions (paused, exiting, cancelled) keep theirs, refused
// manifests and packages are invalid_input, everything else failed.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "state/modes.hpp"

namespace runtime {
class PauseGate;
}
namespace state {
class TaskStore;
}

namespace local_ai::packages {

// ---- records ----------------------------------------------------------------------------------

// Which server a package serves; walked in this order ("asr", then "llm").
enum class RuntimeComponent { Asr, Llm };
inline constexpr std::array<RuntimeComponent, 2> kComponents{RuntimeComponent::Asr, RuntimeComponent::Llm};

std::string_view component_name(RuntimeComponent component);          // "asr", "llm"
std::string_view server_executable_name(RuntimeComponent component);  // "whisper-server", "llama-server"
// "asr" or "llm" exactly; nothing for any other text.
std::optional<RuntimeComponent> parse_component(std::string_view text);

// One downloadable runtime build. Every key is required when read.
struct RuntimePackage {
  RuntimeComponent component = RuntimeComponent::Asr;
  std::string platform;    // only "linux" (any letter case) is selected
  std::string arch;        // only "x86_64" (any letter case) is selected
  std::string backend;     // compared with the candidates ignoring ASCII letter case
  std::string version;     // not blank
  std::string archive;     // "https://..." or a path below the platform base address
  std::string sha256;      // of the archive, 64 hex digits in either case
  uint64_t sizeBytes = 0;  // of the archive, 1 .. 3 GiB
  std::string executable;  // relative path inside the archive, ending in the server's name

  bool operator==(const RuntimePackage&) const = default;
};

// The host's manifest: `packages` in the host's order (the first match is selected).
struct RuntimeManifest {
  uint32_t schemaVersion = 0;
  std::vector<RuntimePackage> packages;

  bool operator==(const RuntimeManifest&) const = default;
};

// One installed runtime: the resource store keeps it as the metadata of the component's
// installation record.
struct InstalledRuntime {
  RuntimePackage package;
  std::string installDir;        // the install folder's name inside the component folder
  std::string executableSha256;  // lower-case SHA-256 of the server executable as extracted

  bool operator==(const InstalledRuntime&) const = default;
};

// What the settings screen is told about one component.
struct LocalAiRuntimeStatus {
  RuntimeComponent component = RuntimeComponent::Asr;
  bool installed = false;
  std::string backend;
  std::string version;
  std::string executablePath;
  // Where the runtime came from when it is not a runtime package: "user" for the user's own
  // server chosen in the settings. Omitted for packages and when nothing is installed.
  std::optional<std::string> origin;
  // Why no runtime package can be had for the component in this build, ending with where to
  // turn instead ("...; choose your speech server in Settings"). Only while nothing usable is
  // installed; omitted otherwise.
  std::optional<std::string> packagesUnavailable;
  // Not part of the record: an installation of the component holds its lock right now. The
  // status command then answers "installing" instead of waiting for it.
  bool installing = false;

  bool operator==(const LocalAiRuntimeStatus&) const = default;
};
LocalAiRuntimeStatus not_installed_status(RuntimeComponent component);

// Reads a manifest body: "Invalid Local AI runtime manifest: " + the reader's text, or
// "Unsupported Local AI runtime manifest schema N" (both invalid_input).
std::expected<RuntimeManifest, common::Error> read_manifest(std::string_view body);
// Reads an installed record from its JSON text (invalid input with the reader's text on failure).
std::expected<InstalledRuntime, common::Error> read_installed_runtime_text(std::string_view text);
// The record as JSON text with every object's keys in alphabetical order, as stored.
std::string installed_runtime_sorted_text(const InstalledRuntime& record);
// The status as the UI receives it (keys in declaration order, compact).
std::string status_text(const LocalAiRuntimeStatus& status);

// ---- addresses and names ----------------------------------------------------------------------

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBuiltInRuntimeBaseUrl = "https://media.kestrova.app/local-ai-runtime";
inline constexpr std::string_view kBaseUrlVariable = "KESTROVA_LOCAL_AI_RUNTIME_BASE_URL";

// KESTROVA_LOCAL_AI_RUNTIME_BASE_URL (the value start-up read; none when unset) trimmed of white
// space and trailing "/", else the built-in address.
std::string runtime_base_url_from(std::optional<std::string_view> value);
// base + "/linux-x86_64", and that + "/manifest.json".
std::string platform_base_url(std::string_view runtime_base);
std::string manifest_url(std::string_view platform_base);
// The manifest's detached signature: the Base64 Ed25519 signature of the exact manifest bytes,
// in a text file beside it (manifest address + ".sig"; white space around it ignored).
std::string signature_url(std::string_view manifest_address);

// Every character other than an ASCII letter, digit or "-" replaced by "_".
std::string name_part(std::string_view text);
// name_part(version) + "-" + name_part(backend) + "-" + the first 12 characters of sha256.
std::string install_name(const RuntimePackage& package);
// "local-ai-runtime-asr", "local-ai-runtime-llm".
std::string resource_id(RuntimeComponent component);
// <app data>/local-ai-runtimes/<component>. Creates nothing.
std::filesystem::path runtime_component_root(const std::filesystem::path& app_data_dir, RuntimeComponent component);

// ---- selection and checks ---------------------------------------------------------------------

// The stored `localAiBackend` in lower case, "auto" without a store or stored settings.
std::string configured_backend(const state::TaskStore* store);
// Exactly one name: "vulkan", "cuda" or "cpu" as configured; "cpu" for anything else.
std::vector<std::string> backend_candidates(std::string_view configured);
// The first package (manifest order) of the component for linux/x86_64 and the first
// candidate backend; "No <component> runtime package is available for linux/x86_64 with
// backend preference <configured>" otherwise.
std::expected<RuntimePackage, common::Error> select_package(const std::vector<RuntimePackage>& packages,
                                                            RuntimeComponent component, std::string_view configured);
// The package's version, digest, size, executable and archive address, first failure returned.
std::expected<void, common::Error> validate_package(const RuntimePackage& package, std::string_view runtime_base);
// A relative path whose every element is a plain name (no root, ".", ".."), else
// "Unsafe Local AI runtime path: " + text.
std::expected<std::filesystem::path, common::Error> safe_relative_path(std::string_view text);
// An "https://" archive unchanged; else a safe relative path appended to `base` (backslashes
// become "/").
std::expected<std::string, common::Error> archive_url(std::string_view base, std::string_view archive);
// Whether `url` may be fetched: https always, http only to a loopback host and only when
// `allow_loopback_http`; else "Local AI runtime downloads need an https:// address: " + url.
std::expected<void, common::Error> check_transport(std::string_view url, bool allow_loopback_http);
// Whether `signature_text` (Base64, white space around it ignored) is the signature of exactly
// `body` under `public_key_base64`. Refusals name what is wrong: no key built in, a key that
// does not decode, a signature that does not verify.
std::expected<void, common::Error> verify_manifest_signature(std::string_view body, std::string_view signature_text,
                                                             std::string_view public_key_base64);

// The public key runtime manifests are signed with, as the build set it (Base64 of the raw
// 32-byte key; empty when the build has none, and then every package is refused).
std::string_view built_in_manifest_public_key();

// ---- fetching the manifest --------------------------------------------------------------------

// How manifests are fetched. Production builds it with `for_app`; tests point the key and the
// transport rule at their own loopback host.
struct ManifestFetch {
  const ::runtime::PauseGate* pause = nullptr;   // required: the fetch runs through its run_async
  std::string public_key_base64;                 // the manifest signing key (see above)
  bool allow_loopback_http = false;              // tests only: http to 127.0.0.1 / localhost / ::1
  long connect_timeout_seconds = 15;
  long total_timeout_seconds = 60;
};
ManifestFetch fetch_for_app(const ::runtime::PauseGate& pause);
// Why no package can be had through `fetch` at all: "This build has no Local AI runtime
// signing key; runtime packages are refused" without a key; none otherwise.
std::optional<common::Error> packages_unavailable(const ManifestFetch& fetch);

inline constexpr uint64_t kManifestLimitBytes = 524288;
inline constexpr uint64_t kSignatureLimitBytes = 4096;

// GETs the manifest and its signature below `platform_base`, verifies the signature and reads
// the manifest. `proxy_mode` "system" keeps the system proxy, anything else connects directly.
std::expected<RuntimeManifest, common::Error> fetch_manifest(const ManifestFetch& fetch, std::string_view platform_base,
                                                             const state::ProxyMode& proxy_mode);

}  // namespace local_ai::packages
