// Build-time tool: turns the front end's build output into the program's static asset table.
//   frontend_asset_gen <build output folder> <output .cpp>
#include <cstdio>
#include <fstream>

#include "desktop/frontend_asset_build.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: frontend_asset_gen <build output folder> <output .cpp>\n");
    return 2;
  }
  auto table = desktop::build_table(argv[1]);
  if (!table) {
    std::fprintf(stderr, "frontend_asset_gen: %s\n", table.error().message().c_str());
    return 1;
  }
  std::string source = desktop::emit_cpp(*table);
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out) {
      std::fprintf(stderr, "frontend_asset_gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::perror("frontend_asset_gen: rename");
    return 1;
  }
  return 0;
}
