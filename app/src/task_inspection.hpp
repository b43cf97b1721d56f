#pragma once
// Diagnostics of a project's analysis: the latest run of its analysis graph as JSON.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace commands {

// A task or clip identifier as a folder or file name: ASCII letters, digits, "-", "." and "_"
// kept, every run of other characters one "-", "-" and "." trimmed from both ends; "clip"
// when nothing is left.
std::string safe_storage_id(std::string_view id);

// The run document of the project's "node-pipeline.sqlite3"; "Invalid project ID" unless the
// trimmed identifier is already a safe storage id.
std::expected<nlohmann::ordered_json, std::string> inspect_client_pipeline_run(std::string_view local_id);

}  // namespace commands
