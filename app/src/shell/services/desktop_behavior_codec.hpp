#pragma once
// JSON codec of the UI's desktop texts, for the command table. Include from .cpp files only.
#include "common/json_record.hpp"
#include "shell/services/desktop_behavior.hpp"

template <>
struct json_record::RecordDef<desktop_behavior::DesktopText> {
  static const RecordDefinition<desktop_behavior::DesktopText>& get();
};
