// The one copy of the JSON value types' members that json_instantiation.hpp declares; this file
// holds nothing else (tools/check-json-parser-symbols refuses a definition of its own here).
#include "common/json/json_instantiation.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
