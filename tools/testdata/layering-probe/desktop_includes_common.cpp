// Compiled with the desktop layer's include roots: its own headers and the common layer's are there.
#include "common/files/atomic_file.hpp"
#include "desktop/shell.hpp"
