#pragma once
// The User-Agent every HTTP request of the program sends: the analysis service, resource and
// runtime downloads, video imports and the playback server's upstream reads.
#include <string>

namespace common {

// "Kestrova/" and the application's version.
inline std::string user_agent() { return std::string("Kestrova/") + KESTROVA_VERSION; }

}  // namespace common
