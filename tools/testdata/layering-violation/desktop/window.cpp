// The desktop layer may not know the pipeline: tools/check-layering must refuse this file.
#include "pipeline/queue.hpp"
