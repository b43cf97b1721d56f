// Benchmark of the perception models: voice activity over one hour of 16 kHz speech, and the
// gameplay-scene worker over 600 frames of 1280 × 720 on the CPU. A program, not a test.
//
//   build/bench/kestrova_perception_bench <work folder> <app program> <scene model.onnx>
//
// Prints wall time, CPU time, the real-time factor of voice activity and the frames per
// second of the scene worker. The scene model is the small generated one of the tests
// (tools/make-test-scene-model), so the scene figure measures decoding, resizing, the batch
// checkpoints and the worker round trip more than the network itself.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_commands.hpp"
#include "common/crypto/sha256.hpp"
#include "perception/file_io.hpp"
#include "perception/game_scene/game_scene_run.hpp"
#include "perception/vad/local_vad.hpp"
#include "runtime/runtime.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

// Sums user and system time. With RUSAGE_CHILDREN the system counts only children that have ended
// and been waited for, so the second reading must come after the child is gone.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The steady clock has no meaningful zero but does not jump when the system time is set, so only
// differences between two calls are useful.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The command goes through the shell, which is why callers put paths in single quotes. Only exit
// status 0 counts as success.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

int voice_activity(const fs::path& work) {
  const fs::path hour = work / "hour.wav";
  // An hour.wav from an earlier run is reused as it is; delete it after changing the recipe below.
  if (!fs::exists(hour)) {
    // Stands before the output name in the sox command, so it sets the format of the output: 16
    // kHz, mono, 16 bits.
    const std::string f = "-r 16000 -c 1 -b 16";
    // The two seconds of padding put a pause after each sentence. "repeat 99" gives 100 copies, at
    // least 200 s, and 201 copies of that block far exceed the 3600 s that trim keeps.
    if (!run("espeak-ng -w '" + (work / "s.wav").string() +
             "' 'one hour of speech and pauses, said again and again'") ||
        !run("sox '" + (work / "s.wav").string() + "' " + f + " '" + (work / "s16.wav").string() + "' pad 0 2") ||
        !run("sox '" + (work / "s16.wav").string() + "' '" + (work / "block.wav").string() + "' repeat 99") ||
        !run("sox '" + (work / "block.wav").string() + "' '" + hour.string() + "' repeat 200 trim 0 3600")) {
      std::fprintf(stderr, "cannot make the hour of audio\n");
      return 1;
    }
  }
  auto samples = perception::vad::read_wav(hour);
  if (!samples) return std::fprintf(stderr, "%s\n", samples.error().message().c_str()), 1;
  const double audio = double(samples->size()) / perception::vad::kSampleRate;
  // Taken after the file is read, so loading the WAV stays out of both figures.
  const double t0 = now(), c0 = cpu_seconds(RUSAGE_SELF);
  auto segments = perception::vad::speech_segments_for_samples(*samples, {});
  const double wall = now() - t0, cpu = cpu_seconds(RUSAGE_SELF) - c0;
  if (!segments) return std::fprintf(stderr, "%s\n", segments.error().message().c_str()), 1;
  // The factor is wall time over audio time: 36 s of work on 3600 s gives 0.01000, and lower is
  // faster.
  std::printf("voice activity: %.0f s of audio, %zu segments, wall %.2f s, cpu %.2f s, real-time factor %.5f\n", audio,
              segments->size(), wall, cpu, wall / audio);
  return 0;
}

int scene(const fs::path& work, const fs::path& app, const fs::path& model_path) {
  const fs::path frames_dir = work / "frames";
  fs::create_directories(frames_dir);
  std::vector<perception::game_scene::SampledFrame> frames;
  std::vector<unsigned char> pixels(1280 * 720 * 3);
  for (int i = 0; i < 600; ++i) {
    const fs::path path = frames_dir / ("frame-" + std::to_string(i) + ".jpg");
    if (!fs::exists(path)) {
      // Moves the byte pattern by 13 per frame so that neighbours differ. It comes round after 256
      // frames, so frame 256 has the same pixels as frame 0.
      for (size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<unsigned char>((p * 7 + i * 13) % 256);
      stbi_write_jpg(path.c_str(), 1280, 720, 3, pixels.data(), 85);
    }
    // Frames lie 3 s apart, from 0 to 1797 s, which fits the duration of 1800 set below. Change
    // the count, the spacing and the duration together.
    frames.push_back({double(i) * 3, path.string()});
  }
  const fs::path checkpoints = work / "checkpoints";
  // Starts each run with an empty checkpoint folder, whatever an earlier run left there.
  fs::remove_all(checkpoints);
  fs::create_directories(checkpoints);
  perception::game_scene::WorkerRequest request;
  request.sampled_frames = frames;
  request.duration = 1800;
  request.checkpoint_dir = checkpoints.string();
  request.model.version = "bench";
  request.model.sha256 = common::crypto::sha256_hex(perception::read_file(model_path).value_or(""));
  request.model.model_path = model_path.string();
  request.backend = perception::game_scene::WorkerBackend::Cpu;
  runtime::Runtime rt;
  perception::game_scene::WorkerLauncher launcher{rt.workers};
  launcher.executable = [app]() -> std::expected<fs::path, common::Error> { return app; };
  // The children's total already holds the sox and espeak-ng runs if the audio was just made;
  // subtracting c0 takes them out.
  const double t0 = now(), c0 = cpu_seconds(RUSAGE_CHILDREN);
  auto output = perception::game_scene::run_worker_process(
      launcher, request, [](std::string_view, double) -> std::expected<void, common::Error> { return {}; });
  const double wall = now() - t0, cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  if (!output) return std::fprintf(stderr, "%s\n", output.error().message().c_str()), 1;
  // The rate divides the frames requested, not the classifications returned, by wall time: 600
  // frames in 30 s print 20.0.
  std::printf("scene worker: %zu frames of 1280x720, wall %.2f s, worker cpu %.2f s, %.1f frames per second\n",
              output->classifications.size(), wall, cpu, double(frames.size()) / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine line = bench::parse_command_line(
      argc, argv, "usage: kestrova_perception_bench <work folder> <app program> <scene model.onnx>\n", {}, 3, 3);
  const fs::path work = line.positional[0];
  fs::create_directories(work);
  // A failure here ends the program with that code before the scene part starts.
  if (int code = voice_activity(work)) return code;
  return scene(work, line.positional[1], line.positional[2]);
}
