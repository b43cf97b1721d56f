#include "perception/perception_workers.hpp"

#include <cstdio>

namespace {

int not_built(const char* worker) {
  std::fprintf(stderr, "Cannot run the %s worker: the perception models are not part of this build\n", worker);
  return 3;
}

}  // namespace

namespace local_game_identity {
std::optional<int> run_worker_from_args(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--kestrova-game-identity-worker") return std::nullopt;
  // A worker flag is never a desktop start: without its three files it ends like the others.
  if (args.size() < 4) return 2;
  return not_built("game-identity");
}
}  // namespace local_game_identity

namespace local_face_detection {
int run_worker_entry(const std::string&, const std::string&) { return not_built("face-detection"); }
}  // namespace local_face_detection
