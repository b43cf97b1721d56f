// A local "video" that is a playlist, a manifest, a list of files or a session description is
// refused by every reader of the library, before anything it names is opened: no connection
// reaches a loopback listener and no other local file is opened.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kestrova_core.h"
#include "testing/test_support.hpp"

namespace {

using kestrova::testing::ScratchTest;
using kestrova::testing::SharedMedia;

// A loopback TCP listener that is never accepted from: a connection made to it waits in its
// backlog, where a non-blocking accept finds it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // How many connections were made since the last call.
  int connections() const {
    int count = 0;
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(client);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether anything opened the watched files.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::string>& files) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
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
  int fd_ = -1;
};

class LocalInputs : public ScratchTest {
 protected:
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name), std::ios::binary) << text; }
};

TEST_F(LocalInputs, AFileThatNamesOtherResourcesIsRefusedBeforeAnythingItNamesIsOpened) {
  Listener listener;
  const std::string web = "http://127.0.0.1:" + std::to_string(listener.port());
  // Real media beside the lists, which a list could make the library read.
  const std::string clip = SharedMedia::get("local-inputs.mp4",
                                            "-f lavfi -i testsrc2=size=64x64:rate=10:duration=1 -f lavfi -i "
                                            "sine=duration=1 -c:v libx264 -preset ultrafast -c:a aac -shortest");
  const std::string segment = path("segment.ts");
  ASSERT_TRUE(kestrova::testing::shell("ffmpeg -nostdin -y -loglevel error -i " + clip + " -c copy " + segment));
  std::filesystem::copy_file(clip, path("other.mp4"));
  const std::vector<std::string> others{segment, path("other.mp4")};

  struct Case {
    const char* name;
    std::string text;
    int32_t code;  // of the probe: the list is refused, or (a picture's name) not a video
  } cases[] = {
      {"master.mp4", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + web + "/variant-from-local-file.m3u8\n",
       KT_PROBE_ERR_NAMES_OTHER_FILES},
      {"media.mp4",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + web + "/segment.ts\n#EXTINF:1,\n" + segment +
           "\n#EXT-X-ENDLIST\n",
       KT_PROBE_ERR_NAMES_OTHER_FILES},
      {"playlist.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsegment.ts\n#EXT-X-ENDLIST\n",
       KT_PROBE_ERR_NAMES_OTHER_FILES},
      {"list.mp4", "ffconcat version 1.0\nfile other.mp4\nfile '" + web + "/part.mp4'\n",
       KT_PROBE_ERR_NAMES_OTHER_FILES},
      {"manifest.mp4",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:"
       "2011\">\n<BaseURL>" +
           web +
           "/</BaseURL>\n<Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" "
           "bandwidth=\"1000\" codecs=\"avc1.42c01e\"><BaseURL>video.mp4</BaseURL></Representation>"
           "</AdaptationSet></Period>\n</MPD>\n",
       KT_PROBE_ERR_NAMES_OTHER_FILES},
      {"session.mp4",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=stream\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
           std::to_string(listener.port()) + " RTP/AVP 96\na=rtpmap:96 H264/90000\n",
       KT_PROBE_ERR_NAMES_OTHER_FILES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.text);
    OpenWatch watch(others);
    const std::string input = path(c.name);
    kt_media_info info{};
    EXPECT_EQ(kt_probe_media(input.c_str(), &info), c.code);
    const std::string probe_error = kt_last_error();
    EXPECT_NE(probe_error.find("names other files or addresses"), std::string::npos) << probe_error;
    kt_audio_choice sound{};
    EXPECT_EQ(kt_choose_audio_track(input.c_str(), &sound), c.code);
    EXPECT_NE(kt_extract_thumbnail(input.c_str(), path("thumb.jpg").c_str(), 0, 64), 0);
    EXPECT_NE(kt_extract_audio_wav(input.c_str(), path("sound.wav").c_str(), 16000, nullptr), 0);
    EXPECT_NE(kt_export_highlight_clip(input.c_str(), path("cut.mp4").c_str(), 0, 1), 0);
    EXPECT_EQ(listener.connections(), 0) << "a connection was made";
    EXPECT_FALSE(watch.opened()) << "another local file was opened";
    EXPECT_FALSE(std::filesystem::exists(path("cut.mp4")));
  }
  // The same media as a video of its own is read as before.
  kt_media_info info{};
  EXPECT_EQ(kt_probe_media(path("other.mp4").c_str(), &info), 0) << kt_last_error();
  EXPECT_EQ(kt_probe_media(segment.c_str(), &info), 0) << kt_last_error();
}

// A picture named like a numbered sequence is read as the one picture it is: no other frame of
// the "sequence" beside it is opened.
TEST_F(LocalInputs, APictureNamedAsASequenceReadsNoOtherFrame) {
  ASSERT_TRUE(
      kestrova::testing::shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=64x64:rate=1 "
                               "-frames:v 3 -start_number 1 " +
                               path("frame%03d.png")));
  std::filesystem::copy_file(path("frame001.png"), path("frame%03d.png"));
  OpenWatch watch({path("frame001.png"), path("frame002.png"), path("frame003.png")});
  kt_media_info info{};
  (void)kt_probe_media(path("frame%03d.png").c_str(), &info);
  EXPECT_EQ(info.duration_sec, 0) << "read as a sequence";
  EXPECT_FALSE(watch.opened()) << "another frame was opened";
}

}  // namespace
