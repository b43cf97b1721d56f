#include "desktop/command_permissions.hpp"

#include <algorithm>

namespace desktop {
namespace {

std::string hyphenated(std::string_view command) {
  std::string id(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// A framework or plugin manifest: an allow and a deny permission per command, and the
// default set naming the allow permissions of `defaults`.
Manifest module_manifest(std::string key, const std::vector<std::string>& commands,
                         const std::vector<std::string>& defaults) {
  Manifest m;
  m.key = std::move(key);
  for (const auto& c : commands) {
    m.permissions["allow-" + hyphenated(c)] = Permission{"allow-" + hyphenated(c), {c}, {}};
    m.permissions["deny-" + hyphenated(c)] = Permission{"deny-" + hyphenated(c), {}, {c}};
  }
  for (const auto& c : defaults) m.default_set.push_back("allow-" + hyphenated(c));
  return m;
}

// The items of `a`, then those of `b`.
std::vector<std::string> concatenated(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kWindowDefaults = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
const std::vector<std::string> kWindowGranted = {"close",     "minimize",       "unminimize",     "show",
                                                 "set_focus", "start_dragging", "toggle_maximize"};
const std::vector<std::string> kWindowOthers = {
    "create",    "maximize",       "unmaximize",        "hide",   "set_size", "set_position",
    "set_title", "set_fullscreen", "set_always_on_top", "destroy"};
const std::vector<std::string> kNotificationDefaults = {"is_permission_granted",
                                                        "request_permission",
                                                        "notify",
                                                        "register_action_types",
                                                        "register_listener",
                                                        "cancel",
                                                        "get_pending",
                                                        "remove_active",
                                                        "get_active",
                                                        "check_permissions",
                                                        "show",
                                                        "batch",
                                                        "list_channels",
                                                        "delete_channel",
                                                        "create_channel",
                                                        "permission_state"};

std::vector<Manifest> build_manifests() {
  std::vector<Manifest> out;
  Manifest app;
  app.key = "__app-acl__";
  app.permissions["allow-app-commands"] = Permission{"allow-app-commands", app_commands(), {}};
  out.push_back(app);

  Manifest core;
  core.key = "core";
  for (const char* module : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    core.default_set.push_back(std::string("core:") + module + ":default");
  out.push_back(core);

  const std::vector<std::string> app_module = {"version",           "name",           "framework_version",
                                               "identifier",        "bundle_type",    "supports_multiple_windows",
                                               "register_listener", "remove_listener"};
  out.push_back(
      module_manifest("core:app", concatenated(app_module, {"app_show", "app_hide", "set_app_theme"}), app_module));
  const std::vector<std::string> event_module = {"listen", "unlisten", "emit", "emit_to"};
  out.push_back(module_manifest("core:event", event_module, event_module));
  const std::vector<std::string> image_module = {"new", "from_bytes", "from_path", "rgba", "size"};
  out.push_back(module_manifest("core:image", image_module, image_module));
  const std::vector<std::string> menu_module = {"new",
                                                "append",
                                                "prepend",
                                                "insert",
                                                "remove",
                                                "remove_at",
                                                "items",
                                                "get",
                                                "popup",
                                                "create_default",
                                                "set_as_app_menu",
                                                "set_as_window_menu",
                                                "text",
                                                "set_text",
                                                "is_enabled",
                                                "set_enabled",
                                                "set_accelerator",
                                                "set_as_windows_menu_for_nsapp",
                                                "set_as_help_menu_for_nsapp",
                                                "is_checked",
                                                "set_checked",
                                                "set_icon"};
  out.push_back(module_manifest("core:menu", menu_module, menu_module));
  const std::vector<std::string> path_module = {"resolve_directory", "resolve", "normalize", "join",
                                                "dirname",           "extname", "basename",  "is_absolute"};
  out.push_back(module_manifest("core:path", path_module, path_module));
  out.push_back(module_manifest("core:resources", {"close"}, {"close"}));
  const std::vector<std::string> tray_module = {"new",
                                                "get_by_id",
                                                "remove_by_id",
                                                "set_icon",
                                                "set_menu",
                                                "set_tooltip",
                                                "set_title",
                                                "set_visible",
                                                "set_temp_dir_path",
                                                "set_icon_as_template",
                                                "set_icon_with_as_template",
                                                "set_show_menu_on_left_click"};
  out.push_back(module_manifest("core:tray", tray_module, tray_module));
  const std::vector<std::string> webview_module = {"get_all_webviews", "webview_position", "webview_size",
                                                   "internal_toggle_devtools"};
  out.push_back(module_manifest("core:webview",
                                concatenated(webview_module, {"create_webview", "create_webview_window",
                                                              "webview_close", "set_webview_size", "reparent"}),
                                webview_module));
  out.push_back(module_manifest(
      "core:window", concatenated(concatenated(kWindowDefaults, kWindowGranted), kWindowOthers), kWindowDefaults));
  out.push_back(
      module_manifest("deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}));
  out.push_back(module_manifest("dialog", {"message", "save", "open", "ask", "confirm"}, {"message", "save", "open"}));
  out.push_back(module_manifest("notification", kNotificationDefaults, kNotificationDefaults));
  std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) { return a.key < b.key; });
  return out;
}

Capability build_capability() {
  Capability c;
  c.identifier = "app-windows";
  c.windows = {"editor-*", "main"};
  c.local_only = true;
  c.permissions = {{"__app-acl__", "allow-app-commands"},
                   {"core", "default"},
                   {"deep-link", "default"},
                   {"dialog", "default"},
                   {"notification", "allow-is-permission-granted"},
                   {"notification", "allow-request-permission"},
                   {"notification", "allow-notify"}};
  for (const auto& cmd : kWindowGranted) c.permissions.push_back({"core:window", "allow-" + hyphenated(cmd)});
  return c;
}

const Manifest* find_manifest(const std::vector<Manifest>& manifests, std::string_view key) {
  for (const auto& m : manifests)
    if (m.key == key) return &m;
  return nullptr;
}

// Adds the commands of one grant (expanding sets) to `allowed`.
void expand(const std::vector<Manifest>& manifests, const Capability& cap, std::string_view manifest_key,
            std::string_view permission, std::map<std::string, std::vector<ResolvedEntry>>& allowed) {
  const Manifest* m = find_manifest(manifests, manifest_key);
  if (!m) return;
  if (permission == "default") {
    for (const auto& member : m->default_set) {
      auto colon = member.rfind(':');
      if (colon != std::string::npos) {
        // "core:window:default" names another manifest's set.
        expand(manifests, cap, member.substr(0, colon), member.substr(colon + 1), allowed);
      } else {
        expand(manifests, cap, manifest_key, member, allowed);
      }
    }
    return;
  }
  auto it = m->permissions.find(std::string(permission));
  if (it == m->permissions.end()) return;
  for (const auto& command : it->second.allow)
    allowed[command_key(m->key, command)].push_back(ResolvedEntry{cap.local_only, cap.windows});
}

}  // namespace

const std::vector<std::string>& app_commands() {
  static const std::vector<std::string> kCommands = {"create_app_webview_window",
                                                     "get_hardware_identity",
                                                     "provide_access_token",
                                                     "upload_pending_client_logs",
                                                     "load_config",
                                                     "save_onboarding_state",
                                                     "save_config",
                                                     "open_external_url",
                                                     "upload_file_to_signed_url",
                                                     "compute_file_sha256",
                                                     "check_client_update",
                                                     "report_client_update",
                                                     "start_update_helper",
                                                     "get_update_helper_state",
                                                     "restart_for_update",
                                                     "cleanup_macos_update_backup",
                                                     "get_whisper_model_status",
                                                     "download_whisper_model",
                                                     "get_local_whisper_runtime_config",
                                                     "get_gemma_model_status",
                                                     "download_gemma_model",
                                                     "get_model_download_tasks",
                                                     "get_local_llm_hardware_profile",
                                                     "verify_local_ai_runtime",
                                                     "get_local_ai_runtime_status",
                                                     "download_local_ai_runtime",
                                                     "get_local_ai_user_files",
                                                     "choose_local_ai_server",
                                                     "choose_local_ai_runtime_folder",
                                                     "choose_local_ai_model_file",
                                                     "forget_local_ai_choice",
                                                     "detect_preview_face",
                                                     "check_yt_dlp_update",
                                                     "get_video_downloader",
                                                     "choose_video_downloader",
                                                     "forget_video_downloader",
                                                     "resolve_url_preview",
                                                     "start_url_import",
                                                     "resume_url_import",
                                                     "acknowledge_url_import_analysis",
                                                     "open_url_import_folder",
                                                     "dev_reset_auth",
                                                     "get_tasks",
                                                     "save_project_automation",
                                                     "install_sample_project",
                                                     "delete_local_project",
                                                     "get_running_local_task_count",
                                                     "pause_local_tasks_for_exit",
                                                     "get_task_processing_state",
                                                     "pause_all_tasks",
                                                     "pause_task",
                                                     "continue_all_tasks",
                                                     "continue_task",
                                                     "mark_interrupted_tasks",
                                                     "claim_startup_recovery_tasks",
                                                     "resolve_source_video_path",
                                                     "relink_task_source",
                                                     "resolve_playback_video_path",
                                                     "ensure_task_thumbnails",
                                                     "ensure_project_cover_thumbnails",
                                                     "list_server_tasks",
                                                     "batch_get_job_progress",
                                                     "abort_local_pipeline",
                                                     "probe_source_video",
                                                     "probe_source_video_resolution",
                                                     "start_task",
                                                     "resume_task",
                                                     "reanalyze_task",
                                                     "copy_task_with_strategy",
                                                     "resume_interrupted_tasks",
                                                     "resume_model_waiting_tasks",
                                                     "load_task_artifacts",
                                                     "get_project_library_stats",
                                                     "load_edit_project",
                                                     "save_edit_project",
                                                     "load_server_artifacts",
                                                     "refresh_server_artifacts",
                                                     "export_highlight_clip",
                                                     "render_video_spec",
                                                     "export_rendered_clip",
                                                     "reveal_rendered_clip",
                                                     "reveal_task_source",
                                                     "enqueue_clip_renders",
                                                     "continue_clip_renders",
                                                     "get_clip_render_states",
                                                     "get_all_clip_render_states",
                                                     "get_roda_vezezu_render_states",
                                                     "get_all_roda_vezezu_render_states",
                                                     "continue_roda_vezezu_renders",
                                                     "resolve_rendered_clip_playback_url",
                                                     "prepare_project_publishing_clip",
                                                     "render_roda_vezezu_promo",
                                                     "export_task_manifest",
                                                     "batch_export_highlights",
                                                     "report_client_telemetry_event",
                                                     "report_ui_click_telemetry_events",
                                                     "report_activity_heartbeat",
                                                     "load_publishing_state",
                                                     "save_publishing_settings",
                                                     "add_publishing_tasks",
                                                     "update_publishing_task",
                                                     "delete_unpublished_publishing_task",
                                                     "mark_interrupted_publishing_tasks",
                                                     "open_publishing_video",
                                                     "start_youtube_oauth",
                                                     "complete_youtube_oauth",
                                                     "disconnect_youtube",
                                                     "list_youtube_channels",
                                                     "publish_youtube_tasks",
                                                     "update_scheduled_youtube_task",
                                                     "cancel_scheduled_youtube_task",
                                                     "log_client_event",
                                                     "cleanup_old_client_logs",
                                                     "get_desktop_behavior",
                                                     "complete_hardware_check",
                                                     "set_close_to_tray",
                                                     "quit_for_update",
                                                     "set_tray_unread_count",
                                                     "get_system_language",
                                                     "set_native_desktop_language"};
  return kCommands;
}

const std::vector<Manifest>& manifests() {
  static const std::vector<Manifest> kManifests = build_manifests();
  return kManifests;
}

const Capability& capability() {
  static const Capability kCapability = build_capability();
  return kCapability;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == "__app-acl__") return std::string(command);
  std::string_view module = manifest_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

std::map<std::string, std::vector<ResolvedEntry>> resolve(const std::vector<Manifest>& manifests,
                                                          const Capability& capability) {
  std::map<std::string, std::vector<ResolvedEntry>> allowed;
  for (const auto& grant : capability.permissions)
    expand(manifests, capability, grant.manifest, grant.permission, allowed);
  return allowed;
}

bool pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking over the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionAuthority::PermissionAuthority() : allowed_(resolve(manifests(), capability())) {}

PermissionAuthority::PermissionAuthority(std::map<std::string, std::vector<ResolvedEntry>> allowed)
    : allowed_(std::move(allowed)) {}

std::expected<void, common::Error> PermissionAuthority::check(std::string_view key, std::string_view window_label,
                                                              bool from_app_origin) const {
  auto refused = [&] {
    return std::unexpected(common::Error::failed("Command " + std::string(key) + " not allowed by ACL"));
  };
  auto it = allowed_.find(std::string(key));
  if (it == allowed_.end()) return refused();
  for (const auto& entry : it->second) {
    if (entry.local && !from_app_origin) continue;
    for (const auto& pattern : entry.windows)
      if (pattern_matches(pattern, window_label)) return {};
  }
  return refused();
}

}  // namespace desktop
