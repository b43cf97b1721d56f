// A local "video" that is an HLS master or media playlist, a DASH manifest, an ffconcat list
// or a picture sequence, wherever the program is handed one: the probe of a new project's or a
// relinked video, the headless promo, and every ffmpeg and ffprobe command the program runs on
// a local file. Each is refused with a clear message before anything the file names is
// opened: no connection reaches the loopback listener, no other local file is opened.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/kestrova_ffi.hpp"
#include "media/local_input.hpp"
#include "runtime/runtime.hpp"
#include "shell/commands/source_paths.hpp"
#include "testing/app_process.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/runtime_env.hpp"
#include "url_import/url_import.hpp"

namespace {
namespace local_input_cases {

namespace fs = std::filesystem;

// Connections made to the listener since the last call (they wait in its backlog, never
// accepted otherwise).
int connections(const testing_support::LoopbackListener& listener) {
  ::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK);
  int count = 0;
  for (int client; (client = ::accept(listener.fd(), nullptr, nullptr)) >= 0; ++count) ::close(client);
  return count;
}

// Whether anything opened the watched files.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<fs::path>& files) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& file : files)
      if (::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS) < 0) ADD_FAILURE() << "cannot watch " << file;
  }
  ~OpenWatch() { ::close(fd_); }
  bool opened() const {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

class LocalInputs : public ::testing::Test {
 protected:
  testing_support::ScratchDataHome home_;
  fs::path dir_ = home_.root() / "videos";
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(home_.paths());
  testing_support::LoopbackListener listener_{"local inputs", 16};

  void SetUp() override {
    fs::create_directories(dir_);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64:rate=10:duration=1 -f lavfi -i "
                           "sine=duration=1 -c:v libx264 -c:a aac -shortest '" +
                           (dir_ / "other.mp4").string() + "' && ffmpeg -v error -y -i '" +
                           (dir_ / "other.mp4").string() + "' -c copy '" + (dir_ / "segment.ts").string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64:rate=1 -frames:v 3 -start_number 1 '" +
                           (dir_ / "frame%03d.png").string() + "'")
                              .c_str()),
              0);
  }
  void TearDown() override { (void)rt_->workers.terminate_owned(std::nullopt); }

  std::vector<fs::path> others() const {
    return {dir_ / "other.mp4", dir_ / "segment.ts", dir_ / "frame001.png", dir_ / "frame002.png"};
  }

  struct Case {
    const char* name;
    std::string text;  // empty: the file is a copy of the sequence's first picture
  };
  std::vector<Case> cases() const {
    const std::string web = listener_.url("");
    return {
        {"master.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + web + "/variant-from-local-file.m3u8\n"},
        {"media.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + web + "/segment.ts\n#EXTINF:1,\n" +
                           (dir_ / "segment.ts").string() + "\n#EXT-X-ENDLIST\n"},
        {"local-media.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsegment.ts\n#EXT-X-ENDLIST\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile other.mp4\nfile '" + web + "/part.mp4'\n"},
        {"manifest.mpd",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:"
         "isoff-on-demand:2011\">\n<BaseURL>" +
             web +
             "/</BaseURL>\n<Period><AdaptationSet mimeType=\"video/mp4\"><Representation "
             "id=\"1\" bandwidth=\"1000\" codecs=\"avc1.42c01e\"><BaseURL>video.mp4</BaseURL>"
             "</Representation></AdaptationSet></Period>\n</MPD>\n"},
        {"frame%03d.png", ""},
    };
  }

  fs::path write(const Case& c) const {
    const fs::path path = dir_ / c.name;
    if (c.text.empty()) {
      fs::copy_file(dir_ / "frame001.png", path, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(path, std::ios::binary) << c.text;
    }
    return path;
  }

  // Runs `tool` on the file as the program hands it a local input; true when the tool read it.
  bool tool_reads(const char* tool, const fs::path& input) const {
    runtime::Command command{.program = tool, .args = {"-v", "error"}};
    if (std::string(tool) == "ffmpeg") {
      command.args.push_back("-nostdin");
      media::append_local_input(command.args, "-i", input);
      command.args.insert(command.args.end(), {"-c", "copy", "-f", "null", "-"});
    } else {
      command.args.insert(command.args.end(), {"-show_entries", "format=nb_streams,duration"});
      media::append_local_input(command.args, "", input);
    }
    command.in = runtime::Stdio::Null;
    auto out = rt_->workers.output(command);
    return out && out->status.success();
  }
};

TEST_F(LocalInputs, EachIsRefusedWithoutOpeningWhatItNames) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path input = write(c);
    const bool picture = c.text.empty();
    OpenWatch watch(others());

    // A new project's video, or a relinked one.
    auto probed = shell::commands::probe_source_video(input.string());
    ASSERT_FALSE(probed.has_value());
    if (!picture) {
      EXPECT_EQ(probed.error().message(), media::kNamesOtherFilesMessage);
    }
    // The tools the program runs on a local file.
    EXPECT_FALSE(tool_reads("ffmpeg", input));
    EXPECT_FALSE(tool_reads("ffprobe", input));
    // The validation of an imported video.
    url_import::ImportServices services(rt_, nullptr);
    services.find_ffmpeg = [] { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    auto validated = url_import::validate_video(services, input, "direct_mp4");
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().message, "The imported file is not a valid video.");

    EXPECT_EQ(connections(listener_), 0) << "a connection was made";
    EXPECT_FALSE(watch.opened()) << "another local file was opened";
  }
}

TEST_F(LocalInputs, TheHeadlessPromoRefusesThemBeforeAnyAnalysis) {
  for (const Case& c : cases()) {
    if (c.text.empty()) continue;
    SCOPED_TRACE(c.name);
    const fs::path input = write(c);
    OpenWatch watch(others());
    testing_support::AppProcess app;
    auto code = app.run({"--headless-auto-promo", "--input", input.string(), "--report", (dir_ / "r.json").string()});
    EXPECT_EQ(code, 1) << app.err();
    EXPECT_NE(app.err().find("Headless promo failed: " + std::string(media::kNamesOtherFilesMessage)),
              std::string::npos)
        << app.err();
    EXPECT_FALSE(fs::exists(dir_ / "r.json"));
    EXPECT_EQ(connections(listener_), 0) << "a connection was made";
    EXPECT_FALSE(watch.opened()) << "another local file was opened";
  }
}

// The rule keeps the tools to their file, not from their work: real recordings in the common
// containers are read as before.
TEST_F(LocalInputs, RealVideosAreReadAsBefore) {
  for (const char* name : {"a.mp4", "a.mkv", "a.webm", "a.mov", "a.avi", "a.flv", "a.ts", "a name, with spaces.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / name;
    const std::string codec =
        std::string(name).ends_with(".webm") ? "-c:v libvpx -c:a libopus" : "-c:v libx264 -pix_fmt yuv420p -c:a aac";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64:rate=10:duration=1 -f lavfi -i "
                           "sine=duration=1 " +
                           codec + " -shortest '" + path.string() + "'")
                              .c_str()),
              0);
    EXPECT_TRUE(tool_reads("ffmpeg", path));
    EXPECT_TRUE(tool_reads("ffprobe", path));
  }
}

// Every demuxer this machine's ffmpeg has is either one a local input may be read with, one
// that reads what a file names, or a capture device: none is missing from the rule.
TEST(LocalInputDemuxers, CoverEveryDemuxerOfTheInstalledFfmpeg) {
  FILE* pipe = ::popen("ffmpeg -hide_banner -demuxers 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  const std::string allowed = "," + std::string(media::kLocalInputDemuxers) + ",";
  const std::vector<std::string> devices{"alsa",    "fbdev",     "iec61883", "jack", "kmsgrab", "lavfi",
                                         "libcdio", "libdc1394", "openal",   "oss",  "pulse",   "video4linux2,v4l2",
                                         "x11grab"};
  std::istringstream lines(text);
  int seen = 0;
  bool listing = false;  // past the legend, which ends with a line of "--"
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, name;
    if (!(words >> flags)) continue;
    if (flags == "--") {
      listing = true;
      continue;
    }
    if (!listing || !(words >> name) || flags.find('D') == std::string::npos) continue;
    ++seen;
    const bool referring = std::any_of(std::begin(media::kReferringDemuxers), std::end(media::kReferringDemuxers),
                                       [&](std::string_view r) { return name == r; });
    const bool device = std::find(devices.begin(), devices.end(), name) != devices.end();
    EXPECT_TRUE(referring || device || allowed.find("," + name + ",") != std::string::npos) << name;
    if (referring || device) EXPECT_EQ(allowed.find("," + name + ","), std::string::npos) << name;
  }
  EXPECT_GT(seen, 100);
}

}  // namespace local_input_cases
}  // namespace
