#pragma once
// The signed update package and the checks of the prepared application folder.
//
// A package is a zip archive holding one folder, "kestrova/", laid out as the installed
// folder. Its "code-signature/" folder seals it: "manifest" lists every other entry of the
// folder, sorted by path (bytewise), one line each:
//
//   <mode, 6 octal digits> <SHA-256 of the content, or of a link's target, or "-"> <path>
//
// (040755 for folders, 100644/100755 for files, 120777 for symbolic links), "public-key" is the
// signer's Ed25519 key and "signature" its signature over the manifest's exact bytes, both in
// Base64. The signer's identity is the SHA-256 of its key, in 64 upper-case hex digits.
//
// The steps of a preparation are the calls below, each with a tool's contract: an exit status
// (0 success) and the text it would write to standard error.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/ed25519.hpp"
#include "common/error.hpp"

namespace update_helper {

inline constexpr std::string_view kFolderName = "kestrova";
inline constexpr std::string_view kSealFolder = "code-signature";
// Limits of a package: entries, the bytes of one path, and all content unpacked.
inline constexpr size_t kMaxEntries = 50'000;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t(16) << 30;

struct ToolResult {
  int status = 0;
  std::string stderr_text;
  bool ok() const { return status == 0; }
};

// The archive is a well-formed package (entry kinds, names, links, limits).
ToolResult verify(const std::filesystem::path& package);
// Unpacks the package's entries into the empty folder `mount` (checked as verify() does).
ToolResult attach(const std::filesystem::path& package, const std::filesystem::path& mount);
// Empties `mount`.
ToolResult detach(const std::filesystem::path& mount);
// Copies the folder `from` to `to` (which must not exist), keeping modes and links.
ToolResult copy(const std::filesystem::path& from, const std::filesystem::path& to);
// The folder's seal: the signature verifies under the folder's own key and the folder holds
// exactly what the manifest lists.
ToolResult signature_check(const std::filesystem::path& folder);
// The folder can run: its programs are there and executable, nothing is set-id or writable by
// others, no link leaves the folder, no special files.
ToolResult assessment(const std::filesystem::path& folder);
// The signer's details on standard error ("Identifier=...", "TeamIdentifier=<identity>").
ToolResult team_identifier(const std::filesystem::path& folder);

// The identity of a signer's key (64 upper-case hex digits).
std::string identity_of(const common::crypto::PublicKey& key);

// ---- making packages (the release tooling and the tests) -----------------------------------

// The manifest text of a folder (its seal folder left out); the reason when an entry is of a
// kind a package cannot hold.
std::expected<std::string, common::Error> manifest_of(const std::filesystem::path& folder);
// Seals `folder` (writes its code-signature/) with `key` and zips its parent's "kestrova/".
std::expected<void, common::Error> seal(const std::filesystem::path& folder, const common::crypto::PrivateKey& key);
std::expected<void, common::Error> zip_folder(const std::filesystem::path& folder,
                                              const std::filesystem::path& package);

}  // namespace update_helper
