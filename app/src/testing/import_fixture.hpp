#pragma once
// Test support for video import: a private data folder and store, import services wired to
// them with the loopback server's CA trusted, the events the imports send, small videos and
// HLS streams made by ffmpeg.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "state/task_store.hpp"
#include "testing/runtime_env.hpp"
#include "testing/service_stand_in.hpp"
#include "url_import/url_import.hpp"

namespace testing_support {

struct SentEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class ImportFixture {
 public:
  ImportFixture();
  ~ImportFixture();

  // Starts an import of `url` and waits for its "downloaded" or "failed" event.
  nlohmann::ordered_json import(const std::string& url, bool auto_analyze = false);
  // import(), printing how it ended and how long it took as a "[ figure ]" line named `what`.
  nlohmann::ordered_json timed_import(const std::string& url, const std::string& what);
  // The names of everything an import (its final event) left in its project's `source` folder.
  std::vector<std::string> left_in_source(const nlohmann::ordered_json& end) const;
  // Resumes the project and waits for its next end.
  nlohmann::ordered_json resume(const std::string& id);
  // The last "url-import-event" with a final status after `after` events were seen.
  nlohmann::ordered_json wait_for_end(size_t after);

  std::vector<SentEvent> events() const;
  std::vector<nlohmann::ordered_json> import_events(const std::string& status) const;
  std::string read_file(const std::filesystem::path& p) const;
  std::filesystem::path scratch(const std::string& name) const { return home.root() / name; }
  // Where a stand-in downloader may write its log (its write sandbox allows this folder).
  std::filesystem::path tool_log(const std::string& name) const { return scratch("tool-logs") / name; }

  testing_support::ScratchDataHome home;
  testing_support::ServiceStandIn host{true};
  // Built once TMPDIR names the scratch folder, so that its temporary folder lies there too.
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<url_import::ImportServices> services;

 private:
  std::optional<std::string> old_tmpdir_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
};

// The ffmpeg on PATH.
std::optional<std::filesystem::path> system_ffmpeg();
// A short H.264/AAC MP4 made by ffmpeg.
std::string make_mp4(const std::filesystem::path& folder, double seconds = 2);
// An HLS stream made by ffmpeg in `folder` (index.m3u8 and its .ts segments).
void make_hls(const std::filesystem::path& folder, double seconds = 4, double segment_seconds = 1);
std::string slurp(const std::filesystem::path& p);
// Writes an executable shell script.
void write_script(const std::filesystem::path& p, const std::string& body);

}  // namespace testing_support
