#pragma once
// The User-Agent every HTTP request of the program sends: the analysis service, resource and
// runtime downloads, video imports and the playback server's upstream reads.
#include <string>

namespace user_agent {

// "Kestrova/" and the application's version.
inline std::string text() { return std::string("Kestrova/") + KESTROVA_VERSION; }

}  // namespace user_agent
