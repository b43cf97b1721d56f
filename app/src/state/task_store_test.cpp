// The task store and its state file, on real files in a temporary folder.
#include "state/task_store.hpp"

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/internal_error.hpp"
#include "common/crypto/uuid.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/text_files.hpp"

namespace fs = std::filesystem;
using state::AppConfig;
using state::ClipTask;
using state::TaskStore;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

namespace {

using testing_support::read_text;
// Binary mode keeps every byte as given, and the temporary stream is closed at the end of the
// statement, so a store opened right afterwards reads the whole content.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Both time stamps get the same fixed value, so a test can tell whether an operation stamped
// updatedAt. The address is the built-in one, which leaves start-up nothing to move unless a test
// changes it.
ClipTask make_task(const std::string& id, const std::string& created = "1700000000") {
  ClipTask t;
  t.localId = id;
  t.userId = "anonymous";
  t.serverUrl = state::builtin_service_url();
  t.sourceVideoPath = "/videos/" + id + ".mp4";
  t.previewVideoPath = "/tmp/" + id + "/preview.mp4";
  t.status = "queued";
  t.message = "Task created";
  t.createdAt = created;
  t.updatedAt = created;
  return t;
}

// Each test gets its own folder, named with a fresh UUID, so runs side by side never share a state
// file. Calling open() again stands for a restart: the new store knows only what is in the file
// and in the credential store, and the latter is shared by all stores of one test.
class TaskStoreTest : public ::testing::Test {
 protected:
  // Only the path of the state file is set here; the file itself is not created, so every test
  // begins as a first start would.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrova-store-" + common::crypto::uuid_v4());
    fs::create_directories(dir_);
    file_ = dir_ / "state.json";
  }
  void TearDown() override {
    // The error code overload keeps a failed clean-up from throwing out of the tear-down.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The log callback captures the fixture, so a store must not log after its test has ended.
  // Level, category and message are joined with spaces, which is why tests look for texts such as
  // "warn config ...".
  state::StoreServices services() {
    return {credentials_, [this](std::string_view level, std::string_view category, std::string_view message) {
              std::lock_guard<std::mutex> lock(log_mutex_);
              log_.push_back(std::string(level) + " " + std::string(category) + " " + std::string(message));
            }};
  }
  std::shared_ptr<TaskStore> open() { return TaskStore::open(file_, services()); }

  fs::path dir_;
  fs::path file_;
  std::shared_ptr<testing_support::MemoryCredentialStore> credentials_ =
      std::make_shared<testing_support::MemoryCredentialStore>();
  // Guards log_, because the callback runs on whichever thread is using the store.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(TaskStoreTest, MissingFileStartsEmptyAndCreatesNothing) {
  auto store = open();
  EXPECT_FALSE(store->config().has_value());
  EXPECT_TRUE(store->tasks().empty());
  EXPECT_FALSE(store->task("x").has_value());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(log_.empty());
  // The result has two layers: the outer one tells whether the operation failed, the inner one
  // whether the task exists. An unknown id is therefore a success with nothing inside.
  auto none = store->update_task("x", [](ClipTask& t) { t.status = "running"; });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(file_)) << "an unknown task saves nothing";
}

TEST_F(TaskStoreTest, StateSurvivesANewProcess) {
  // A child process writes; this process reads what it left.
  pid_t child = ::fork();
  // The child has to leave through _exit: returning would run the fixture's tear-down in the child
  // and delete the folder the parent is about to read. Failed expectations in the child would not
  // reach the parent either, so every result is folded into the exit status.
  if (child == 0) {
    auto store = TaskStore::open(file_, {credentials_, {}});
    bool ok =
        store->upsert_task(make_task("a", "1700000001")).has_value() &&
        store->upsert_task(make_task("b", "1700000002")).has_value() &&
        store
            ->update_task("a",
                          [](ClipTask& t) {
                            t.status = "running";
                            t.progress = 0.5;
                            t.urlImport = state::UrlImportState{"https://host/v.m3u8", "hls", true, std::nullopt, "E1"};
                          })
            .has_value() &&
        store->save_config(AppConfig::defaults(store->data_dir())).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child also orders the test: nothing is read before all its saves are finished.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto store = open();
  auto tasks = store->tasks();
  ASSERT_EQ(tasks.size(), 2u);
  // "b" was created at 1700000002 and "a" at 1700000001, so the newer task comes first although it
  // was added second.
  EXPECT_EQ(tasks[0].localId, "b");
  auto a = store->task("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, "running");
  EXPECT_EQ(a->progress, 0.5);
  ASSERT_TRUE(a->urlImport.has_value());
  EXPECT_EQ(a->urlImport->errorCode, "E1");
  ASSERT_TRUE(store->config().has_value());
  EXPECT_EQ(store->config()->serverUrl, state::builtin_service_url());

  // The layout of the file: two-space indent, config first, no line end after the brace.
  const std::string text = read_text(file_);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix.
  EXPECT_EQ(text.rfind("{\n  \"config\": {\n    \"userId\": ", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.back(), '\n');
  // The temporary name must be gone once a save has succeeded.
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(TaskStoreTest, DamagedFilesAreKeptAsideAndTheStoreStartsEmpty) {
  // Written by a real store, so the truncated case is a genuine state file cut in half and the
  // trailing text follows a root that is valid by itself.
  const std::string good = [&] {
    auto store = open();
    EXPECT_TRUE(store->upsert_task(make_task("a")).has_value());
    return read_text(file_);
  }();
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // part of the stderr line
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "line"},
      {"empty", "", ""},
      {"whitespace", "  \n ", ""},
      {"text after the root", good + " x", ""},
      {"config without tasks", R"({"config": null})", "missing field `tasks`"},
      {"wrong type in a task", R"({"tasks": [{"localId": 5}]})", "invalid type"},
      {"duplicate root key", R"({"tasks": [], "tasks": []})", "duplicate field `tasks`"},
      {"not UTF-8", std::string("{\"tasks\": [], \"x\": \"\xff\xfe\"}"), "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file_, c.bytes);
    // The copy left by the previous case has to go first, or the comparison below could pass on an
    // old file. On the first round there is nothing to remove, which is not an error.
    fs::remove(dir_ / "state.json.corrupt");
    // Cleared for each case, so that the single expected entry belongs to this start.
    log_.clear();
    ::testing::internal::CaptureStderr();
    auto store = open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The line must begin with this text and the full path; what follows is the parser's own
    // reason, which differs from case to case.
    EXPECT_EQ(err.rfind("failed to parse Kestrova state file " + file_.string() + ": ", 0), 0u) << err;
    EXPECT_THAT(err, HasSubstr(c.reason));
    // Exactly one line end: a parser message that spans several lines would break the one-line
    // report.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_THAT(log_[0], HasSubstr("warn config failed to parse Kestrova state file"));
    EXPECT_EQ(read_text(dir_ / "state.json.corrupt"), c.bytes) << "byte-identical copy";
    EXPECT_EQ(read_text(file_), c.bytes) << "the damaged file stays until the next save";
    EXPECT_TRUE(store->tasks().empty());
    EXPECT_FALSE(store->config().has_value());

    // The first save replaces the damaged file, and opening it again proves that the store
    // recovered for good and not just in memory.
    ASSERT_TRUE(store->upsert_task(make_task("fresh")).has_value());
    auto reopened = open();
    ASSERT_EQ(reopened->tasks().size(), 1u);
    EXPECT_EQ(reopened->tasks()[0].localId, "fresh");
  }
}

TEST_F(TaskStoreTest, AFileThatCannotBeReadIsTreatedAsDamaged) {
  // A folder at this path fails to read for every user, whereas removed permissions would not stop
  // a test running as root.
  fs::create_directories(file_);  // exists, but reading it fails
  ::testing::internal::CaptureStderr();
  auto store = open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("failed to parse Kestrova state file"));
  // One warning, as for a damaged file; the start goes on with an empty store instead of failing.
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_TRUE(store->tasks().empty());
}

TEST_F(TaskStoreTest, AcceptedRootForms) {
  // The config may be null or absent, the root may be an array holding config and tasks in that
  // order, and unknown fields are skipped. The tasks themselves are required, as the damaged
  // "config without tasks" case shows.
  const char* forms[] = {R"({"tasks": []})", R"({"config": null, "tasks": []})", R"([null, []])",
                         R"({"tasks": [], "unknown": {"a": [1]}})"};
  for (const char* form : forms) {
    spit(file_, form);
    ::testing::internal::CaptureStderr();
    auto store = open();
    // Silence on stderr is what separates an accepted form from a damaged one, since both give an
    // empty store.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << form;
    EXPECT_FALSE(store->config().has_value()) << form;
    EXPECT_TRUE(store->tasks().empty()) << form;
    EXPECT_EQ(read_text(file_), form) << "nothing moved, nothing written";
  }
}

TEST_F(TaskStoreTest, StartUpMovesAddressesOfTasksThatFollowTheService) {
  const std::string old = "https://old.example";
  // The document is built by hand because a store would put the built-in address into the config
  // when saving it.
  Json doc = {{"config", {{"userId", "u"}, {"serverUrl", old}}}, {"tasks", Json::array()}};
  // Starts each task at the old address and then applies one edit, so the edit alone decides
  // whether the task still follows the service.
  auto add = [&](const std::string& id, const std::function<void(ClipTask&)>& edit) {
    ClipTask t = make_task(id);
    t.serverUrl = old;
    edit(t);
    doc["tasks"].push_back(state::task_to_value(t));
  };
  add("local", [](ClipTask&) {});
  // An upload address made only of spaces counts as no address, so this task still moves.
  add("spaces", [](ClipTask& t) { t.serverUploadUrl = "   "; });
  // A reservation key ties the task to the server it was made with; moving the address would
  // separate the two. Cloud mode below keeps the address in the same way.
  add("reserved", [](ClipTask& t) { t.usageReservationKey = "r"; });
  add("cloud", [](ClipTask& t) { t.llmMode = "cloud"; });
  spit(file_, doc.dump(2));

  auto store = open();
  EXPECT_EQ(store->config()->serverUrl, state::builtin_service_url());
  EXPECT_EQ(store->task("local")->serverUrl, state::builtin_service_url());
  EXPECT_EQ(store->task("spaces")->serverUrl, state::builtin_service_url());
  EXPECT_EQ(store->task("reserved")->serverUrl, old);
  EXPECT_EQ(store->task("cloud")->serverUrl, old);
  // Moving an address is not a change to the task's work, so updatedAt keeps its value.
  EXPECT_EQ(store->task("local")->updatedAt, "1700000000");
  const std::string saved = read_text(file_);
  EXPECT_THAT(saved, HasSubstr(state::builtin_service_url()));

  // Everything matches now: a second start writes nothing.
  fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The file time was set back an hour, so any rewrite would show as a jump to the present even
  // where file times are coarse.
  const auto stamp = fs::last_write_time(file_);
  open();
  EXPECT_EQ(fs::last_write_time(file_), stamp);
}

TEST_F(TaskStoreTest, ListOrderAndSingleTaskOperations) {
  auto store = open();
  // Ordered by the text of createdAt, largest first: "3" is above "20" and "20" above "100",
  // because the first characters already decide. The two tasks with "3" are equal and keep the
  // order in which they were added.
  for (const auto& [id, created] :
       std::vector<std::pair<std::string, std::string>>{{"t20", "20"}, {"t100", "100"}, {"t3", "3"}, {"t3b", "3"}})
    ASSERT_TRUE(store->upsert_task(make_task(id, created)).has_value());
  std::vector<std::string> order;
  for (const auto& t : store->tasks()) order.push_back(t.localId);
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t3b", "t20", "t100"})) << "texts compare byte by byte";

  ClipTask replaced = make_task("t100", "100");
  replaced.message = "replaced";
  ASSERT_TRUE(store->upsert_task(replaced).has_value());
  auto reopened = open();
  auto raw = Json::parse(read_text(file_));
  // The file keeps the order of insertion (t20, t100, t3, t3b), not the order of the list. Index 1
  // therefore shows that upserting a known id replaces the task in place instead of appending it.
  EXPECT_EQ(raw["tasks"][1]["localId"], "t100");
  EXPECT_EQ(raw["tasks"][1]["message"], "replaced");

  // The clock is read on both sides of the change, so the stamp can be checked against a range
  // without knowing its exact value.
  const long long before = std::stoll(state::now_string());
  auto changed = store->update_task("t3", [](ClipTask& t) { t.status = "running"; });
  const long long after = std::stoll(state::now_string());
  ASSERT_TRUE(changed.has_value() && changed->has_value());
  EXPECT_EQ((*changed)->status, "running");
  const long long stamped = std::stoll((*changed)->updatedAt);
  EXPECT_TRUE(stamped >= before && stamped <= after) << (*changed)->updatedAt;

  ASSERT_TRUE(store->update_task_transient("t3", [](ClipTask& t) { t.progress = 0.7; }).has_value());
  // A store opened now reads the file, where progress is still 0, while the live store already
  // answers 0.7.
  EXPECT_EQ(open()->task("t3")->progress, 0) << "a transient change stays in memory";
  EXPECT_EQ(store->task("t3")->progress, 0.7);

  auto removed = store->remove_task("t20");
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->localId, "t20");
  EXPECT_FALSE(open()->task("t20").has_value());
  // Removing a task that is already gone succeeds with an empty inner result.
  EXPECT_FALSE(store->remove_task("t20")->has_value());

  // Copies handed out never change with the store.
  ClipTask copy = *store->task("t3");
  ASSERT_TRUE(store->update_task("t3", [](ClipTask& t) { t.message = "later"; }).has_value());
  EXPECT_NE(copy.message, "later");
}

TEST_F(TaskStoreTest, FailedSavesKeepChangesInMemoryUntilTheNextSave) {
  auto store = open();
  ASSERT_TRUE(store->upsert_task(make_task("a")).has_value());
  ASSERT_TRUE(store->upsert_task(make_task("b")).has_value());
  const std::string before = read_text(file_);
  {
    // No file of this process may grow: the new state cannot be written.
    struct NoFileGrows {
      // With the soft limit at 0 any write that would make a file longer fails. Only the soft
      // limit is lowered, because a process may raise that one again without special rights. Being
      // a scoped object, it also restores the limit when an assertion leaves the test early.
      rlimit saved{};
      void (*handler)(int) = nullptr;
      NoFileGrows() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. It must be
        // ignored before the limit drops, so that the write returns an error instead.
        handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
      }
      // Undone in reverse order: the limit goes back first, so the signal cannot be raised while
      // its old handler is being restored.
      ~NoFileGrows() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, handler);
      }
    } no_file_grows;

    auto failed = store->update_task("a", [](ClipTask& t) { t.message = "changed"; });
    ASSERT_FALSE(failed.has_value());
    // The message names the state file and ends with the system's text for the failed write.
    EXPECT_THAT(failed.error().message(), HasSubstr(file_.string() + ": File too large"));
    EXPECT_EQ(store->task("a")->message, "changed");

    auto not_removed = store->remove_task("a");
    ASSERT_FALSE(not_removed.has_value());
    auto tasks_in_memory = store->tasks();
    // A removal that could not be saved is taken back, so the task is still there for the caller
    // to try again.
    ASSERT_EQ(store->task("a").has_value(), true);
    EXPECT_EQ(read_text(file_), before) << "the old file stays";
  }
  // Checked after the limit is lifted: a failed save has to clean up its partly written temporary
  // itself.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "a temporary was left: " << entry.path();

  // No change is made here; the save alone writes out what the failed operations left in memory.
  ASSERT_TRUE(store->save().has_value());
  auto raw = Json::parse(read_text(file_));
  ASSERT_EQ(raw["tasks"].size(), 2u);
  // The order was a, b. The failed removal took "a" out and put it back at the end, which gives b,
  // a.
  EXPECT_EQ(raw["tasks"][0]["localId"], "b");
  EXPECT_EQ(raw["tasks"][1]["localId"], "a") << "a task whose removal failed goes to the end";
  EXPECT_EQ(raw["tasks"][1]["message"], "changed");
}

// While the credential store refuses the provider key, only the save that changes the key
// fails; the projects' progress and the other settings are still saved, with the placeholder.
TEST_F(TaskStoreTest, ARefusingCredentialStoreFailsOnlyTheSaveThatChangesTheKey) {
  auto store = open();
  AppConfig config = AppConfig::defaults({});
  config.providerApiKey = "sk-old";
  ASSERT_TRUE(store->save_config(config).has_value());
  ASSERT_TRUE(store->upsert_task(make_task("a")).has_value());
  const std::string before = read_text(file_);
  // Reads the key straight from the file. Asking a store would hide the placeholder, because a
  // store fills in the key from the credential store.
  auto file_key = [&] { return Json::parse(read_text(file_))["config"]["providerApiKey"].get<std::string>(); };
  const std::string refusal = "could not keep the provider API key in the credential store: the keyring is locked";

  // From here on the keyring holds "sk-old" and refuses changes, while the store is about to hold
  // "sk-new" in memory.
  credentials_->refuse = true;
  config.providerApiKey = "sk-new";
  auto refused = store->save_config(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), refusal);
  EXPECT_EQ(read_text(file_), before) << "the old file stays";
  EXPECT_EQ(store->config()->providerApiKey, "sk-new") << "the change stays in memory";

  // Every other save goes on with the placeholder and does not ask the keyring again.
  struct Case {
    const char* name;
    std::function<bool()> change;
  };
  // The cases run in this order on one store: the task "b" is added before it is removed, and the
  // last one saves the config that still carries the pending "sk-new".
  const std::vector<Case> goes_on = {
      {"task progress", [&] { return store->update_task("a", [](ClipTask& t) { t.progress = 0.5; }).has_value(); }},
      {"a new task", [&] { return store->upsert_task(make_task("b")).has_value(); }},
      {"a removed task", [&] { return store->remove_task("b").has_value(); }},
      {"the exit sweep", [&] { return store->mark_local_pipeline_interrupted_for({"a"}).has_value(); }},
      {"another setting",
       [&] { return store->update_config([](AppConfig& c) { c.proxyMode = "system"; }).has_value(); }},
      {"settings with the key as stored", [&] { return store->save_config(*store->config()).has_value(); }},
  };
  // Counted after the refused save, so only calls made by the cases below could change the number.
  const int calls = credentials_->calls;
  for (const auto& c : goes_on) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.change());
    EXPECT_EQ(file_key(), "");
    EXPECT_EQ(read_text(file_).find("sk-new"), std::string::npos) << "never written in clear text";
  }
  EXPECT_EQ(credentials_->calls, calls) << "a refused key is retried only by a save that changes it";
  EXPECT_EQ(open()->task("a")->status, "interrupted");
  EXPECT_EQ(open()->config()->proxyMode, "system");

  // Saves that change the key keep failing while it is refused...
  auto settings_screen = store->save_config_preserving_onboarding(*store->config());
  ASSERT_FALSE(settings_screen.has_value());
  EXPECT_EQ(settings_screen.error().message(), refusal);
  // Clearing the key is a change as well: it needs a removal from the keyring, which is refused
  // with a message of its own.
  auto cleared = store->update_config([](AppConfig& c) { c.providerApiKey.clear(); });
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(),
            "could not remove the provider API key from the credential store: the keyring is locked");
  // Although refused, this leaves "sk-new" as the key in memory, and the last save of the test
  // hands that key to the keyring.
  auto set_again = store->update_config([](AppConfig& c) { c.providerApiKey = "sk-new"; });
  ASSERT_FALSE(set_again.has_value());
  EXPECT_EQ(set_again.error().message(), refusal);

  // ...and the pending key reaches the keyring with the next one once it is back.
  credentials_->refuse = false;
  ASSERT_TRUE(store->update_task("a", [](ClipTask& t) { t.progress = 0.75; }).has_value());
  // The keyring answers again, yet it still holds the key of the very first save: saving a task
  // does not pick up a key that was refused earlier.
  EXPECT_EQ(credentials_->items.at("providerApiKey"), "sk-old") << "not retried by a task save";
  auto saved = store->save_config_preserving_onboarding(*store->config());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(credentials_->items.at("providerApiKey"), "sk-new");
  EXPECT_EQ(open()->config()->providerApiKey, "sk-new");
}

// A key still held in an old file moves with the first save; when the keyring refuses it,
// that save still goes on, says once that the key cannot be kept safely, and the file keeps
// the key where it was: a machine without a credential store never loses it.
TEST_F(TaskStoreTest, AKeyFromTheFileThatTheKeyringRefusesDoesNotStopSaves) {
  // The backslash has to be escaped in JSON, so the key also shows that keeping it in the file
  // does not damage it over repeated saves.
  const std::string key = "sk-file/with\\slash";
  // Built by hand, since a store with a working keyring would never leave the key in the file.
  Json doc = {{"config", {{"userId", "u"}, {"serverUrl", state::builtin_service_url()}, {"providerApiKey", key}}},
              {"tasks", Json::array({Json::parse(state::write_task(make_task("a"), false))})}};
  spit(file_, doc.dump(2));
  auto store = open();
  // Refused only after the start, so the refusal is first met by the save that tries to move the
  // key.
  credentials_->refuse = true;
  ASSERT_TRUE(store->update_task("a", [](ClipTask& t) { t.status = "running"; }).has_value());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("warn config could not keep the provider API key in the credential store"));
  EXPECT_THAT(log_[0], HasSubstr("cannot be kept safely"));
  // The warning must not carry the key itself into the log.
  EXPECT_THAT(log_[0], Not(HasSubstr("sk-file")));
  EXPECT_EQ(Json::parse(read_text(file_))["config"]["providerApiKey"], key) << "the stored key stays where it was";
  EXPECT_EQ(store->config()->providerApiKey, key) << "the key stays pending in memory";
  EXPECT_EQ(open()->task("a")->status, "running");

  // Every later save keeps it there and says nothing more.
  ASSERT_TRUE(store->update_task("a", [](ClipTask& t) { t.progress = 0.5; }).has_value());
  ASSERT_TRUE(store->update_config([](AppConfig& c) { c.proxyMode = "system"; }).has_value());
  EXPECT_EQ(log_.size(), 1u) << "said once";
  EXPECT_EQ(Json::parse(read_text(file_))["config"]["providerApiKey"], key);

  // A later start with the keyring answering moves it there at its first save.
  credentials_->refuse = false;
  // A new store is opened because the running one has already been refused and does not try this
  // key again with a task save.
  auto later = open();
  EXPECT_EQ(later->config()->providerApiKey, key);
  ASSERT_TRUE(later->update_task("a", [](ClipTask& t) { t.progress = 0.75; }).has_value());
  // Once the keyring has taken the key, the same save drops it from the file, and the last line
  // shows that a start still finds it.
  EXPECT_EQ(Json::parse(read_text(file_))["config"]["providerApiKey"], "");
  EXPECT_EQ(credentials_->items.at("providerApiKey"), key);
  EXPECT_EQ(open()->config()->providerApiKey, key);
}

// No credential store at all (a machine without a session bus): the same, for a key that came
// with the file and for one the settings screen tries to save.
TEST_F(TaskStoreTest, WithoutACredentialStoreNoKeyIsLostAndNoneIsWrittenInClearText) {
  const std::string key = "sk-kept-in-the-file";
  Json doc = {{"config", {{"userId", "u"}, {"serverUrl", state::builtin_service_url()}, {"providerApiKey", key}}},
              {"tasks", Json::array({Json::parse(state::write_task(make_task("a"), false))})}};
  spit(file_, doc.dump(2));
  // Neither a credential store nor a log callback is given; the store has to work without both.
  auto store = state::TaskStore::open(file_, {nullptr, {}});
  ASSERT_TRUE(store->update_task("a", [](ClipTask& t) { t.status = "running"; }).has_value());
  EXPECT_EQ(Json::parse(read_text(file_))["config"]["providerApiKey"], key);

  // A new key is refused (the save fails, the file keeps the old key), and later saves keep the
  // old key in the file, never the new one.
  auto refused = store->update_config([](AppConfig& c) { c.providerApiKey = "sk-typed-in-the-settings"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "could not keep the provider API key: no credential store is available");
  ASSERT_TRUE(store->update_task("a", [](ClipTask& t) { t.progress = 0.5; }).has_value());
  EXPECT_EQ(Json::parse(read_text(file_))["config"]["providerApiKey"], key);
  EXPECT_EQ(read_text(file_).find("sk-typed-in-the-settings"), std::string::npos);
}

TEST_F(TaskStoreTest, ProgressIsAlwaysWrittenFinite) {
  auto store = open();
  struct Case {
    double progress;
    double written;
  };
  // NaN becomes 0, values below the range become 0 and values above it become 1, so 7.0 is written
  // as 1.0. NaN and the infinities have no form in JSON and could not be read back as numbers.
  const Case cases[] = {{std::numeric_limits<double>::quiet_NaN(), 0.0},
                        {std::numeric_limits<double>::infinity(), 1.0},
                        {-std::numeric_limits<double>::infinity(), 0.0},
                        {-0.5, 0.0},
                        {7.0, 1.0},
                        {0.25, 0.25}};
  int i = 0;
  for (const auto& c : cases) {
    ClipTask t = make_task("p" + std::to_string(i++));
    t.progress = c.progress;
    ASSERT_TRUE(store->upsert_task(t).has_value());
  }
  auto reopened = open();
  ASSERT_EQ(reopened->tasks().size(), std::size(cases));
  // Counting starts again so that "p0", "p1" and so on meet the same cases as when they were
  // written.
  i = 0;
  for (const auto& c : cases) EXPECT_EQ(reopened->task("p" + std::to_string(i++))->progress, c.written);
}

TEST_F(TaskStoreTest, SweepsMarkUnfinishedTasksInterrupted) {
  auto store = open();
  // Each status also serves as the id of its task, so the id lists below read directly as lists of
  // statuses.
  const std::vector<std::string> statuses = {"queued",      "created",     "running",        "uploading",
                                             "transcoding", "downloading", "waiting_models", "verifying_local_ai",
                                             "completed",   "failed",      "paused",         "rendering"};
  for (const auto& s : statuses) {
    ClipTask t = make_task(s);
    t.status = s;
    t.error = "old error";
    ASSERT_TRUE(store->upsert_task(t).has_value());
  }
  // This sweep takes the named tasks whatever their status, and all others whose status is one of
  // six unfinished ones. "completed" is hit only because it is named; "running" qualifies both
  // ways and is returned once.
  auto exit_sweep = store->mark_local_pipeline_interrupted_for({"completed", "running"});
  ASSERT_TRUE(exit_sweep.has_value());
  std::vector<std::string> ids;
  for (const auto& t : *exit_sweep) {
    ids.push_back(t.localId);
    EXPECT_EQ(t.message, "Local processing was interrupted. Click to resume.");
    EXPECT_FALSE(t.error.has_value());
    EXPECT_EQ(t.updatedAt, "1700000000") << "sweeps do not stamp";
  }
  // The result follows the order in the store, not that of the ids passed in. The two
  // model-related statuses are left alone by this sweep.
  EXPECT_EQ(ids, (std::vector<std::string>{"queued", "created", "running", "uploading", "transcoding", "downloading",
                                           "completed"}));

  auto recovery = store->mark_unfinished_local_pipeline_tasks_interrupted();
  ASSERT_TRUE(recovery.has_value());
  ids.clear();
  for (const auto& t : *recovery) ids.push_back(t.localId);
  // The first sweep has already changed the other unfinished tasks, so only these two are left.
  // Failed, paused and rendering tasks are touched by neither sweep.
  EXPECT_EQ(ids, (std::vector<std::string>{"waiting_models", "verifying_local_ai"}));
  EXPECT_EQ((*recovery)[0].message, "Local processing was interrupted. Continue to resume from saved progress.");
  EXPECT_EQ(open()->task("verifying_local_ai")->status, "interrupted");

  fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(file_);
  EXPECT_TRUE(store->mark_unfinished_local_pipeline_tasks_interrupted()->empty());
  EXPECT_EQ(fs::last_write_time(file_), stamp) << "nothing changed, nothing saved";
}

TEST_F(TaskStoreTest, SettingsOperations) {
  auto store = open();
  // There is no config to change yet, so the operation reports an error instead of creating one
  // from defaults, and no file appears.
  auto uninitialised = store->update_config([](AppConfig& c) { c.restartOnboarding = false; });
  ASSERT_FALSE(uninitialised.has_value());
  EXPECT_EQ(uninitialised.error().message(), "Application configuration is not initialized");
  EXPECT_FALSE(fs::exists(file_));

  AppConfig given = AppConfig::defaults({});
  given.serverUrl = "http://lan-server:8080";
  given.onboarding = common::json::Value(Json{{"step", 1}});
  auto first = store->save_config_preserving_onboarding(given);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->serverUrl, state::builtin_service_url()) << "an address given by the settings is not kept";
  EXPECT_EQ(first->onboarding, given.onboarding) << "nothing stored: the given onboarding stays";

  // Onboarding and its restart flag are taken from the stored config, so a settings screen holding
  // an older copy cannot overwrite them; other fields such as userId come from the caller.
  AppConfig next = *first;
  next.onboarding = common::json::Value(Json{{"step", 9}});
  next.restartOnboarding = true;
  next.userId = "someone";
  auto second = store->save_config_preserving_onboarding(next);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->onboarding, given.onboarding);
  EXPECT_FALSE(second->restartOnboarding);
  EXPECT_EQ(store->config()->userId, "someone");

  auto updated = store->update_config([](AppConfig& c) {
    c.onboarding = common::json::Value(Json{{"done", true}});
    c.restartOnboarding = false;
    // Even a change made directly on the config cannot move the address: the built-in one is put
    // back.
    c.serverUrl = "http://elsewhere";
  });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->serverUrl, state::builtin_service_url());

  AppConfig without = *store->config();
  without.onboarding.reset();
  // The plain save stores the onboarding as given, which makes it the way to remove a stored one.
  ASSERT_TRUE(store->save_config(without).has_value());
  AppConfig newer = without;
  newer.onboarding = common::json::Value(Json{{"ignored", 1}});
  EXPECT_FALSE(store->save_config_preserving_onboarding(newer)->onboarding.has_value())
      << "an absent stored onboarding makes the result absent";
  EXPECT_FALSE(open()->config()->onboarding.has_value());
}

TEST_F(TaskStoreTest, AChangeThatThrowsPoisonsTheStore) {
  auto store = open();
  ASSERT_TRUE(store->upsert_task(make_task("a")).has_value());
  // The exception passes through to the caller, and the lock stays marked as poisoned because the
  // change may have stopped halfway.
  EXPECT_THROW(store->update_task("a", [](ClipTask&) { throw std::runtime_error("bug in a change"); }),
               std::runtime_error);

  // Every operation that can return an error gives this same one, including those with an empty
  // change or an empty list of ids.
  const auto poisoned = common::Error::failed("poisoned lock: another task failed inside");
  EXPECT_EQ(store->upsert_task(make_task("b")).error(), poisoned);
  EXPECT_EQ(store->update_task("a", [](ClipTask&) {}).error(), poisoned);
  EXPECT_EQ(store->update_task_transient("a", [](ClipTask&) {}).error(), poisoned);
  EXPECT_EQ(store->remove_task("a").error(), poisoned);
  EXPECT_EQ(store->save_config(AppConfig::defaults(store->data_dir())).error(), poisoned);
  EXPECT_EQ(store->save_config_preserving_onboarding(AppConfig::defaults(store->data_dir())).error(), poisoned);
  EXPECT_EQ(store->update_config([](AppConfig&) {}).error(), poisoned);
  EXPECT_EQ(store->mark_unfinished_local_pipeline_tasks_interrupted().error(), poisoned);
  EXPECT_EQ(store->mark_local_pipeline_interrupted_for({}).error(), poisoned);
  EXPECT_EQ(store->save().error(), poisoned);

  // The reading operations have no error in their result, so they throw instead. A read that does
  // not throw yields "returned", which makes the comparison fail with a clear text.
  auto stops = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const common::InternalError& e) {
      return std::string(e.what());
    }
    return std::string("returned");
  };
  EXPECT_EQ(stops([&] { store->task("a"); }), "store poisoned");
  EXPECT_EQ(stops([&] { store->tasks(); }), "store poisoned");
  EXPECT_EQ(stops([&] { store->config(); }), "store poisoned");
  // A new store has a lock of its own, so it opens normally from the same file.
  EXPECT_EQ(open()->tasks().size(), 1u) << "the file holds the state before the failed change";
}

TEST_F(TaskStoreTest, ConcurrentChangesAllReachTheFile) {
  auto store = open();
  constexpr int kThreads = 8;
  constexpr int kChanges = 100;
  // All tasks exist before any thread starts, so a reader may expect exactly eight at every
  // moment.
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(store->upsert_task(make_task("w" + std::to_string(t))).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done) {
        if (store->tasks().size() != kThreads) ++failures;
        // Reads the file while saves are replacing it: text that is present must be a complete
        // document, never a part of one.
        std::string text = read_text(file_);
        if (!text.empty() && !nlohmann::json::accept(text)) ++failures;
      }
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      const std::string id = "w" + std::to_string(t);
      for (int i = 0; i < kChanges; ++i) {
        // Each change appends to the list it finds, so an update based on an outdated copy would
        // lose entries and lower the total.
        auto r = store->update_task(
            id, [i](ClipTask& task) { task.productionPreferences.autoPublishAccountIds.push_back(std::to_string(i)); });
        if (!r || !r->has_value()) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  // Set only after all writers are finished, so the readers overlap with the whole run of saves.
  // They are joined before the failures are checked.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);

  auto raw = Json::parse(read_text(file_));
  size_t total = 0;
  for (const auto& task : raw["tasks"]) total += task["productionPreferences"]["autoPublishAccountIds"].size();
  // 8 threads with 100 changes each must leave 800 entries.
  EXPECT_EQ(total, size_t(kThreads * kChanges));
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

}  // namespace
