#pragma once
// `app --headless-pipeline candidate-recall …`: measures, without the desktop interface, how
// well candidate discovery recalls a hand-made list of highlights, for several candidate
// limits per hour at once, in a resumable graph run.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/files/paths.hpp"

namespace runtime {
struct Runtime;
}

namespace pipeline {

// The exit code when the first argument is "--headless-pipeline", else nothing. Builds the
// mode's runtime object over the program's folders, as the desktop start-up builds its own,
// and runs with it.
std::optional<int> run_from_args(const common::files::AppPaths& folders, int argc, char** argv);

// Arguments after the flag, pipeline name first; the report path or an error message. The
// nodes see the pause gate of `rt`, and the run stops when its native cancel word is set.
std::expected<std::string, common::Error> run(const std::vector<std::string>& args, runtime::Runtime& rt);

std::optional<std::string> optional_string(const std::vector<std::string>& args, std::string_view option);
std::expected<std::optional<double>, common::Error> optional_f64(const std::vector<std::string>& args,
                                                                 std::string_view option);
std::expected<std::optional<uint64_t>, common::Error> optional_usize(const std::vector<std::string>& args,
                                                                     std::string_view option);

// The reasons the decimal parser gives ("invalid digit found in string", …), as the whole-number
// parser's (common::text::parse_whole_number).
std::expected<double, common::Error> parse_decimal_number(std::string_view text);

std::expected<nlohmann::json, common::Error> read_json(const std::filesystem::path& path);
std::expected<nlohmann::json, common::Error> read_json_array(const std::filesystem::path& path);
std::expected<std::string, common::Error> file_sha256(const std::filesystem::path& path);

}  // namespace pipeline
