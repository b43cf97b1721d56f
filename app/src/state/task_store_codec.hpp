#pragma once
// JSON codecs of the task store's records, for other records and files that embed them
// (the pause session's copies of tasks, for one). Include from .cpp files only.
#include "common/json/json_record.hpp"
#include "state/pipeline_config_codec.hpp"
#include "state/task_store.hpp"

template <>
struct common::json::RecordDef<state::UrlImportState> {
  static const RecordDefinition<state::UrlImportState>& get();
};
template <>
struct common::json::RecordDef<state::ClipTask> {
  static const RecordDefinition<state::ClipTask>& get();
};
template <>
struct common::json::RecordDef<state::NotificationPreferences> {
  static const RecordDefinition<state::NotificationPreferences>& get();
};

// The settings read all 36 fields but write only 24 (never the cloud run credentials).
template <>
struct common::json::Codec<state::AppConfig> {
  static void read(const Node& n, state::AppConfig& out);
  static Json write(const state::AppConfig& v);
  static std::string expecting() { return "struct AppConfig"; }
};

template <>
struct common::json::RecordDef<state::StoreData> {
  static const RecordDefinition<state::StoreData>& get();
};
