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

// The settings read all 36 fields but write only 24 (never the cloud run credentials). They are
// read only with the data folder their default clip folder lies in (read_config_text,
// read_store_text), so the codec only writes.
template <>
struct common::json::Codec<state::AppConfig> {
  static Json write(const state::AppConfig& v);
  static std::string expecting() { return "struct AppConfig"; }
};

namespace state {

// state.json's root; settings that name no clipStorageLocation take the default clip folder of
// the data folder `data_dir` (the store's: the state file's folder).
std::expected<StoreData, common::json::ReadError> read_store_text(std::string_view text,
                                                                  const std::filesystem::path& data_dir);
// The file form: pretty.
std::string write_store_text(const StoreData& data);

}  // namespace state
