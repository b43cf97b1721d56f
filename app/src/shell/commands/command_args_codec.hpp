#pragma once
// Codec declarations of the command argument records, for readers that bind them through the
// strict JSON record codec (the command dispatcher). Heavy header: .cpp files only.
#include "shell/commands/command_args.hpp"
#include "common/json/json_record.hpp"

#define KESTROVA_ARGS_RECORD(T)              \
  template <>                                \
  struct common::json::RecordDef<T> {        \
    static const RecordDefinition<T>& get(); \
  };
KESTROVA_ARGS_RECORD(common::log::ClientLogRequest)
KESTROVA_ARGS_RECORD(shell::commands::OrvaneCloudCredentials)
KESTROVA_ARGS_RECORD(shell::commands::ToolUpdateRequest)
KESTROVA_ARGS_RECORD(shell::commands::UrlPreviewRequest)
KESTROVA_ARGS_RECORD(shell::commands::ContinueTaskSession)
KESTROVA_ARGS_RECORD(shell::commands::CopyTaskRequest)
KESTROVA_ARGS_RECORD(shell::commands::AuthContext)
KESTROVA_ARGS_RECORD(shell::commands::StartTaskRequest)
#undef KESTROVA_ARGS_RECORD
