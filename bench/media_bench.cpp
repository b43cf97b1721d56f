// Runs each media-core operation and the equivalent plain ffmpeg command on the same
// generated source (600 s of 1080p30 H.264 with AAC stereo) and prints wall and CPU time
// of both and their ratios, with the worker counts the library logged.
//
// The analysis frames (at the main job's rate, one per second) and the re-encoding operations
// (exact export, proxy transcode) run once more for each CPU count of --cpus, the library and
// ffmpeg alike confined to that many processors with taskset (the library sizes its workers
// from the process's CPU affinity).
//
//   kestrova_media_bench [work folder] [--duration seconds] [--cpus 1,2,4] [--gop 2s|default]
//                        [--json file]
//
// --gop chooses the source's key-frame spacing: "2s" (the default) puts a key frame on every
// 2 s analysis sample; "default" keeps libx264's own spacing (up to 250 frames, with scene
// cuts), so that the samples fall between key frames as in most recordings.
//
// With --json the table is also written as a JSON document, so that a later run can be
// compared with this one.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_commands.hpp"
#include "kestrova_core.h"

namespace fs = std::filesystem;

namespace {

struct Cost {
  double wall = 0;
  double cpu = 0;
};

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double cpu_of(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Cost measure_self(const std::function<int32_t()>& operation, int32_t& code) {
  double cpu_before = cpu_of(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  code = operation();
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = cpu_of(RUSAGE_SELF) - cpu_before;
  return cost;
}

// Runs a shell command as a child; its CPU time comes from the children's usage.
Cost measure_command(const std::string& command, int& status) {
  double cpu_before = cpu_of(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(pid, &status, 0);
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = cpu_of(RUSAGE_CHILDREN) - cpu_before;
  return cost;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The last "workers=" value of a log event in the native log.
std::string logged_workers(const fs::path& log, const std::string& event) {
  std::ifstream in(log);
  std::string line, found = "-";
  while (std::getline(in, line)) {
    if (line.find(event) == std::string::npos) continue;
    size_t at = line.find(" workers=");
    if (at == std::string::npos) continue;
    size_t end = line.find(' ', at + 9);
    found = line.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
  }
  return found;
}

struct Row {
  std::string name;
  Cost ours, plain;
  std::string workers;
  bool ok;
};

using Runner =
    std::function<void(const std::string&, const std::function<int32_t()>&, const std::string&, const std::string&)>;

const std::string kFfmpeg = "ffmpeg -nostdin -y -loglevel error ";

// The analysis frames at the rate and size the main job samples (one frame per second, 360
// lines), against ffmpeg writing the same frames as JPEG files.
void run_frames(const Runner& run, const fs::path& work, const fs::path& source, const std::string& tag) {
  fs::path frames_ours = work / ("frames-ours" + tag), frames_plain = work / ("frames-plain" + tag);
  fs::remove_all(frames_ours);
  fs::remove_all(frames_plain);
  fs::create_directories(frames_plain);
  run(
      "analysis frames 1 s @360",
      [&] {
        int32_t count = 0;
        return kt_extract_analysis_frames(source.c_str(), frames_ours.c_str(), 1.0, 360, 0, nullptr, nullptr, nullptr,
                                          &count);
      },
      kFfmpeg + "-i " + quoted(source) + " -an -vf fps=1,scale=-2:360 -q:v 3 " + quoted(frames_plain / "%06d.jpg"),
      "analysis_frames_complete");
}

// The analysis frames, the exact export of 30 s and the proxy transcode of the whole source,
// each against the ffmpeg command line with the same settings and thread counts.
void run_reencodes(const Runner& run, const fs::path& work, const fs::path& source, int duration,
                   const std::string& tag) {
  run_frames(run, work, source, tag);
  const double mid = duration / 2.0;
  fs::path exact_ours = work / ("exact-ours" + tag + ".mp4"), exact_plain = work / ("exact-plain" + tag + ".mp4");
  // Export tuning: libx264 veryfast, 4 threads, crf 16, no B-frames, a key frame every
  // second (30 frames), AAC at 320 kb/s and 48 kHz, index at the front.
  run(
      "exact export 30 s",
      [&] {
        return kt_export_highlight_video_exact(source.c_str(), exact_ours.c_str(), mid, mid + 30, 0, 0, nullptr,
                                               nullptr);
      },
      kFfmpeg + "-ss " + std::to_string(mid) + " -i " + quoted(source) +
          " -t 30 -c:v libx264 -preset veryfast -threads 4 -crf 16 -bf 0 -g 30 -pix_fmt yuv420p"
          " -c:a aac -b:a 320k -ar 48000 -movflags +faststart " +
          quoted(exact_plain),
      "");
  // Proxy: 1 frame per second, short side 480, libx264 ultrafast with 2 threads, crf 28,
  // 800k maximum rate, source audio copied; with a state folder, so that a long source
  // takes the parallel segments.
  fs::path state = work / ("transcode-state" + tag);
  fs::remove_all(state);
  fs::create_directories(state);
  fs::path proxy_ours = work / ("proxy-ours" + tag + ".mp4"), proxy_plain = work / ("proxy-plain" + tag + ".mp4");
  fs::remove(proxy_ours);
  std::string state_text = state.string();
  run(
      "proxy transcode 1 fps @480",
      [&] {
        kt_transcode_options options{};
        options.fps = 1.0;
        options.short_side = 480;
        options.state_dir = state_text.c_str();
        return kt_transcode(source.c_str(), proxy_ours.c_str(), &options, nullptr, nullptr);
      },
      kFfmpeg + "-i " + quoted(source) +
          " -vf fps=1,scale=-2:480:flags=fast_bilinear -c:v libx264 -preset ultrafast -threads 2 -crf 28"
          " -maxrate 800k -bufsize 1600k -g 1 -pix_fmt yuv420p -c:a copy " +
          quoted(proxy_plain),
      "resource decision");
}

// One result row as a line a parent process reads back.
std::string encode_row(const Row& r) {
  std::ostringstream out;
  out << "ROW\t" << r.name << '\t' << r.ours.wall << '\t' << r.plain.wall << '\t' << r.ours.cpu << '\t' << r.plain.cpu
      << '\t' << r.workers << '\t' << (r.ok ? 1 : 0) << '\n';
  return out.str();
}

bool decode_row(const std::string& line, Row& r) {
  std::istringstream in(line);
  std::string tag, ok;
  if (!std::getline(in, tag, '\t') || tag != "ROW") return false;
  std::string wall_a, wall_b, cpu_a, cpu_b;
  if (!std::getline(in, r.name, '\t') || !std::getline(in, wall_a, '\t') || !std::getline(in, wall_b, '\t') ||
      !std::getline(in, cpu_a, '\t') || !std::getline(in, cpu_b, '\t') || !std::getline(in, r.workers, '\t') ||
      !std::getline(in, ok)) {
    return false;
  }
  r.ours = {std::atof(wall_a.c_str()), std::atof(cpu_a.c_str())};
  r.plain = {std::atof(wall_b.c_str()), std::atof(cpu_b.c_str())};
  r.ok = ok == "1";
  return true;
}

int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

// The first `count` processors of this process's affinity, as taskset's list.
std::string cpu_list(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string list;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
    ++taken;
  }
  return list;
}

double ratio(double ours, double plain) { return plain > 0 ? ours / plain : 0.0; }

void print_table(const std::vector<Row>& rows) {
  std::printf("%-40s %9s %9s %7s %9s %9s %7s %7s\n", "operation", "wall ours", "ffmpeg", "ratio", "cpu ours", "ffmpeg",
              "ratio", "workers");
  for (auto& r : rows) {
    std::printf("%-40s %8.2fs %8.2fs %7.2f %8.2fs %8.2fs %7.2f %7s%s\n", r.name.c_str(), r.ours.wall, r.plain.wall,
                ratio(r.ours.wall, r.plain.wall), r.ours.cpu, r.plain.cpu, ratio(r.ours.cpu, r.plain.cpu),
                r.workers.c_str(), r.ok ? "" : "  FAILED");
  }
}

// The table as one JSON document: the source, the processors and one record per row.
nlohmann::json table_json(const std::vector<Row>& rows, const fs::path& source, int duration, int cpus) {
  nlohmann::json out;
  out["source"] = source.string();
  out["duration_sec"] = duration;
  out["processors"] = cpus;
  out["rows"] = nlohmann::json::array();
  for (auto& r : rows) {
    out["rows"].push_back({{"operation", r.name},
                           {"wall_ours_sec", r.ours.wall},
                           {"wall_ffmpeg_sec", r.plain.wall},
                           {"wall_ratio", ratio(r.ours.wall, r.plain.wall)},
                           {"cpu_ours_sec", r.ours.cpu},
                           {"cpu_ffmpeg_sec", r.plain.cpu},
                           {"cpu_ratio", ratio(r.ours.cpu, r.plain.cpu)},
                           {"workers", r.workers},
                           {"ok", r.ok}});
  }
  return out;
}

bool write_json(const fs::path& path, const nlohmann::json& document) {
  std::ofstream out(path, std::ios::trunc);
  out << document.dump(2) << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine line = bench::parse_command_line(
      argc, argv,
      "usage: kestrova_media_bench [work folder] [--duration seconds] [--cpus 1,2,4] [--gop 2s|default] "
      "[--json file]\n",
      {"--duration", "--cpus", "--gop", "--json", "--reencode-child"}, 0, 1);
  const fs::path work =
      line.positional.empty() ? fs::temp_directory_path() / "kestrova-media-bench" : fs::path(line.positional[0]);
  const int duration = std::atoi(line.option("--duration", "600").c_str());
  const std::string cpus_arg = line.option("--cpus", "1,2,4");
  const std::string gop = line.option("--gop", "2s");
  if (gop != "2s" && gop != "default") {
    std::fprintf(stderr, "kestrova_media_bench: --gop takes 2s or default, not %s\n", gop.c_str());
    return 2;
  }
  const std::string gop_arguments = gop == "2s" ? "-g 60 " : "";
  const fs::path json_path = line.options.contains("--json") ? fs::absolute(line.options.at("--json")) : fs::path();
  // Set in a child run under taskset: only the re-encodes, rows as lines.
  const std::string child_tag = line.option("--reencode-child", "");
  fs::create_directories(work);
  fs::path log = work / (child_tag.empty() ? std::string("native.log") : "native" + child_tag + ".log");
  fs::remove(log);
  setenv("KESTROVA_SESSION_LOG", log.c_str(), 1);

  fs::path source = work / ("source-" + std::to_string(duration) + "s-1080p30-gop-" + gop + ".mp4");
  if (!fs::exists(source)) {
    std::printf("making the source (%d s, 1920x1080, 30 fps, H.264 + AAC stereo)...\n", duration);
    std::fflush(stdout);
    std::string make = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" +
                       std::to_string(duration) +
                       " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(duration) +
                       " -ac 2 -c:v libx264 -preset veryfast " + gop_arguments + "-pix_fmt yuv420p -c:a aac -b:a 128k " +
                       quoted(source);
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "could not make the source\n");
      return 1;
    }
  }
  const double mid = duration / 2.0;
  std::vector<Row> rows;
  Runner run = [&](const std::string& name, const std::function<int32_t()>& ours, const std::string& plain,
                   const std::string& worker_event) {
    int32_t code = 0;
    Cost a = measure_self(ours, code);
    int status = 0;
    Cost b = measure_command(plain, status);
    bool ok = code == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (code != 0) std::fprintf(stderr, "%s: code %d: %s\n", name.c_str(), code, kt_last_error());
    rows.push_back({name, a, b, worker_event.empty() ? "-" : logged_workers(log, worker_event), ok});
    if (child_tag.empty()) std::printf("done: %s\n", name.c_str());
    std::fflush(stdout);
  };
  if (!child_tag.empty()) {
    run_reencodes(run, work, source, duration, child_tag);
    for (auto& r : rows) std::fputs(encode_row(r).c_str(), stdout);
    return 0;
  }
  const std::string& ff = kFfmpeg;

  run(
      "probe",
      [&] {
        kt_media_info info;
        return kt_probe_media(source.c_str(), &info);
      },
      "ffprobe -v error -show_entries stream=width,height,r_frame_rate,bit_rate:format=duration " + quoted(source) +
          " >/dev/null",
      "");
  run(
      "thumbnail", [&] { return kt_extract_thumbnail(source.c_str(), (work / "thumb-ours.jpg").c_str(), mid, 640); },
      ff + "-ss " + std::to_string(mid) + " -i " + quoted(source) + " -frames:v 1 -vf scale=640:-2 -q:v 3 " +
          quoted(work / "thumb-plain.jpg"),
      "");
  run(
      "stream-copy export 60 s",
      [&] { return kt_export_highlight_clip(source.c_str(), (work / "clip-ours.mp4").c_str(), mid, mid + 60); },
      ff + "-ss " + std::to_string(mid) + " -to " + std::to_string(mid + 60) + " -i " + quoted(source) +
          " -map 0:v -map 0:a -c copy " + quoted(work / "clip-plain.mp4"),
      "");
  fs::remove(work / "audio-ours.wav");
  fs::remove(work / "audio-ours.wav.resume");
  run(
      "audio wav 16 kHz mono",
      [&] { return kt_extract_audio_wav(source.c_str(), (work / "audio-ours.wav").c_str(), 16000, nullptr); },
      ff + "-i " + quoted(source) + " -vn -ac 1 -ar 16000 " + quoted(work / "audio-plain.wav"), "");
  run(
      "render pcm 60 s 48 kHz stereo",
      [&] {
        return kt_extract_render_audio_pcm(source.c_str(), (work / "render-ours.pcm").c_str(), 48000,
                                           static_cast<int64_t>(mid * 1000), static_cast<int64_t>((mid + 60) * 1000),
                                           nullptr);
      },
      ff + "-ss " + std::to_string(mid) + " -t 60 -i " + quoted(source) + " -vn -ac 2 -ar 48000 -f s16le " +
          quoted(work / "render-plain.pcm"),
      "");

  int cpus = allowed_cpus();
  run_reencodes(run, work, source, duration, "");
  for (auto& r : rows) r.name += " (" + std::to_string(cpus) + " cpus)";

  // The re-encodes again, confined to fewer processors.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  std::stringstream counts(cpus_arg);
  for (std::string item; std::getline(counts, item, ',');) {
    int count = std::atoi(item.c_str());
    if (count < 1 || count >= cpus) continue;
    std::string tag = "-" + std::to_string(count) + "cpu";
    std::string command = "taskset -c " + cpu_list(count) + " " + quoted(exe) + " " + quoted(work) + " --duration " +
                          std::to_string(duration) + " --gop " + gop + " --reencode-child " + tag;
    FILE* child = popen(command.c_str(), "r");
    if (!child) continue;
    char line[1024];
    while (std::fgets(line, sizeof line, child)) {
      Row r;
      std::string text = line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!decode_row(text, r)) continue;
      r.name += " (" + std::to_string(count) + " cpu" + (count == 1 ? "" : "s") + ")";
      rows.push_back(r);
    }
    if (pclose(child) != 0) std::fprintf(stderr, "the run on %d cpus failed\n", count);
    std::printf("done: re-encodes on %d cpu%s\n", count, count == 1 ? "" : "s");
    std::fflush(stdout);
  }

  std::printf("\nsource: %s (%d s 1080p30, key frames: %s), %d processors\n", source.c_str(), duration,
              gop == "2s" ? "every 2 s" : "libx264's default", cpus);
  print_table(rows);
  std::printf("(ratio = ours / ffmpeg; below 1 means the library was faster or used less CPU)\n");
  if (!json_path.empty() && !write_json(json_path, table_json(rows, source, duration, cpus))) {
    std::fprintf(stderr, "could not write %s\n", json_path.c_str());
    return 1;
  }
  return 0;
}
