#include "testing/gameplay_video.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "generated_media.hpp"

namespace testing_support {

namespace {

bool run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool make_gameplay_video(const std::filesystem::path& video, int seconds, const std::vector<int>& burst_starts,
                         const std::string& speech, const std::string& picture) {
  std::string enable;
  for (int start : burst_starts) {
    enable += (enable.empty() ? "" : "+") + std::string("between(t,") + std::to_string(start) + "," +
              std::to_string(start + 5) + ")";
  }
  if (enable.empty()) enable = "0";
  const std::string duration = std::to_string(seconds);
  std::string burst_volume = "1", voice_input, voice_mix = "[1:a][b]amix=inputs=2:normalize=0[a]";
  std::vector<kestrova::testing::MediaInput> inputs;
  if (!speech.empty()) {
    // A commentator shouting through each burst: the voice over a noise low enough for a voice
    // detector to hear it, the burst still far louder than the quiet play around it.
    const std::string voice = video.string() + ".voice.wav";
    const std::string say = "espeak-ng -s 150 -w '" + voice + "' '" + speech + "'";
    if (!run(say)) return false;
    inputs.push_back({voice, "espeak-ng " + kestrova::testing::program_identity("espeak-ng") + " -s 150 " + speech});
    burst_volume = "0.12";
    voice_input = " -stream_loop -1 -i '" + voice + "'";
    voice_mix = "[3:a]aresample=16000,volume='if(" + enable +
                ",1,0)':eval=frame[s];[1:a][b][s]amix=inputs=3:normalize=0:duration=first[a]";
  }
  const std::string finish = picture.empty() ? "" : "," + picture;
  const std::string arguments =
      "-hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=10:duration=" + duration +
      " -f lavfi -i anoisesrc=color=pink:amplitude=0.04:sample_rate=16000:seed=7:duration=" + duration +
      " -f lavfi -i anoisesrc=color=white:amplitude=0.9:sample_rate=16000:seed=8:duration=" + duration + voice_input +
      " -filter_complex \"[0:v]noise=alls=90:allf=t+u:all_seed=7:enable='" + enable + "',negate=enable='" + enable +
      "'" + finish + "[v];[2:a]volume='if(" + enable + "," + burst_volume + ",0)':eval=frame[b];" + voice_mix +
      "\" "
      "-map [v] -map [a] -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac";
  return kestrova::testing::generated_media(arguments, video, inputs) == 0;
}

void write_burst_ground_truth(const std::filesystem::path& path, const std::vector<int>& burst_starts) {
  std::ofstream out(path);
  out << "{\"highlights\":[";
  for (size_t i = 0; i < burst_starts.size(); ++i) {
    out << (i ? "," : "") << "{\"id\":\"burst-" << i + 1 << "\",\"start_sec\":" << burst_starts[i]
        << ".0,\"end_sec\":" << burst_starts[i] + 5 << ".0}";
  }
  out << "]}";
}

}  // namespace testing_support
