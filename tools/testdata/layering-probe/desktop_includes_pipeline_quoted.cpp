// Compiled with the desktop layer's include roots: the pipeline is not among them.
#include "pipeline/graph/runner.hpp"
