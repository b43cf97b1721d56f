#include "testing/model_stand_ins.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "local_ai/resources/resource_records.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using common::Error;
using local_ai::resources::ResourceManifest;
using local_ai::resources::ResourcePhase;
using local_ai::resources::ResourceProgress;

void write_sparse_file(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size " + path.string());
  }
  ::close(fd);
}

// ---- the store -------------------------------------------------------------------------------------

StandInModelStore::StandInModelStore(fs::path data_dir, const runtime::PauseGate& pause)
    : data_dir_(std::move(data_dir)), pause_(pause) {}

std::expected<ResourceManifest, Error> StandInModelStore::resource(std::string_view id) const {
  return local_ai::resources::builtin_catalog(data_dir_, "http://127.0.0.1:9/models").select(id);
}

std::expected<uint64_t, Error> StandInModelStore::retained_bytes(const ResourceManifest& manifest) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = retained_.find(manifest.id);
  return it == retained_.end() ? 0 : it->second;
}

void StandInModelStore::set_retained(const std::string& id, uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mutex_);
  retained_[id] = bytes;
}

void StandInModelStore::hold_downloads() {
  std::lock_guard<std::mutex> lk(mutex_);
  hold_ = true;
}

void StandInModelStore::release_downloads() {
  std::lock_guard<std::mutex> lk(mutex_);
  hold_ = false;
  cv_.notify_all();
}

void StandInModelStore::wait_until_held(int count) const {
  std::unique_lock<std::mutex> lk(mutex_);
  cv_.wait(lk, [&] { return held_ >= count; });
}

void StandInModelStore::fail_downloads(std::optional<Error> error) {
  std::lock_guard<std::mutex> lk(mutex_);
  failure_ = std::move(error);
}

std::expected<std::vector<fs::path>, Error> StandInModelStore::ensure_files(
    const ResourceManifest& manifest, std::string_view, local_ai::resources::ProgressCallback progress) const {
  ++ensure_calls;
  uint64_t total = 0;
  for (const auto& a : manifest.artifacts) total += a.size_bytes;
  auto report = [&](ResourcePhase phase, uint64_t done) {
    if (progress)
      progress(ResourceProgress{manifest.id, manifest.version, manifest.artifacts[0].name, phase, done, total});
  };
  report(ResourcePhase::kChecking, 0);
  report(ResourcePhase::kDownloading, total / 2);
  {
    std::unique_lock<std::mutex> lk(mutex_);
    ++held_;
    cv_.notify_all();
    while (hold_ && !pause_.is_work_paused()) cv_.wait_for(lk, std::chrono::milliseconds(10));
    if (pause_.is_work_paused()) {
      retained_[manifest.id] = total / 2;
      return std::unexpected(Error::paused(std::string(runtime::kProcessingPaused)));
    }
    if (failure_) return std::unexpected(*failure_);
  }
  // More than the total once, as a store may report on a repair: the fraction stays at most 1.
  report(ResourcePhase::kDownloading, total + total / 4);
  report(ResourcePhase::kInstalling, total);
  std::vector<fs::path> paths;
  for (const auto& a : manifest.artifacts) {
    write_sparse_file(*a.install_path, a.size_bytes);
    paths.push_back(*a.install_path);
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    retained_[manifest.id] = total;
  }
  report(ResourcePhase::kReady, total);
  return paths;
}

std::expected<std::optional<std::vector<fs::path>>, Error> StandInModelStore::get_or_adopt_files(
    const ResourceManifest& manifest) const {
  ++adopt_calls;
  std::vector<fs::path> paths;
  for (const auto& a : manifest.artifacts) {
    std::error_code ec;
    if (!a.install_path || !fs::is_regular_file(*a.install_path, ec) ||
        fs::file_size(*a.install_path, ec) != a.size_bytes)
      return std::optional<std::vector<fs::path>>();
    paths.push_back(*a.install_path);
  }
  if (!accept) return std::optional<std::vector<fs::path>>();
  return std::optional<std::vector<fs::path>>(std::move(paths));
}

// ---- runtimes ------------------------------------------------------------------------------------------

void StandInRuntimes::install(std::string_view component) const {
  write_sparse_file(root_ / std::string(component) / "server", 16);
}

std::expected<void, Error> StandInRuntimes::prepare(std::string_view component, std::string_view,
                                                    local_ai::resources::ProgressCallback progress) const {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ++prepare_calls_;
    if (failure_) return std::unexpected(*failure_);
  }
  if (throw_in_prepare) throw std::runtime_error("runtime stand-in threw");
  if (progress)
    progress(ResourceProgress{"local-ai-runtime-" + std::string(component), "1", "runtime.zip",
                              ResourcePhase::kDownloading, 8, 16});
  install(component);
  return {};
}

std::expected<std::optional<fs::path>, Error> StandInRuntimes::installed_executable(std::string_view component) const {
  fs::path path = root_ / std::string(component) / "server";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<fs::path>();
  return std::optional<fs::path>(path);
}

void StandInRuntimes::fail_prepare(std::optional<Error> error) {
  std::lock_guard<std::mutex> lk(mutex_);
  failure_ = std::move(error);
}

void StandInRuntimes::set_packages_unavailable(std::optional<Error> why) {
  std::lock_guard<std::mutex> lk(mutex_);
  unavailable_ = std::move(why);
}

std::optional<Error> StandInRuntimes::packages_unavailable(std::string_view) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return unavailable_;
}

int StandInRuntimes::prepare_calls() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return prepare_calls_;
}

// ---- recorders ---------------------------------------------------------------------------------------------

local_ai::models::EventEmitter EventRecorder::emitter() {
  return [this](const std::string& name, const nlohmann::ordered_json& payload) {
    std::lock_guard<std::mutex> lk(mutex_);
    events_.push_back({name, payload});
  };
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::named(const std::string& name) const {
  std::vector<RecordedEvent> out;
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

void ReportRecorder::report(std::string_view event, const nlohmann::json& properties) {
  std::lock_guard<std::mutex> lk(mutex_);
  reports_.emplace_back(std::string(event), properties);
}

std::vector<std::pair<std::string, nlohmann::json>> ReportRecorder::reports() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return reports_;
}

std::vector<std::string> ReportRecorder::names() const {
  std::vector<std::string> out;
  for (auto& r : reports()) out.push_back(r.first);
  return out;
}

// ---- the bundle ------------------------------------------------------------------------------------------------

namespace {
fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestrova-models-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

ModelStandIns::ModelStandIns()
    : data_dir_(fresh_dir()),
      resources(std::make_unique<local_ai::resources::ResourceStore>(pause, flags)),
      files(data_dir_, pause),
      runtimes(data_dir_ / "runtimes") {
  local_ai::models::ModelDownloadServices services;
  services.files = &files;
  services.runtimes = &runtimes;
  services.resources = resources.get();
  services.emit = events.emitter();
  services.reports = &reports;
  services.wait_poll = std::chrono::milliseconds(20);
  downloads_ = std::make_unique<local_ai::models::ModelDownloads>(std::move(services));
}

ModelStandIns::~ModelStandIns() {
  std::error_code ec;
  fs::remove_all(data_dir_, ec);
}

void ModelStandIns::set_paused(bool paused) {
  pause.phase.store(paused ? runtime::kPaused : runtime::kRunning);
  pause.notify_changed();
}

}  // namespace testing_support
