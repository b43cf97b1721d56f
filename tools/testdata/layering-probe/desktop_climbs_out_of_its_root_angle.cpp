// Compiled with the desktop layer's include roots: a path that climbs out of the root finds nothing.
#include <desktop/../../src/pipeline/graph/runner.hpp>
