#pragma once
// Test support for the model downloads: a resource store over a temporary data directory that
// installs the built-in catalog's model files as sparse files of their exact sizes (so a
// 4.6 GB model costs no disk), runtime packages that install a stand-in executable, and
// recorders of the UI events and the download reports.
//
//   testing_support::ModelStandIns s;                  // data dir, stores, pause gate
//   s.files.hold_downloads();                           // ensure_files waits for release_downloads()
//   auto status = s.downloads().download_whisper_model("small", "none", "task_auto");
//
// Every stand-in is safe for concurrent use.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_ai/models/download_reports.hpp"
#include "local_ai/models/model_downloads.hpp"
#include "runtime/resource_flags.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_scope.hpp"

namespace testing_support {

class StandInModelStore final : public local_ai::models::ModelStore {
 public:
  explicit StandInModelStore(std::filesystem::path data_dir, const runtime::PauseGate& pause);

  std::expected<std::filesystem::path, common::Error> data_dir() const override { return data_dir_; }
  std::expected<local_ai::resources::ResourceManifest, common::Error> resource(std::string_view id) const override;
  std::expected<uint64_t, common::Error> retained_bytes(
      const local_ai::resources::ResourceManifest& manifest) const override;
  // Reports checking, downloading at half and at the end, installing and ready, and writes
  // each artifact at its install path; stops with the pause gate's error when work is paused
  // (the half is then retained), or with the error set by fail_downloads.
  std::expected<std::vector<std::filesystem::path>, common::Error> ensure_files(
      const local_ai::resources::ResourceManifest& manifest, std::string_view proxy_mode,
      local_ai::resources::ProgressCallback progress) const override;
  // The paths when every artifact is a regular file of its size and `accept` holds.
  std::expected<std::optional<std::vector<std::filesystem::path>>, common::Error> get_or_adopt_files(
      const local_ai::resources::ResourceManifest& manifest) const override;

  // ensure_files waits (after its half-way report) until release_downloads() or a pause.
  void hold_downloads();
  void release_downloads();
  // Blocks until `count` calls of ensure_files have reached their hold.
  void wait_until_held(int count) const;
  void fail_downloads(std::optional<common::Error> error);
  void set_retained(const std::string& id, uint64_t bytes);

  std::atomic<bool> accept{true};
  mutable std::atomic<int> ensure_calls{0};
  mutable std::atomic<int> adopt_calls{0};

 private:
  std::filesystem::path data_dir_;
  const runtime::PauseGate& pause_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool hold_ = false;
  mutable int held_ = 0;
  std::optional<common::Error> failure_;
  mutable std::map<std::string, uint64_t> retained_;
};

class StandInRuntimes final : public local_ai::models::RuntimeSetup {
 public:
  explicit StandInRuntimes(std::filesystem::path root) : root_(std::move(root)) {}
  // Writes root/<component>/server (unless fail_prepare) and reports one progress record.
  std::expected<void, common::Error> prepare(std::string_view component, std::string_view proxy_mode,
                                             local_ai::resources::ProgressCallback progress) const override;
  std::expected<std::optional<std::filesystem::path>, common::Error> installed_executable(
      std::string_view component) const override;
  void install(std::string_view component) const;
  void fail_prepare(std::optional<common::Error> error);
  int prepare_calls() const;
  // As a build without a package signing key: packages_unavailable answers this.
  void set_packages_unavailable(std::optional<common::Error> why);
  std::optional<common::Error> packages_unavailable(std::string_view component) const override;
  // prepare throws std::runtime_error("runtime stand-in threw"), as a failing job would.
  std::atomic<bool> throw_in_prepare{false};

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::optional<common::Error> failure_;
  std::optional<common::Error> unavailable_;
  mutable int prepare_calls_ = 0;
};

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class EventRecorder {
 public:
  local_ai::models::EventEmitter emitter();
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

class ReportRecorder final : public local_ai::models::DownloadReportSink {
 public:
  void report(std::string_view event, const nlohmann::json& properties) override;
  std::vector<std::pair<std::string, nlohmann::json>> reports() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> reports_;
};

// Everything a download needs, over a fresh temporary data directory.
class ModelStandIns {
 public:
  ModelStandIns();
  ~ModelStandIns();

  local_ai::models::ModelDownloads& downloads() { return *downloads_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Pauses or continues all work (the gate's phase).
  void set_paused(bool paused);

  std::filesystem::path data_dir_;
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate pause{activities, executor};
  runtime::ResourceFlags flags;
  std::unique_ptr<local_ai::resources::ResourceStore> resources;
  StandInModelStore files;
  StandInRuntimes runtimes;
  EventRecorder events;
  ReportRecorder reports;

 private:
  std::unique_ptr<local_ai::models::ModelDownloads> downloads_;
};

// Writes a sparse file of `size` bytes at `path` (parents created).
void write_sparse_file(const std::filesystem::path& path, uint64_t size);

}  // namespace testing_support
