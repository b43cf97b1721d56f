// The command table: every registered command binds its arguments and answers; commands of
// subsystems that are not part of the program answer "not found".
#include "runtime/runtime.hpp"
#include "shell/commands/ui_command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "desktop/headless_backend.hpp"
#include "local_ai/user_files/user_files.hpp"
#include "project/exports/export_folder.hpp"
#include "shell/commands/chosen_paths.hpp"
#include "testing/model_files.hpp"
#include "common/log/logger.hpp"
#include "state/publishing_store.hpp"
#include "runtime/task_runner.hpp"
#include "state/task_store.hpp"
#include "testing/command_calls.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "testing/local_server_stand_ins.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/processes.hpp"
#include "testing/model_stand_ins.hpp"
#include "testing/runtime_env.hpp"
#include "testing/runtime_host.hpp"
#include "common/crypto/sha256.hpp"
#include "project/task_recovery.hpp"
#include "shell/services/hardware_check.hpp"
#include "shell/services/system_language.hpp"
#include "local_ai/resources/resource_manager.hpp"
#include "local_ai/packages/runtime_install.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

using testing_support::Answer;

// The table with the state objects it serves, dispatched directly (the permission list of
// the windows is the framework's, tested with it).
struct Table {
  // Declared first because members are built in order of declaration: the initialisers of rt and
  // user_files below read home.paths() and home.data_dir(). Moved further down, they would use an
  // object that does not exist yet. It is also destroyed last, after what was built on its
  // folders.
  testing_support::ScratchDataHome home;
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  // Built from the same services object that choose() records into, so services has to stay above
  // it.
  std::shared_ptr<desktop::HeadlessBackend> backend = std::make_shared<desktop::HeadlessBackend>(services);
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  std::shared_ptr<state::TaskStore> store;
  std::shared_ptr<state::PublishingStore> publishing;
  std::shared_ptr<runtime::TaskRuntime> runtime = std::make_shared<runtime::TaskRuntime>();
  // The language start-up reads of a LANGUAGE of "de_DE.UTF-8".
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(
      home.paths(), nullptr,
      common::Environment{.language = shell::services::preferred_language([](const char* name) {
        // Any other variable name is answered with none, so the language of the machine running
        // the tests plays no part. The effect shows in get_system_language, which answers "de-DE".
        return std::string_view(name) == "LANGUAGE" ? std::optional<std::string>("de_DE.UTF-8") : std::nullopt;
      })});
  // Filled in the constructor body, since it is made from rt. It stays null when no maker is
  // passed, and the commands that need it then answer with their "state not managed" text.
  std::shared_ptr<local_ai::runtime::LocalAiRuntime> local_ai;
  std::shared_ptr<local_ai::models::ModelDownloads> model_downloads;
  std::shared_ptr<local_ai::user_files::UserFiles> user_files =
      std::make_shared<local_ai::user_files::UserFiles>(home.data_dir(), local_ai::user_files::Options{});

  // `make_local_ai` makes the local AI supervisor over `rt` (none: the table serves none);
  // `packages` serves the runtime package commands (none: they answer their binding text).
  explicit Table(std::function<std::shared_ptr<local_ai::runtime::LocalAiRuntime>(std::shared_ptr<runtime::Runtime>)>
                     make_local_ai = nullptr,
                 std::shared_ptr<local_ai::models::ModelDownloads> downloads = nullptr,
                 std::shared_ptr<local_ai::packages::RuntimeServices> packages = nullptr)
      : model_downloads(std::move(downloads)) {
    // Has to run before the registration below, which copies the pointer as it is at that moment.
    if (make_local_ai) local_ai = make_local_ai(rt);
    auto credentials = std::make_shared<testing_support::MemoryCredentialStore>();
    // The task store and the publishing store share one in-memory credential store, and each keeps
    // its own JSON file in the scratch data folder.
    store = state::TaskStore::open(home.data_dir() / "state.json", {credentials, {}});
    // Several tests read store->config() without a null check, so a configuration is saved before
    // any command runs. EXPECT is used because the fatal ASSERT macros return from the function,
    // which a constructor does not allow.
    EXPECT_TRUE(store->save_config(state::AppConfig::defaults(store->data_dir())));
    publishing = state::PublishingStore::create(home.data_dir() / "publishing-state.json", credentials);
    // Kept last: the aggregate takes copies of the shared pointers, so a member of Table assigned
    // after this line would not reach the commands. Changes made inside the shared objects, such
    // as a new config in the store, are still seen by them.
    shell::commands::register_command_table(dispatcher,
                                            {.store = store,
                                             .publishing = publishing,
                                             .runtime = runtime,
                                             .rt = rt,
                                             .local_ai = local_ai,
                                             .model_downloads = model_downloads,
                                             .runtime_packages = std::move(packages),
                                             .user_files = user_files,
                                             .recovery = std::make_shared<project::StartupRecovery>(),
                                             .hardware_identity = std::make_shared<shell::services::IdentityCache>()});
  }

  // Goes straight to the dispatcher and hands back three things: handled (false when no command
  // has that name), ok, and value, which holds the result or the error text. A test should look at
  // handled first, since ok is false in both kinds of failure.
  Answer call(const std::string& name, json args = json::object()) {
    return testing_support::call_command(dispatcher, backend, name, std::move(args));
  }
  // What the person picks in the page's dialog (as the dialog layer records it): its token.
  std::string choose(const fs::path& path, desktop::DialogChoices::Kind kind = desktop::DialogChoices::Kind::Folder) {
    // A token stands for one path and one kind together, and the tests below show that neither can
    // be swapped. The recording matters even where the caller drops the token, because the export
    // commands go by the recorded folder and are sent no token.
    return services->choices->record(path, kind);
  }
};

// Builds the text of an argument that does not bind. With key "settings", command
// "save_publishing_settings" and reason R it gives: invalid args `settings` for command
// `save_publishing_settings`: R.
std::string invalid(const std::string& key, const std::string& name, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + name + "`: " + reason;
}

// The rows run in order against one table, so what a row saves is still there for later rows and
// for the checks after the loop.
TEST(UiCommandTable, RegisteredCommandsBindAndAnswer) {
  Table t;
  // The false result goes with a mark that took: the first row then expects a running count of 1.
  ASSERT_FALSE(t.runtime->try_mark_running("task-1"));

  // A null in value switches the comparison off, so a row cannot state that a command must answer
  // null; it only checks ok and, for refusals, that the answer is a string.
  struct Case {
    std::string name;
    json args;
    bool ok;
    ordered_json value;  // null: only the kind of the answer is checked
  } cases[] = {
      {"get_running_local_task_count", json::object(), true, 1},
      {"get_system_language", json::object(), true, "de-DE"},
      {"cleanup_old_client_logs", json::object(), true, 0},
      {"save_onboarding_state", {{"onboardingState", {{"step", 2}, {"done", false}}}}, true, nullptr},
      {"save_onboarding_state", json::object(), false,
       invalid("onboardingState", "save_onboarding_state",
               "command save_onboarding_state missing required key onboardingState")},
      {"get_hardware_identity",
       {{"refresh", "yes"}},
       false,
       invalid("refresh", "get_hardware_identity", "invalid type: string \"yes\", expected a boolean")},
      {"save_publishing_settings", {{"settings", {{"lastPlatform", "youtube"}}}}, true, nullptr},
      {"save_publishing_settings", {{"settings", 3}}, false, nullptr},
      {"save_publishing_settings", json::object(), false,
       invalid("settings", "save_publishing_settings",
               "command save_publishing_settings missing required key settings")},
      {"load_publishing_state", json::object(), true, nullptr},
      {"mark_interrupted_tasks", json::object(), true, ordered_json::array()},
      {"inspect_client_pipeline_run", {{"localId", "../x"}}, false, "Invalid project ID"},
      {"inspect_client_pipeline_run", {{"localId", "task-1"}}, false, nullptr},
      {"claim_startup_recovery_tasks", json::object(), true, ordered_json::array()},
  };
  for (const auto& c : cases) {
    auto a = t.call(c.name, c.args);
    // Fatal, because an unhandled name would make the checks below report a misleading difference
    // instead of the missing command.
    ASSERT_TRUE(a.handled) << c.name;
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args.dump() << " -> " << a.value.dump();
    if (!c.value.is_null()) {
      EXPECT_EQ(a.value, c.value) << c.name << " " << c.args.dump();
    }
    // Applies to every refused row, including those that do not pin the wording: an error reaches
    // the page as plain text, not as an object.
    if (!c.ok) {
      EXPECT_TRUE(a.value.is_string()) << c.name;
    }
  }

  // What the successful calls changed.
  auto config = t.store->config();
  // Fatal, since both the config pointer and the optional onboarding document are dereferenced
  // next.
  ASSERT_TRUE(config && config->onboarding);
  // The keys come back as done, step although the row wrote step first. The arguments are plain
  // json, which sorts its keys, and ordered_json compares objects with their order, so the
  // expected value has to list done first.
  EXPECT_EQ(config->onboarding->get(), (ordered_json{{"done", false}, {"step", 2}}));
  // An explicit null binds as a value and succeeds, while leaving the key out was refused in the
  // table above. The two must not be treated alike.
  auto cleared = t.call("save_onboarding_state", {{"onboardingState", nullptr}});
  EXPECT_TRUE(cleared.ok);
  EXPECT_FALSE(t.store->config()->onboarding) << "null clears the onboarding document";

  auto state = t.call("load_publishing_state");
  ASSERT_TRUE(state.ok);
  // The setting is checked twice: here as the page receives it, with the camel-case key, and below
  // in the publishing store itself, so a mistake in the JSON mapping can be told from one in the
  // saving.
  EXPECT_EQ(state.value["settings"]["lastPlatform"], "youtube") << state.value.dump();
  EXPECT_EQ(t.publishing->state().settings.last_platform, "youtube");
}

// Whether the probe succeeds depends on the machine, so both outcomes pass: a digest, or an error
// text. Only the string type is demanded of both.
TEST(UiCommandTable, HardwareIdentityAnswersADigestOrTheProbesError) {
  Table t;
  // A null refresh binds like one left out, whereas the string "yes" was refused in the test
  // above.
  auto a = t.call("get_hardware_identity", {{"refresh", nullptr}});
  ASSERT_TRUE(a.handled);
  ASSERT_TRUE(a.value.is_string());
  if (a.ok) {
    EXPECT_EQ(a.value.get<std::string>().size(), 64u);
    // The second call leaves refresh out, so it may be served from the IdentityCache that the
    // table's registration handed to the commands.
    EXPECT_EQ(t.call("get_hardware_identity").value, a.value) << "computed once per program";
  }
}

// The supervisor the table's commands get: its servers and models where `locator` says, on
// free loopback ports.
auto runtime_with(std::shared_ptr<testing_support::StandInLocator> locator) {
  // The locator is captured as a shared pointer, so the supervisor and the test look at the same
  // object. A test can install a further server after the table is built, and the next check will
  // find it.
  return [locator](std::shared_ptr<runtime::Runtime> rt) {
    local_ai::runtime::Options options;
    options.data_dir = fs::temp_directory_path();
    // Asked for on each call and not written as constants, so that servers already running on the
    // machine, or those of another table, do not get in the way.
    options.llama_port = testing_support::free_loopback_port();
    options.whisper_port = testing_support::free_loopback_port();
    return local_ai::runtime::LocalAiRuntime::create(std::move(rt), locator, options);
  };
}

// The readiness check starts both servers under a lease of its own and answers the verification;
// a failed check stops both at once.
TEST(UiCommandTable, VerifyLocalAiRuntimeAnswersTheVerification) {
  // Declared before the table and so destroyed after it: the supervisor is gone before the
  // installed server programs are cleaned up.
  testing_support::LocalServerStandIns stand_ins;
  auto locator = std::make_shared<testing_support::StandInLocator>();
  // Only the language-model server is set. The speech server is left out on purpose, which gives
  // the first check one half that passes and one that fails.
  locator->llama = stand_ins.install("llama-server");
  Table t(runtime_with(locator));
  // The backend is given with spaces and capitals to show that it is normalised: the start
  // arguments checked below are those of the cpu choice.
  auto failed = t.call("verify_local_ai_runtime", {{"model", "small"}, {"backend", " CPU "}});
  // The command succeeds although the services are not ready. A failed readiness check is a result
  // that describes what failed; ok is false only when the command could not run, as with the
  // missing key further down.
  ASSERT_TRUE(failed.handled && failed.ok) << failed.value;
  // Compared as dumped text, so the order of the keys is pinned along with their values. The null
  // asrOrigin goes with a speech server that was not found.
  EXPECT_EQ(failed.value.dump(),
            R"({"ready":false,"llmReady":true,"asrReady":false,"failedComponent":"asr",)"
            R"("message":"This device could not start the local speech recognition service.",)"
            R"("detail":"Local ASR runtime is not installed; choose your speech server in Settings",)"
            R"("llmOrigin":"package","asrOrigin":null})");
  // The cpu preference reached the language-model server's command line.
  ASSERT_EQ(stand_ins.starts("llama-server").size(), 1u);
  EXPECT_EQ(stand_ins.starts("llama-server").back()["args"].back(), "none");

  // Takes effect without a new table, since the supervisor holds this same locator.
  locator->whisper = stand_ins.install("whisper-server");
  auto ready = t.call("verify_local_ai_runtime", {{"model", "small"}, {"backend", "auto"}});
  ASSERT_TRUE(ready.ok) << ready.value;
  EXPECT_EQ(ready.value["ready"], true);
  EXPECT_EQ(ready.value["message"], "Local AI services are ready.");
  // The command's own lease was the last one: it stopped the servers again.
  EXPECT_EQ(t.local_ai->users(), 0u);
  // A count of zero leases alone would not show that the process is gone, so the health address is
  // asked as well.
  EXPECT_FALSE(local_ai::runtime::health_ready(t.local_ai->whisper_health_url()));

  auto missing = t.call("verify_local_ai_runtime", {{"model", "small"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, invalid("backend", "verify_local_ai_runtime",
                                   "command verify_local_ai_runtime missing required key backend"));
  // Built without a supervisor. Both arguments are given here, so the refusal can only come from
  // the absent runtime and not from binding. Only the start of the text is compared.
  Table without;
  const auto unmanaged = without.call("verify_local_ai_runtime", {{"model", "small"}, {"backend", "auto"}});
  EXPECT_TRUE(unmanaged.value.get<std::string>().starts_with("state not managed for field `runtime`"))
      << unmanaged.value;
}

// The check asks only for what the settings' recognition mode runs here: with the language model
// at a provider (custom, cloud), a speech server alone passes and no language-model server starts.
TEST(UiCommandTable, VerifyLocalAiRuntimeChecksWhatTheModeRunsHere) {
  // llm_checked says whether the mode makes the check ask for a language model on this machine;
  // each expectation below follows from it.
  struct Case {
    std::string mode;
    bool llm_checked;
  };
  const Case cases[] = {{"custom", false}, {"provider", false}, {"orvanecloud", false}, {"local", true}};
  for (const Case& c : cases) {
    testing_support::LocalServerStandIns stand_ins;
    auto locator = std::make_shared<testing_support::StandInLocator>();
    // Only the speech server is installed, so the result turns on whether the language model is
    // asked for: custom gives ready, local gives a failure named "llm".
    locator->whisper = stand_ins.install("whisper-server");
    Table t(runtime_with(locator));
    auto config = state::AppConfig::defaults({});
    config.recognitionMode = c.mode;
    // The mode is not an argument of the command. It has to be in the store before the call,
    // because the command takes it from the saved settings.
    ASSERT_TRUE(t.store->save_config(config));
    auto answer = t.call("verify_local_ai_runtime", {{"model", "small"}, {"backend", "auto"}});
    ASSERT_TRUE(answer.ok) << c.mode << answer.value;
    EXPECT_EQ(answer.value["ready"], !c.llm_checked) << c.mode << answer.value.dump();
    // Both branches are spelled as json so that the conditional has one type; the
    // default-constructed json is null, meaning that no component failed.
    EXPECT_EQ(answer.value["failedComponent"], c.llm_checked ? nlohmann::json("llm") : nlohmann::json())
        << c.mode << answer.value.dump();
    // In local mode the origin is null even though a speech server is installed: the check ends at
    // the missing language model and does not go on to speech. The count of 0 whisper starts below
    // shows the same.
    EXPECT_EQ(answer.value["asrOrigin"], c.llm_checked ? nlohmann::json() : nlohmann::json("package")) << c.mode;
    EXPECT_EQ(stand_ins.starts("llama-server").size(), 0u) << c.mode << ": no language-model server is installed";
    EXPECT_EQ(stand_ins.starts("whisper-server").size(), c.llm_checked ? 0u : 1u) << c.mode;
  }
}

TEST(UiCommandTable, HardwareProfileAnswersTheMeasuredProfileInDeclaredOrder) {
  Table t;
  auto a = t.call("get_local_llm_hardware_profile");
  ASSERT_TRUE(a.handled);
  ASSERT_TRUE(a.ok) << a.value.dump();
  std::vector<std::string> keys;
  // items() walks the answer in its own key order, so comparing the collected names as a vector
  // checks their order as well as that none is missing or extra.
  for (const auto& [key, value] : a.value.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"cpuModel",
                                             "logicalCpuCount",
                                             "totalMemoryBytes",
                                             "availableMemoryBytes",
                                             "dedicatedGpuMemoryBytes",
                                             "sharedGpuMemoryBytes",
                                             "gpuBudgetBytes",
                                             "gpuUsageBytes",
                                             "gpuAdapterName",
                                             "gpuMemoryArchitecture",
                                             "gpuMemoryKnown",
                                             "effectiveGpuMemoryBytes",
                                             "belowMinimumGpuMemory",
                                             "lowAvailableUnifiedMemory",
                                             "insufficientDedicatedGpuMemory",
                                             "insufficientUnifiedMemory",
                                             "localAiSupported",
                                             "hardwareTier",
                                             "warning",
                                             "contextTokens",
                                             "cpuThreads",
                                             "gpuLayers",
                                             "parallelSlots",
                                             "kvCacheType"};
  EXPECT_EQ(keys, expected);
  // On this machine the CPU count is what the process may use, as nproc reports it.
  const std::string nproc = testing_support::command_output("nproc");
  // The output of nproc ends in a newline, so one is added to the number: a count of 8 is compared
  // as "8\n".
  EXPECT_EQ(std::to_string(a.value["logicalCpuCount"].get<uint32_t>()) + "\n", nproc);
  EXPECT_EQ(a.value["gpuMemoryArchitecture"], "uma");
}

TEST(UiCommandTable, HardwareProfileJobThatFailsIsAnsweredWithItsPrefix) {
  Table t;
  // Filled by position, unlike the named list in Table. The nullptr takes the place of a member
  // between runtime and rt which that list leaves out, so a reordering of the struct has to be
  // followed here.
  shell::commands::CommandTableObjects objects{t.store, t.publishing, t.runtime, nullptr, t.rt};
  // The function could return an Error through its expected type. It throws instead, to cover an
  // exception that escapes from the job itself.
  objects.llm_runtime_executable = []() -> std::expected<std::optional<std::filesystem::path>, common::Error> {
    throw std::runtime_error("runtime record unreadable");
  };
  // Registers a second time on the same dispatcher. The later handlers replace those from the
  // Table constructor, as the expected text below can only come from the throwing function.
  shell::commands::register_command_table(t.dispatcher, objects);
  auto a = t.call("get_local_llm_hardware_profile");
  ASSERT_TRUE(a.handled);
  EXPECT_FALSE(a.ok);
  // Made of three parts: the command's prefix, "job panicked: ", and the what() text of the
  // exception.
  EXPECT_EQ(a.value, "Hardware profile check failed: job panicked: runtime record unreadable");
}

TEST(UiCommandTable, LocalModelCommandsAnswerStatusesDownloadsAndTheirFailures) {
  testing_support::ModelStandIns models;
  auto downloads = std::make_shared<local_ai::models::ModelDownloads>(models.downloads().services());
  // No supervisor is passed, only downloads, so the model commands are shown to work without one.
  Table t(nullptr, downloads);
  // The models live in the data folder of the model fixture, not in the table's own home.
  const std::string whisper_path = (models.data_dir() / "models/whisper/ggml-small.bin").string();
  // The order of the rows matters. The first expects small as not installed with 0 bytes, which
  // holds only until the later download row has run. It also asks for "SMALL" and gets "small"
  // back, so the name is matched without regard to case.
  struct Case {
    std::string name;
    json args;
    bool ok;
    ordered_json value;  // null: only the kind of the answer is checked
  } cases[] = {
      {"get_whisper_model_status",
       {{"model", "SMALL"}},
       true,
       {{"model", "small"},
        {"installed", false},
        {"verified", false},
        {"path", whisper_path},
        {"sizeBytes", 0},
        {"expectedSizeBytes", 487601967},
        {"sha256", nullptr}}},
      {"get_whisper_model_status",
       {{"model", "medium"}},
       false,
       "Unsupported Whisper model: medium; only small is available"},
      {"get_whisper_model_status", json::object(), false,
       invalid("model", "get_whisper_model_status", "command get_whisper_model_status missing required key model")},
      {"download_whisper_model",
       {{"model", "base"}},
       false,
       "Unsupported Whisper model: base; only small is available"},
      {"download_whisper_model",
       {{"model", "small"}, {"proxyMode", nullptr}, {"trigger", "local_processing_setup"}},
       true,
       nullptr},
      {"download_gemma_model", {{"proxyMode", "system"}}, true, nullptr},
      {"get_gemma_model_status", json::object(), true, nullptr},
      {"get_model_download_tasks", json::object(), true, nullptr},
      {"get_local_whisper_runtime_config", json::object(), true, nullptr},
  };
  for (const auto& c : cases) {
    auto a = t.call(c.name, c.args);
    ASSERT_TRUE(a.handled) << c.name;
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args.dump() << " -> " << a.value.dump();
    if (!c.value.is_null()) {
      EXPECT_EQ(a.value, c.value) << c.name << " " << c.args.dump();
    }
  }
  // What the downloads left: both models verified, both slots ready, the speech server's runtime in place.
  EXPECT_EQ(t.call("get_whisper_model_status", {{"model", "small"}}).value["verified"], true);
  EXPECT_EQ(t.call("get_gemma_model_status").value["verified"], true);
  auto tasks = t.call("get_model_download_tasks").value;
  EXPECT_EQ(tasks["whisper"]["message"], "Model ready") << tasks.dump();
  EXPECT_EQ(tasks["gemma"]["message"], "Model ready") << tasks.dump();
  EXPECT_EQ(t.call("get_local_whisper_runtime_config").value["available"], true);
  // Two downloads with two reports each make 4. The refused "base" row would raise the count if a
  // report were sent before the model name is checked.
  EXPECT_EQ(models.reports.names().size(), 4u) << "started and completed of each download; none for a refused one";

  // Without the model services, the commands say so.
  Table bare;
  auto unmanaged = bare.call("get_model_download_tasks");
  ASSERT_TRUE(unmanaged.handled);
  EXPECT_FALSE(unmanaged.ok);
}

TEST(UiCommandTable, CommandsOfSubsystemsNotBuiltAreNotFound) {
  Table t;
  for (const char* name : {"render_roda_vezezu_promo", "enqueue_clip_renders", "start_url_import", "delete_task",
                           "install_sample_project", "export_rendered_clip", "list_server_tasks"}) {
    // Both are checked because they are separate paths: the lookup by name, and a real call that
    // has to come back unhandled.
    EXPECT_FALSE(t.dispatcher.handles(name)) << name;
    EXPECT_FALSE(t.call(name).handled) << name;
  }
  // Through the framework, such a call is answered with the dispatcher's "not found" text.
  t.services->authority = std::make_shared<const desktop::PermissionAuthority>();
  // The calls above went to the dispatcher directly. Once it is installed in the backend, invoke()
  // takes the route of a window's call, where an unhandled name has to become an error text.
  t.dispatcher.install(t.backend);
  auto f = t.backend->invoke("main", "enqueue_clip_renders", json{{"request", json::object()}});
  // The wait has a bound, and a failure here ends the test; get() on an answer that never comes
  // would block for good.
  ASSERT_EQ(f.wait_for(testing_support::kHangBound), std::future_status::ready);
  auto answer = f.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Command enqueue_clip_renders not found");
}

TEST(UiCommandTable, RuntimePackageCommandsAnswerStatusRecords) {
  testing_support::RuntimeHost host;
  // A runtime of its own, apart from the one in Table. The store takes a reference to it and
  // fetch.pause points into it, so it is declared before the services and outlives them.
  auto rt = std::make_shared<runtime::Runtime>();
  auto store = std::make_shared<local_ai::resources::ResourceStore>(*rt);
  testing_support::ScratchDataHome data;
  local_ai::packages::ManifestFetch fetch;
  fetch.pause = &rt->pause;
  // The key belongs to the test host, so manifests signed by that host pass the signature check.
  fetch.public_key_base64 = host.public_key_base64();
  // Needed because the test host is reached over plain HTTP on the loopback address.
  fetch.allow_loopback_http = true;
  auto packages =
      local_ai::packages::make_runtime_services(std::make_shared<int>(0), *store, data.data_dir(), nullptr, fetch);
  // Points the downloads at the test host and has to be set before the first package command runs.
  packages->runtime_base = host.base_url();
  Table t(nullptr, nullptr, packages);

  // The last value is the Unix mode of the entry: a regular file with permissions 0755, so the
  // unpacked server can be executed.
  const std::string zip = testing_support::zip_bytes({{"whisper-server", "#!/bin/sh\n", 0100755}});
  // The manifest names only "asr.zip"; the folder in this address corresponds to its platform and
  // arch, linux and x86_64.
  host.put("/linux-x86_64/asr.zip", zip);
  // The digest and the size are worked out from the zip bytes, so the package content can be
  // changed without editing the manifest by hand.
  const std::string manifest = R"({"schemaVersion":1,"packages":[{"component":"asr","platform":"linux",)"
                               R"("arch":"x86_64","backend":"cpu","version":"1","archive":"asr.zip","sha256":")" +
                               common::crypto::sha256_hex(zip) + R"(","sizeBytes":)" + std::to_string(zip.size()) +
                               R"(,"executable":"whisper-server"}]})";
  // A missing runtime is still a full record: the texts are empty strings, not null, and no key is
  // left out.
  const ordered_json not_installed = {
      {"component", "asr"}, {"installed", false}, {"backend", ""}, {"version", ""}, {"executablePath", ""}};

  auto refused = t.call("get_local_ai_runtime_status", {{"component", "gpu"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            invalid("component", "get_local_ai_runtime_status", "unknown variant `gpu`, expected `asr` or `llm`"));
  auto before = t.call("get_local_ai_runtime_status", {{"component", "asr"}});
  EXPECT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value, not_installed);

  // The false publishes the manifest without a signature. The text is the same one that is
  // accepted below, so the signature is the only thing that decides between the two answers.
  host.publish_manifest(manifest, false);
  auto unsigned_answer = t.call("download_local_ai_runtime", {{"component", "asr"}, {"proxyMode", nullptr}});
  EXPECT_FALSE(unsigned_answer.ok);
  EXPECT_EQ(unsigned_answer.value, "Local AI runtime manifest is not signed; the manifest was refused");

  host.publish_manifest(manifest);
  auto installed = t.call("download_local_ai_runtime", {{"component", "asr"}, {"proxyMode", "direct"}});
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(installed.value["installed"], true);
  // The status asked for afterwards equals the answer of the download, so the page can use either
  // one without a second request.
  EXPECT_EQ(t.call("get_local_ai_runtime_status", {{"component", "asr"}}).value, installed.value);
}

}  // namespace

// Paths the page names are acted on only when the person chose them: a server or model file,
// or a runtime folder, by the token of the dialog answer that chose it; an export's folder when
// the person chose it in a folder dialog, or it is the clip folder of the settings.
TEST(UiCommandTable, PageCommandsActOnlyOnPathsThePersonChose) {
  using Kind = desktop::DialogChoices::Kind;
  Table t;
  const fs::path models = t.home.root() / "models";
  fs::create_directories(models);
  const fs::path model = models / "ggml-small.bin";
  // The stream is a temporary, closed at the end of this statement, so the whole model is on disk
  // before it is copied below.
  std::ofstream(model, std::ios::binary) << testing_support::small_whisper_model();
  const fs::path other = models / "ggml-other.bin";
  // Same bytes under another name: when this path is refused, the cause is the token and not the
  // content of the file.
  fs::copy_file(model, other);
  // Both tokens are real and recorded before the rows run, so the refusals below come from a wrong
  // path or a wrong kind, not from an unknown token.
  const std::string file_token = t.choose(model, Kind::File);
  const std::string folder_token = t.choose(models, Kind::Folder);
  const std::string not_chosen(shell::commands::kFileNotChosen);
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::optional<std::string> refusal;  // none: the choice is taken
  } cases[] = {
      {"a model file without its token",
       "choose_local_ai_model_file",
       {{"file", "whisperModel"}, {"path", model.string()}},
       not_chosen},
      {"a made-up token",
       "choose_local_ai_model_file",
       {{"file", "whisperModel"}, {"path", model.string()}, {"token", "0b6c4f0e-2a51-4c7e-9d3a-5f1e2d3c4b5a"}},
       not_chosen},
      {"the token of another file",
       "choose_local_ai_model_file",
       {{"file", "whisperModel"}, {"path", other.string()}, {"token", file_token}},
       not_chosen},
      {"a folder's token for a file",
       "choose_local_ai_model_file",
       {{"file", "whisperModel"}, {"path", models.string()}, {"token", folder_token}},
       not_chosen},
      {"a server without its token", "choose_local_ai_server", {{"component", "llm"}, {"path", "/bin/sh"}}, not_chosen},
      {"a server by a model's token",
       "choose_local_ai_server",
       {{"component", "asr"}, {"path", "/bin/sh"}, {"token", file_token}},
       not_chosen},
      {"a runtime folder by a file's token",
       "choose_local_ai_runtime_folder",
       {{"path", model.string()}, {"token", file_token}},
       std::string(shell::commands::kFolderNotChosen)},
      {"a runtime folder without a token",
       "choose_local_ai_runtime_folder",
       {{"path", models.string()}},
       std::string(shell::commands::kFolderNotChosen)},
      {"the chosen model file",
       "choose_local_ai_model_file",
       {{"file", "whisperModel"}, {"path", model.string()}, {"token", file_token}},
       std::nullopt},
  };
  // The accepted row comes last and uses file_token, which earlier rows have already tried on
  // other paths and commands. A refused attempt therefore must not use the token up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = t.call(c.command, c.args);
    if (c.refusal) {
      ASSERT_FALSE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value, *c.refusal);
    } else {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value["path"], model.string());
    }
  }
  EXPECT_EQ(t.user_files->load().at(local_ai::user_files::ChosenSlot::kWhisperModel)->path, model.string())
      << "only the chosen file was recorded";

  // Exports: the folder the person chose (however it is spelled), the clip folder, nothing else.
  const fs::path chosen = t.home.root() / "chosen";
  const fs::path clips = t.home.root() / "clips";
  const fs::path elsewhere = t.home.root() / "elsewhere";
  // Creating chosen/inner creates chosen as well, which is why chosen is not in the list.
  for (const auto& f : {chosen / "inner", clips, elsewhere}) fs::create_directories(f);
  fs::create_symlink(chosen, t.home.root() / "link-to-chosen");
  // The token is dropped: export requests carry only a folder, which is looked up among the
  // recorded choices.
  t.choose(chosen);
  ASSERT_TRUE(t.store->update_config([&](state::AppConfig& c) { c.clipStorageLocation = clips.string(); }));
  struct ExportCase {
    const char* name;
    fs::path folder;
    bool written;
  } exports[] = {
      {"the chosen folder", chosen, true},
      {"another spelling of it", chosen / "inner" / "..", true},
      {"a link to it", t.home.root() / "link-to-chosen", true},
      {"the clip folder", clips, true},
      {"a folder inside the chosen one", chosen / "inner", false},
      {"a folder nobody chose", elsewhere, false},
      {"the program's own data folder, made up by the page", t.home.data_dir(), false},
  };
  for (const auto& c : exports) {
    SCOPED_TRACE(c.name);
    // canonical() resolves the ".." and the link, so the entries are counted in the real folder:
    // chosen/inner/.. and link-to-chosen both count in chosen.
    auto before = std::distance(fs::directory_iterator(fs::canonical(c.folder)), fs::directory_iterator{});
    auto answer =
        t.call("export_task_manifest",
               {{"request", {{"outputDir", c.folder.string()}, {"artifacts", {{"manifest", {{"job_id", "j"}}}}}}}});
    auto after = std::distance(fs::directory_iterator(fs::canonical(c.folder)), fs::directory_iterator{});
    // The row for chosen/inner shows that a choice covers that one folder and does not extend to
    // those below it.
    EXPECT_EQ(answer.ok, c.written) << answer.value;
    if (!c.written) {
      EXPECT_EQ(answer.value, std::string(project::exports::kExportFolderNotChosen));
      EXPECT_EQ(after, before) << "nothing written";
    }
    // A successful answer is the path of the written file. Three rows write into the same real
    // folder, so each file is removed and the next row starts from the same state.
    if (c.written) fs::remove(fs::path(answer.value.get<std::string>()));
  }
}

// The clip folder, where exports may go, changes only to the folder the person chose in the
// folder dialog: a page that makes one up cannot widen where exports are written.
TEST(UiCommandTable, TheClipFolderChangesOnlyToTheFolderThePersonChose) {
  Table t;
  const fs::path chosen = t.home.root() / "chosen", other = t.home.root() / "other";
  for (const auto& f : {chosen, other}) fs::create_directories(f);
  // Read before any save, as two of the accepted rows expect exactly this value to remain.
  const std::string stored = t.store->config()->clipStorageLocation;
  const std::string folder_token = t.choose(chosen);
  // Recorded for the same path as the folder token, so the kind is the only difference when it is
  // refused.
  const std::string file_token = t.choose(chosen, desktop::DialogChoices::Kind::File);
  // Adds the fields of a row to the two settings that every call sends. update() overwrites equal
  // keys, so a row could also replace one of those.
  auto save = [&](json extra) {
    json args = {{"serverUrl", "https://kestrova.example"}, {"candidateStrategy", "auto"}};
    args.update(extra);
    return t.call("save_config", args);
  };
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> stored;  // none: refused, the stored folder kept
  } cases[] = {
      {"a folder without a token", {{"clipStorageLocation", chosen.string()}}, std::nullopt},
      {"a folder with the token of another folder",
       {{"clipStorageLocation", other.string()}, {"clipStorageLocationToken", folder_token}},
       std::nullopt},
      {"a token of a file dialog",
       {{"clipStorageLocation", chosen.string()}, {"clipStorageLocationToken", file_token}},
       std::nullopt},
      {"a made-up token", {{"clipStorageLocation", chosen.string()}, {"clipStorageLocationToken", "x"}}, std::nullopt},
      {"the data folder, made up by the page", {{"clipStorageLocation", t.home.data_dir().string()}}, std::nullopt},
      {"no clip folder given", json::object(), stored},
      {"the stored folder again", {{"clipStorageLocation", stored}}, stored},
      {"the chosen folder with its token",
       {{"clipStorageLocation", chosen.string()}, {"clipStorageLocationToken", folder_token}},
       chosen.string()},
  };
  // The one row that changes the folder is last, since the rows before it count on the stored
  // folder still being in place. They also show that leaving the folder out keeps it and that
  // sending the stored one again needs no token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each row, so a refusal is compared with the state just before it and not with
    // the start of the test.
    const std::string before = t.store->config()->clipStorageLocation;
    auto answer = save(c.args);
    EXPECT_EQ(answer.ok, c.stored.has_value()) << answer.value;
    if (!c.stored) {
      EXPECT_EQ(answer.value, std::string(shell::commands::kFolderNotChosen));
      // The refusal text alone is not enough: the config must also be unchanged, so the folder has
      // to be checked before anything is saved.
      EXPECT_EQ(t.store->config()->clipStorageLocation, before);
    } else {
      EXPECT_EQ(t.store->config()->clipStorageLocation, *c.stored);
    }
  }
}

TEST(UiCommandTable, ProjectDataAndExportCommandsBindTheirRequests) {
  Table t;
  state::ClipTask task;
  task.localId = "p1";
  // No file is created at this path. The library statistics of the task then have null for its
  // duration and size.
  task.sourceVideoPath = (t.home.root() / "gone.mp4").string();
  ASSERT_TRUE(t.store->upsert_task(task));
  fs::path out = t.home.root() / "out";
  fs::create_directories(out);
  // Without this choice the export rows could be refused for their folder before reaching the
  // errors they are meant to show.
  t.choose(out);
  // The name of the written file comes from two of these fields: "j1", then "My Match.mp4" without
  // its extension and with the space as an underscore, then "_analysis.json", giving
  // j1_My_Match_analysis.json.
  json manifest_request = {{"outputDir", out.string()},
                           {"artifacts", {{"manifest", {{"job_id", "j1"}}}}},
                           {"sourceFilename", "My Match.mp4"}};
  struct Case {
    std::string name;
    json args;
    bool ok;
    ordered_json value;  // null: only the kind of the answer is checked
  } cases[] = {
      {"export_task_manifest", {{"request", manifest_request}}, true, (out / "j1_My_Match_analysis.json").string()},
      {"export_task_manifest", {{"request", {{"outputDir", out.string()}}}}, false, nullptr},
      {"export_highlight_clip",
       {{"request", {{"sourceVideoPath", "/nope.mov"}, {"outputDir", out.string()}, {"startSec", 1}, {"endSec", 2}}}},
       false,
       "Original video not found; cannot export"},
      {"batch_export_highlights",
       {{"request", {{"sourceVideoPath", "/nope.mov"}, {"outputDir", out.string()}, {"artifacts", {{"manifest", 1}}}}}},
       false,
       "Original video not found; cannot batch export"},
      {"load_task_artifacts", {{"localId", "p1"}}, false, "Manifest not downloaded yet"},
      {"load_task_artifacts", {{"localId", "../x"}}, false, "Task not found"},
      {"get_project_library_stats", json::object(), true,
       ordered_json::parse(R"([{"localId":"p1","clipCount":null,"sourceDurationSec":null,"sourceSizeBytes":null}])")},
      {"ensure_project_cover_thumbnails",
       {{"localId", "p1"}},
       false,
       "state not managed for field `thumbnails` on command `ensure_project_cover_thumbnails`. You must call "
       "`.manage()` before using this command"},
      {"inspect_client_pipeline_graph", {{"analysisMode", "candidates_only"}}, true, nullptr},
      {"evaluate_client_highlight_recall",
       {{"localId", "../x"}, {"groundTruthPath", "/gt.json"}},
       false,
       "Invalid project ID"},
      {"save_project_automation", {{"localId", "nope"}, {"preferences", json::object()}}, false, "Project not found"},
      {"pause_task",
       {{"localId", "p1"}},
       false,
       "state not managed for field `tasks` on command `pause_task`. You must call `.manage()` before using this "
       "command"},
      {"relink_task_source", {{"localId", "p1"}}, false, nullptr},
      {"relink_task_source", {{"localId", "p1"}, {"sourceVideoPath", 7}}, false, nullptr},
      {"relink_task_source", {{"localId", "p1"}, {"sourceVideoPath", "/v.mp4"}}, false,
       "state not managed for field `tasks` on command `relink_task_source`. You must call `.manage()` before using "
       "this command"},
  };
  // The three relink_task_source rows belong together: a missing path and the number 7 are
  // refused, while "/v.mp4" gets as far as the absent tasks object. Wrong arguments and an absent
  // subsystem thus stay two different answers.
  for (const auto& c : cases) {
    auto answer = t.call(c.name, c.args);
    ASSERT_TRUE(answer.handled) << c.name;
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.value.dump();
    if (!c.value.is_null()) EXPECT_EQ(answer.value, c.value) << c.name;
  }
  // Called without analysisMode, which the row above did pass, so the argument is optional here.
  auto graph = t.call("inspect_client_pipeline_graph", json::object());
  EXPECT_EQ(graph.value["id"], "local_analysis_v1");
}
