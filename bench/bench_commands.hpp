#pragma once
// What the benchmarks share: their command line, timing a shell command, text replacement in
// command lines and filter graphs, and the render app assembled for a headless promo.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A benchmark's command line: options that take a value (`--name value`) and positional
// arguments, in order.
struct CommandLine {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  std::string option(const std::string& name, std::string fallback) const {
    auto it = options.find(name);
    return it == options.end() ? std::move(fallback) : it->second;
  }
};

// Reads argv against the options a benchmark knows (`value_options`, each taking one value) and
// the number of positional arguments it takes. `--help` or `-h` prints `usage` and exits with 0;
// an unknown option, an option without its value, or too few or too many positional arguments
// print the usage on standard error and exit with 2. Nothing of the run starts before that.
inline CommandLine parse_command_line(int argc, char** argv, const char* usage,
                                      std::initializer_list<std::string_view> value_options, size_t min_positional,
                                      size_t max_positional) {
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), usage);
    std::exit(2);
  };
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg.size() > 1 && arg[0] == '-') {
      if (std::find(value_options.begin(), value_options.end(), arg) == value_options.end())
        refuse("unknown option " + arg);
      if (i + 1 >= argc) refuse("option " + arg + " needs a value");
      line.options[arg] = argv[++i];
      continue;
    }
    line.positional.push_back(arg);
  }
  if (line.positional.size() < min_positional) refuse("missing arguments");
  if (line.positional.size() > max_positional) refuse("too many arguments");
  return line;
}

// The wall time of `command` in seconds; a failing command ends the benchmark.
inline double timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return seconds;
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A path as one shell word.
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The render app with the system's node, ffmpeg and ffprobe as the renderer base's
// (KESTROVA_RENDERER_ROOT), assembled anew in `work`/renderer.
inline std::filesystem::path assemble_renderer(const std::filesystem::path& render_app,
                                               const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  fs::path root = work / "renderer";
  fs::remove_all(root);
  fs::copy(render_app, root, fs::copy_options::recursive);
  for (const char* tool : {"node", "ffmpeg", "ffprobe"})
    fs::create_symlink(fs::path("/usr/bin") / tool, root / "bin" / tool);
  fs::create_directories(root / "lib");
  fs::copy_file(root / "scripts" / "launch-renderer.mjs", root / "lib" / "render-cli.mjs");
  return root;
}

}  // namespace bench
