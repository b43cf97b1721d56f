#include "shell/commands/ui_command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/windows/app_context.hpp"
#include "shell/commands/command_args.hpp"
#include "shell/commands/command_args_codec.hpp"
#include "desktop/headless_backend.hpp"
#include "runtime/runtime.hpp"
#include "state/task_store.hpp"
#include "testing/processes.hpp"
#include "testing/runtime_env.hpp"
#include "shell/commands/ui_command_table.hpp"

namespace {

using desktop::HeadlessBackend;
using nlohmann::json;
using shell::commands::Call;
using shell::commands::Result;
using shell::commands::RunMode;

struct Harness {
  std::shared_ptr<desktop::Services> services = std::make_shared<desktop::Services>();
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  std::shared_ptr<HeadlessBackend> backend;
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};

  Harness() {
    services->authority = std::make_shared<const desktop::PermissionAuthority>();
    backend = std::make_shared<HeadlessBackend>(services);
    shell::commands::register_command_table(dispatcher, {.rt = rt});
    dispatcher.install(backend);
  }
  HeadlessBackend::Answer call(const std::string& name, json args = json::object(), const std::string& label = "main") {
    auto f = backend->invoke(label, name, std::move(args));
    EXPECT_EQ(f.wait_for(testing_support::kHangBound), std::future_status::ready) << name;
    return f.get();
  }
  void expect_rejected(const std::string& name, json args, const std::string& text, const std::string& label = "main") {
    auto a = call(name, std::move(args), label);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, text) << name;
  }
};

// Commands of the real list registered with test bodies, to check binding without their
// subsystems.
void add_probe_commands(shell::commands::Dispatcher& d) {
  d.add({"resolve_source_video_path", RunMode::Sync, [](Call& c) -> Result { return c.arg<std::string>("localId"); }});
  d.add({"set_tray_unread_count", RunMode::Sync, [](Call& c) -> Result {
           c.arg<uint32_t>("count");
           return nullptr;
         }});
  d.add({"start_task", RunMode::Sync, [](Call& c) -> Result {
           c.arg<json>("request");
           c.arg<json>("authContext");
           return nullptr;
         }});
  d.add({"resume_task", RunMode::Sync, [](Call& c) -> Result {
           auto id = c.arg<std::string>("localId");
           auto creds = c.optional_arg<shell::commands::OrvaneCloudCredentials>("orvaneCloudCredentials");
           return json{{"localId", id}, {"credentials", creds.has_value()}};
         }});
  d.add({"pause_task", RunMode::Blocking,
         [](Call& c) -> Result {
           c.arg<std::string>("localId");
           throw std::runtime_error("worker crashed");
         },
         "Unable to pause the task"});
  d.add({"continue_task", RunMode::Blocking, [](Call& c) -> Result {
           auto sessions = c.arg_with<std::vector<shell::commands::ContinueTaskSession>>(
               "sessions", shell::commands::read_sessions);
           return sessions.size();
         }});
  d.add({"get_system_language", RunMode::Sync, [](Call&) -> Result { return "en-US"; }});
  d.add({"inspect_client_pipeline_graph", RunMode::Sync, [](Call&) -> Result { return nullptr; }});
  // Built without the store it serves.
  d.add({"load_config", RunMode::Async, [store = std::shared_ptr<state::TaskStore>()](Call& c) -> Result {
           return &c.require(store, "store") != nullptr;
         }});
}

TEST(UiCommandDispatcher, BindingTextsAndRefusals) {
  Harness h;
  add_probe_commands(h.dispatcher);
  const std::string bytes_suffix = " but the IPC call used a bytes payload";
  h.expect_rejected("resolve_source_video_path", json::object(),
                    "invalid args `localId` for command `resolve_source_video_path`: command "
                    "resolve_source_video_path missing required key localId");
  h.expect_rejected("resolve_source_video_path", json{{"localId", 5}},
                    "invalid args `localId` for command `resolve_source_video_path`: invalid type: integer `5`, "
                    "expected a string");
  h.expect_rejected(
      "set_tray_unread_count", json{{"count", -1}},
      "invalid args `count` for command `set_tray_unread_count`: invalid value: integer `-1`, expected u32");
  h.expect_rejected(
      "set_tray_unread_count", json{{"count", "3"}},
      "invalid args `count` for command `set_tray_unread_count`: invalid type: string \"3\", expected u32");
  EXPECT_TRUE(h.call("set_tray_unread_count", json{{"count", 3}}).ok);
  // The first failing argument wins; later ones are not read.
  h.expect_rejected("start_task", json::object(),
                    "invalid args `request` for command `start_task`: command start_task missing required key request");
  // Refused before the dispatcher: not permitted, or permitted without a handler.
  h.expect_rejected("list_server_tasks", json::object(), "Command list_server_tasks not found");
  h.expect_rejected("list_server_tasks", json::object(), "Command list_server_tasks not allowed by ACL", "settings");
  h.expect_rejected("inspect_client_pipeline_graph", json::object(),
                    "Command inspect_client_pipeline_graph not allowed by ACL");
  h.expect_rejected("Get_tasks", json::object(), "Command Get_tasks not allowed by ACL");
  h.expect_rejected("get_tasks ", json::object(), "Command get_tasks  not allowed by ACL");
  h.expect_rejected("get_task", json::object(), "Command get_task not allowed by ACL");
  auto raw = h.backend->invoke_bytes("main", "resolve_source_video_path").get();
  EXPECT_FALSE(raw.ok);
  EXPECT_EQ(raw.value,
            "invalid args `localId` for command `resolve_source_video_path`: command "
            "resolve_source_video_path expected a value for key localId" +
                bytes_suffix);
  // Extra keys are ignored; an optional argument sent as null is absent.
  auto resumed = h.call("resume_task", json{{"localId", "t1"}, {"orvaneCloudCredentials", nullptr}, {"x", 1}});
  ASSERT_TRUE(resumed.ok) << resumed.value;
  EXPECT_EQ(resumed.value["credentials"], false);
  EXPECT_EQ(h.call("resume_task", json{{"localId", "t1"}}).value, resumed.value);
  h.expect_rejected("resume_task", json{{"localId", "t1"}, {"orvaneCloudCredentials", {{"llmBaseUrl", "u"}}}},
                    "invalid args `orvaneCloudCredentials` for command `resume_task`: missing field `llmApiKey`");
}

TEST(UiCommandDispatcher, ArgumentsNestedTooDeepDoNotBind) {
  Harness h;
  add_probe_commands(h.dispatcher);
  // Arguments as the bridge parses a page's message: 20,000 levels inside one argument.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  auto args = [](const std::string& members) { return json::parse("{" + members + "}"); };
  // Every way of binding an argument: as any value, as a record, through a reader.
  h.expect_rejected("start_task", args(R"("authContext":{},"request":)" + deep),
                    "invalid args `request` for command `start_task`: recursion limit exceeded");
  h.expect_rejected("resume_task", args(R"("localId":"t1","orvaneCloudCredentials":)" + deep),
                    "invalid args `orvaneCloudCredentials` for command `resume_task`: recursion limit exceeded");
  h.expect_rejected("continue_task", args(R"("sessions":)" + deep),
                    "invalid args `sessions` for command `continue_task`: recursion limit exceeded");
  // Within the limit an argument binds as before.
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(h.call("start_task", args(R"("authContext":{},"request":)" + shallow)).ok);
}

TEST(UiCommandDispatcher, AsynchronousCommandsAnswerOnceFromTheRuntime) {
  Harness h;
  add_probe_commands(h.dispatcher);
  h.expect_rejected("pause_task", json{{"localId", "t"}}, "Unable to pause the task: job panicked: worker crashed");
  h.expect_rejected("pause_task", json::object(),
                    "invalid args `localId` for command `pause_task`: command pause_task missing required key localId");
  auto continued = h.call("continue_task", json{{"sessions", json::array({{{"localId", "a"}}, {{"localId", "b"}}})}});
  ASSERT_TRUE(continued.ok) << continued.value;
  EXPECT_EQ(continued.value, 2);
  h.expect_rejected("continue_task", json{{"sessions", nullptr}},
                    "invalid args `sessions` for command `continue_task`: invalid type: null, expected a sequence");
  // A state object that is not registered names the parameter.
  auto missing = h.call("load_config");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`store`"), std::string::npos) << missing.value;
}

TEST(UiCommandDispatcher, NamesMatchExactlyByLength) {
  shell::commands::Dispatcher d{std::make_shared<common::threads::Executor>()};
  shell::commands::register_command_table(d, {});
  add_probe_commands(d);
  auto services = std::make_shared<desktop::Services>();
  auto backend = std::make_shared<HeadlessBackend>(services);
  for (const char* name : {"get_tasks", "get_task_processing_state", "pause_task"})
    EXPECT_TRUE(d.handles(name)) << name;
  for (const char* name : {"get_tasks_", "GET_TASKS", "get_tas", "", "12345678", "get_task_processing_stat"})
    EXPECT_FALSE(d.handles(name)) << name;
  desktop::CommandMessage m{"get_taskz", std::make_shared<const json>(json::object()),
                            desktop::CommandMessage::Body::Json, "main",
                            desktop::Reply([](bool, const nlohmann::ordered_json&) {})};
  EXPECT_FALSE(d.dispatch(m, backend));
}

TEST(UiCommandDispatcher, TableServesTheProcessingStateTasksAndClientLog) {
  testing_support::ScratchDataHome home;
  Harness h;
  auto state = h.call("get_task_processing_state");
  ASSERT_TRUE(state.ok) << state.value;
  EXPECT_EQ(state.value["phase"], "running");
  EXPECT_EQ(state.value.begin().key(), "phase");  // declaration order
  auto unregistered = h.call("get_tasks");
  EXPECT_FALSE(unregistered.ok);
  auto store = state::TaskStore::open(home.root() / "state.json");
  shell::commands::register_command_table(h.dispatcher, {.store = store, .rt = h.rt});
  auto tasks = h.call("get_tasks");
  ASSERT_TRUE(tasks.ok) << tasks.value;
  EXPECT_EQ(tasks.value, nlohmann::ordered_json::array());
  EXPECT_TRUE(h.call("log_client_event", json{{"request", {{"message", "hi"}}}}).ok);
  h.expect_rejected("log_client_event", json{{"request", json::object()}},
                    "invalid args `request` for command `log_client_event`: missing field `message`");
}

}  // namespace
