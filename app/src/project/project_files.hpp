#pragma once
// Reading, writing, fingerprinting and naming a project's JSON and text files. Stateless and
// lock-free; safe from any thread.
//
//   auto spec = project::commands::read_json(dir / "video-spec.json");        // objects keyed in byte order
//   project::commands::write_text_atomically(dir / "video-spec.json", text);  // temporary file, one rename
//   auto digest = project::commands::json_content_sha256(dir / "video-spec.json");
//
// Each write goes through a temporary file of its own beside the target
// ("<name>.<unique>.tmp"), so two writers of one path never share a temporary file; the last
// rename wins.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace project {

// The parsed document (UTF-8 text, one JSON value), or the system's error text (failed) or the
// parser's error (text that is not UTF-8 or not JSON: invalid input).
std::expected<nlohmann::json, common::Error> read_json(const std::filesystem::path& path);
// Fails with the system's error text.
std::expected<void, common::Error> write_text_atomically(const std::filesystem::path& path, std::string_view text);
// Leaves a file whose text is already exactly `text` untouched (its modification time too).
std::expected<void, common::Error> write_text_atomically_if_changed(const std::filesystem::path& path,
                                                                    std::string_view text);
// SHA-256 (64 lowercase hex digits) of the document's compact form with keys in order; none
// when the file cannot be read or parsed.
std::optional<std::string> json_content_sha256(const std::filesystem::path& path);
// An existing regular file of non-zero size.
bool json_file_ready(const std::filesystem::path& path);
// A task or clip identifier as a folder or file name (common/files/storage_ids.hpp).
std::string safe_storage_id(std::string_view id);

}  // namespace project
