// Fuzz target: an update package (a downloaded archive, checked before its seal is). The
// bytes go to a file of this process; a package that passes the check is unpacked into an
// empty folder, and the version its folder states is read. Properties: no crash; nothing
// unpacked lies, or leads, outside that folder; a stated version is one short line, trimmed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files/installation.hpp"
#include "fuzz_check.hpp"
#include "package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path work = fs::temp_directory_path() / ("kestrova-package-fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work / "mount", ec);
  const fs::path package = work / "input.kpkg";
  std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (update_helper::verify(package).ok() && update_helper::attach(package, work / "mount").ok()) {
    const fs::path root = fs::canonical(work / "mount", ec);
    for (auto it = fs::recursive_directory_iterator(work / "mount", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code resolve;
      const fs::path real = fs::weakly_canonical(it->path(), resolve);
      const auto rel = real.lexically_relative(root);
      FUZZ_CHECK(!resolve && !rel.empty() && *rel.begin() != "..", it->path().string());
    }
    if (auto version = common::files::stated_version(work / "mount" / update_helper::kFolderName)) {
      FUZZ_CHECK(!version->empty() && version->size() <= 256, *version);
      FUZZ_CHECK(version->find('\n') == std::string::npos && version->front() != ' ' && version->back() != ' ',
                 *version);
    }
  }
  fs::remove_all(work, ec);
  return 0;
}
