/*
 * Obtains the signed list of runtime packages and picks and checks the one to install.
 * fetch_manifest downloads the manifest and its signature in one pausable job, verifies the
 * signature over the raw bytes and only then parses them. select_package chooses an entry by
 * component, platform, architecture and backend, and validate_package checks its fields before
 * they are used for paths and addresses. The remaining functions derive the folder names, record
 * texts and URLs that the installer shares with the status queries. Failures come back as Error
 * values in std::expected.
 */
#include "local_ai/packages/runtime_packages.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "common/crypto/ed25519.hpp"
#include "common/json/json_record.hpp"
#include "common/json/json_value.hpp"
#include "common/text/text.hpp"
#include "common/user_agent.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/packages/runtime_packages_codec.hpp"
#include "runtime/http_rules.hpp"
#include "runtime/http_transfer.hpp"
#include "runtime/task_pause.hpp"
#include "state/task_store.hpp"

#ifndef KESTROVA_RUNTIME_MANIFEST_PUBLIC_KEY
// The guard lets the build supply its own key by defining the macro; a definition that already
// exists stays in force.
#define KESTROVA_RUNTIME_MANIFEST_PUBLIC_KEY ""
#endif

namespace fs = std::filesystem;
using common::Error;

namespace local_ai::packages {

namespace {

// The limit is inclusive: 3 * 1024 * 1024 * 1024 bytes pass validate_package, and one byte more is
// refused.
constexpr uint64_t kMaxPackageBytes = 3221225472ULL;  // 3 GiB
constexpr std::string_view kUnsafePath = "Unsafe Local AI runtime path: ";

// Folds ASCII letters only, so "Linux" equals "linux" while accented letters must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::text::to_lower_ascii(a) == common::text::to_lower_ascii(b);
}

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error::invalid_input(std::move(message)));
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

std::string_view component_name(RuntimeComponent component) {
  // These names are part of folder names, resource ids and messages, so changing one would cut
  // existing installs off from their records.
  return component == RuntimeComponent::Asr ? "asr" : "llm";
}

// validate_package compares the last part of a package's executable path with this name, including
// letter case.
std::string_view server_executable_name(RuntimeComponent component) {
  return component == RuntimeComponent::Asr ? "whisper-server" : "llama-server";
}

// Matches against component_name, so the two directions cannot drift apart. The comparison is
// exact: "LLM" gives no component.
std::optional<RuntimeComponent> parse_component(std::string_view text) {
  for (RuntimeComponent c : kComponents)
    if (text == component_name(c)) return c;
  return std::nullopt;
}

// All fields but the component keep their defaults, so the result can be compared directly with a
// queried status.
LocalAiRuntimeStatus not_installed_status(RuntimeComponent component) {
  LocalAiRuntimeStatus status;
  status.component = component;
  return status;
}

// Call this only with text whose signature has been verified, as fetch_manifest does. The schema
// number is checked after parsing, so a manifest of another schema that also lacks required fields
// is reported as invalid and not as unsupported.
std::expected<RuntimeManifest, Error> read_manifest(std::string_view body) {
  auto manifest = common::json::read_text<RuntimeManifest>(body);
  if (!manifest) return invalid("Invalid Local AI runtime manifest: " + manifest.error().message);
  if (manifest->schemaVersion != 1)
    return invalid("Unsupported Local AI runtime manifest schema " + std::to_string(manifest->schemaVersion));
  return std::move(*manifest);
}

std::expected<InstalledRuntime, Error> read_installed_runtime_text(std::string_view text) {
  auto record = common::json::read_text<InstalledRuntime>(text);
  if (!record) return invalid(record.error().message);
  return std::move(*record);
}

// Sorting the keys makes the text depend on the record's values alone and not on the order in
// which fields are written.
std::string installed_runtime_sorted_text(const InstalledRuntime& record) {
  return common::json::dump_compact(common::json::sorted_keys(common::json::write_json(record)));
}

std::string status_text(const LocalAiRuntimeStatus& status) { return common::json::write_compact(status); }

// ---- addresses and names ----------------------------------------------------------------------

std::string runtime_base_url_from(std::optional<std::string_view> value) {
  // White space goes first, then trailing slashes, because later functions add their own "/": "
  // host/rt// " becomes "host/rt". A value that is absent, not UTF-8, blank or made only of
  // slashes falls back to the built-in address.
  if (value && common::text::is_valid_utf8(*value)) {
    std::string_view trimmed = common::text::trim_white_space(*value);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kBuiltInRuntimeBaseUrl);
}

// Platform and architecture are constants of the build, not properties read from the machine. With
// "linux" and "x86_64" the address ends in "/linux-x86_64".
std::string platform_base_url(std::string_view runtime_base) {
  return std::string(runtime_base) + "/" + std::string(kPlatform) + "-" + std::string(kArch);
}

std::string manifest_url(std::string_view platform_base) { return std::string(platform_base) + "/manifest.json"; }

std::string signature_url(std::string_view manifest_address) { return std::string(manifest_address) + ".sig"; }

// The result holds only ASCII letters, digits, "-" and "_", so text from a manifest cannot bring a
// separator or a dot into a folder name. For example, "v1.2 b" becomes "v1_2_b".
std::string name_part(std::string_view text) {
  // One "_" per character: a multi-byte UTF-8 character is one replacement.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // The lower bound of 1 keeps the loop moving even if no sequence length can be found for a
    // malformed byte.
    size_t length = keep ? 1 : std::max<size_t>(1, common::text::utf8_sequence_length(text, i));
    out += keep ? c : '_';
    i += length;
  }
  return out;
}

// Different versions can collapse to one text, as "1.0" and "1_0" both become "1_0"; the first 12
// digest digits keep such builds apart. The digest should have passed validate_package, since it
// is copied as it stands.
std::string install_name(const RuntimePackage& package) {
  return name_part(package.version) + "-" + name_part(package.backend) + "-" + package.sha256.substr(0, 12);
}

std::string resource_id(RuntimeComponent component) {
  return "local-ai-runtime-" + std::string(component_name(component));
}

// For the llm component this is "local-ai-runtimes/llm" below the data folder. The path is only
// computed here; nothing is created.
fs::path runtime_component_root(const fs::path& app_data_dir, RuntimeComponent component) {
  return app_data_dir / "local-ai-runtimes" / std::string(component_name(component));
}

// ---- selection and checks ---------------------------------------------------------------------

std::string configured_backend(const state::TaskStore* store) {
  // Neither a missing store nor an unreadable configuration is an error here; both count as
  // "auto", which leads to the CPU build.
  if (store == nullptr) return "auto";
  auto config = store->config();
  if (!config) return "auto";
  return common::text::to_lower_ascii(config->localAiBackend);
}

// The comparison is exact, so callers pass the lower-case text from configured_backend. An unknown
// preference is treated like "auto", while an explicit GPU choice has no CPU fallback.
std::vector<std::string> backend_candidates(std::string_view configured) {
  // No GPU build is used on this platform: every preference but an explicit one is the CPU.
  if (configured == "vulkan" || configured == "cuda") return {std::string(configured)};
  return {"cpu"};
}

std::expected<RuntimePackage, Error> select_package(const std::vector<RuntimePackage>& packages,
                                                    RuntimeComponent component, std::string_view configured) {
  // Candidates form the outer loop, so the order of preference outranks the order in the manifest.
  // Among several entries for the same backend the first one wins.
  for (const std::string& candidate : backend_candidates(configured)) {
    for (const RuntimePackage& package : packages) {
      if (package.component == component && equals_ignoring_case(package.platform, kPlatform) &&
          equals_ignoring_case(package.arch, kArch) && equals_ignoring_case(package.backend, candidate))
        return package;
    }
  }
  return std::unexpected(Error::not_found("No " + std::string(component_name(component)) +
                                          " runtime package is available for " + std::string(kPlatform) + "/" +
                                          std::string(kArch) + " with backend preference " + std::string(configured)));
}

// The signature shows who issued the manifest, not that its values are usable, so each field is
// checked here. The checks stop at the first failure, which decides the message.
std::expected<void, Error> validate_package(const RuntimePackage& package, std::string_view runtime_base) {
  if (common::text::trim_white_space(package.version).empty())
    return invalid("Local AI runtime package version is invalid");
  if (!common::text::is_hex64(package.sha256)) return invalid("Local AI runtime package SHA-256 is invalid");
  if (package.sizeBytes == 0 || package.sizeBytes > kMaxPackageBytes)
    return invalid("Local AI runtime package size is outside the allowed range");
  auto executable = safe_relative_path(package.executable);
  if (!executable) return std::unexpected(executable.error());
  // Only the last path element has to match: "bin/llama-server" passes for llm, while
  // "bin/llama-server/" ends in an empty name and is refused.
  std::string last = executable->filename().native();
  if (!common::text::is_valid_utf8(last) || last != server_executable_name(package.component))
    return invalid("Local AI runtime package executable does not match its component");
  // The address is built only to find out whether the archive value is acceptable; the result is
  // dropped.
  auto address = archive_url(runtime_base, package.archive);
  if (!address) return std::unexpected(address.error());
  return {};
}

// Works on the text alone and does not touch the disk. "bin/llama-server" is accepted, while a
// blank text, "/x", "./x" and "a/../b" are refused. The path is returned as written, not
// normalised.
std::expected<fs::path, Error> safe_relative_path(std::string_view text) {
  auto refuse = [&] { return invalid(std::string(kUnsafePath) + std::string(text)); };
  // A NUL byte would end the name early in system calls, so the file opened would not be the one
  // that was checked.
  if (common::text::trim_white_space(text).empty() || text.find('\0') != std::string_view::npos) return refuse();
  fs::path path{std::string(text)};
  if (path.is_absolute() || path.has_root_path()) return refuse();
  // A leading "./" is an element of its own; "." between names and doubled separators are
  // not elements once the text is read as a path.
  bool first = true;
  // A ".." is refused wherever it stands, even where it would stay inside the folder, so callers
  // need not work out where the path ends up.
  for (const fs::path& element : path) {
    std::string name = element.native();
    if (name.empty() && !first) continue;  // the empty element after a trailing "/"
    if (name.empty() || name == ".." || (name == "." && first)) return refuse();
    first = false;
  }
  for (const fs::path& element : path.lexically_normal())
    if (element == "..") return refuse();
  return path;
}

std::expected<std::string, Error> archive_url(std::string_view base, std::string_view archive) {
  // A full https address is used unchanged and may point to another host; anything else has to be
  // a relative path below the base, so "llm/cpu.zip" becomes the base plus "/llm/cpu.zip".
  if (archive.starts_with("https://")) return std::string(archive);
  auto relative = safe_relative_path(archive);
  if (!relative) return std::unexpected(relative.error());
  std::string joined(archive);
  for (char& c : joined)
    if (c == '\\') c = '/';
  return std::string(base) + "/" + joined;
}

std::expected<void, Error> check_transport(std::string_view url, bool allow_loopback_http) {
  // The leading "::" selects the top-level runtime namespace and not a name inside local_ai.
  if (::runtime::check_https(url, allow_loopback_http)) return {};
  return invalid("Local AI runtime downloads need an https:// address: " + std::string(url));
}

// The signature covers the exact bytes received, so the body must be passed as downloaded; parsing
// and writing it again would break the match.
std::expected<void, Error> verify_manifest_signature(std::string_view body, std::string_view signature_text,
                                                     std::string_view public_key_base64) {
  if (public_key_base64.empty())
    return invalid("This build has no Local AI runtime signing key; runtime packages are refused");
  // The decoded key is used only for its length, so that a malformed build key gets its own
  // message and is not reported as a bad signature.
  auto key = common::crypto::base64_decode(public_key_base64);
  if (!key || key->size() != common::crypto::PublicKey{}.size())
    return invalid("The Local AI runtime signing key of this build is not a Base64 Ed25519 public key");
  // Trimming lets the signature file end with a newline, which would otherwise not be part of
  // valid Base64 text.
  if (!common::crypto::verify_base64(public_key_base64, body, common::text::trim(signature_text)))
    return invalid("Local AI runtime manifest signature does not verify; the manifest was refused");
  return {};
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view built_in_manifest_public_key() { return KESTROVA_RUNTIME_MANIFEST_PUBLIC_KEY; }

// ---- fetching the manifest --------------------------------------------------------------------

std::optional<Error> packages_unavailable(const ManifestFetch& fetch) {
  // Tests only that a key is present; whether it is well formed is decided in
  // verify_manifest_signature. The text stays general so that callers can add advice for their
  // component.
  if (!fetch.public_key_base64.empty()) return std::nullopt;
  return Error::invalid_input("This build has no Local AI runtime signing key; runtime packages are refused");
}

ManifestFetch fetch_for_app(const ::runtime::PauseGate& pause) {
  ManifestFetch fetch;
  // Only the address is stored, so the gate has to outlive the returned fetch and its copies.
  fetch.pause = &pause;
  fetch.public_key_base64 = std::string(built_in_manifest_public_key());
  return fetch;
}

namespace {

// One bounded GET: the body, or why there is none.
struct Download {
  // Look at too_large and error before using the body, which is filled in whatever the outcome.
  std::string body;
  long status = 0;                   // the last response's status (0 without one)
  bool too_large = false;            // the body would pass the limit
  std::optional<std::string> error;  // the client's text of a failed request
};

Download get_bounded(common::threads::JobContext& ctx, const ManifestFetch& fetch, const std::string& url,
                     const state::ProxyMode& proxy_mode, uint64_t limit) {
  // A fetch that starts on https never leaves it, not even on the tests' loopback host.
  ::runtime::HttpTransfer transfer({
      .url = url,
      .protocols = fetch.allow_loopback_http ? "http,https" : "https",
      .max_redirects = 5,
      .connect_timeout = std::chrono::seconds(fetch.connect_timeout_seconds),
      .total_timeout = std::chrono::seconds(fetch.total_timeout_seconds),
      .proxy = proxy_mode == state::ProxyKind::System ? ::runtime::ProxyRoute::kSystem : ::runtime::ProxyRoute::kDirect,
      .user_agent = common::user_agent(),
      .max_body_bytes = static_cast<size_t>(limit),
  });
  Download out;
  if (!transfer.ready()) {
    out.error = "Cannot create an HTTP request";
    return out;
  }
  // Makes curl report HTTP codes from 400 up as failures, so an error page is never taken for a
  // manifest. The status is still recorded below, which lets the caller recognise a 404.
  curl_easy_setopt(transfer.handle(), CURLOPT_FAILONERROR, 1L);
  // This lets curl refuse a body whose announced length is over the limit, while max_body_bytes
  // above covers bodies that grow past it without such an announcement.
  curl_easy_setopt(transfer.handle(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  const int code = transfer.perform(ctx);
  out.status = transfer.response_code();
  // Both limits end up in the one flag, and error is then left unset so that the caller words the
  // message itself.
  out.too_large = transfer.over_limit() || code == CURLE_FILESIZE_EXCEEDED;
  if (code != CURLE_OK && !out.too_large) out.error = transfer.error_text(code);
  out.body = transfer.take_body();
  return out;
}

struct SignedManifest {
  std::string body;
  std::string signature;
};

}  // namespace

// Needs a non-null fetch.pause, which is used without a check. A pause or abort ends the wait with
// an error and no manifest.
std::expected<RuntimeManifest, Error> fetch_manifest(const ManifestFetch& fetch, std::string_view platform_base,
                                                     const state::ProxyMode& proxy_mode) {
  // Refused before anything travels: no key to check with, or a plain address.
  if (auto unavailable = packages_unavailable(fetch)) return std::unexpected(*unavailable);
  const std::string address = manifest_url(platform_base);
  if (auto transport = check_transport(address, fetch.allow_loopback_http); !transport)
    return std::unexpected(transport.error());
  const std::string label = proxy_mode == state::ProxyKind::System ? "system proxy" : "direct";
  const state::ProxyMode proxy = proxy_mode;

  // The job captures copies, so it does not depend on the caller's references while it runs.
  auto fetched = fetch.pause->run_async<SignedManifest>(
      [fetch, address, label, proxy](common::threads::JobContext& ctx) -> std::expected<SignedManifest, Error> {
        auto manifest = get_bounded(ctx, fetch, address, proxy, kManifestLimitBytes);
        // Has to come before the error check: an aborted transfer also fails, and a pause would
        // then be reported as a failed download.
        if (ctx.aborted()) return std::unexpected(Error::cancelled());
        if (manifest.too_large) return invalid("Local AI runtime manifest is too large");
        if (manifest.error)
          return std::unexpected(
              Error::failed("Failed to download Local AI runtime manifest via " + label + ": " + *manifest.error));
        // The signature is requested only once the manifest has arrived, under its own, separate
        // size limit.
        auto signature = get_bounded(ctx, fetch, signature_url(address), proxy, kSignatureLimitBytes);
        if (ctx.aborted()) return std::unexpected(Error::cancelled());
        // A 404 is an answer, namely that no signature is published, so it is refused as invalid
        // input. Other failures say nothing about the signature and are reported as failed
        // downloads.
        if (signature.error && signature.status == 404)
          return invalid("Local AI runtime manifest is not signed; the manifest was refused");
        if (signature.too_large) return invalid("Local AI runtime manifest signature is too large");
        if (signature.error)
          return std::unexpected(Error::failed("Failed to download Local AI runtime manifest signature via " + label +
                                               ": " + *signature.error));
        return SignedManifest{std::move(manifest.body), std::move(signature.body)};
      });
  if (!fetched) return std::unexpected(fetched.error());
  // Verification stands between download and parsing, so the JSON reader sees only bytes that
  // match the key.
  if (auto verified = verify_manifest_signature(fetched->body, fetched->signature, fetch.public_key_base64); !verified)
    return std::unexpected(verified.error());
  return read_manifest(fetched->body);
}

}  // namespace local_ai::packages
