#pragma once
// JSON codecs of the task store's records, for other records and files that embed them
// (the pause session's copies of tasks, for one). Include from .cpp files only.
#include "common/json_record.hpp"
#include "state/pipeline_config_codec.hpp"
#include "state/task_store.hpp"

template <>
struct json_record::RecordDef<task_store::UrlImportState> {
  static const RecordDefinition<task_store::UrlImportState>& get();
};
template <>
struct json_record::RecordDef<task_store::ClipTask> {
  static const RecordDefinition<task_store::ClipTask>& get();
};
template <>
struct json_record::RecordDef<task_store::NotificationPreferences> {
  static const RecordDefinition<task_store::NotificationPreferences>& get();
};

// The settings read all 36 fields but write only 24 (never the cloud run credentials).
template <>
struct json_record::Codec<task_store::AppConfig> {
  static void read(const Node& n, task_store::AppConfig& out);
  static Json write(const task_store::AppConfig& v);
  static std::string expecting() { return "struct AppConfig"; }
};

template <>
struct json_record::RecordDef<task_store::StoreData> {
  static const RecordDefinition<task_store::StoreData>& get();
};
