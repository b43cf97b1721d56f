#pragma once
// Writing the files of an export into the folder the user chose.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace export_files {

// Creates or replaces `path` with `bytes`; the system's error text on failure.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace export_files
