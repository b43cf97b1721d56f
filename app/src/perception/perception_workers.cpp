#include "perception/perception_workers.hpp"

#include <cstdio>

namespace {

int not_built(const char* worker) {
  std::fprintf(stderr, "Cannot run the %s worker: the perception models are not part of this build\n", worker);
  return 3;
}

}  // namespace

namespace local_face_detection {
int run_worker_entry(const std::string&, const std::string&) { return not_built("face-detection"); }
}  // namespace local_face_detection
