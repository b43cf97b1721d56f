#include "testing/import_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "testing/memory_credential_store.hpp"
#include "testing/processes.hpp"
#include "generated_media.hpp"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

bool is_final(const nlohmann::ordered_json& payload) {
  const std::string status = payload.value("status", "");
  return status == "downloaded" || status == "failed";
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

ImportFixture::ImportFixture() {
  if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
  fs::create_directories(home.root() / "tmp");
  ::setenv("TMPDIR", (home.root() / "tmp").c_str(), 1);
  rt = std::make_shared<runtime::Runtime>(home.paths());
  store = state::TaskStore::open(home.data_dir() / "state.json",
                                 {std::make_shared<testing_support::MemoryCredentialStore>(), nullptr});
  services = std::make_shared<url_import::ImportServices>(rt, store);
  services->network.ca_file = host.ca_file();
  services->network.TEST_allowed_peers = {"127.0.0.1:" + std::to_string(host.port())};
  services->tuning.backoff_unit = std::chrono::milliseconds(10);
  // Stand-in downloaders log their arguments here, the one folder beside their own that their
  // write sandbox lets them write.
  fs::create_directories(scratch("tool-logs"));
  services->TEST_downloader_writable = {scratch("tool-logs")};
  services->find_ffmpeg = [] { return system_ffmpeg(); };
  services->emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
    std::lock_guard lk(mutex_);
    events_.push_back({name, payload});
    cv_.notify_all();
  };
}

ImportFixture::~ImportFixture() {
  // Every job ends before the services go: wait until no import runs.
  const auto until = std::chrono::steady_clock::now() + testing_support::kHangBound;
  while (rt->imports.count.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (old_tmpdir_)
    ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

nlohmann::ordered_json ImportFixture::import(const std::string& url, bool auto_analyze) {
  const size_t before = events().size();
  url_import::UrlImportRequest request;
  request.url = url;
  request.serverUrl = "";
  request.autoAnalyze = auto_analyze;
  auto started = url_import::start_url_import(services, request);
  if (!started) throw std::runtime_error("start_url_import: " + started.error().message());
  return wait_for_end(before);
}

nlohmann::ordered_json ImportFixture::timed_import(const std::string& url, const std::string& what) {
  const auto start = std::chrono::steady_clock::now();
  auto end = import(url);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const auto text = [&](const char* key) { return end[key].is_string() ? end[key].get<std::string>() : "-"; };
  std::cout << "[ figure ] " << what << ": " << text("status") << " " << text("errorCode") << " after " << ms << " ms"
            << std::endl;
  return end;
}

std::vector<std::string> ImportFixture::left_in_source(const nlohmann::ordered_json& end) const {
  std::vector<std::string> names;
  auto task = store->task(end["localId"].get<std::string>());
  if (!task) return names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(task->sourceVideoPath).parent_path(), ec))
    names.push_back(e.path().filename().string());
  return names;
}

nlohmann::ordered_json ImportFixture::resume(const std::string& id) {
  const size_t before = events().size();
  auto resumed = url_import::resume_import(services, id);
  if (!resumed) throw std::runtime_error("resume_import: " + resumed.error().message());
  return wait_for_end(before);
}

nlohmann::ordered_json ImportFixture::wait_for_end(size_t after) {
  std::unique_lock lk(mutex_);
  std::optional<nlohmann::ordered_json> found;
  cv_.wait_for(lk, testing_support::kHangBound, [&] {
    for (size_t i = after; i < events_.size(); ++i)
      if (events_[i].name == "url-import-event" && is_final(events_[i].payload)) {
        found = events_[i].payload;
        return true;
      }
    return false;
  });
  if (!found) throw std::runtime_error("the import did not end");
  lk.unlock();
  // The job releases its registration right after its last event.
  const auto until = std::chrono::steady_clock::now() + testing_support::kHangBound;
  while (rt->imports.count.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return *found;
}

std::vector<SentEvent> ImportFixture::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<nlohmann::ordered_json> ImportFixture::import_events(const std::string& status) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : events())
    if (e.name == "url-import-event" && e.payload.value("status", "") == status) out.push_back(e.payload);
  return out;
}

std::string ImportFixture::read_file(const fs::path& p) const { return slurp(p); }

std::optional<fs::path> system_ffmpeg() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (fs::exists(fs::path(dir) / "ffmpeg")) return fs::path(dir) / "ffmpeg";
  return std::nullopt;
}

std::string make_mp4(const fs::path& folder, double seconds) {
  fs::create_directories(folder);
  const fs::path out = folder / "fixture.mp4";
  const std::string arguments =
      "-nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=15 -f lavfi -i sine=frequency=440 -t " +
      std::to_string(seconds) + " -c:v libx264 -preset ultrafast -c:a aac -shortest";
  if (kestrova::testing::generated_media(arguments, out) != 0) {
    throw std::runtime_error("failed: ffmpeg " + arguments + " '" + out.string() + "'");
  }
  return slurp(out);
}

void make_hls(const fs::path& folder, double seconds, double segment_seconds) {
  fs::create_directories(folder);
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=15 -f lavfi -i sine=frequency=440 -t " +
      std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 15 -c:a aac -shortest -f hls -hls_time " +
      std::to_string(segment_seconds) + " -hls_list_size 0 -hls_segment_filename '" + (folder / "seg%d.ts").string() +
      "' '" + (folder / "index.m3u8").string() + "'");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

}  // namespace testing_support
