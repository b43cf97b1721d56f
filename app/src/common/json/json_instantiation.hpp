#pragma once
// The JSON library's two value types, nlohmann::json and nlohmann::ordered_json (which
// common::json::Json names), compiled once: their members are generated in
// json_instantiation.cpp, in the lowest library, and every file that sees this header calls them
// there instead of generating its own copy. The shared precompiled header includes it after the
// library's own, so every library and test batch sees it; without precompiled headers the files
// generate their copies as before. The containers the values are made of (std::map, std::vector,
// nlohmann::ordered_map) are left to each file: declared here, they cost a batch more than they
// saved it.
//
// The library's parser stays out of reach all the same: its entry points are member templates,
// generated where they are called, and the few that are not, the overloads taking a
// detail::span_input_adapter, are refused by tools/check-json-parser-symbols wherever they are
// called but in the depth-checked reader.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
