#include "pipeline/clip_finding/clip_finding.hpp"

namespace local_smart_clip {

std::expected<LocalSmartClipOutput, error::Error> run(LocalSmartClipInputs) {
  return std::unexpected(error::Error::failed("clip finding is not built yet"));
}

}  // namespace local_smart_clip
