// kestrova-update-helper: installs a prepared application update while the main program exits.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("kestrova-update-helper " KESTROVA_VERSION);
      return 0;
    }
  }
  std::fputs("kestrova-update-helper: usage: kestrova-update-helper --request <request file>\n", stderr);
  return 2;
}
