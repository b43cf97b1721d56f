// Benchmark of the whole headless auto-promo of a 10-minute 1080p video against the sum of the
// plain ffmpeg commands for the same media work: the analysis audio (16 kHz mono WAV), the
// analysis frames (1 per second, 360 lines, JPEG) and, per rendered clip, one command with the
// clip spec's filter graph and the render app's encoder settings. Prints each part, both totals
// and their ratio. A program, not a test:
//   kestrova_promo_bench <app> <render-app folder> [work folder] [--duration 600]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_commands.hpp"
#include "render_graph.hpp"
#include "video_spec.hpp"

namespace fs = std::filesystem;
using bench::assemble_renderer;
using bench::quoted;
using bench::read_text;
using bench::replace_all;
using bench::timed;

namespace {

// A gameplay-like 1080p source: a moving picture over quiet noise with loud, busy bursts.
void make_source(const fs::path& source, int duration) {
  if (fs::exists(source)) return;
  std::string enable;
  for (int t = 45; t + 5 < duration; t += 95)
    enable +=
        (enable.empty() ? "" : "+") + std::string("between(t,") + std::to_string(t) + "," + std::to_string(t + 5) + ")";
  const std::string d = std::to_string(duration);
  timed("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + d +
        " -f lavfi -i anoisesrc=color=pink:amplitude=0.04:sample_rate=48000:duration=" + d +
        " -f lavfi -i anoisesrc=color=white:amplitude=0.9:sample_rate=48000:duration=" + d +
        " -filter_complex \"[0:v]noise=alls=90:allf=t+u:enable='" + enable + "',negate=enable='" + enable +
        "'[v];[2:a]volume='if(" + enable +
        ",1,0)':eval=frame[b];[1:a][b]amix=inputs=2:normalize=0[a]\" "
        "-map '[v]' -map '[a]' -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k " +
        quoted(fs::path(source.string() + ".tmp.mp4")));
  fs::rename(source.string() + ".tmp.mp4", source);
}

// One plain ffmpeg command doing what kestrova-render does for `spec_path`.
std::string plain_render(const fs::path& spec_path, const fs::path& source, const fs::path& out, int index) {
  const std::string text = read_text(spec_path);
  auto spec = kestrova::render::parse_video_spec(text);
  if (!spec) {
    std::fprintf(stderr, "cannot read %s: %s\n", spec_path.c_str(), spec.error().message().c_str());
    std::exit(1);
  }
  kestrova::render::SourceInfo info{1920, 1080, 0.0, 0, true};
  kestrova::render::GraphPlan plan;
  plan.output = kestrova::render::output_size(*spec, info.width, info.height);
  const std::string subtitles = kestrova::render::build_subtitle_document(*spec, plan.output);
  if (!subtitles.empty()) {
    plan.subtitles_path = (out.parent_path() / ("overlay-" + std::to_string(index) + ".ass")).string();
    std::ofstream(plan.subtitles_path) << subtitles;
  }
  std::string graph = kestrova::render::build_filter_graph(*spec, info, plan);
  std::string inputs;
  for (size_t i = 0; i < spec->segments.size(); ++i) {
    const double seek = std::max(spec->segments[i].start_ms / 1000.0 - 0.5, 0.0);
    inputs += "-ss " + std::to_string(seek) + " -copyts -i " + quoted(source) + " ";
    replace_all(graph, "[s" + std::to_string(i) + "v]", "[" + std::to_string(i) + ":v]");
    replace_all(graph, "[s" + std::to_string(i) + "a]", "[" + std::to_string(i) + ":a]");
  }
  const fs::path graph_file = out.parent_path() / ("graph-" + std::to_string(index) + ".txt");
  std::ofstream(graph_file) << graph;
  return "ffmpeg -v error -y " + inputs + "-filter_complex_script " + quoted(graph_file) +
         " -map '[vout]' -map '[aout]' -c:v libx264 -preset veryfast -crf 20 -profile:v high -g " +
         std::to_string(spec->fps * 2) + " -c:a aac -b:a 192k -ar 48000 -movflags +faststart " + quoted(out);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine line = bench::parse_command_line(
      argc, argv, "usage: kestrova_promo_bench <app> <render-app folder> [work folder] [--duration 600]\n",
      {"--duration"}, 2, 3);
  const std::vector<std::string>& args = line.positional;
  const int duration = std::atoi(line.option("--duration", "600").c_str());
  const fs::path app = fs::absolute(args[0]), render_app = fs::absolute(args[1]);
  const fs::path work =
      fs::absolute(args.size() > 2 ? fs::path(args[2]) : fs::temp_directory_path() / "kestrova-promo-bench");
  fs::create_directories(work);
  const fs::path source = work / ("source-1080p-" + std::to_string(duration) + ".mp4");
  make_source(source, duration);
  const fs::path renderer = assemble_renderer(render_app, work);

  // Ours: the whole promo on a fresh data folder (nothing to reuse).
  const fs::path data = work / "data", report = work / "report.json";
  fs::remove_all(data);
  fs::remove(report);
  const double ours = timed("env XDG_DATA_HOME=" + quoted(data) + " KESTROVA_RENDERER_ROOT=" + quoted(renderer) + " " +
                            quoted(app) + " --headless-auto-promo --input " + quoted(source) + " --report " +
                            quoted(report) + " >" + quoted(work / "promo.log") + " 2>&1");
  const auto doc = nlohmann::json::parse(read_text(report));
  const fs::path task = data / "Kestrova" / "tasks" / doc["localId"].get<std::string>();

  // Plain: the same media work as separate ffmpeg commands.
  const fs::path plain = work / "plain";
  fs::remove_all(plain);
  fs::create_directories(plain / "frames");
  const double audio =
      timed("ffmpeg -v error -y -i " + quoted(source) + " -vn -ac 1 -ar 16000 " + quoted(plain / "audio.wav"));
  const double frames = timed("ffmpeg -v error -y -i " + quoted(source) + " -an -vf fps=1,scale=-2:360 -q:v 3 " +
                              quoted(plain / "frames" / "%06d.jpg"));
  double renders = 0;
  int index = 0;
  for (const auto& clip : doc["selectedClips"]) {
    const fs::path spec = task / "clips" / clip["id"].get<std::string>() / "video-spec.json";
    const double seconds = timed(plain_render(spec, source, plain / ("clip-" + std::to_string(index) + ".mp4"), index));
    std::printf("  plain render of %s: %.2f s\n", clip["id"].get<std::string>().c_str(), seconds);
    renders += seconds;
    ++index;
  }
  const double sum = audio + frames + renders;
  std::printf("plain ffmpeg: audio %.2f s + frames %.2f s + %d renders %.2f s = %.2f s\n", audio, frames, index,
              renders, sum);
  std::printf("auto-promo of %d s 1920x1080: kestrova %.2f s, plain ffmpeg sum %.2f s, ratio %.3f\n", duration, ours,
              sum, ours / sum);
  return 0;
}
