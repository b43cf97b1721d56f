#pragma once
// The helper's progress record, update-state.json in the updater folder, which the program and
// the update window read. Every write goes through update-state.json.tmp and one rename, and
// all writers of one process share the file's lock, so two writes never interleave.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"

namespace update_helper {

inline constexpr std::string_view kFileName = "update-state.json";

struct Values {
  std::string_view state;
  uint64_t receivedBytes = 0;
  std::optional<uint64_t> totalBytes;
  double progress = 0;
  std::string_view message;
  std::optional<std::string> error;
};

class StateFile {
 public:
  explicit StateFile(std::filesystem::path updater_dir) : updater_dir_(std::move(updater_dir)) {}
  const std::filesystem::path& updater_dir() const { return updater_dir_; }

  // Writes the record of `values` with the request's versions, notes and silent flag. After a
  // `last` write every later one fails: the process ends on that record.
  std::expected<void, common::Error> write(const update_helper::UpdateRequest& request, const Values& values,
                                           bool last = false);
  // The state values of a run past its download: received S or 0, total S or null, progress 1.
  std::expected<void, common::Error> write_done_step(const update_helper::UpdateRequest& request,
                                                     std::string_view state, std::string_view message);

 private:
  std::filesystem::path updater_dir_;
  std::mutex mutex_;
  bool refused_ = false;
};

// The JSON text of one record (2-space indentation, keys in their fixed order).
std::string record_text(const update_helper::UpdateRequest& request, const Values& values);

}  // namespace update_helper
