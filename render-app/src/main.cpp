// kestrova-render: renders a video spec into an MP4. The render app's scripts start it as
//   kestrova-render --spec <spec.json> --source main=<video> --output <file.mp4>
// It prints progress and an "Encoder:" line on standard output, and one execution report line
// on standard error. Exit status: 0 rendered, 1 the render failed, 2 bad arguments, 3 input that
// cannot be rendered (spec, source or caption text), 130 stopped by a signal.
#include <atomic>
#include <csignal>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <fstream>
#include <sstream>

#include "promo_request.hpp"
#include "render_graph.hpp"
#include "render_run.hpp"
#include "video_spec.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// The renderer stops (SIGTERM, so its partial output goes) when the process that started it
// dies. A launcher that names itself in KESTROVA_RENDER_PARENT_PID and is no longer the parent
// died before this was set up: the render stops at once.
void stop_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  const char* named = std::getenv("KESTROVA_RENDER_PARENT_PID");
  if (named && *named && std::to_string(::getppid()) != named) g_stop.store(true);
}

int usage(const std::string& message) {
  std::fprintf(
      stderr,
      "kestrova-render: %s\nusage: kestrova-render --spec <spec.json> --source main=<video> --output <file.mp4>\n",
      message.c_str());
  return 2;
}

void print_report(const std::string& encoder) {
  nlohmann::json report = {{"schemaVersion", 1},
                           {"cpuFallback", false},
                           {"cpuFallbackReasons", nlohmann::json::array()},
                           {"encoder", encoder},
                           {"frameTransport", "libavfilter"}};
  std::fprintf(stderr, "KESTROVA_RENDER_EXECUTION:%s\n", report.dump().c_str());
  std::fflush(stderr);
}

// The promo script's request: one highlight fitted to the frame with the hook and its title.
kestrova::render::RenderResult render_promo(const std::string& path, kestrova::render::RenderRequest request) {
  using namespace kestrova::render;
  RenderResult result;
  result.error.kind = RenderFailure::bad_input;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error.message = "Cannot read the promo request " + path;
    return result;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto promo = parse_promo_request(text.str());
  if (!promo) {
    result.error.message = "Invalid promo request: " + promo.error().message();
    return result;
  }
  auto source = probe_source(promo->video, nullptr, 0);
  if (!source) {
    result.error.message = source.error().message();
    return result;
  }
  request.source_path = promo->video;
  request.output_path = promo->output;
  request.audio_override_path.clear();
  return render_spec(promo_spec(*promo, source->duration_ms), request);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::render::RenderRequest request;
  std::string promo_request_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--spec") {
      request.spec_path = value;
    } else if (arg == "--output") {
      request.output_path = value;
    } else if (arg == "--request") {
      promo_request_path = value;
    } else if (arg == "--source") {
      if (value.rfind("main=", 0) != 0) return usage("only the source \"main\" is known: " + value);
      request.source_path = value.substr(5);
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (promo_request_path.empty() &&
      (request.spec_path.empty() || request.source_path.empty() || request.output_path.empty()))
    return usage("--spec, --source main=… and --output are required");
  if (const char* audio = std::getenv("KESTROVA_RENDER_AUDIO_OVERRIDE"); audio && *audio)
    request.audio_override_path = audio;

  av_log_set_level(AV_LOG_ERROR);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  stop_with_parent();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file size limit shows as a write error instead
  request.stop = &g_stop;
  request.progress = [](double fraction) {
    std::printf("render progress=%.3f\n", fraction);
    std::fflush(stdout);
  };
  std::printf("Encoder: libx264 preset=veryfast crf=20; audio aac 48000 Hz stereo\n");
  std::fflush(stdout);
  kestrova::render::RenderResult result;
  if (promo_request_path.empty()) {
    result = kestrova::render::render_video_spec(request);
  } else {
    result = render_promo(promo_request_path, request);
  }
  for (const std::string& note : result.notes) std::fprintf(stderr, "kestrova-render: %s\n", note.c_str());
  print_report("libx264");
  if (result.ok) return 0;
  std::fprintf(stderr, "%s\n", result.error.message.c_str());
  switch (result.error.kind) {
    case kestrova::render::RenderFailure::bad_input: return 3;
    case kestrova::render::RenderFailure::stopped: return 130;
    case kestrova::render::RenderFailure::failed: break;
  }
  return 1;
}
