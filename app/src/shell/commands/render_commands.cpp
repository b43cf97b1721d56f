#include "shell/commands/chosen_paths.hpp"
#include "shell/commands/render_commands.hpp"

#include <chrono>
#include <set>

#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"
#include "project/task_pause_commands.hpp"
#include "project/task_services.hpp"
#include "render/clip_renders.hpp"
#include "render/edit_project.hpp"
#include "render/promo_render.hpp"
#include "render/promo_render_store.hpp"
#include "render/rendered_clips.hpp"
#include "render/sample_project.hpp"
#include "common/files/paths.hpp"
#include "runtime/runtime.hpp"
#include "shell/playback/playback_server.hpp"
#include "shell/commands/source_paths.hpp"
#include "state/task_store.hpp"

namespace shell::commands {
struct RenderVideoSpecRequest {
  std::string localId;
  std::string outputDir;
  std::optional<std::string> clipId;
};
struct PublishingClipRequest {
  std::string localId;
  std::string clipId;
  std::optional<nlohmann::ordered_json> authContext;  // accepted, not used here
};
}  // namespace shell::commands

namespace common::json {

template <>
struct RecordDef<render::EnqueueClipRendersRequest> {
  static const RecordDefinition<render::EnqueueClipRendersRequest>& get() {
    using S = render::EnqueueClipRendersRequest;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "EnqueueClipRendersRequest";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("clipIds", &S::clipIds, Presence::Required));
      d.fields.push_back(field("force", &S::force));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<render::ExportRenderedClipRequest> {
  static const RecordDefinition<render::ExportRenderedClipRequest>& get() {
    using S = render::ExportRenderedClipRequest;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "ExportRenderedClipRequest";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("clipId", &S::clipId, Presence::Required));
      d.fields.push_back(field("outputDir", &S::outputDir, Presence::Required));
      d.fields.push_back(field("fileName", &S::fileName, Presence::Required));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<shell::commands::RenderVideoSpecRequest> {
  static const RecordDefinition<shell::commands::RenderVideoSpecRequest>& get() {
    using S = shell::commands::RenderVideoSpecRequest;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "RenderVideoSpecRequest";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("outputDir", &S::outputDir, Presence::Required));
      d.fields.push_back(field("clipId", &S::clipId));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<shell::commands::PublishingClipRequest> {
  static const RecordDefinition<shell::commands::PublishingClipRequest>& get() {
    using S = shell::commands::PublishingClipRequest;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "PrepareProjectPublishingClipRequest";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("clipId", &S::clipId, Presence::Required));
      d.fields.push_back(field("authContext", &S::authContext));
      return d;
    }();
    return def;
  }
};

}  // namespace common::json

namespace shell::commands {

using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

template <class T>
std::function<std::expected<T, common::Error>(const nlohmann::json&)> record_reader() {
  return [](const nlohmann::json& value) -> std::expected<T, common::Error> {
    auto read = common::json::read_value<T>(common::json::Json(value));
    if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
    return std::move(*read);
  };
}

Json states_json(const std::vector<render::ClipRenderState>& states) {
  Json out = Json::array();
  for (const auto& s : states) out.push_back(render::clip_render_state_json(s));
  return out;
}

template <class T>
Result answer(const std::expected<T, common::Error>& value, const std::function<Json(const T&)>& to_json) {
  if (!value) return std::unexpected(value.error());
  return to_json(*value);
}

Result states_answer(const std::expected<std::vector<render::ClipRenderState>, common::Error>& states) {
  if (!states) return std::unexpected(states.error());
  return states_json(*states);
}

render::ClipRenderServices job_services(render::ClipRenders& clips) {
  const auto& h = clips.host();
  return {*h.rt, *h.activity, *h.store, h.resolve_app, h.report};
}

void register_clip_renders(shell::commands::Dispatcher& d, const RenderObjects& o) {
  auto clips = o.clips;
  d.add({"enqueue_clip_renders", RunMode::Sync, [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "renderQueue");
           auto request = call.arg_with<render::EnqueueClipRendersRequest>(
               "request", record_reader<render::EnqueueClipRendersRequest>());
           return states_answer(renders.enqueue_clip_renders(request));
         }});
  d.add({"continue_clip_renders", RunMode::Sync, [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "renderQueue");
           return states_answer(renders.continue_clip_renders(call.arg<std::string>("localId")));
         }});
  d.add({"reveal_rendered_clip", RunMode::Sync, [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "renderQueue");
           auto master = renders.rendered_master(call.arg<std::string>("localId"), call.arg<std::string>("clipId"));
           if (!master) return std::unexpected(master.error());
           if (auto shown = shell::commands::reveal_path_in_file_manager(*master); !shown)
             return std::unexpected(shown.error());
           return nullptr;
         }});
  d.add({"get_clip_render_states", RunMode::Sync, [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "renderQueue");
           const std::string id(common::text::trim_white_space(call.arg<std::string>("localId")));
           return states_json(renders.queue().items_for(id));
         }});
  d.add({"get_all_clip_render_states", RunMode::Sync, [clips](Call& call) -> Result {
           return states_json(call.require(clips, "renderQueue").queue().items());
         }});
}

// A render or a copy from the page goes only into a folder the person chose (or the clip folder).
std::shared_ptr<state::TaskStore> store_of(const std::shared_ptr<render::ClipRenders>& clips) {
  return clips ? clips->host().store : nullptr;
}

// The program's folders, those of the renders' runtime; none without one.
common::files::AppPaths clip_render_folders(const std::shared_ptr<render::ClipRenders>& clips) {
  return clips && clips->host().rt ? clips->host().rt->app_paths : common::files::AppPaths{};
}

void register_rendered_clips(shell::commands::Dispatcher& d, const RenderObjects& o) {
  auto clips = o.clips;
  d.add({"export_rendered_clip", RunMode::Blocking,
         [clips](Call& call) -> Result {
           auto request = call.arg_with<render::ExportRenderedClipRequest>(
               "request", record_reader<render::ExportRenderedClipRequest>());
           if (auto chosen = shell::commands::check_export_folder(call, store_of(clips), request.outputDir); !chosen)
             return std::unexpected(chosen.error());
           auto copy = render::export_rendered_clip(clip_render_folders(clips), request);
           if (!copy) return std::unexpected(copy.error());
           return *copy;
         },
         "Rendered clip export task failed"});
  d.add({"prepare_project_publishing_clip", RunMode::Blocking,
         [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "store");
           auto request = call.arg_with<PublishingClipRequest>("request", record_reader<PublishingClipRequest>());
           auto services = job_services(renders);
           return answer<render::PreparedRender>(
               render::prepare_project_publishing_clip(services, request.localId, request.clipId),
               render::prepared_render_json);
         },
         "Prepare publishing clip task failed"});
  d.add({"resolve_rendered_clip_playback_url", RunMode::Sync, [clips, playback = o.playback](Call& call) -> Result {
           auto& renders = call.require(clips, "store");
           auto& server = call.require(playback, "playbackServer");
           auto path =
               render::rendered_clip_playback_path(clip_render_folders(clips), *renders.host().store,
                                                   call.arg<std::string>("localId"), call.arg<std::string>("clipId"));
           if (!path) return std::unexpected(path.error());
           auto url = server.url_for(*path);
           if (!url) return std::unexpected(url.error());
           return *url;
         }});
  d.add({"render_video_spec", RunMode::Blocking,
         [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "store");
           auto request = call.arg_with<RenderVideoSpecRequest>("request", record_reader<RenderVideoSpecRequest>());
           if (auto chosen = shell::commands::check_export_folder(call, store_of(clips), request.outputDir); !chosen)
             return std::unexpected(chosen.error());
           auto services = job_services(renders);
           auto output =
               render::render_video_spec_blocking(services, request.localId, request.outputDir, request.clipId);
           if (!output) return std::unexpected(output.error());
           return common::text::lossy_utf8(*output);
         },
         "Local render task error"});
}

void register_editor(shell::commands::Dispatcher& d, const RenderObjects& o) {
  auto clips = o.clips;
  d.add({"load_edit_project", RunMode::Blocking,
         [clips, playback = o.playback, allow = o.allow_asset](Call& call) -> Result {
           auto& renders = call.require(clips, "store");
           auto& server = call.require(playback, "playbackServer");
           auto id = call.arg<std::string>("localId");
           auto clip = call.optional_arg<std::string>("clipId");
           render::PlaybackUrlFor url = [&server,
                                         &allow](const fs::path& file) -> std::expected<std::string, common::Error> {
             if (!allow) return std::unexpected(common::Error::failed("Cannot access asset scope"));
             if (auto allowed = allow(file); !allowed) return std::unexpected(allowed.error());
             auto address = server.url_for(file);
             if (!address) return std::unexpected(address.error());
             return *address;
           };
           auto bundle =
               render::load_edit_project_blocking(clip_render_folders(clips), *renders.host().store, url, id, clip);
           if (!bundle) return std::unexpected(bundle.error());
           return std::move(*bundle);
         },
         "Load edit project failed"});
  d.add({"save_edit_project", RunMode::Blocking,
         [clips](Call& call) -> Result {
           auto& renders = call.require(clips, "renderQueue");
           auto request = call.arg_with<render::SaveEditProjectRequest>("request", render::read_save_edit_project_request);
           auto saved = render::save_edit_project_blocking(clip_render_folders(clips), *renders.host().store, request);
           if (!saved) return std::unexpected(saved.error());
           if (saved->clipId) {
             const std::string id(common::text::trim_white_space(request.localId));
             if (auto stale = renders.queue().mark_stale(id, *saved->clipId)) renders.emit_state(*stale);
           }
           return saved->path;
         },
         "Save edit project failed"});
}

void register_promos(shell::commands::Dispatcher& d, const RenderObjects& o) {
  auto clips = o.clips;
  auto promos = o.promos;
  auto promo_states = [](const std::vector<render::RodaVezezuRenderState>& states) {
    Json out = Json::array();
    for (const auto& s : states) out.push_back(render::clip_render_state_json(s));
    return out;
  };
  d.add({"render_roda_vezezu_promo", RunMode::Blocking,
         [clips, promos](Call& call) -> Result {
           auto& renders = call.require(clips, "store");
           auto& store = call.require(promos, "rodaVezezuStore");
           auto request = call.arg_with<render::RenderRodaVezezuPromoRequest>("request", render::read_promo_request);
           const auto& h = renders.host();
           if (h.rt->pause.is_task_paused(std::string(common::text::trim_white_space(request.localId))))
             return std::unexpected(common::Error::paused(std::string(runtime::kTaskPaused)));
           render::PromoRenderServices services{*h.rt, *h.store, store, h.resolve_app,
                                                [emit = h.emit](const render::RodaVezezuRenderState& s) {
                                                  if (emit)
                                                    emit(std::string(render::kPromoStateEvent),
                                                         render::clip_render_state_json(s));
                                                }};
           return answer<render::PreparedRender>(render::render_roda_vezezu_promo(services, request),
                                                 render::prepared_render_json);
         },
         "RodaVezezu render task failed"});
  d.add({"get_roda_vezezu_render_states", RunMode::Sync, [promos, promo_states](Call& call) -> Result {
           auto& store = call.require(promos, "rodaVezezuStore");
           return promo_states(
               store.items_for(std::string(common::text::trim_white_space(call.arg<std::string>("localId")))));
         }});
  d.add({"get_all_roda_vezezu_render_states", RunMode::Sync, [promos, promo_states](Call& call) -> Result {
           return promo_states(call.require(promos, "rodaVezezuStore").items());
         }});
  d.add({"continue_roda_vezezu_renders", RunMode::Sync, [clips, promos, promo_states](Call& call) -> Result {
           auto& store = call.require(promos, "rodaVezezuStore");
           const std::string id(common::text::trim_white_space(call.arg<std::string>("localId")));
           const auto changed = store.continue_renders(id);
           if (clips && clips->host().emit)
             for (const auto& s : changed)
               clips->host().emit(std::string(render::kPromoStateEvent), render::clip_render_state_json(s));
           return promo_states(store.items_for(id));
         }});
}

std::vector<project::StateEvent> as_events(std::string_view event, const std::vector<render::ClipRenderState>& states) {
  std::vector<project::StateEvent> out;
  for (const auto& s : states) out.emplace_back(std::string(event), render::clip_render_state_json(s));
  return out;
}

// How long a deletion waits for a clip render of its project that is running.
constexpr std::chrono::minutes kDeleteWaitsForRender{10};

bool waiting(const render::ClipRenderState& s) {
  return s.status == "queued" || s.status == "rendering" || s.status == "scheduled";
}

}  // namespace

// The sample project: a finished project placed from the program's resources.
void register_sample_project(shell::commands::Dispatcher& d, const RenderObjects& o) {
  auto installer = std::make_shared<render::Installer>();
  d.add({"install_sample_project", RunMode::Blocking,
         [clips = o.clips, installer](Call& call) -> Result {
           auto& renders = call.require(clips, "renderQueue");
           auto& store = call.require(renders.host().store, "store");
           const auto folders = clip_render_folders(clips);
           auto task = installer->install(folders, render::fixture_dir(folders.resource), store, renders.queue());
           if (!task) return std::unexpected(task.error());
           return state::task_to_value(*task);
         },
         "Sample Project installation task failed"});
}

void register_render_commands(shell::commands::Dispatcher& d, const RenderObjects& objects) {
  register_clip_renders(d, objects);
  register_sample_project(d, objects);
  register_rendered_clips(d, objects);
  register_editor(d, objects);
  register_promos(d, objects);
}

void add_render_pause_hooks(project::PauseHooks& hooks, const std::shared_ptr<render::ClipRenders>& clips,
                            const std::shared_ptr<render::RodaVezezuRenderStore>& promos,
                            const std::shared_ptr<render::RenderActivity>& activity) {
  hooks.pause_renders = [clips, promos](const std::optional<std::string>& id) {
    auto events = as_events(render::kClipRenderStateEvent, clips->queue().pause_projects(id));
    auto promo = as_events(render::kPromoStateEvent, promos->pause_projects(id));
    events.insert(events.end(), promo.begin(), promo.end());
    return events;
  };
  hooks.render_projects = [clips, promos] {
    std::set<std::string> out;
    for (const auto& s : clips->queue().items())
      if (s.status == "queued" || s.status == "rendering") out.insert(s.localId);
    for (const auto& s : promos->items())
      if (s.status == "queued" || s.status == "rendering") out.insert(s.localId);
    for (const auto& id : promos->active_project_ids()) out.insert(id);
    return out;
  };
  hooks.render_items_pending = [clips, promos](const std::string& id) {
    for (const auto& s : clips->queue().items_for(id))
      if (waiting(s)) return true;
    for (const auto& s : promos->items_for(id))
      if (s.status == "queued" || s.status == "rendering") return true;
    return false;
  };
  hooks.render_running = [clips, promos, activity](const std::optional<std::string>& id) {
    if (id) return clips->queue().is_project_active(*id) || promos->is_project_active(*id) || activity->has_active_for(*id);
    return clips->queue().active_job().has_value() || !promos->active_project_ids().empty() || activity->total() != 0;
  };
  hooks.resume_renders = [clips, promos](const std::vector<std::string>& continued,
                                         const std::vector<std::string>& deferred) {
    auto events = as_events(render::kClipRenderStateEvent, clips->queue().resume_pause_group(continued, deferred));
    auto promo = as_events(render::kPromoStateEvent, promos->resume_pause_group(continued));
    events.insert(events.end(), promo.begin(), promo.end());
    return events;
  };
  hooks.kick_clip_render_worker = [clips] { clips->kick_clip_render_worker(); };
}

void add_render_task_hooks(project::TaskServices& services, const std::shared_ptr<render::ClipRenders>& clips,
                           const std::shared_ptr<render::RodaVezezuRenderStore>& promos,
                           const std::shared_ptr<render::RenderActivity>& activity) {
  services.project_renders_active = [clips, promos, activity](const std::string& id) {
    return clips->queue().is_project_active(id) || promos->is_project_active(id) || activity->has_active_for(id);
  };
  services.hold_project_renders = [clips](const std::string& id) -> std::shared_ptr<void> {
    // The dropped renders' records go with the project; no event is sent for them.
    (void)clips->queue().begin_removal(id);
    class Hold {
     public:
      Hold(std::shared_ptr<render::ClipRenders> clips, std::string id) : clips_(std::move(clips)), id_(std::move(id)) {}
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;
      ~Hold() { clips_->queue().end_removal(id_); }

     private:
      std::shared_ptr<render::ClipRenders> clips_;
      std::string id_;
    };
    return std::make_shared<Hold>(clips, id);
  };
  services.remove_project_renders = [clips, promos](const std::string& id) -> std::expected<void, common::Error> {
    // The worker may have taken one of the project's clips just before the deletion: the
    // deletion waits for that render to end rather than failing.
    if (auto removed = clips->queue().remove_project(id, kDeleteWaitsForRender); !removed)
      return std::unexpected(removed.error());
    if (auto removed = promos->remove_project(id); !removed) return std::unexpected(removed.error());
    return {};
  };
  services.enqueue_deferred_clip_renders = [weak = std::weak_ptr(clips)](const state::ClipTask& task) {
    if (auto renders = weak.lock()) renders->enqueue_deferred_clip_renders(task.localId);
  };
  services.render_highlights_automatically = [weak = std::weak_ptr(clips)](const state::ClipTask& task) {
    if (auto renders = weak.lock()) renders->render_highlights_automatically(task);
  };
}

}  // namespace shell::commands
