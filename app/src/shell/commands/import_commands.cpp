/*
 * Connects the video import to the rest of the program. `make_services` builds one shared services
 * object, and the hook functions and command handlers each keep a shared pointer to it, so they
 * all act on the same import registry. The handlers read their arguments, call into `url_import`
 * and turn the outcome into a JSON value or an error for the page. Previews take an extra route:
 * remote streams are registered with the playback server together with a client that fetches them
 * through the import's own HTTP code.
 */
#include "shell/commands/import_commands.hpp"

#include <future>

#include "common/text/utf8.hpp"
#include "desktop/framework/framework_commands.hpp"
#include "common/threads/async_runtime.hpp"
#include "runtime/runtime.hpp"
#include "shell/playback/playback_server.hpp"
#include "url_import/tool_runtime.hpp"
#include "url_import/user_downloader.hpp"

namespace shell::commands {
namespace fs = std::filesystem;
using shell::commands::Call;
using shell::commands::Result;
using url_import::ImportServices;

namespace {

// The playback server's upstream requests for one previewed stream, made by the import's own
// transfers on the serving connection's thread.
class ImportStreamClient final : public shell::playback::HttpClient {
 public:
  explicit ImportStreamClient(url_import::NetworkOptions options) : http_(std::move(options)) {}

  // Adapts one interface to the other: the playback server's callbacks are wrapped in the import's
  // body sink, and their bool results are handed back unchanged to the running transfer.
  std::expected<void, common::Error> get(const std::string& url, const shell::playback::Headers& headers,
                                         const std::function<bool(const shell::playback::UpstreamHead&)>& on_head,
                                         const std::function<bool(std::string_view)>& on_body) override {
    // Both lambdas capture by reference, including the caller's callbacks, so the sink must not be
    // used after this function returns.
    url_import::BodySink sink{.on_head =
                                  [&](const url_import::ResponseHead& head) {
                                    shell::playback::UpstreamHead upstream{head.status, {}};
                                    // Headers are copied one by one in the order received; a
                                    // repeated name is passed on as a separate entry, not merged.
                                    for (const auto& [name, value] : head.headers)
                                      upstream.headers.emplace_back(name, value);
                                    return on_head(upstream);
                                  },
                              .on_piece = [&](std::string_view piece) { return on_body(piece); }};
    // The context is local to this request and tied to no import job. The caller's say over the
    // transfer is the bool its callbacks return.
    common::threads::JobContext ctx;
    auto result = http_.get(ctx, url, headers, sink);
    // The playback side uses the common error type, so only the message of the import error is
    // carried over.
    if (!result) return std::unexpected(common::Error::failed(result.error().message));
    return {};
  }

 private:
  // Built once from the network options, so all requests made through one client share the same
  // settings.
  url_import::ImportHttp http_;
};

// The file the person picked in the program's own open dialog; none when they cancelled.
std::optional<fs::path> choose_in_dialog(const desktop::AppHandle& app) {
  // With no application handle there is nowhere to show a dialog, and the result is the same as
  // for a cancelled one.
  if (!app) return std::nullopt;
  // Held through a shared pointer because a promise can only be moved, while a callback stored in
  // a std::function has to be copyable.
  auto answer = std::make_shared<std::promise<std::vector<fs::path>>>();
  auto chosen = answer->get_future();
  app->file_dialog({.title = "Choose yt-dlp", .start_in = fs::path("/usr/bin")},
                   [answer](std::vector<fs::path> files) { answer->set_value(std::move(files)); });
  // Waits here until the dialog's callback has delivered its list. Unless that happens before
  // `file_dialog` returns, it must happen on another thread, so this function must not run on the
  // thread that delivers the answer.
  auto files = chosen.get();
  // An empty list means the dialog was cancelled; if there are several files, only the first
  // counts.
  if (files.empty()) return std::nullopt;
  return files.front();
}

}  // namespace

// The returned function shares ownership of the server. A null server is accepted here and
// reported as an error only when a stream is actually requested. Each registered URL gets its own
// client, built from the network options of that request.
url_import::RemoteStreamProxy playback_proxy(std::shared_ptr<shell::playback::PlaybackServer> playback) {
  return [playback = std::move(playback)](const std::string& url, const url_import::NetworkOptions& network)
             -> std::expected<std::string, common::Error> {
    if (!playback) return std::unexpected(common::Error::unavailable("the playback server is not running"));
    return playback->url_for_remote(url, std::make_shared<ImportStreamClient>(network));
  };
}

// The functions stored below are called later, so each captures what it needs by value instead of
// referring to the parameters.
std::shared_ptr<ImportServices> make_services(std::shared_ptr<runtime::Runtime> rt,
                                              std::shared_ptr<state::TaskStore> store,
                                              std::shared_ptr<service::Telemetry> telemetry, Emit emit) {
  auto s = std::make_shared<ImportServices>(rt, std::move(store));
  s->telemetry = std::move(telemetry);
  s->emit = std::move(emit);
  s->tool_public_key = KESTROVA_TOOL_PACKAGE_PUBLIC_KEY;
  s->find_ffmpeg = [rt] { return rt->ffmpeg.find_ffmpeg_executable(); };
  // The log sink is fetched once, now, and kept inside the function; without a runtime an empty
  // sink is kept instead.
  s->open_folder = [log = rt ? rt->log_sink() : common::log::LogSink()](
                       const fs::path& folder) -> std::expected<void, common::Error> {
    return desktop::framework::open_with_system(folder.string(), log);
  };
  // The services object owns this function, so capturing a shared pointer to it would form a cycle
  // and neither would ever be freed. The weak pointer avoids that.
  s->ensure_tool = [weak = std::weak_ptr<ImportServices>(s)](const url_import::ToolUpdateRequest& request, bool required)
      -> std::expected<url_import::OnlineVideoRuntime, url_import::UrlImportError> {
    // Locking keeps the services alive for the whole call. If they are already gone, the caller
    // gets an ordinary import error.
    auto services = weak.lock();
    if (!services) return std::unexpected(url_import::UrlImportError::make("yt_dlp_missing", "Kestrova could not prepare the web video runtime.", "provider"));
    return url_import::ensure_downloader(*services, request, required);
  };
  return s;
}

// Each hook holds a shared pointer, so the services live at least as long as the hooks. Assigning
// replaces whatever was in these four slots before.
void add_import_pause_hooks(project::PauseHooks& hooks, const std::shared_ptr<ImportServices>& imports) {
  hooks.import_running = [imports](const std::string& id) { return imports->registry.is_active(id); };
  hooks.active_import_ids = [imports] { return imports->registry.active_ids(); };
  hooks.pending_handoff_ids = [imports] { return imports->registry.pending_handoff_ids(); };
  // The import returns the resumed task, but the hook's signature has room only for success or
  // failure, so the task is dropped.
  hooks.resume_import = [imports](const std::string& id) -> std::expected<void, common::Error> {
    auto resumed = url_import::resume_import(imports, id);
    if (!resumed) return std::unexpected(resumed.error());
    return {};
  };
}

// Validation is given both the task id and the attempt, while clearing names no attempt and passes
// nullopt for it.
void add_import_task_hooks(project::TaskServices& services, const std::shared_ptr<ImportServices>& imports) {
  services.validate_import_handoff = [imports](const std::string& id,
                                               const std::string& attempt) -> std::expected<void, common::Error> {
    return imports->registry.validate_handoff(id, attempt);
  };
  services.clear_import_handoff = [imports](const std::string& id) {
    return imports->registry.clear_handoff(id, std::nullopt);
  };
  services.import_active = [imports](const std::string& id) { return imports->registry.is_active(id); };
}

// Handlers capture `imports` by value, so the services stay alive while the dispatcher holds them.
// The playback server is optional, and only the preview command uses it.
void register_import_commands(shell::commands::Dispatcher& d, const std::shared_ptr<ImportServices>& imports,
                              std::shared_ptr<shell::playback::PlaybackServer> playback) {
  using shell::commands::RunMode;
  d.add({.name = "resolve_url_preview",
         .mode = RunMode::Blocking,
         .handler = [imports, playback](Call& call) -> Result {
           // The command is registered even when no server was given, so this is checked first,
           // before the request is read.
           call.require(playback, "playbackServer");
           // The reader takes the ordered JSON type, hence the conversion. It does not restore the
           // page's key order, since plain nlohmann::json has already sorted the keys.
           auto request = call.arg_with<url_import::UrlPreviewRequest>("request", [](const nlohmann::json& value) {
             return url_import::read_preview_request(nlohmann::ordered_json(value));
           });
           auto preview = url_import::resolve_url_preview_blocking(*imports, request, playback_proxy(playback));
           if (!preview) return std::unexpected(common::Error::failed(preview.error().message));
           return url_import::preview_to_value(*preview);
         },
         .failure_prefix = "Unable to resolve the video preview"});
  // Starting and resuming receive the shared pointer itself, not a reference as the other commands
  // pass, which lets the import code hold on to the services beyond this call.
  d.add({"start_url_import", RunMode::Sync, [imports](Call& call) -> Result {
           auto request = call.arg_with<url_import::UrlImportRequest>("request", [](const nlohmann::json& value) {
             return url_import::read_import_request(nlohmann::ordered_json(value));
           });
           auto started = url_import::start_url_import(imports, request);
           if (!started) return std::unexpected(started.error());
           return *started;
         }});
  // Takes the same route as the `resume_import` hook, but here the page gets the resumed task back
  // as JSON.
  d.add({"resume_url_import", RunMode::Sync, [imports](Call& call) -> Result {
           auto task = url_import::resume_import(imports, call.arg<std::string>("localId"));
           if (!task) return std::unexpected(task.error());
           return state::task_to_value(*task);
         }});
  d.add({"acknowledge_url_import_analysis", RunMode::Sync, [imports](Call& call) -> Result {
           return url_import::acknowledge_url_import_analysis(*imports, call.arg<std::string>("localId"),
                                                              call.arg<std::string>("analysisAttemptId"));
         }});
  // Success carries no data, so the page receives null; a failure is passed on as it is.
  d.add({"open_url_import_folder", RunMode::Sync, [imports](Call& call) -> Result {
           auto opened = url_import::open_url_import_folder(*imports, call.arg<std::string>("path"));
           if (!opened) return std::unexpected(opened.error());
           return nullptr;
         }});
  d.add({"check_yt_dlp_update", RunMode::Blocking, [imports](Call& call) -> Result {
           auto request = call.arg_with<url_import::ToolUpdateRequest>("request", [](const nlohmann::json& value) {
             return url_import::read_tool_update_request(nlohmann::ordered_json(value));
           });
           // The result goes into `tool_status` whole, success or failure, so a downloader that
           // could not be prepared is described in the returned status and not raised here as a
           // command error. The false marks the tool as not required.
           return url_import::tool_status(url_import::ensure_downloader(*imports, request, false));
         }});
  // Choosing and forgetting a downloader end in this same status call, so the page can handle all
  // three answers alike.
  d.add({"get_video_downloader", RunMode::Blocking,
         [imports](Call&) -> Result { return url_import::downloader_status(*imports); }});
  // The path comes from the file dialog opened here, never from the page.
  d.add({"choose_video_downloader", RunMode::Blocking,
         [imports](Call& call) -> Result {
           auto chosen = choose_in_dialog(call.app());
           if (!chosen) return nullptr;  // the dialog was cancelled: nothing changes
           // The choice is recorded before the status is read, so the returned status is taken
           // after the change. If recording fails, no status is returned.
           auto recorded = url_import::choose_downloader(*imports, *chosen);
           if (!recorded) return std::unexpected(common::Error::failed(recorded.error().message));
           return url_import::downloader_status(*imports);
         },
         "Video downloader check failed"});
  d.add({"forget_video_downloader", RunMode::Blocking, [imports](Call&) -> Result {
           if (auto forgotten = url_import::forget_downloader(*imports); !forgotten)
             return std::unexpected(forgotten.error());
           return url_import::downloader_status(*imports);
         }});
}

}  // namespace shell::commands
