/*
 * Turns the progress of an update run into a JSON record and puts it on disk, where the update
 * window picks it up. write_done_step fills in the values of a finished download and passes them
 * to write, which builds the text with record_text and then replaces the file. One mutex orders
 * the writers, and a write flagged as last shuts out those that come after it.
 */
#include "state.hpp"

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"

namespace update_helper {

std::string record_text(const update_helper::UpdateRequest& request, const Values& v) {
  common::json::Json record;
  record["state"] = std::string(v.state);
  record["currentVersion"] = request.currentVersion;
  record["targetVersion"] = request.targetVersion;
  record["receivedBytes"] = v.receivedBytes;
  // An absent optional becomes an explicit null, so the record has the same ten keys whatever the
  // run has reached.
  record["totalBytes"] = v.totalBytes ? common::json::Json(*v.totalBytes) : common::json::Json(nullptr);
  record["progress"] = v.progress;
  record["message"] = std::string(v.message);
  record["error"] = v.error ? common::json::Json(*v.error) : common::json::Json(nullptr);
  record["releaseNotes"] =
      request.releaseNotes ? common::json::Json(*request.releaseNotes) : common::json::Json(nullptr);
  record["silent"] = request.silent;
  return common::json::dump_pretty(record);
}

std::expected<void, common::Error> StateFile::write(const update_helper::UpdateRequest& request, const Values& values,
                                                    bool last) {
  const std::string text = record_text(request, values);
  std::lock_guard lock(mutex_);
  if (refused_) return std::unexpected(common::Error::failed("the update was canceled"));
  // Set before the disk is touched, so later writes are refused even when this last one fails
  // below.
  refused_ = last;
  std::error_code ec;
  std::filesystem::create_directories(updater_dir_, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  if (auto written = common::files::write_atomically(updater_dir_ / kFileName, text); !written)
    return std::unexpected(written.error());
  return {};
}

std::expected<void, common::Error> StateFile::write_done_step(const update_helper::UpdateRequest& request,
                                                              std::string_view state, std::string_view message) {
  return write(request, {.state = state,
                         .receivedBytes = request.sizeBytes.value_or(0),
                         .totalBytes = request.sizeBytes,
                         .progress = 1.0,
                         .message = message});
}

}  // namespace update_helper
