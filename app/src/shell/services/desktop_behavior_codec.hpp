#pragma once
// JSON codec of the UI's desktop texts, for the command table. Include from .cpp files only.
#include "common/json/json_record.hpp"
#include "shell/services/desktop_behavior.hpp"

template <>
struct common::json::RecordDef<shell::services::DesktopText> {
  static const RecordDefinition<shell::services::DesktopText>& get();
};
