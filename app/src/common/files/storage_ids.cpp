#include "common/files/storage_ids.hpp"

#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"

namespace common::files {

namespace {

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::expected<void, common::Error> check_task_folder_id(std::string_view task_id) {
  if (common::files::is_single_component(task_id)) return {};
  return std::unexpected(common::Error::invalid_input(
      "Invalid task id " + common::json::debug_quote(task_id) +
      ": a task id must be a single folder name (not empty, \".\" or \"..\", without \"/\")"));
}

std::string safe_storage_id(std::string_view id) {
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (kept(c)) {
      out += static_cast<char>(c);
      in_run = false;
      continue;
    }
    // One scalar value of UTF-8 (its continuation bytes are part of the same character).
    while (i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
    if (!in_run) out += '-';
    in_run = true;
  }
  size_t a = out.find_first_not_of("-.");
  if (a == std::string::npos) return "clip";
  return out.substr(a, out.find_last_not_of("-.") - a + 1);
}

bool is_safe_storage_id(std::string_view id) { return !id.empty() && safe_storage_id(id) == id; }

}  // namespace common::files
