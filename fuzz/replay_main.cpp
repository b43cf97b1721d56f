// Runs every input of the given corpus folders through one fuzz target, in name order, so
// that the seeds and every input that once found a fault keep passing in the ordinary build.
//   fuzz_replay <target> <folder or file>...
// Fails when a folder is missing or no input was found: a corpus that vanished is a fault too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_replay.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <corpus>...\n");
    return 2;
  }
  const std::string name = argv[1];
  const auto& targets = fuzz_targets();
  auto target = std::find_if(targets.begin(), targets.end(), [&](const FuzzTarget& t) { return t.name == name; });
  if (target == targets.end()) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", name.c_str());
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path corpus = argv[i];
    std::error_code ec;
    if (fs::is_regular_file(corpus, ec)) {
      inputs.push_back(corpus);
      continue;
    }
    if (!fs::is_directory(corpus, ec)) {
      std::fprintf(stderr, "fuzz_replay: corpus %s is missing\n", corpus.c_str());
      return 1;
    }
    for (const auto& entry : fs::recursive_directory_iterator(corpus))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no input for %s\n", name.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
      return 1;
    }
    // A fault aborts here, naming the input.
    std::fprintf(stderr, "%s\n", input.c_str());
    target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz_replay %s: %zu inputs in %lld ms\n", name.c_str(), inputs.size(), static_cast<long long>(ms));
  return 0;
}
