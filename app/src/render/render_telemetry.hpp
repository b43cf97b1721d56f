#pragma once
// Render telemetry: "render_started" before a render, "render_completed" or "render_failed"
// after it, each with the render's identity, attempt, spec digests and timing, and the render
// app's execution report when it gave a valid one.
//
//   auto attempt = render::begin_render_attempt({id, clip}, render::clip_spec_hashes(folders, id, clip, spec));
//   render::report_render_started(sender, store, attempt);
//   ... render ...
//   render::report_render_terminal(sender, store, gate, attempt, ok, report);
//
// Telemetry never fails a render: a missing task or an empty sender sends nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/files/paths.hpp"

namespace state {
class TaskStore;
struct ClipTask;
struct AppConfig;
}  // namespace state
namespace runtime {
class PauseGate;
}

namespace render {

// The properties of one event, built for the task's effective configuration.
using RenderEventProperties = std::function<nlohmann::ordered_json(const state::AppConfig& effective)>;
// Sends one client event of `task` in the background: the sender builds the task's effective
// configuration and calls `build` for it before it returns, and drops the event while usage
// analytics are off.
using RenderEventSender =
    std::function<void(const state::ClipTask& task, std::string_view event, const RenderEventProperties& build)>;

struct SpecHashes {
  std::optional<std::string> generated;  // the clip's generated spec
  std::optional<std::string> rendered;   // the spec that is rendered
};

struct RenderAttempt {
  std::string localId;
  std::string clipId;  // "project" for a render of the project's own spec
  std::string attemptId;
  std::chrono::steady_clock::time_point started;
  SpecHashes hashes;
};

// Lower-case hex SHA-256 of the file's JSON written again compactly; none when it cannot be
// read or parsed.
std::optional<std::string> json_content_sha256(const std::filesystem::path& path);
// The generated digest (the clip's "generated-video-spec.json", else its "video-spec.json")
// and the digest of `spec`.
SpecHashes clip_spec_hashes(const common::files::AppPaths& folders, const std::string& local_id,
                            const std::string& clip_id, const std::filesystem::path& spec);

RenderAttempt begin_render_attempt(std::string local_id, std::string clip_id, SpecHashes hashes);

// The properties of a render event (keys in their fixed order).
nlohmann::ordered_json render_event_properties(const RenderAttempt& attempt, const state::ClipTask& task,
                                               const state::AppConfig& effective, std::optional<uint64_t> duration_ms,
                                               std::optional<std::string_view> error_code,
                                               const std::optional<std::string>& execution_report);

void report_render_started(const RenderEventSender& send, const state::TaskStore& store, const RenderAttempt& attempt);
// Nothing while the project is paused: a render stopped by a pause neither completed nor failed.
void report_render_terminal(const RenderEventSender& send, const state::TaskStore& store,
                            const runtime::PauseGate& gate, const RenderAttempt& attempt, bool succeeded,
                            const std::optional<std::string>& execution_report);

}  // namespace render
