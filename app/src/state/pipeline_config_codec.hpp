#pragma once
// The JSON codec of ProductionPreferences, for the records that embed it. Include from
// .cpp files only (it pulls in the JSON library).
#include "common/json/json_record.hpp"
#include "state/pipeline_config.hpp"

template <>
struct common::json::Codec<state::ProductionPreferences> {
  static void read(const Node& n, state::ProductionPreferences& out);
  static Json write(const state::ProductionPreferences& v);
  static std::string expecting() { return "struct ProductionPreferences"; }
};
