#include "smart_clip/clip_finding_result.hpp"

namespace local_smart_clip {

nlohmann::json LocalSmartClipOutput::serialize() const {
  return {{"status", status},
          {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)},
          {"game_name", game_name},
          {"sessions", sessions},
          {"candidates", candidates},
          {"event_timeline", event_timeline},
          {"highlights", highlights},
          {"highlight_raw", highlight_raw},
          {"single_clip_understanding", single_clip_understanding}};
}

}  // namespace local_smart_clip
