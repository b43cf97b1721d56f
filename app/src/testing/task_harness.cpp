#include "testing/task_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "project/pipeline_queue.hpp"
#include "testing/memory_credential_store.hpp"
#include "generated_media.hpp"

namespace testing_support {

namespace fs = std::filesystem;

std::expected<project::AnalysisResult, common::Error> CompletingAnalyser::analyze(const project::AnalysisRun& run) {
  ++calls;
  last_reanalyze = run.reanalyze;
  if (reports_stage)
    if (auto staged = run.report_stage(0.5, "Analyzing gameplay"); !staged) return std::unexpected(staged.error());
  nlohmann::json manifest;
  manifest["highlights"] = nlohmann::json::array();
  for (uint64_t i = 0; i < clips_; ++i) manifest["highlights"].push_back({{"id", "h" + std::to_string(i)}});
  fs::create_directories(run.work_dir);
  std::ofstream(run.work_dir / "manifest.json") << manifest.dump();
  std::ofstream(run.work_dir / "highlight-script.json") << "{}";
  std::ofstream(run.work_dir / "video-spec.json") << "{}";
  project::AnalysisResult r;
  r.upstream_job_id = "local-" + run.task_id;
  r.manifest_path = run.work_dir / "manifest.json";
  r.highlight_script_path = run.work_dir / "highlight-script.json";
  r.video_spec_path = run.work_dir / "video-spec.json";
  r.status = status;
  r.message = message;
  return r;
}

std::expected<project::AnalysisResult, common::Error> ThrowingAnalyser::analyze(const project::AnalysisRun&) {
  throw std::runtime_error("scene model crashed");
}

std::expected<project::AnalysisResult, common::Error> WaitingAnalyser::analyze(const project::AnalysisRun& run) {
  {
    std::unique_lock<std::mutex> lk(mutex_);
    ++started_;
    cv_.notify_all();
    while (!released_ && !run.is_cancelled()) cv_.wait_for(lk, std::chrono::milliseconds(10));
    if (!released_) return std::unexpected(common::Error::cancelled());
  }
  return CompletingAnalyser::analyze(run);
}

void WaitingAnalyser::release() {
  std::lock_guard<std::mutex> lk(mutex_);
  released_ = true;
  cv_.notify_all();
}

bool WaitingAnalyser::wait_started(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lk(mutex_);
  return cv_.wait_for(lk, limit, [&] { return started_ > 0; });
}

Harness::Harness() {
  // The tasks' temporary folders go to the scratch folder too.
  if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
  fs::create_directories(home.root() / "tmp");
  ::setenv("TMPDIR", (home.root() / "tmp").c_str(), 1);
  rt = std::make_shared<runtime::Runtime>(home.paths());
  store = state::TaskStore::open(home.data_dir() / "state.json",
                                 {std::make_shared<testing_support::MemoryCredentialStore>(), nullptr});
  queue = std::make_shared<project::PipelineQueue>(rt->pause);
  services->rt = rt;
  services->store = store;
  services->running = running;
  services->queue = queue;
  services->emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard<std::mutex> lk(mutex_);
    events_.emplace_back(event, payload);
    cv_.notify_all();
  };
}

Harness::~Harness() {
  (void)wait_for([&] { return rt->activities.active_task_ids().empty(); });
  if (old_tmpdir_)
    ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

fs::path Harness::source_file(const std::string& name) {
  const fs::path made = home.root() / "harness-source.mp4";
  if (!fs::exists(made)) {
    const std::string arguments =
        "-v error -y -f lavfi -i testsrc2=size=64x36:rate=5:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    if (kestrova::testing::generated_media(arguments, made) != 0) {
      throw std::runtime_error("ffmpeg could not make the harness's video");
    }
  }
  const fs::path path = home.root() / "videos" / name;
  fs::create_directories(path.parent_path());
  fs::copy_file(made, path, fs::copy_options::overwrite_existing);
  return path;
}

state::ClipTask Harness::add_task(const std::string& id, const std::string& status, double progress) {
  state::ClipTask t;
  t.localId = id;
  t.sourceVideoPath = source_file(id + ".mp4").string();
  t.sourceDurationSec = 30.0;
  t.status = status;
  t.progress = progress;
  t.message = "Task created";
  t.createdAt = "1700000000";
  t.updatedAt = t.createdAt;
  return *store->upsert_task(t);
}

project::PipelineJob Harness::job(const std::string& id, project::PipelineJobKind kind) {
  project::PipelineJob j;
  j.task = *store->task(id);
  j.config = state::AppConfig::defaults(store->data_dir());
  j.config.recognitionMode = j.task.llmMode;
  j.task_id = id;
  j.work_dir = runtime::task_work_dir(rt->app_paths, id).value().string();
  j.kind = kind;
  return j;
}

std::vector<nlohmann::ordered_json> Harness::events(const std::string& event, const std::string& id) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<nlohmann::ordered_json> out;
  for (const auto& [name, payload] : events_)
    if (name == event && (id.empty() || payload.value("localId", "") == id)) out.push_back(payload);
  return out;
}

bool Harness::wait_for(const std::function<bool()>& done, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    lk.unlock();
    if (done()) return true;
    lk.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

bool Harness::wait_settled(const std::string& id, const std::string& status) const {
  return wait_for([&] {
    auto t = store->task(id);
    return t && t->status == status && !running->is_running(id) && !queue->is_active_or_pending(id);
  });
}

}  // namespace testing_support
