// The pages in the program's own window: the built `app`, started by WebKitGTK's WebDriver
// with the automation switch on a private X server, session bus and keyring, driven through
// the page only (clicks, typing, the GTK file dialogs answered with xdotool). Screenshots of
// every step go to build/page-screenshots/<test>/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "smart_clip/understanding/understanding_prompts.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/model_files.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/precision_answers.hpp"
#include "testing/private_desktop.hpp"
#include "testing/private_keyring.hpp"
#include "testing/processes.hpp"
#include "testing/real_things.hpp"
#include "testing/render_app_stand_in.hpp"
#include "testing/webdriver_client.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::WebDriver;

// Colours in the picture of a window above which it shows a page (see PageSession::painted).
constexpr long kPaintedColours = 600;

// Bounds that only catch a hang on a loaded machine.
constexpr auto kPageReady = 120s;
constexpr auto kStep = 60s;
constexpr auto kAnalysis = 15min;
constexpr auto kRender = 15min;

fs::path screenshot_root() { return fs::path(KESTROVA_APP_PATH).parent_path().parent_path() / "page-screenshots"; }


// A private desktop and home for one start of the program through the driver.
class PageSession {
 public:
  // `screen` is the private X screen's size, "<width>x<height>".
  explicit PageSession(const std::string& name, const std::string& screen = "1600x1000")
      : desktop_(screen), shots_(screenshot_root() / name) {
    fs::remove_all(shots_);
    fs::create_directories(shots_);
    home_ = desktop_.root() / "home";
    for (const char* sub : {"data", "config", "cache", "tmp", "Videos"}) fs::create_directories(home_ / sub);
  }

  // NAME=value entries for the program beyond the session's own.
  std::vector<std::string> extra_env;

  bool ready(std::string& why) {
    if (!desktop_.running()) return why = desktop_.error(), false;
    auto& keyring = testing_support::PrivateKeyring::instance();
    if (!keyring.running()) return why = keyring.error(), false;
    env_ = {"DISPLAY=" + desktop_.display(),
            "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(),
            "HOME=" + home_.string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "TMPDIR=" + (home_ / "tmp").string(),
            "GTK_USE_PORTAL=0",
            "NO_AT_BRIDGE=1"};
    env_.insert(env_.end(), extra_env.begin(), extra_env.end());
    return true;
  }

  // Starts the driver and the program with the automation switch; waits for the page.
  bool start(std::string& why) {
    driver_ = std::make_unique<WebDriver>(env_, shots_ / "webdriver.log");
    if (!driver_->running()) return why = driver_->error(), false;
    if (!driver_->start_session(KESTROVA_APP_PATH, {"--allow-automation"})) return why = driver_->error(), false;
    if (!driver_->wait_for("return document.readyState === 'complete' && !!document.querySelector('.page');", kPageReady))
      return why = "the page did not appear: " + driver_->error(), false;
    return true;
  }

  WebDriver& driver() { return *driver_; }
  fs::path data_dir() const { return home_ / "data" / "Kestrova"; }
  fs::path home() const { return home_; }

  // The X screen as it is, the program's window on it (the engine's own page snapshot hangs
  // under Xvfb without a compositor).
  void shot(const std::string& name) {
    // Two frames, so that what the last step changed is painted.
    driver_->script("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    std::this_thread::sleep_for(300ms);
    const fs::path file = shots_ / (name + ".png");
    testing_support::command_output("DISPLAY=" + desktop_.display() + " import -window root " + shell(file.string()) +
                                    " 2>&1");
    EXPECT_TRUE(fs::exists(file)) << "no screenshot " << file;
  }

  // Clicks where the element is once the page holds still: a page still reading what it shows
  // (aria-busy) may move what is below. Messages never move anything: they have a bar of their
  // own. The element is brought into the middle of its scrolling area first (the driver does
  // not scroll the page's own scrolling areas).
  bool click(const std::string& css) {
    driver_->wait_for("return !document.querySelector('[aria-busy=true]');", kStep);
    // A control that just took another's place takes no click for a moment: as a person
    // does, the driver waits until it stands.
    driver_->wait_for("return !document.querySelector(" + json(css).dump() + ")?.hasAttribute('data-arriving');", kStep);
    driver_->script("document.querySelector(arguments[0])?.scrollIntoView({block: 'center', inline: 'nearest'});",
                    json::array({css}));
    auto element = driver_->find(css);
    if (!element) return false;
    return driver_->click(*element);
  }

  // The middle of the element in the page's viewport (brought into view first), with the
  // mouse left resting there, as a person's pointer rests on a button before the click.
  std::optional<std::pair<int, int>> rest_on(const std::string& css) {
    driver_->script("document.querySelector(arguments[0])?.scrollIntoView({block: 'center', inline: 'nearest'});",
                    json::array({css}));
    auto at = driver_->script("const e = document.querySelector(arguments[0]); if (!e) return null;"
                              "const b = e.getBoundingClientRect();"
                              "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
                              json::array({css}));
    if (!at || !at->is_array()) return std::nullopt;
    const std::pair<int, int> point{(*at)[0].get<int>(), (*at)[1].get<int>()};
    if (!driver_->move_to(point.first, point.second)) return std::nullopt;
    return point;
  }

  // The action of the control under a point of the viewport, "" where none takes a click.
  std::string action_at(std::pair<int, int> point) {
    auto action = driver_->script(
        "const e = document.elementFromPoint(arguments[0], arguments[1]);"
        "const c = e && e.closest('button, a[href], input, select');"
        "return c && !c.disabled ? (c.dataset.action || c.id || c.textContent) : '';",
        json::array({point.first, point.second}));
    return action && action->is_string() ? action->get<std::string>() : "?";
  }

  // Whether the window whose title matches `title` has painted a page: the driver cannot look
  // into a window other than the one it drives, so its picture is read. A window that shows
  // nothing but its menu bar has a few hundred colours; a page's text alone brings hundreds more.
  bool painted(const std::string& title) {
    const std::string display = "DISPLAY=" + desktop_.display() + " ";
    return testing_support::wait_until(kStep, [&] {
      std::string id = testing_support::command_output(display + "xdotool search --onlyvisible --name " + shell(title) +
                                                       " 2>/dev/null | head -n 1");
      while (!id.empty() && id.back() == '\n') id.pop_back();
      if (id.empty()) return false;
      const std::string colours = testing_support::command_output(
          display + "import -window " + id + " png:- 2>/dev/null | identify -format %k - 2>/dev/null");
      return std::strtol(colours.c_str(), nullptr, 10) > kPaintedColours;
    });
  }

  // Answers the GTK file dialog titled `title` with `path`, typed into its location field.
  bool answer_dialog(const std::string& title, const fs::path& path) {
    const std::string display = "DISPLAY=" + desktop_.display() + " ";
    auto find = [&] {
      return testing_support::command_output(display + "xdotool search --onlyvisible --name " + shell(title) +
                                             " 2>/dev/null | head -n 1");
    };
    std::string id;
    if (!testing_support::wait_until(kStep, [&] { return !(id = find()).empty(); })) {
      shot("dialog-never-appeared");
      return false;
    }
    while (!id.empty() && id.back() == '\n') id.pop_back();
    testing_support::command_output(display + "xdotool windowfocus --sync " + id + " 2>&1");
    std::this_thread::sleep_for(300ms);
    // A "/" opens the location field (and would swallow the next character), then the field's
    // text is replaced by the whole path.
    testing_support::command_output(display + "xdotool key --window " + id + " slash 2>&1");
    std::this_thread::sleep_for(500ms);
    testing_support::command_output(display + "xdotool key --window " + id + " ctrl+a 2>&1");
    testing_support::command_output(display + "xdotool type --delay 15 " + shell(path.string()) + " 2>&1");
    std::this_thread::sleep_for(500ms);
    // A folder dialog takes Enter to open the folder; its Open button (Alt+O) then takes it.
    const char* keys[] = {"Return", "alt+o", "alt+o"};
    for (const char* key : keys) {
      if (find().empty()) break;
      testing_support::command_output(display + "xdotool key --window " + id + " " + key + " 2>&1");
      testing_support::wait_until(5s, [&] { return find().empty(); });
    }
    if (!find().empty()) shot("dialog-not-answered");
    return find().empty();
  }

  // The program's render app, from the build, with the system's node and FFmpeg beside it.
  void use_built_renderer() {
    const fs::path renderer = home_ / "renderer";
    fs::copy(KESTROVA_RENDER_APP_DIR, renderer, fs::copy_options::recursive);
    fs::create_symlink(testing_support::RenderAppStandIn::node(), renderer / "bin" / "node");
    for (const char* tool : {"ffmpeg", "ffprobe"}) fs::create_symlink(fs::path("/usr/bin") / tool, renderer / "bin" / tool);
    fs::create_directories(renderer / "lib");
    fs::copy_file(renderer / "scripts" / "launch-renderer.mjs", renderer / "lib" / "render-cli.mjs");
    extra_env.push_back("KESTROVA_RENDERER_ROOT=" + renderer.string());
  }

  // What the language-model stand-in was asked, one request a line, beside the screenshots.
  void keep_requests(const testing_support::OpenAiStandIn& model) {
    std::ofstream out(shots_ / "model-requests.jsonl");
    for (const auto& r : model.requests()) out << r.body << "\n";
  }

  // A command called the way the page calls it, for what the page does not show.
  std::optional<json> invoke(const std::string& command, const json& args) {
    return driver_->script("return await window.__KESTROVA__.invoke(arguments[0], arguments[1]);", json{command, args});
  }

  // The lines of the program's logs of the category `category` ("[diagnostics]" lines), for
  // what a failure says.
  std::string log_lines(const std::string& category) {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir() / "logs", ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("[" + category + "]") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  std::string body_text() {
    auto text = driver_->script("return document.body.innerText;");
    return text && text->is_string() ? text->get<std::string>() : "";
  }

 private:
  static std::string shell(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  testing_support::PrivateDesktop desktop_;
  fs::path home_;
  fs::path shots_;
  std::vector<std::string> env_;
  std::unique_ptr<WebDriver> driver_;
};

// A stored project: a completed analysis of `video` with `highlights`.
state::ClipTask stored_task(const std::string& id, const fs::path& video, const std::string& status, int64_t created) {
  state::ClipTask t;
  t.localId = id;
  t.sourceVideoPath = video.string();
  t.status = status;
  t.progress = status == "completed" ? 1.0 : 0.4;
  t.message = status == "completed" ? "Highlights are ready" : "Paused. Select Continue to resume from saved progress.";
  t.sourceDurationSec = 60;
  t.createdAt = std::to_string(created);
  t.updatedAt = t.createdAt;
  return t;
}

void write_state(const fs::path& data_dir, const std::vector<state::ClipTask>& tasks) {
  fs::create_directories(data_dir);
  std::string text = "{\"config\":null,\"tasks\":" + state::write_tasks(tasks, false) + "}";
  ASSERT_TRUE(common::files::write_atomically(data_dir / "state.json", text));
}

// The text parts of a chat request, in order.
std::vector<std::string> request_texts(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const auto& message : body["messages"]) {
    if (message["content"].is_string()) out.push_back(message["content"]);
    if (message["content"].is_array())
      for (const auto& part : message["content"])
        if (part.value("type", "") == "text" && part["text"].is_string()) out.push_back(part["text"]);
  }
  return out;
}

// The JSON object that follows `marker` in one of the request's texts, up to the line's end.
json object_after(const json& body, const std::string& marker) {
  for (const std::string& text : request_texts(body)) {
    const auto at = text.find(marker);
    if (at == std::string::npos) continue;
    const auto end = text.find('\n', at + marker.size());
    return json::parse(text.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size()),
                       nullptr, false);
  }
  return nullptr;
}

std::optional<uint64_t> number_after(const json& body, const std::string& key) {
  for (const std::string& text : request_texts(body)) {
    const auto at = text.find("\"" + key + "\":");
    if (at == std::string::npos) continue;
    return std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
  }
  return std::nullopt;
}

// How the model below answers while a test runs: held back while `held` is set (so that an
// analysis runs until the test has paused or stopped it from the page, however slow the
// machine), or refused as a model that is not loaded (so that the analysis fails).
struct ModelManner {
  std::atomic<bool> held{false};
  std::atomic<bool> refusing{false};
  // Only the scoring of the highlights is refused: the stages before it are done first.
  std::atomic<bool> refusing_scores{false};
};

// A user's own model in the "custom" mode, which is sent no response schema: it reads the
// request as a model would and answers each stage in its shape. Localization finds one fight
// in the middle of each candidate, scoring keeps each candidate as a highlight, the clip
// refinement answers for the clip's bounds.
void answer_as_a_custom_model(testing_support::OpenAiStandIn& model, const ModelManner* manner = nullptr) {
  using Reply = testing_support::OpenAiStandIn::Reply;
  const auto reply = [manner](const json& answer) {
    return Reply{.body = testing_support::OpenAiStandIn::completion(answer.dump()),
                 .held = manner ? &manner->held : nullptr};
  };
  model.answer_with([reply, manner](const json& body) -> std::optional<Reply> {
    if (manner && manner->refusing)
      return Reply{.status = 403, .body = R"({"error":{"message":"The model is not loaded"}})"};
    const auto texts = request_texts(body);
    if (texts.empty()) return std::nullopt;
    const std::string& system = texts.front();
    if (manner && manner->refusing_scores && system.starts_with(smart_clip::understanding::kHighlightScoringSystem))
      return Reply{.status = 403, .body = R"({"error":{"message":"The model is not loaded"}})"};
    if (system.starts_with(smart_clip::understanding::kEventLocalizationSystem)) {
      const json c = object_after(body, "Candidate evidence: ");
      if (!c.is_object() || !c.contains("candidate")) return std::nullopt;
      const double s = c["candidate"]["start_sec"], e = c["candidate"].value("end_sec", s + 30);
      return reply({{"events",
                     {{{"start_sec", s + 1},
                       {"end_sec", e - 1},
                       {"event_type", "Fight"},
                       {"visual_evidence", "two squads trade shots"},
                       {"asr_evidence", ""},
                       {"confidence", 0.8}}}}});
    }
    if (system.starts_with(smart_clip::understanding::kHighlightScoringSystem)) {
      const json evidence = object_after(body, "Structured highlight strategy and evidence:\n");
      if (!evidence.is_object() || !evidence.contains("candidates")) return std::nullopt;
      json highlights = json::array();
      for (const auto& c : evidence["candidates"]) {
        const double s = c["start_sec"], e = c["end_sec"];
        highlights.push_back({{"start_sec", s},
                              {"end_sec", e},
                              {"highlight_score", 0.9},
                              {"confidence", 0.9},
                              {"title", "Fight at " + std::to_string(static_cast<int>(s)) + " s"},
                              {"description", "Two squads trade shots."},
                              {"reason", "The loudest burst of the match"},
                              {"evidence_summary", "A fight."},
                              {"highlight_type", "combat"},
                              {"session_index", c.value("session_index", 0)},
                              {"timeline",
                               {{{"start_sec", s}, {"end_sec", (s + e) / 2}, {"event", "push"}},
                                {{"start_sec", (s + e) / 2}, {"end_sec", e}, {"event", "wipe"}}}}});
      }
      return reply({{"summary", "scored"}, {"highlights", highlights}});
    }
    if (system.starts_with("You refine one game highlight clip")) {
      auto lo = number_after(body, "source_start_ms"), hi = number_after(body, "source_end_ms");
      if (!lo || !hi || *hi <= *lo) return std::nullopt;
      return reply(testing_support::precision_answer_for(*lo, *hi));
    }
    return std::nullopt;
  });
}

// The reason the page gives the program when the person stops an analysis.
constexpr const char* kStopReason = "Stopped on request; Continue goes on from the finished stages.";

// What a row of the projects list shows, by project id.
const char* kRows = R"JS(
  return [...document.querySelectorAll('#task-list [role=listitem]')].map(r => ({
    id: r.dataset.key, status: r.dataset.status,
    stage: (r.querySelector('.row-stage') || {}).textContent || '' }));)JS";

TEST(PageInWindow, AddsAVideoFromAFreshDataFolderAndShowsItsWorkThroughThePage) {
  PageSession s("fresh-data-folder");
  s.use_built_renderer();
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const fs::path video = s.home() / "Videos" / "ranked-match.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {15, 40}));
  testing_support::OpenAiStandIn model;
  answer_as_a_custom_model(model);
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();

  // 1. An empty list that says what to do.
  ASSERT_TRUE(d.wait_for("return !document.getElementById('task-empty').hidden;", kStep));
  EXPECT_NE(s.body_text().find("drop a video file"), std::string::npos) << s.body_text();
  EXPECT_EQ(
      d.script(
          "return [document.getElementById('pause-all').disabled, document.getElementById('continue-all').disabled];"),
      json({true, true}))
      << "with nothing running or paused, neither Pause all nor Continue all is offered";
  s.shot("01-no-projects");

  // 2. Settings: the user's own provider (the language-model stand-in), its key kept by the
  //    program and never shown back.
  const std::string key = "sk-page-test-9f2c";
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('recognition-mode');", kStep)) << d.error();
  d.script("const m = document.getElementById('recognition-mode'); m.value = 'custom';"
           "m.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(d.type(*d.find("#provider-url"), model.base_url()));
  ASSERT_TRUE(d.type(*d.find("#provider-model"), "stand-in-model"));
  ASSERT_TRUE(d.type(*d.find("#provider-key"), key));
  ASSERT_TRUE(s.click("#save-recognition"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('Recognition: saved.');", kStep)) << s.body_text();
  auto values = d.script("return [...document.querySelectorAll('input')].map(i => i.value).join('|');");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->get<std::string>().find(key), std::string::npos) << "the key is shown back";
  EXPECT_EQ(s.body_text().find(key), std::string::npos);
  EXPECT_NE(s.body_text().find("A key is saved in your keyring"), std::string::npos) << s.body_text();
  std::ifstream state(s.data_dir() / "state.json");
  std::string stored((std::istreambuf_iterator<char>(state)), {});
  EXPECT_EQ(stored.find(key), std::string::npos) << "the key reached state.json";
  EXPECT_NE(stored.find("\"recognitionMode\": \"custom\""), std::string::npos) << stored;
  // This person renders by hand: new projects leave their clips to them.
  ASSERT_TRUE(s.click("#new-auto-render"));
  ASSERT_TRUE(s.click("#save-new-projects"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('New projects: saved.');", kStep)) << s.body_text();
  s.shot("02-settings-own-provider");

  // 3. Add the video through the file dialog.
  ASSERT_TRUE(s.click("#nav-projects"));
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('add-video');", kStep));
  ASSERT_TRUE(s.click("#add-video"));
  ASSERT_TRUE(s.answer_dialog("Add a video", video)) << "the file dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#task-list [role=listitem]').length === 1;", kStep))
      << s.body_text();
  s.shot("03-added");

  // 4. The work goes on: every state the row passes through is the program's, until it
  //    settles (completed, or a failure that says what happened in the program's words).
  std::set<std::string> statuses;
  json last;
  bool progress_shot = false;
  const auto deadline = std::chrono::steady_clock::now() + kAnalysis;
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = d.script(kRows);
    ASSERT_TRUE(rows && rows->size() == 1) << d.error();
    last = (*rows)[0];
    const std::string status = last["status"];
    statuses.insert(status);
    if (!progress_shot && d.find("#task-list [role=progressbar]")) {
      s.shot("04-in-progress");
      progress_shot = true;
    }
    if (status == "completed" || status.find("failed") != std::string::npos || status == "local_ai_unavailable")
      break;
    std::this_thread::sleep_for(250ms);
  }
  s.shot("05-settled");
  s.keep_requests(model);
  const std::string id = last["id"];
  auto store = state::TaskStore::open(s.data_dir() / "state.json");
  ASSERT_TRUE(store);
  auto task = store->task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(last["status"], task->status);
  const bool stopped = task->status.find("failed") != std::string::npos || task->status == "local_ai_unavailable";
  const std::string words = stopped && task->error ? *task->error : task->message;
  // The program's own words, where they speak of its workings in a person's words.
  EXPECT_EQ(last["stage"], words == "Task complete" ? "Highlights are ready" : words)
      << "the row does not show the program's own words";
  ASSERT_EQ(task->status, "completed")
      << "the project settled as " << task->status << ": " << words << " (states seen: " << json(statuses).dump()
      << ")";

  // 5. Completed: the highlights are the model's, shown on the project page.
  ASSERT_TRUE(s.click("#task-list [data-action=open]"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#highlight-list [role=listitem]').length > 0;", kStep))
      << s.body_text();
  s.shot("06-highlights");
  EXPECT_GT(model.requests().size(), 0u) << "the language-model stand-in was never asked";

  // 6. Play the best one from the source: the video element's time advances.
  auto start = d.script("return Number(document.querySelector('#highlight-list [role=listitem]')"
                        ".dataset.start || 'NaN');");
  ASSERT_TRUE(d.wait_for("return document.getElementById('player').readyState >= 1;", kStep)) << s.body_text();
  ASSERT_TRUE(s.click("#highlight-list [data-action=play]"));
  ASSERT_TRUE(d.wait_for("const v = document.getElementById('player');"
                         "const row = document.querySelector('#highlight-list [role=listitem]');"
                         "return !v.paused && v.currentTime > Number(row.dataset.start) + 1;",
                         kStep))
      << d.script("const v = document.getElementById('player'); return {t: v.currentTime, paused: v.paused};")
             .value_or(json())
             .dump()
      << " start " << start.value_or(json()).dump();
  s.shot("07-playing");
  d.script("document.getElementById('player').pause();");

  // 7. Render it: the row follows the render to its end.
  const char* kFirstRender = "return document.querySelector('#highlight-list [role=listitem]').dataset.render;";
  auto clip = d.script("return document.querySelector('#highlight-list [role=listitem]').dataset.key;");
  ASSERT_TRUE(clip && clip->is_string());
  ASSERT_EQ(d.script(kFirstRender), json("none"));
  // Where the row's Edit button stands: while the clip renders it stays there, so a second
  // click where Render was never opens the editor.
  const char* kEditLeft =
      "return document.querySelector('#highlight-list [role=listitem] [data-action=edit]')"
      ".getBoundingClientRect().left;";
  const auto edit_left = d.script(kEditLeft);
  ASSERT_TRUE(edit_left && edit_left->is_number()) << d.error();
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=render]"));
  std::set<std::string> render_phases;
  bool render_shot = false;
  const auto render_deadline = std::chrono::steady_clock::now() + kRender;
  std::string phase;
  while (std::chrono::steady_clock::now() < render_deadline) {
    auto now = d.script(kFirstRender);
    ASSERT_TRUE(now && now->is_string()) << d.error();
    phase = now->get<std::string>();
    render_phases.insert(phase);
    if (phase == "working" || phase == "waiting") {
      auto left = d.script(kEditLeft);
      // The render may end between the two reads: only a row still rendering is held to it.
      if (left && d.script(kFirstRender) == now)
        EXPECT_EQ(*left, *edit_left) << "the Edit button moved while the clip rendered (" << phase << ")";
    }
    if (!render_shot && (phase == "working" || phase == "waiting")) {
      s.shot("08-rendering");
      render_shot = true;
    }
    if (phase == "ready" || phase == "failed") break;
    std::this_thread::sleep_for(250ms);
  }
  auto render_text = d.script("return document.querySelector('#highlight-list [role=listitem] .render-line').textContent;");
  s.shot("09-rendered");
  ASSERT_EQ(phase, "ready") << "the render ended as " << phase << ": " << render_text.value_or(json()).dump()
                            << " (seen: " << json(render_phases).dump() << ")";
  auto states = s.invoke("get_clip_render_states", {{"localId", id}});
  ASSERT_TRUE(states && states->is_array() && !states->empty()) << d.error();
  fs::path master;
  for (const auto& state : *states)
    if (state["clipId"] == *clip) master = state["outputPath"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(master)) << states->dump();

  // 8. Play the rendered clip through the playback server.
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=play-rendered]"));
  ASSERT_TRUE(d.wait_for("const v = document.getElementById('player');"
                         "return v.src.startsWith('http://127.0.0.1:') && !v.paused && v.currentTime > 1;",
                         kStep))
      << d.script("const v = document.getElementById('player');"
                  "return {t: v.currentTime, paused: v.paused, src: v.src, error: v.error && v.error.code};")
             .value_or(json())
             .dump();
  s.shot("10-playing-rendered");
  d.script("document.getElementById('player').pause();");

  // 9. Export it: the rendered file, byte for byte, in the chosen folder.
  const fs::path out = s.home() / "rendered-exports";
  fs::create_directories(out);
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=export-rendered]"));
  ASSERT_TRUE(s.answer_dialog("Export the rendered clip to", out)) << "the folder dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.querySelector('.export-state').textContent.startsWith('Exported to ');", kStep))
      << s.body_text();
  auto read_all = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    ++copies;
    EXPECT_EQ(read_all(entry.path()), read_all(master)) << entry.path() << " differs from " << master;
  }
  EXPECT_EQ(copies, 1u);
  s.shot("11-exported");

  // 10. The clip's editor: its own window, then the same page here to work in.
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=edit]"));
  ASSERT_TRUE(d.wait_for("const all = await window.__KESTROVA__.invoke('plugin:window|get_all_windows', {});"
                         "return all.some(w => String(w).startsWith('editor-'));",
                         kStep))
      << d.error();
  // Its page painted, for the picture (the window is titled "Edit <the clip's title>").
  EXPECT_TRUE(s.painted("^Edit ")) << "the editor window shows no page";
  s.shot("12-editor-window");
  // The driver works in the main window: the editor window goes, and its page comes here.
  d.script("const all = await window.__KESTROVA__.invoke('plugin:window|get_all_windows', {});"
           "for (const w of all) if (String(w).startsWith('editor-'))"
           "  await window.__KESTROVA__.invoke('plugin:window|close', {label: String(w)});");
  ASSERT_TRUE(d.wait_for("const all = await window.__KESTROVA__.invoke('plugin:window|get_all_windows', {});"
                         "return !all.some(w => String(w).startsWith('editor-'));",
                         kStep))
      << d.error();
  d.script("location.hash = '#/editor/' + encodeURIComponent(arguments[0]) + '/' + encodeURIComponent(arguments[1]);"
           "location.reload();",
           json{id, *clip});
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('.edit-segment') && "
                         "document.getElementById('editor-player').readyState >= 1;",
                         kStep))
      << s.body_text();
  s.shot("13-editor");
  // An end before the start is named at once, and the save waits until it is mended.
  const auto end_before = d.script(
      "return document.querySelector(\".edit-segment[data-segment='1'] .inline .field:nth-child(2) input\").value;");
  ASSERT_TRUE(end_before && end_before->is_string()) << d.error();
  // The end is set to the segment's own start (a clip may start at 0 s, where no earlier end exists).
  const auto start_value = d.script(
      "return document.querySelector(\".edit-segment[data-segment='1'] .inline .field:nth-child(1) input\").value;");
  ASSERT_TRUE(start_value && start_value->is_string()) << d.error();
  d.script("const i = document.querySelector(\".edit-segment[data-segment='1'] .inline .field:nth-child(2) input\");"
           "i.value = arguments[0]; i.dispatchEvent(new Event('input'));",
           json::array({*start_value}));
  ASSERT_TRUE(d.wait_for("return !document.getElementById('edit-problem').hidden;", kStep));
  EXPECT_NE(s.body_text().find("Segment 1 ends at "), std::string::npos) << s.body_text();
  EXPECT_NE(s.body_text().find(", not after its start at "), std::string::npos) << s.body_text();
  EXPECT_EQ(d.script("return document.getElementById('save-edit').disabled;"), json(true));
  s.shot("14-editor-problem");
  d.script("const i = document.querySelector(\".edit-segment[data-segment='1'] .inline .field:nth-child(2) input\");"
           "i.value = arguments[0]; i.dispatchEvent(new Event('input'));"
           "const t = document.querySelector(\".edit-segment[data-segment='1'] input\");"
           "t.value = 'Edited in the page'; t.dispatchEvent(new Event('input'));",
           json::array({*end_before}));
  ASSERT_TRUE(d.wait_for("return document.getElementById('edit-problem').hidden;", kStep)) << s.body_text();
  ASSERT_TRUE(s.click("#save-edit"));
  ASSERT_TRUE(d.wait_for("return document.getElementById('edit-state').textContent.startsWith('Saved.');", kStep))
      << s.body_text();
  EXPECT_EQ(s.body_text().find("edit-project.json"), std::string::npos)
      << "a file path after saving: " << s.body_text();
  s.shot("15-editor-saved");
  // The saved edit is the clip's from now on: its render no longer matches.
  auto after = s.invoke("get_clip_render_states", {{"localId", id}});
  ASSERT_TRUE(after);
  for (const auto& state : *after) {
    if (state["clipId"] == *clip) {
      EXPECT_EQ(state["status"], "stale") << after->dump();
    }
  }
  auto saved = s.invoke("load_edit_project", {{"localId", id}, {"clipId", *clip}});
  ASSERT_TRUE(saved && (*saved)["editProject"].is_object()) << d.error();
  EXPECT_EQ((*saved)["editProject"]["spec"]["segments"][0]["title"], "Edited in the page");

  // 11. The edited clip rendered from the editor into a folder of the user's choice.
  const fs::path edited = s.home() / "edited-renders";
  fs::create_directories(edited);
  ASSERT_TRUE(s.click("#render-edit"));
  ASSERT_TRUE(s.answer_dialog("Render the clip to", edited)) << "the folder dialog was not answered";
  // While it renders, its bar with the time left (a render that ends first shows none).
  if (d.wait_for("return !!document.getElementById('edit-render-progress');", 5s)) s.shot("16a-editor-rendering");
  ASSERT_TRUE(d.wait_for("return document.getElementById('edit-state').textContent.startsWith('Rendered to ');",
                         kRender))
      << s.body_text();
  size_t rendered = 0;
  for (const auto& entry : fs::directory_iterator(edited))
    if (entry.path().extension() == ".mp4" && entry.file_size() > 0) ++rendered;
  EXPECT_EQ(rendered, 1u) << "no rendered clip in " << edited;
  s.shot("16-editor-rendered");

  // 12. Back on the project page the clip says that its render is older than its edit.
  d.script("location.hash = '#/project/' + encodeURIComponent(arguments[0]); location.reload();", json{id});
  ASSERT_TRUE(d.wait_for("const row = document.querySelector('#highlight-list [role=listitem]');"
                         "return !!row && row.dataset.render === 'stale';",
                         kStep))
      << s.body_text();
  EXPECT_NE(s.body_text().find("Edited since its render"), std::string::npos) << s.body_text();
  // ... and shows the clip as edited: its new title, played from its edited start.
  ASSERT_TRUE(
      d.wait_for("const row = document.querySelector('#highlight-list [role=listitem]');"
                 "return row.dataset.edited === 'true' && row.textContent.includes('Edited in the page');",
                 kStep))
      << s.body_text();
  s.shot("17-project-after-edit");

  // 13. The saved key removed on purpose: the form asks for one again, and the list says that
  //     new videos get the analysis that needs no model, and why.
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("const b = document.getElementById('remove-key'); return !!b && !b.hidden;", kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#remove-key"));
  ASSERT_TRUE(d.wait_for("return document.getElementById('remove-key').hidden && "
                         "document.getElementById('provider-key-state').textContent.startsWith('Required:');",
                         kStep))
      << s.body_text();
  s.shot("18-key-removed");
  ASSERT_TRUE(s.click("#nav-projects"));
  ASSERT_TRUE(d.wait_for("return !document.getElementById('analysis-notice').hidden;", kStep)) << s.body_text();
  EXPECT_NE(s.body_text().find("No language model is ready: Custom LLM API key is missing."), std::string::npos)
      << s.body_text();
  s.shot("19-no-model-after-the-key-went");
}

// A stored project of a real generated video with three highlights, one titled with markup
// and one with a 300-character title: shown as text, played through the playback server,
// exported through the folder dialog.
TEST(PageInWindow, ShowsPlaysAndExportsTheHighlightsOfAStoredProject) {
  PageSession s("stored-project");
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const fs::path video = s.home() / "Videos" / "scrim <b>night<i>.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {10, 30}));
  const std::string id = "stored-1";
  const fs::path work = s.data_dir() / "tasks" / id;
  fs::create_directories(work);
  const std::string markup = "<img src=x onerror=\"window.__injected=1\">Ace clutch";
  const std::string long_title(300, 'W');
  json manifest = {{"highlights",
                    {{{"id", "clip-001"}, {"start_sec", 10.0}, {"end_sec", 18.0}, {"score", 0.92}, {"title", markup},
                      {"description", "Three eliminations in four seconds"}, {"reason", "Loud reaction and a kill feed burst"}},
                     {{"id", "clip-002"}, {"start_sec", 30.0}, {"end_sec", 37.0}, {"score", 0.71}, {"title", long_title},
                      {"description", ""}, {"reason", "Crowd noise"}},
                     {{"id", "clip-003"}, {"start_sec", 45.0}, {"end_sec", 50.0}, {"score", 0.40}, {"title", "Quiet retake"},
                      {"description", ""}, {"reason", ""}}}}};
  ASSERT_TRUE(common::files::write_atomically(work / "manifest.json", manifest.dump(2)));
  auto task = stored_task(id, video, "completed", 1765000000);
  task.manifestPath = (work / "manifest.json").string();
  write_state(s.data_dir(), {task});
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();

  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#task-list [role=listitem]').length === 1;", kStep));
  // A project stored before this start says its highlights, though no event told them.
  EXPECT_TRUE(d.wait_for("return document.querySelector('#task-list .row-meta').textContent.endsWith(' · 3 highlights');",
                         kStep))
      << s.body_text();
  s.shot("01-projects");
  ASSERT_TRUE(s.click("#task-list [data-action=open]"));
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#highlight-list [role=listitem]').length === 3;", kStep))
      << s.body_text();
  // How long the highlights took to stand on the page: a figure, not a check.
  std::printf("highlights on the project page %lld ms after the click\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count()));
  // Highest score first; every text as text.
  auto titles = d.script("return [...document.querySelectorAll('#highlight-list .row-title')].map(t => t.textContent);");
  ASSERT_TRUE(titles);
  EXPECT_EQ(*titles, json({markup, long_title, "Quiet retake"}));
  auto injected = d.script(
      "return window.__injected === 1 || !!document.querySelector('#highlight-list img, #project-title img, b');");
  EXPECT_EQ(injected, json(false));
  EXPECT_NE(s.body_text().find("Why: Loud reaction and a kill feed burst"), std::string::npos) << s.body_text();
  EXPECT_NE(s.body_text().find("92"), std::string::npos);
  s.shot("02-highlights");

  // Play the best one: the video element's time advances from its start.
  ASSERT_TRUE(d.wait_for("return document.getElementById('player').readyState >= 1;", kStep)) << s.body_text();
  ASSERT_TRUE(s.click("#highlight-list [data-action=play]"));
  ASSERT_TRUE(d.wait_for("const v = document.getElementById('player');"
                         "return !v.paused && v.currentTime > 11;",
                         kStep))
      << d.script("const v = document.getElementById('player');"
                  "return {t: v.currentTime, paused: v.paused, src: v.src, error: v.error && v.error.code};")
             .value_or(json())
             .dump();
  auto src = d.script("return document.getElementById('player').src;");
  EXPECT_TRUE(src && src->get<std::string>().starts_with("http://127.0.0.1:")) << src.value_or(json()).dump();
  s.shot("03-playing");
  d.script("document.getElementById('player').pause();");

  // Export it through the folder dialog. What the export says moves nothing under the pointer.
  const fs::path out = s.home() / "exports";
  fs::create_directories(out);
  const char* kListTop = "return Math.round(document.getElementById('highlight-list').getBoundingClientRect().top);";
  ASSERT_TRUE(s.click("#highlight-list [data-action=export]"));
  const auto top_before = d.script(kListTop);
  ASSERT_TRUE(s.answer_dialog("Export the clip to", out)) << "the folder dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.querySelector('.export-state').textContent.startsWith('Exported to ');", kStep))
      << s.body_text();
  EXPECT_EQ(d.script(kListTop), top_before) << "the export's line moved the highlights";
  bool exported = false;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() && entry.path().extension() == ".mp4" && entry.file_size() > 0) exported = true;
  EXPECT_TRUE(exported) << "no clip in " << out;
  s.shot("04-exported");

  // All clips at once, with the export's progress.
  const fs::path batch = s.home() / "batch";
  fs::create_directories(batch);
  ASSERT_TRUE(s.click("#export-batch"));
  ASSERT_TRUE(s.answer_dialog("Export all clips to", batch)) << "the folder dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.querySelector('.export-state').textContent.startsWith('Exported to ');",
                         kStep * 3))
      << s.body_text();
  size_t clips = 0;
  for (const auto& entry : fs::recursive_directory_iterator(batch))
    if (entry.is_regular_file() && entry.path().extension() == ".mp4" && entry.file_size() > 0) ++clips;
  EXPECT_EQ(clips, 3u) << "clips in " << batch;

  // And the analysis document.
  const fs::path docs = s.home() / "analysis";
  fs::create_directories(docs);
  ASSERT_TRUE(s.click("#export-manifest"));
  ASSERT_TRUE(s.answer_dialog("Export the analysis to", docs)) << "the folder dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.querySelector('.export-state').textContent.includes('analysis');", kStep) ||
              !fs::is_empty(docs))
      << s.body_text();
  EXPECT_FALSE(fs::is_empty(docs)) << "nothing exported into " << docs;
  s.shot("05-analysis-exported");

  // A render the program refuses (this stored project has no render spec) is said in the
  // program's words, and the clip stays as it was.
  ASSERT_TRUE(s.click("#highlight-list [data-key='clip-003'] [data-action=render]"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#messages .message-error');", kStep)) << s.body_text();
  auto refusal = d.script("return document.querySelector('#messages .message-error .message-text').textContent;");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "Render: The project video spec is missing. Refresh the project results and try again.");
  EXPECT_EQ(d.script("return document.querySelector(\"#highlight-list [data-key='clip-003']\").dataset.render;"),
            json("none"));
  s.shot("06-render-refused");
}

// 500 stored projects: the list is there quickly, renders only what is on screen, scrolls to
// the end, survives malformed events, and one progress event rebuilds one row.
TEST(PageInWindow, FiveHundredProjectsStayFastAndOneProgressEventChangesOneRow) {
  PageSession s("five-hundred-projects");
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  std::vector<state::ClipTask> tasks;
  for (int i = 0; i < 500; ++i) {
    std::string name = i == 7 ? "<img src=x onerror=\"window.__injected=1\">" : "stream-" + std::to_string(i);
    tasks.push_back(stored_task("p-" + std::to_string(i), "/videos/" + name + ".mp4", i % 5 == 0 ? "paused" : "completed",
                                1765000000 - i));
  }
  write_state(s.data_dir(), tasks);
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();

  ASSERT_TRUE(d.wait_for("return !!performance.getEntriesByName('projects-shown').length;", kStep)) << s.body_text();
  auto shown = d.script("return performance.getEntriesByName('projects-shown')[0].startTime;");
  // The page has read what it shows (the settings, the pause session, whether each shown
  // project's video is there) before one event is watched changing one row.
  const auto settled = [&] {
    return d.wait_for(
        "return !document.querySelector('[aria-busy=true]') && "
        "[...document.querySelectorAll('#task-list [role=listitem]')].every(r => r.dataset.source !== 'unknown') && "
        "!document.querySelector('[data-arriving]');",
        kStep);
  };
  ASSERT_TRUE(shown);
  // Wanted within a second; how long it took is a figure, not a check (a loaded machine can take
  // any time): what keeps it short is that only the rows on screen are made, checked below.
  std::printf("500 projects on screen %.0f ms after the page started\n", shown->get<double>());
  auto rendered = d.script("return document.querySelectorAll('#task-list [role=listitem]').length;");
  ASSERT_TRUE(rendered);
  EXPECT_GT(rendered->get<int>(), 3);
  EXPECT_LT(rendered->get<int>(), 30) << "the list renders rows that are not on screen";
  EXPECT_NE(s.body_text().find("500 projects"), std::string::npos);
  EXPECT_EQ(d.script("return window.__injected === 1;"), json(false));
  // None of these videos exists, so no cover can be made: each row shows the placeholder.
  EXPECT_TRUE(d.wait_for("const rows = [...document.querySelectorAll('#task-list [role=listitem]')];"
                         "return rows.length > 0 && rows.every(r => !!r.querySelector('.cover.cover-missing'));",
                         kStep))
      << d.script("return document.querySelector('#task-list [role=listitem] .cover').outerHTML;").value_or(json()).dump();
  s.shot("01-first-rows");

  ASSERT_TRUE(settled()) << s.body_text();
  ASSERT_TRUE(settled()) << s.body_text();
  // Malformed events change nothing and stop nothing.
  d.script("const k = window.__KESTROVA__;"
           "k._event('task-progress', {localId: 5}); k._event('task-progress', null);"
           "k._event('task-progress', {localId: 'p-1', status: 'running', progress: 'half'});");
  // One event: one row rebuilt, the others untouched.
  auto changed = d.script(R"JS(
    const list = document.querySelector('#task-list .vlist-spacer');
    const touched = new Set();
    const obs = new MutationObserver(ms => { for (const m of ms) {
      const row = (m.target.closest && m.target.closest('[role=listitem]')) || null;
      if (row) touched.add(row.dataset.key);
      for (const n of [...m.addedNodes, ...m.removedNodes]) if (n.dataset && n.dataset.key) touched.add(n.dataset.key);
    }});
    obs.observe(list, {subtree: true, childList: true, characterData: true, attributes: true});
    window.__KESTROVA__._event('task-progress', {localId: 'p-1', status: 'running', progress: 0.42,
                                                 message: 'Finding highlights', serverJobId: null, error: null});
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    obs.disconnect();
    const row = document.querySelector('#task-list [data-key="p-1"]');
    return {touched: [...touched], text: row ? row.textContent : null,
            stage: row ? row.querySelector('.row-stage').className : null,
            chip: row ? row.querySelector('.chip').className : null};)JS");
  ASSERT_TRUE(changed) << d.error();
  EXPECT_EQ((*changed)["touched"], json({"p-1"})) << changed->dump();
  // Its video is not there, but while it works it is told as working.
  EXPECT_EQ((*changed)["stage"], "row-stage stage-working") << changed->dump();
  EXPECT_EQ((*changed)["chip"], "chip chip-working") << changed->dump();
  EXPECT_NE((*changed)["text"].get<std::string>().find("Finding highlights"), std::string::npos) << changed->dump();
  s.shot("02-one-row-changed");

  // Delete asks first and says what goes and what stays; Cancel keeps the project.
  ASSERT_TRUE(s.click("#task-list [data-key=\"p-2\"] [data-action=delete]"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('dialog.confirm[open]');", kStep));
  auto question = d.script("return document.querySelector('dialog.confirm').textContent;");
  ASSERT_TRUE(question);
  EXPECT_NE(question->get<std::string>().find("Delete “stream-2.mp4”?"), std::string::npos) << *question;
  EXPECT_NE(question->get<std::string>().find("its analysis, its highlights"), std::string::npos) << *question;
  EXPECT_NE(question->get<std::string>().find("stays where it is: /videos/stream-2.mp4"), std::string::npos)
      << *question;
  EXPECT_EQ(d.script("return document.activeElement.dataset.action;"), json("cancel")) << "Cancel is not focused";
  s.shot("03-delete-question");
  ASSERT_TRUE(s.click("dialog.confirm [data-action=cancel]"));
  ASSERT_TRUE(d.wait_for("return !document.querySelector('dialog.confirm');", kStep));
  EXPECT_TRUE(d.find("#task-list [data-key=\"p-2\"]").has_value());
  // Confirmed: the project goes from the list and from the store.
  ASSERT_TRUE(s.click("#task-list [data-key=\"p-2\"] [data-action=delete]"));
  ASSERT_TRUE(s.click("dialog.confirm [data-action=confirm]"));
  ASSERT_TRUE(d.wait_for("return !document.querySelector('#task-list [data-key=\"p-2\"]') &&"
                         "document.body.innerText.includes('499 projects');",
                         kStep))
      << s.body_text();
  EXPECT_FALSE(state::TaskStore::open(s.data_dir() / "state.json")->task("p-2").has_value());

  // The end of the list is reachable and rendered.
  d.script("const l = document.getElementById('task-list'); l.scrollTop = l.scrollHeight;");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#task-list [data-key=\"p-499\"]');", kStep));
  s.shot("04-end-of-list");
}

// What of the page runs past the window or is cut by a box that hides its overflow: each
// visible control of the page as "<tag>#<id> <text>", with the rectangle that cuts it. Controls
// of a list that scrolls count only across (a list scrolls up and down, never sideways).
const char* kCutControls = R"JS(
  const out = [];
  const W = innerWidth;
  if (document.documentElement.scrollWidth > W) out.push('the page is ' + document.documentElement.scrollWidth + ' wide');
  for (const el of document.querySelectorAll('button, a[href], input, select, h1, .chip')) {
    const r = el.getBoundingClientRect();
    // The skip link waits off screen until the keyboard reaches it.
    if (r.width === 0 || r.height === 0 || el.closest('[hidden], dialog:not([open]), .skip')) continue;
    const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + ' ' + (el.textContent || el.value || '').trim().slice(0, 30);
    if (r.left < -1 || r.right > W + 1) { out.push(name + ' runs past the window: ' + Math.round(r.left) + '..' + Math.round(r.right)); continue; }
    if (el.tagName === 'H1') continue;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const cs = getComputedStyle(a);
      const q = a.getBoundingClientRect();
      const hidesX = cs.overflowX === 'hidden' || cs.overflowX === 'clip';
      const hidesY = cs.overflowY === 'hidden' || cs.overflowY === 'clip';
      if (hidesX && (r.left < q.left - 1 || r.right > q.right + 1)) { out.push(name + ' cut across by ' + a.className); break; }
      if (hidesY && (r.top < q.top - 1 || r.bottom > q.bottom + 1)) { out.push(name + ' cut by the height of ' + a.className); break; }
    }
  }
  return out;)JS";

void expect_nothing_cut(WebDriver& d, const std::string& where) {
  auto cut = d.script(kCutControls);
  ASSERT_TRUE(cut && cut->is_array()) << d.error();
  EXPECT_TRUE(cut->empty()) << where << ": " << cut->dump(1);
}

// Scrolls the page area to its end, and the scrolling areas inside the page (the settings, the
// editor's fields), so that a screenshot shows the rest of a long page.
const char* kScrollPageToEnd =
    "for (const a of [document.getElementById('main'), ...document.querySelectorAll('.settings-body, .edit-fields')])"
    "  a.scrollTop = a.scrollHeight;"
    "return document.getElementById('main').scrollTop;";

// The program's window at 800 x 600 (a screen of that size: the window fits it), used from a
// fresh data folder through every page: the getting-started steps, the settings (the user's
// own provider, what new projects make, the local servers' check, this computer's check, the
// layout on a video, the diagnostic logs), a video added and analysed, its clip rendered and its
// promo video made and played, the renders of all projects, a clip made ready for publishing
// with its settings, and the clip's editor. Nothing is cut off, every page scrolls where it is
// longer than the window, and each step is photographed.
TEST(PageInWindow, EveryPageWorksInAnEightHundredBySixHundredWindow) {
  PageSession s("small-window", "800x600");
  s.use_built_renderer();
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const fs::path video = s.home() / "Videos" / "arena-finals.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 60, {15, 40}));
  testing_support::OpenAiStandIn model;
  answer_as_a_custom_model(model);
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();
  const auto fits = [&](const std::string& where) { expect_nothing_cut(d, where); };
  const auto state_json = [&] {
    std::ifstream in(s.data_dir() / "state.json");
    return json::parse(in, nullptr, false);
  };

  // The window is the screen's size, and the page has the whole of it.
  EXPECT_EQ(d.script("return [innerWidth, innerHeight];"), json({800, 600}));

  // 1. A first start: the empty list with its getting-started steps, put away for good.
  ASSERT_TRUE(d.wait_for("return !document.getElementById('getting-started').hidden;", kStep)) << s.body_text();
  fits("the empty projects page");
  s.shot("01-getting-started");
  ASSERT_TRUE(s.click("#getting-started-done"));
  ASSERT_TRUE(d.wait_for("return document.getElementById('getting-started').hidden;", kStep));
  ASSERT_TRUE(testing_support::wait_until(kStep, [&] {
    const json state = state_json();
    return state.is_object() && state["config"].is_object() && state["config"]["onboarding"].is_object() &&
           state["config"]["onboarding"]["status"] == "completed";
  })) << state_json().dump();

  // 2. Settings: the user's own provider, chosen with the mouse and the keyboard.
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#own-files [data-slot]').length === 8;", kStep))
      << s.body_text();
  fits("the settings");
  s.shot("02-settings");
  ASSERT_TRUE(s.click("#recognition-mode option[value=custom]"));
  ASSERT_TRUE(d.wait_for("return !document.querySelector('fieldset.provider').hidden;", kStep));
  ASSERT_TRUE(d.type(*d.find("#provider-url"), model.base_url()));
  ASSERT_TRUE(d.type(*d.find("#provider-model"), "stand-in-model"));
  ASSERT_TRUE(d.type(*d.find("#provider-key"), "sk-small-window"));
  ASSERT_TRUE(s.click("#save-recognition"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('Recognition: saved.');", kStep)) << s.body_text();

  // What new projects make: clips with a promo video of each, in the split layout.
  ASSERT_TRUE(s.click("#new-result option[value=promo_video]"));
  ASSERT_TRUE(s.click("#new-layout option[value=split]"));
  ASSERT_TRUE(s.click("#save-new-projects"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('New projects: saved.');", kStep)) << s.body_text();
  {
    const json defaults = state_json()["config"]["productionDefaults"];
    EXPECT_EQ(defaults["resultMode"], "promo_video") << defaults;
    EXPECT_EQ(defaults["reframeLayout"], "split") << defaults;
    EXPECT_EQ(defaults["profanityFilter"], true) << "a choice the page does not change keeps its value: " << defaults;
  }

  // The local servers' check, with no server chosen: the program's answer, shown as it is.
  ASSERT_TRUE(s.click("#check-servers"));
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('servers-check-headline');", kAnalysis)) << s.body_text();
  auto headline = d.script("return document.getElementById('servers-check-headline').textContent;");
  ASSERT_TRUE(headline && headline->is_string());
  EXPECT_FALSE(headline->get<std::string>().empty());
  // The user's own provider recognises the highlights: the check starts no language-model server.
  EXPECT_NE(s.body_text().find("Language-model server: not started, as highlights are recognised by the provider "
                               "chosen above"),
            std::string::npos)
      << s.body_text();
  s.shot("03-servers-check");

  // This computer: measured, shown, and recorded for the next start.
  ASSERT_TRUE(s.click("#check-computer"));
  ASSERT_TRUE(d.wait_for("return document.getElementById('computer-check-result').textContent.includes('Processor:');", kStep))
      << s.body_text();
  EXPECT_EQ(s.body_text().find("unified memory"), std::string::npos) << s.body_text();
  EXPECT_EQ(s.body_text().find("Orvane Cloud is recommended"), std::string::npos) << s.body_text();
  ASSERT_TRUE(testing_support::wait_until(kStep, [&] {
    std::ifstream in(s.data_dir() / "desktop-behavior.json");
    const json behavior = json::parse(in, nullptr, false);
    return behavior.is_object() && behavior.value("hardwareCheckCompletedVersion", 0) == 1 &&
           behavior["hardwareProfile"].is_object();
  }));
  s.shot("04-computer-check");

  // The diagnostic logs: asked once more, then sent (a fresh folder holds only today's log,
  // which is not sent unless asked for).
  ASSERT_TRUE(s.click("#send-diagnostics"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('dialog.confirm[open]');", kStep));
  EXPECT_NE(s.body_text().find("replaced by <redacted>"), std::string::npos) << s.body_text();
  s.shot("05-diagnostics-question");
  ASSERT_TRUE(s.click("dialog.confirm [data-action=confirm]"));
  ASSERT_TRUE(d.wait_for("const t = document.getElementById('diagnostics-result').textContent;"
                         "return t !== '' && !t.startsWith('Sending');",
                         kStep))
      << s.body_text();
  EXPECT_EQ(d.script("return document.getElementById('diagnostics-result').textContent;"),
            json("There was nothing new to send."));
  d.script(kScrollPageToEnd);
  fits("the end of the settings");
  s.shot("06-settings-end");

  // 3. The video added through the file dialog, analysed with the user's provider.
  ASSERT_TRUE(s.click("#nav-projects"));
  ASSERT_TRUE(s.click("#add-video"));
  ASSERT_TRUE(s.answer_dialog("Add a video", video)) << "the file dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#task-list [role=listitem]').length === 1;", kStep));
  ASSERT_TRUE(d.wait_for("return document.querySelector('#task-list [role=listitem]').dataset.status === 'completed';",
                         kAnalysis))
      << s.body_text();
  // The library's figures follow the finished analysis (its highlights and the video's length).
  EXPECT_TRUE(d.wait_for("const t = document.getElementById('library-figures').textContent;"
                         "return t.includes('highlight') && t.includes('of video') && t.includes('of recordings');",
                         kStep))
      << s.body_text();
  fits("the projects");
  s.shot("07-projects");
  auto stored = state::TaskStore::open(s.data_dir() / "state.json");
  ASSERT_TRUE(stored);
  const auto tasks = stored->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].productionPreferences.resultMode, "promo_video") << "the project did not start from the settings";
  const std::string id = tasks[0].localId;

  // 4. The project: everything in reach, the page scrolls to its highlights.
  ASSERT_TRUE(s.click("#task-list [data-action=open]"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#highlight-list [role=listitem]').length > 0;", kStep))
      << s.body_text();
  fits("the project page");
  s.shot("08-project");
  // "Render all" pressed twice: every clip renders, each once.
  ASSERT_TRUE(s.click("#render-all"));
  ASSERT_TRUE(s.click("#render-all"));
  ASSERT_TRUE(d.wait_for("const rows = [...document.querySelectorAll('#highlight-list [role=listitem]')];"
                         "return rows.length > 0 && rows.every(r => r.dataset.render === 'ready');",
                         kRender))
      << s.body_text();
  {
    std::ifstream queue_file(s.data_dir() / "clip-render-queue.json");
    const json queue = json::parse(queue_file, nullptr, false);
    ASSERT_TRUE(queue.is_object()) << "no render queue file";
    std::set<std::string> clips;
    for (const auto& item : queue["items"])
      EXPECT_TRUE(clips.insert(item["clipId"].get<std::string>()).second) << "rendered twice: " << item.dump();
    EXPECT_FALSE(clips.empty());
  }
  // Its promo video, made from the rendered clip and played.
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=make-promo]"));
  ASSERT_TRUE(d.wait_for("const p = document.querySelector('#highlight-list [role=listitem] .promo-line');"
                         "return !!p && (p.dataset.promo === 'ready' || p.dataset.promo === 'failed');",
                         kRender))
      << s.body_text();
  ASSERT_EQ(d.script("return document.querySelector('#highlight-list [role=listitem] .promo-line').dataset.promo;"),
            json("ready"))
      << s.body_text();
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=play-promo]"));
  ASSERT_TRUE(d.wait_for("const v = document.getElementById('player');"
                         "return v.src.startsWith('http://127.0.0.1:') && !v.paused && v.currentTime > 0.5;",
                         kStep))
      << s.body_text();
  fits("the project page with its promo video");
  s.shot("09-promo-playing");
  d.script("document.getElementById('player').pause();");
  d.script(kScrollPageToEnd);
  s.shot("10-project-end");

  // 5. The renders of every project: the clip and its promo video, done.
  ASSERT_TRUE(s.click("#nav-renders"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#render-list [role=listitem]').length >= 2;", kStep))
      << s.body_text();
  EXPECT_TRUE(d.wait_for("return document.getElementById('renders-summary').textContent.includes('rendered');", kStep))
      << s.body_text();
  EXPECT_TRUE(d.find("#render-list [data-kind=promo][data-status=ready]").has_value()) << s.body_text();
  fits("the renders");
  s.shot("11-renders");
  // A rendered clip played from the renders page, over the list, and exported from it.
  ASSERT_TRUE(s.click("#render-list [data-kind=clip][data-status=ready] [data-action=play]"));
  ASSERT_TRUE(d.wait_for("const v = document.getElementById('render-player');"
                         "return !!v && v.src.startsWith('http://127.0.0.1:') && !v.paused && v.currentTime > 0.5;",
                         kStep))
      << s.body_text();
  // The player names what plays as its row does (the row's title came after the row).
  EXPECT_EQ(d.script("return document.getElementById('render-player-title').textContent;"),
            d.script("return document.querySelector('#render-list [data-kind=clip][data-status=ready] .row-title')"
                     ".textContent;"));
  s.shot("11b-renders-playing");
  ASSERT_TRUE(d.press("\uE00C"));  // Escape
  ASSERT_TRUE(d.wait_for("return !document.querySelector('dialog.render-player');", kStep));
  const fs::path from_renders = s.home() / "from-renders";
  fs::create_directories(from_renders);
  ASSERT_TRUE(s.click("#render-list [data-kind=clip][data-status=ready] [data-action=export]"));
  ASSERT_TRUE(s.answer_dialog("Export the rendered clip to", from_renders)) << "the folder dialog was not answered";
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('Exported to ');", kStep)) << s.body_text();
  EXPECT_FALSE(fs::is_empty(from_renders)) << "nothing exported into " << from_renders;

  // 6. Publishing: the clip made ready, a schedule (a wrong time refused first), saved.
  ASSERT_TRUE(s.click("#nav-publishing"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#publish-clip option').length > 0 && "
                         "!document.getElementById('publish-prepare').disabled;",
                         kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#publish-prepare"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#publish-ready-file, #publish-error');", kRender))
      << s.body_text();
  EXPECT_TRUE(d.find("#publish-ready-file").has_value()) << s.body_text();
  ASSERT_TRUE(d.type(*d.find("#preset-time"), "25:00"));
  ASSERT_TRUE(s.click("#preset-add"));
  ASSERT_TRUE(d.wait_for("return !document.getElementById('preset-problem').hidden;", kStep));
  EXPECT_NE(s.body_text().find("“25:00” is not a time of day"), std::string::npos) << s.body_text();
  s.shot("12-publishing-refused-time");
  // Back in the field, the wrong time taken away key by key and the right one typed.
  ASSERT_TRUE(s.click("#preset-time"));
  ASSERT_TRUE(d.press("\uE010"));  // End
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.press("\uE003"));  // Backspace
  ASSERT_TRUE(d.type(*d.find("#preset-time"), "18:30"));
  ASSERT_TRUE(s.click("#preset-add"));
  ASSERT_TRUE(d.type(*d.find("#youtube-client-id"), "kestrova-test.apps.example"));
  ASSERT_TRUE(s.click("#save-publishing"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('Every day at 18:30') && "
                         "document.body.innerText.includes('Publishing settings: saved.');",
                         kStep))
      << s.body_text();
  {
    std::ifstream in(s.data_dir() / "publishing-state.json");
    const json publishing = json::parse(in, nullptr, false);
    ASSERT_TRUE(publishing.is_object());
    EXPECT_EQ(publishing["settings"]["youtubeClientId"], "kestrova-test.apps.example") << publishing;
    EXPECT_EQ(publishing["settings"]["schedulePresets"][0]["time"], "18:30") << publishing;
  }
  fits("the publishing page");
  s.shot("13-publishing");

  // 7. The layout on the project's video: its first frame and the clip's frame.
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#preview-video option').length === 1;", kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#preview-show"));
  ASSERT_TRUE(d.wait_for("return !document.querySelector('.preview-frame').hidden && "
                         "document.querySelectorAll('.preview-output img').length > 0;",
                         kStep))
      << s.body_text();
  EXPECT_NE(s.body_text().find("without a face detection model"), std::string::npos) << s.body_text();
  d.script("document.querySelector('.layout-preview').scrollIntoView({block: 'center'});");
  fits("the layout preview");
  s.shot("14-layout-preview");

  // 8. The clip's editor, in the same window.
  auto states = s.invoke("get_clip_render_states", {{"localId", id}});
  ASSERT_TRUE(states && states->is_array() && !states->empty()) << d.error();
  d.script("location.hash = '#/editor/' + encodeURIComponent(arguments[0]) + '/' + encodeURIComponent(arguments[1]);"
           "location.reload();",
           json{id, (*states)[0]["clipId"]});
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('.edit-segment');", kStep)) << s.body_text();
  fits("the editor");
  s.shot("15-editor");
  d.script(kScrollPageToEnd);
  s.shot("16-editor-end");

  // A title of 300 characters with emoji, typed over the old one and saved: the window's title
  // follows it, and the renders page names the clip by it, on one line that fits.
  std::string long_title = "Clutch 🎯🔥";  // 303 characters in all
  for (int i = 0; i < 49; ++i) long_title += " ace🎯";
  const char* kTitleField = ".edit-segment[data-segment='1'] input";
  // Ctrl+A and the first word from the keyboard; the rest pasted, as the driver's keys carry no
  // emoji (the engine's own paste of text, with its input event).
  ASSERT_TRUE(s.click(kTitleField));
  ASSERT_TRUE(d.type(*d.find(kTitleField), "\uE009a\uE000"));
  ASSERT_TRUE(d.type(*d.find(kTitleField), "Clutch"));
  d.script("document.execCommand('insertText', false, arguments[0]);", json::array({long_title.substr(6)}));
  ASSERT_TRUE(d.wait_for("return document.querySelector(\"" + std::string(kTitleField) + "\").value === " +
                             json(long_title).dump() + ";",
                         kStep))
      << d.script("return document.querySelector(\"" + std::string(kTitleField) + "\").value;").value_or(json()).dump();
  ASSERT_TRUE(s.click("#save-edit"));
  ASSERT_TRUE(d.wait_for("return document.getElementById('edit-state').textContent.startsWith('Saved.');", kStep))
      << s.body_text();
  fits("the editor with a long title");
  EXPECT_TRUE(s.painted("^Edit Clutch")) << "the window's title did not follow the saved title";
  s.shot("17-long-title-saved");
  d.script("location.hash = '#/renders'; location.reload();");
  ASSERT_TRUE(d.wait_for("const t = document.querySelector('#render-list [data-kind=clip] .row-title');"
                         "return !!t && t.textContent === " + json(long_title).dump() + ";",
                         kStep))
      << s.body_text();
  fits("the renders with a long title");
  s.shot("18-renders-long-title");
}

// Long names and files of the wrong kind in the 800 x 600 window: a project whose recording has
// a 300-character name and a highlight with a 300-character title stay on one line each with
// every button in reach, and a file of the wrong kind in every slot of the settings is refused
// in the program's words beside that slot, the earlier state kept and the page still working.
TEST(PageInWindow, LongNamesAndFilesOfTheWrongKindLeaveTheSmallWindowWorking) {
  PageSession s("small-window-bad-input", "800x600");
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const std::string long_name(300, 'N');
  const fs::path video = s.home() / "Videos" / "long.mp4";
  ASSERT_TRUE(testing_support::make_gameplay_video(video, 30, {10}));
  const std::string id = "long-1";
  const fs::path work = s.data_dir() / "tasks" / id;
  fs::create_directories(work);
  const json manifest = {{"highlights",
                          {{{"id", "clip-001"}, {"start_sec", 8.0}, {"end_sec", 16.0}, {"score", 0.9},
                            {"title", std::string(300, 'T')}, {"description", ""}, {"reason", std::string(300, 'R')}}}}};
  ASSERT_TRUE(common::files::write_atomically(work / "manifest.json", manifest.dump(2)));
  auto with_highlights = stored_task(id, video, "completed", 1765000001);
  with_highlights.manifestPath = (work / "manifest.json").string();
  // A project kept from another disk, whose recording's name is longer than this one allows.
  auto long_named = stored_task("long-2", "/media/archive/" + long_name + ".mp4", "completed", 1765000000);
  write_state(s.data_dir(), {with_highlights, long_named});
  // A file of the wrong kind for every slot.
  const fs::path mine = s.home() / "wrong";
  fs::create_directories(mine);
  const fs::path text_file = testing_support::write_bytes(mine / "notes.txt", "not a model, not a program\n");
  const fs::path language_model = testing_support::write_bytes(mine / "gemma.gguf", testing_support::small_gguf());
  const fs::path projector = testing_support::write_bytes(mine / "mmproj.gguf", testing_support::small_projector_gguf());
  const fs::path whisper = testing_support::write_bytes(mine / "ggml-small.bin", testing_support::small_whisper_model());
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();
  const auto fits = [&](const std::string& where) { expect_nothing_cut(d, where); };

  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#task-list [role=listitem]').length === 2;", kStep));
  fits("the projects with a long name");
  auto title = d.script("const t = document.querySelector('#task-list [data-key=\"long-2\"] .row-title button');"
                        "return {text: t.textContent.length, cut: t.scrollWidth > t.clientWidth};");
  EXPECT_EQ(title, json({{"text", 304}, {"cut", true}})) << "the long name is not one line that ends in an ellipsis";
  s.shot("01-long-name");
  ASSERT_TRUE(s.click("#task-list [data-key=\"long-2\"] [data-action=open]"));
  ASSERT_TRUE(d.wait_for("return document.getElementById('project-title').textContent.length === 304;", kStep));
  fits("the project page of a long name");
  // The missing video is told as a fault, its long path wrapped inside the notice.
  ASSERT_TRUE(d.wait_for("return !document.getElementById('source-missing').hidden;", kStep)) << s.body_text();
  EXPECT_EQ(d.script("return document.querySelector('#project-status .chip').className;"), json("chip chip-failed"));
  EXPECT_EQ(d.script("const n = document.getElementById('source-missing'); return n.scrollWidth <= n.clientWidth;"),
            json(true))
      << "the path runs out of its notice";
  s.shot("02-long-name-project");
  ASSERT_TRUE(s.click("#back"));
  ASSERT_TRUE(s.click("#task-list [data-key=\"long-1\"] [data-action=open]"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#highlight-list [role=listitem]').length === 1;", kStep));
  fits("a highlight with a long title");
  s.shot("03-long-highlight");

  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#own-files [data-slot]').length === 8;", kStep));
  struct Case {
    std::string slot;
    std::string dialog;
    fs::path file;
    std::string words;  // in the program's refusal
  };
  const Case cases[] = {
      {"whisperServer", "Choose your whisper-server", text_file, "it is not executable"},
      {"llamaServer", "Choose your llama-server", projector, "it is not executable"},
      {"whisperModel", "Choose your Whisper model file", language_model, "it is not a Whisper model: it is a GGUF model"},
      {"languageModel", "Choose your language model file", projector, "it is a vision projector"},
      {"projector", "Choose the language model's vision projector", language_model, "it is a language model"},
      {"speakerSegmentationModel", "Choose your speaker segmentation model", whisper, whisper.filename().string()},
      {"speakerEmbeddingModel", "Choose your speaker embedding model", text_file, text_file.filename().string()},
      {"faceModel", "Choose your face detection model", projector, projector.filename().string()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.click("#own-" + c.slot + "-choose")) << c.slot;
    ASSERT_TRUE(s.answer_dialog(c.dialog, c.file)) << c.slot;
    ASSERT_TRUE(d.wait_for("return !!document.getElementById('own-" + c.slot + "-error');", kStep))
        << c.slot << ": " << s.body_text();
    auto refusal = d.script("return document.getElementById('own-" + c.slot + "-error').textContent;");
    ASSERT_TRUE(refusal && refusal->is_string());
    EXPECT_NE(refusal->get<std::string>().find(c.words), std::string::npos) << c.slot << ": " << *refusal;
    // The file is named by its name: the row's own line says where it is.
    EXPECT_EQ(refusal->get<std::string>().find(mine.string()), std::string::npos) << c.slot << ": " << *refusal;
    EXPECT_EQ(d.script("return document.getElementById('own-" + c.slot + "-value').textContent;"), json("Not chosen"))
        << c.slot;
  }
  EXPECT_FALSE(fs::exists(s.data_dir() / "local-ai-user-files.json")) << "a refused file was recorded";
  fits("the settings after the refusals");
  d.script("document.getElementById('own-files').scrollIntoView({block: 'start'});");
  s.shot("04-refused-in-every-slot");
  // The page still works: the right files are taken.
  ASSERT_TRUE(s.click("#own-languageModel-choose"));
  ASSERT_TRUE(s.answer_dialog("Choose your language model file", language_model));
  ASSERT_TRUE(d.wait_for("return document.getElementById('own-languageModel-value').textContent.startsWith(" +
                             json(language_model.string()).dump() + ");",
                         kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#own-projector-choose"));
  ASSERT_TRUE(s.answer_dialog("Choose the language model's vision projector", projector));
  ASSERT_TRUE(d.wait_for("return document.getElementById('own-projector-value').textContent.startsWith(" +
                             json(projector.string()).dump() + ");",
                         kStep))
      << s.body_text();
  // Both halves chosen: the size shown is the two files' together, and says so.
  EXPECT_TRUE(d.wait_for("return document.querySelector('#own-files [data-slot=languageModel] [data-role=state]')"
                         ".textContent.endsWith(' with its vision projector');",
                         kStep))
      << s.body_text();
  s.shot("05-right-files-taken");
}

// A file of one line whose modification time lies `age` in the past.
fs::path aged_file(const fs::path& path, std::chrono::hours age) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "a line of " << path.filename().string() << "\n";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  return path;
}

// The local date "%Y-%m-%d" `age` ago, as the daily logs are named.
std::string date_ago(std::chrono::hours age) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// One start of the window removes the logs, local-AI logs and crash reports older than 30 days
// and keeps the newer ones; the diagnostic logs are then sent on the person's word, after the
// question with its consent text, to a loopback stand-in of the analysis service: refused by it
// first (the page says so in a person's words and still works), then taken.
TEST(PageInWindow, AStartClearsOldLogsAndTheDiagnosticsGoOnThePersonsWord) {
  PageSession s("old-logs-and-diagnostics");
  testing_support::AnalysisServiceStandIn service;
  // The program, started for automation, speaks to the stand-in instead of the service.
  s.extra_env.push_back("KESTROVA_AUTOMATION_SERVICE_URL=" + service.url());
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const auto old = std::chrono::hours(24 * 40), recent = std::chrono::hours(24 * 2);
  const fs::path data = s.data_dir();
  const auto unix_ago = [](std::chrono::hours age) {
    return std::to_string(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age));
  };
  const std::vector<fs::path> gone = {
      aged_file(data / "logs" / ("client-" + date_ago(old) + ".log"), old),
      aged_file(data / "local-ai" / ("local-ai-" + date_ago(old) + ".log"), old),
      aged_file(data / "crashes" / ("crash-" + date_ago(old) + ".log"), old),
      aged_file(data / "crashes" / ("kestrova_" + unix_ago(old) + ".dmp"), old),
  };
  const std::vector<fs::path> kept = {
      aged_file(data / "logs" / ("client-" + date_ago(recent) + ".log"), recent),
      aged_file(data / "local-ai" / ("local-ai-" + date_ago(recent) + ".log"), recent),
      aged_file(data / "crashes" / ("kestrova_" + unix_ago(recent) + ".dmp"), recent),
  };
  state::AppConfig config = state::AppConfig::defaults(data);
  config.usageAnalytics = true;
  const json record = {{"config", state::config_to_value(config)}, {"tasks", json::array()}};
  ASSERT_TRUE(common::files::write_atomically(data / "state.json", record.dump(2)));
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();

  ASSERT_TRUE(testing_support::wait_until(kStep, [&] {
    return std::none_of(gone.begin(), gone.end(), [](const fs::path& f) { return fs::exists(f); });
  })) << "an old log is still there";
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f << " is newer than 30 days and went";

  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("const b = document.getElementById('send-diagnostics'); return !!b && !b.disabled;", kStep))
      << s.body_text();
  const auto send = [&](const std::string& shot) -> std::string {
    if (!s.click("#send-diagnostics") || !d.wait_for("return !!document.querySelector('dialog.confirm[open]');", kStep))
      return "no question";
    const std::string question = s.body_text();
    if (question.find("replaced by <redacted>") == std::string::npos) return "no consent text: " + question;
    s.shot(shot);
    if (!s.click("dialog.confirm [data-action=confirm]")) return "no confirm";
    d.wait_for("const t = document.getElementById('diagnostics-result').textContent;"
               "return t !== '' && !t.startsWith('Sending');",
               kStep * 2);
    auto result = d.script("return document.getElementById('diagnostics-result').textContent;");
    return result && result->is_string() ? result->get<std::string>() : "?";
  };
  service.answer("/v1/kestrova/diagnostics/uploads", 503, R"({"error":"The service is busy"})", "application/json");
  EXPECT_EQ(send("01-diagnostics-question"), "3 files could not be sent; Kestrova tries again the next time you send.")
      << s.log_lines("diagnostics");
  EXPECT_EQ(d.script("return document.getElementById('send-diagnostics').disabled;"), json(false)) << "the page no longer works";
  s.shot("02-service-refused");
  service.forget_answer("/v1/kestrova/diagnostics/uploads");
  EXPECT_EQ(send("03-diagnostics-question-again"), "Sent 3 files. Thank you.") << s.log_lines("diagnostics");
  size_t uploads = 0;
  for (const auto& r : service.requests())
    if (r.path.starts_with("/upload/")) ++uploads;
  EXPECT_EQ(uploads, 3u);
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f << " went with its upload";
  s.shot("04-diagnostics-sent");
}

// The layout of new projects shown on the first frame of a video with a face, found by the real
// face detection model (YuNet) chosen as the user's own file; skipped where it is not there.
TEST(PageInWindow, TheLayoutPreviewFindsTheFaceWithTheRealFaceModel) {
  const auto face_model = testing_support::trained_model("yunet_n_640_640.onnx");
  if (!face_model) GTEST_SKIP() << testing_support::no_trained_model("yunet_n_640_640.onnx");
  const auto photograph = testing_support::debian_photograph("astronaut.png");
  ASSERT_TRUE(photograph) << photograph.error();
  PageSession s("face-preview");
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const fs::path video = s.home() / "Videos" / "facecam-match.mp4";
  // The photograph as a streamer's camera in the top right corner of the game.
  ASSERT_TRUE(testing_support::make_gameplay_video(
      video, 8, {2}, "",
      "scale=1280:720[game];movie='" + photograph->string() + "',scale=320:320[camera];[game][camera]overlay=936:24"));
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#own-files [data-slot]').length === 8;", kStep)) << s.body_text();
  ASSERT_TRUE(s.click("#own-faceModel-choose"));
  ASSERT_TRUE(s.answer_dialog("Choose your face detection model", *face_model));
  ASSERT_TRUE(d.wait_for("return document.getElementById('own-faceModel-value').textContent.startsWith(" +
                             json(face_model->string()).dump() + ");",
                         kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#new-layout option[value=small-facecam]"));
  ASSERT_TRUE(s.click("#preview-choose"));
  ASSERT_TRUE(s.answer_dialog("A video to preview the layout on", video));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('.preview-frame .face-box') && "
                         "document.querySelectorAll('.preview-output img').length > 1;",
                         kStep))
      << s.body_text();
  EXPECT_NE(s.body_text().find("A face was found on the first frame: clips of this video get “Gameplay with a small "
                               "facecam”."),
            std::string::npos)
      << s.body_text();
  // The box lies on the photograph, in the top right corner of the frame.
  auto box = d.script("const b = document.querySelector('.face-box').style;"
                      "return [parseFloat(b.left), parseFloat(b.top), parseFloat(b.width), parseFloat(b.height)];");
  ASSERT_TRUE(box && box->is_array()) << d.error();
  const double left = (*box)[0], top = (*box)[1], width = (*box)[2], height = (*box)[3];
  EXPECT_GE(left, 936.0 / 1280 * 100 - 1) << box->dump();
  EXPECT_LE(left + width, (936.0 + 320) / 1280 * 100 + 1) << box->dump();
  EXPECT_LE(top + height, (24.0 + 320) / 720 * 100 + 1) << box->dump();
  d.script("document.querySelector('.layout-preview').scrollIntoView({block: 'center'});");
  s.shot("01-face-found");
}

// The desktop's dark preference reaches the page, and the pages work from the keyboard.
// A server of the user's own: a program that answers --help as the real servers do.
fs::path write_own_server(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho \"usage: " << path.filename().string() << " [options]\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The user's own local AI files in the settings: each chosen through the file dialog and
// shown with its path, a refused choice shown beside its file in the program's own words while
// the earlier choice stays, a forgotten one gone, and a runtime folder choosing both servers.
TEST(PageInWindow, ChoosesTheUsersOwnServersAndModelFilesInTheSettings) {
  PageSession s("own-local-ai-files");
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const fs::path mine = s.home() / "local-ai";
  const fs::path folder = mine / "runtime";
  write_own_server(folder / "whisper-server");
  write_own_server(folder / "llama-server");
  const fs::path speech = write_own_server(mine / "other" / "whisper-server");
  const fs::path whisper_model =
      testing_support::write_bytes(mine / "ggml-small.bin", testing_support::small_whisper_model());
  const fs::path gguf = testing_support::write_bytes(mine / "model.gguf", testing_support::small_gguf());
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('#own-files [data-slot]').length === 8;", kStep))
      << s.body_text();
  const auto value_of = [&](const std::string& slot) {
    auto text = d.script("return document.getElementById('own-" + slot + "-value').textContent;");
    return text && text->is_string() ? text->get<std::string>() : std::string();
  };
  EXPECT_EQ(value_of("whisperServer"), "Not chosen");
  s.shot("01-nothing-chosen");

  // Each file through its dialog, then shown with its path.
  struct Case {
    std::string slot;
    std::string dialog;
    fs::path file;
  };
  const Case chosen[] = {
      {"whisperServer", "Choose your whisper-server", speech},
      {"whisperModel", "Choose your Whisper model file", whisper_model},
      {"languageModel", "Choose your language model file", gguf},
  };
  for (const auto& c : chosen) {
    ASSERT_TRUE(s.click("#own-" + c.slot + "-choose")) << c.slot;
    ASSERT_TRUE(s.answer_dialog(c.dialog, c.file)) << c.slot;
    ASSERT_TRUE(d.wait_for("return document.getElementById('own-" + c.slot + "-value').textContent.startsWith(" +
                               json(c.file.string()).dump() + ");",
                           kStep))
        << c.slot << ": " << s.body_text();
  }
  // The language model without its projector: the row says which file it still waits for.
  EXPECT_TRUE(d.wait_for("return document.querySelector('#own-files [data-slot=languageModel] [data-role=state]')"
                         ".textContent === 'Not ready: choose its vision projector too';",
                         kStep))
      << s.body_text();
  s.shot("02-chosen");

  // A language model given as the Whisper model: refused in the program's words, beside the
  // file, and the earlier choice is still the one shown and recorded.
  ASSERT_TRUE(s.click("#own-whisperModel-choose"));
  ASSERT_TRUE(s.answer_dialog("Choose your Whisper model file", gguf));
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('own-whisperModel-error');", kStep)) << s.body_text();
  auto refusal = d.script("return document.getElementById('own-whisperModel-error').textContent;");
  ASSERT_TRUE(refusal && refusal->is_string());
  EXPECT_NE(refusal->get<std::string>().find(gguf.filename().string()), std::string::npos)
      << "the refusal names the file: " << *refusal;
  EXPECT_EQ(refusal->get<std::string>().find(gguf.string()), std::string::npos)
      << "the refusal names the whole path where the file's name says it: " << *refusal;
  EXPECT_NE(s.body_text().find("Whisper model: " + refusal->get<std::string>()), std::string::npos)
      << "the message strip shows the same words: " << s.body_text();
  EXPECT_TRUE(value_of("whisperModel").starts_with(whisper_model.string())) << value_of("whisperModel");
  std::ifstream record_in(s.data_dir() / "local-ai-user-files.json");
  const json record = json::parse(record_in, nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["whisperModel"]["path"], whisper_model.string()) << record.dump();
  s.shot("03-refused-beside-the-file");

  // Forgetting the speech server; then a runtime folder chooses both servers.
  ASSERT_TRUE(s.click("#own-whisperServer-forget"));
  ASSERT_TRUE(
      d.wait_for("return document.getElementById('own-whisperServer-value').textContent === 'Not chosen';", kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#own-runtime-folder"));
  ASSERT_TRUE(s.answer_dialog("Choose a folder with your local AI servers", folder));
  for (const char* slot : {"whisperServer", "llamaServer"})
    EXPECT_TRUE(d.wait_for("return document.getElementById('own-" + std::string(slot) +
                               "-value').textContent.startsWith(" + json((folder / "").string()).dump() + ");",
                           kStep))
        << slot << ": " << s.body_text();
  s.shot("04-runtime-folder");
}

// The video downloader in the settings: the system's yt-dlp shown as found on this computer,
// one chosen through the program's own file dialog shown as chosen, a too old one refused in the
// program's words while the choice stays, and a forgotten choice back to the system's.
TEST(PageInWindow, ChoosesTheVideoDownloaderInTheSettings) {
  PageSession s("video-downloader");
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const auto downloader = [&](const std::string& name, const std::string& version) {
    const fs::path path = s.home() / "tools" / name / "yt-dlp";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const fs::path mine = downloader("mine", "2025.10.22");
  const fs::path old = downloader("old", "2021.12.01");
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();
  ASSERT_TRUE(s.click("#nav-settings"));
  const auto line = [&] {
    auto text = d.script("return document.getElementById('video-downloader-value').textContent;");
    return text && text->is_string() ? text->get<std::string>() : std::string();
  };
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('video-downloader-value') && "
                         "document.getElementById('video-downloader-value').textContent !== 'Checking…';",
                         kStep))
      << s.body_text();
  if (fs::exists("/usr/bin/yt-dlp")) EXPECT_NE(line().find("(found on this computer): /usr/bin/yt-dlp"), std::string::npos) << line();
  s.shot("01-the-systems-downloader");

  ASSERT_TRUE(s.click("#video-downloader-choose"));
  ASSERT_TRUE(s.answer_dialog("Choose yt-dlp", mine));
  ASSERT_TRUE(d.wait_for("return document.getElementById('video-downloader-value').textContent.includes('chosen here');",
                         kStep))
      << s.body_text();
  EXPECT_EQ(line(), "yt-dlp 2025.10.22 (chosen here): " + mine.string());
  s.shot("02-chosen");

  ASSERT_TRUE(s.click("#video-downloader-choose"));
  ASSERT_TRUE(s.answer_dialog("Choose yt-dlp", old));
  ASSERT_TRUE(d.wait_for("return !document.getElementById('video-downloader-error').hidden;", kStep)) << s.body_text();
  auto refusal = d.script("return document.getElementById('video-downloader-error').textContent;");
  ASSERT_TRUE(refusal && refusal->is_string());
  EXPECT_NE(refusal->get<std::string>().find("too old"), std::string::npos) << *refusal;
  EXPECT_EQ(line(), "yt-dlp 2025.10.22 (chosen here): " + mine.string());
  s.shot("03-too-old-refused");

  ASSERT_TRUE(s.click("#video-downloader-forget"));
  ASSERT_TRUE(d.wait_for("return !document.getElementById('video-downloader-value').textContent.includes('chosen here');",
                         kStep))
      << s.body_text();
  EXPECT_FALSE(fs::exists(s.data_dir() / "video-downloader.json"));
  s.shot("04-forgotten");
}

TEST(PageInWindow, FollowsTheDarkPreferenceAndWorksFromTheKeyboard) {
  PageSession s("dark-and-keyboard");
  s.extra_env = {"GTK_THEME=Adwaita:dark"};
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();
  EXPECT_EQ(d.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), json(true));
  EXPECT_EQ(d.script("return getComputedStyle(document.documentElement).backgroundColor;"), json("rgb(28, 27, 25)"));
  s.shot("01-dark");

  // Tab reaches the navigation and Enter opens the settings. (Whether the focus ring is drawn
  // cannot be read here: without a window manager the document never has the system focus, so
  // the engine matches no :focus style.)
  const std::string tab = "\uE004";
  bool reached = false;
  for (int i = 0; i < 12 && !reached; ++i) {
    ASSERT_TRUE(d.press(tab)) << d.error();
    reached = d.script("return document.activeElement.id;") == json("nav-settings");
  }
  ASSERT_TRUE(reached) << "Tab never reached the settings link";
  s.shot("02-focus-on-settings");
  ASSERT_TRUE(d.press("\uE007"));
  ASSERT_TRUE(d.wait_for("return location.hash === '#/settings' && !!document.getElementById('recognition-mode');",
                         kStep))
      << s.body_text();
  s.shot("03-settings-by-keyboard");
}

// A person's first hour in the window, from a fresh data folder with the default settings and
// with the mouse and keyboard only (the driver's clicks and typing, the file dialogs answered
// by typing into them): a first video gives rendered clips with nothing set up; with the user's
// own provider (the language-model stand-in) chosen in the settings, a second video is paused
// and continued from its row, then all work from the toolbar; a failed analysis goes on from its
// row; a moved video is located again through the dialog, after two refusals, and plays and
// renders; a running analysis is stopped after a question that says what is kept.
TEST(PageInWindow, AFirstHourFromAFreshDataFolderWithTheMouseAndKeyboard) {
  PageSession s("first-hour");
  s.use_built_renderer();
  std::string why;
  ASSERT_TRUE(s.ready(why)) << why;
  const fs::path first = s.home() / "Videos" / "first-match.mp4";
  // A long name in a deep folder: over 300 characters of path for the rows to show.
  const fs::path deep = s.home() / "Videos" / "season two" / std::string(60, 'd') / "finals";
  const fs::path second = deep / ("ranked-" + std::string(220, 'r') + ".mp4");
  const fs::path third = s.home() / "Videos" / "third-match.mp4";
  fs::create_directories(deep);
  ASSERT_TRUE(testing_support::make_gameplay_video(first, 60, {15, 40}));
  ASSERT_TRUE(testing_support::make_gameplay_video(second, 90, {20, 50, 70}));
  ASSERT_TRUE(testing_support::make_gameplay_video(third, 45, {12, 30}));
  ASSERT_GT(second.string().size(), 300u);
  testing_support::OpenAiStandIn model;
  ModelManner manner;
  answer_as_a_custom_model(model, &manner);
  ASSERT_TRUE(s.start(why)) << why;
  auto& d = s.driver();

  const auto row_is = [](const std::string& id, const std::string& condition) {
    return "const r = document.querySelector('#task-list [data-key=\"" + id + "\"]'); return !!r && (" + condition +
           ");";
  };
  const auto row_text = [&](const std::string& id) {
    auto text = d.script("const r = document.querySelector('#task-list [data-key=\"" + id +
                         "\"]'); return r ? r.dataset.status + ': ' + r.innerText : 'no row';");
    return text && text->is_string() ? text->get<std::string>() : std::string("?");
  };
  const auto row_ids = [&] {
    std::set<std::string> out;
    auto keys =
        d.script("return [...document.querySelectorAll('#task-list [role=listitem]')].map(r => r.dataset.key);");
    if (keys && keys->is_array())
      for (const auto& k : *keys) out.insert(k.get<std::string>());
    return out;
  };
  // Adds a video through the dialog; the new project's id.
  const auto add_video = [&](const fs::path& video) -> std::string {
    const auto before = row_ids();
    if (!s.click("#add-video") || !s.answer_dialog("Add a video", video)) return "";
    std::string id;
    testing_support::wait_until(kStep, [&] {
      for (const auto& k : row_ids())
        if (!before.count(k)) id = k;
      return !id.empty();
    });
    return id;
  };
  const auto settle = [&](const std::string& id, std::chrono::milliseconds limit) {
    d.wait_for(
        row_is(id, "['completed','failed','model_setup_failed','local_ai_unavailable'].includes(r.dataset.status)"),
        limit);
    return row_text(id);
  };
  const auto message = [&] {
    auto text = d.script("const m = document.querySelector('#messages .message-text'); return m ? m.textContent : '';");
    return text && text->is_string() ? text->get<std::string>() : std::string();
  };
  const auto stored = [&](const std::string& id) {
    return state::TaskStore::open(s.data_dir() / "state.json")->task(id);
  };

  // 1. Nothing set up: the list says, before anything is added, which analysis a video gets.
  ASSERT_TRUE(
      d.wait_for("return !document.getElementById('task-empty').hidden && "
                 "!document.getElementById('analysis-notice').hidden;",
                 kStep))
      << s.body_text();
  EXPECT_NE(s.body_text().find("No language model is ready"), std::string::npos) << s.body_text();
  EXPECT_NE(s.body_text().find("analysed from their own sound and picture"), std::string::npos) << s.body_text();
  s.shot("01-nothing-set-up");
  // A link typed without its scheme gets the form's own words, not the engine's bubble.
  ASSERT_TRUE(s.click("#add-link"));
  ASSERT_TRUE(d.type(*d.find("#link-url"), "example.com/match.mp4"));
  ASSERT_TRUE(s.click("#link-import"));
  ASSERT_TRUE(d.wait_for(
      "return document.getElementById('link-problem').textContent === 'Enter a valid HTTPS video URL.';", kStep))
      << s.body_text();
  s.shot("01b-link-checked");
  ASSERT_TRUE(s.click("#add-link"));

  // 2. The first video: analysed from its own signals, with no model, to completion.
  const std::string one = add_video(first);
  ASSERT_FALSE(one.empty()) << s.body_text();
  EXPECT_NE(message().find("its highlights are found from its own sound and picture"), std::string::npos) << message();
  s.shot("02-first-video-added");
  ASSERT_EQ(settle(one, kAnalysis).rfind("completed", 0), 0u) << row_text(one);
  EXPECT_EQ(stored(one)->productionPreferences.analysisMode, "candidate_render");
  EXPECT_EQ(model.requests().size(), 0u) << "a model was asked with nothing set up";
  s.shot("03-first-video-completed");

  // 3. Its page says which analysis it had and how to get the full one; each highlight has its
  //    picture; every clip renders.
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + one + "\"] [data-action=open]"));
  ASSERT_TRUE(
      d.wait_for("return document.querySelectorAll('#highlight-list [role=listitem]').length > 0 && "
                 "!document.getElementById('analysis-kind').hidden;",
                 kStep))
      << s.body_text();
  EXPECT_NE(s.body_text().find("found from the video's own sound and picture, without a language model"),
            std::string::npos)
      << s.body_text();
  EXPECT_NE(s.body_text().find("or an OpenAI-compatible address"), std::string::npos) << s.body_text();
  ASSERT_TRUE(
      d.wait_for("const rows = [...document.querySelectorAll('#highlight-list [role=listitem]')];"
                 "return rows.every(r => !!r.querySelector('.thumb img'));",
                 kStep))
      << "no picture per highlight";
  s.shot("04-first-project-signals");
  // Its clips render by themselves (the project's autoRender is on by default): no click on Render.
  const char* kAllRendered =
      "const rows = [...document.querySelectorAll('#highlight-list [role=listitem]')];"
      "return rows.length > 0 && rows.every(r => ['ready','failed'].includes(r.dataset.render));";
  bool render_shot = false;
  const auto render_deadline = std::chrono::steady_clock::now() + kRender;
  while (std::chrono::steady_clock::now() < render_deadline && !d.wait_for(kAllRendered, 1s)) {
    if (!render_shot && d.find("#highlight-list .render-line [role=progressbar]")) {
      s.shot("05-rendering-with-time-left");
      render_shot = true;
    }
  }
  ASSERT_TRUE(
      d.wait_for("const rows = [...document.querySelectorAll('#highlight-list [role=listitem]')];"
                 "return rows.every(r => r.dataset.render === 'ready');",
                 1s))
      << s.body_text();
  s.shot("06-clips-rendered-with-no-model");

  // 4. The user's own provider, chosen as a person chooses it: the option clicked, the fields
  //    typed. Saved without a key it is refused in the program's words; with one it is kept.
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('recognition-mode');", kStep)) << s.body_text();
  ASSERT_TRUE(s.click("#recognition-mode option[value=custom]"));
  ASSERT_TRUE(
      d.wait_for("return document.getElementById('recognition-mode').value === 'custom' && "
                 "!document.querySelector('fieldset.provider').hidden;",
                 kStep))
      << "the option was not chosen";
  ASSERT_TRUE(d.type(*d.find("#provider-url"), model.base_url()));
  ASSERT_TRUE(d.type(*d.find("#provider-model"), "stand-in-model"));
  ASSERT_TRUE(s.click("#save-recognition"));
  ASSERT_TRUE(
      d.wait_for("return document.body.innerText.includes('Recognition: Custom LLM API key is missing');", kStep))
      << s.body_text();
  EXPECT_EQ(d.script("return document.getElementById('remove-key').hidden;"), json(true))
      << "a key that was never saved is offered for removal";
  s.shot("07-settings-key-required");
  ASSERT_TRUE(d.type(*d.find("#provider-key"), "sk-first-hour"));
  ASSERT_TRUE(s.click("#save-recognition"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('Recognition: saved.');", kStep)) << s.body_text();
  EXPECT_EQ(d.script("return document.getElementById('remove-key').hidden;"), json(false));
  s.shot("08-settings-own-provider");
  // New projects from here on leave their clips to the person: none renders by itself.
  ASSERT_EQ(d.script("return document.getElementById('new-auto-render').checked;"), json(true));
  ASSERT_TRUE(s.click("#new-auto-render"));
  ASSERT_TRUE(s.click("#save-new-projects"));
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes('New projects: saved.');", kStep)) << s.body_text();

  // 5. The second video, with the model: paused from its row while it runs, continued from it.
  manner.held = true;
  ASSERT_TRUE(s.click("#nav-projects"));
  ASSERT_TRUE(
      d.wait_for("return !!document.getElementById('add-video') && "
                 "document.getElementById('analysis-notice').hidden;",
                 kStep))
      << "the list still says no model is ready: " << s.body_text();
  const std::string two = add_video(second);
  ASSERT_FALSE(two.empty()) << s.body_text();
  ASSERT_TRUE(
      d.wait_for(row_is(two, "r.dataset.status === 'running' && !!r.querySelector('[role=progressbar]')"), kAnalysis))
      << row_text(two);
  s.shot("09-second-video-running");
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + two + "\"] [data-action=pause]"));
  ASSERT_TRUE(d.wait_for(row_is(two, "r.dataset.status === 'paused'"), kStep * 3)) << row_text(two) << " " << message();
  EXPECT_NE(row_text(two).find("Paused"), std::string::npos) << row_text(two);
  EXPECT_EQ(d.script("return document.getElementById('processing-phase').textContent;"), json("1 paused"));
  // The window's own buttons take the top right corner of the page: the chip stays clear of them.
  EXPECT_EQ(d.script("return document.getElementById('processing-phase').getBoundingClientRect().right <= "
                     "innerWidth - 165;"),
            json(true))
      << "the paused chip runs under the window's buttons";
  s.shot("10-paused-from-its-row");
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + two + "\"] [data-action=continue]"));
  ASSERT_TRUE(d.wait_for(row_is(two, "r.dataset.status === 'running'"), kStep * 3))
      << row_text(two) << " " << message();
  s.shot("11-continued-from-its-row");

  // 6. Pause all, continue all.
  ASSERT_TRUE(s.click("#pause-all"));
  ASSERT_TRUE(d.wait_for(row_is(two, "r.dataset.status === 'paused'"), kStep * 3)) << row_text(two) << " " << message();
  s.shot("12-paused-all");
  ASSERT_TRUE(s.click("#continue-all"));
  ASSERT_TRUE(d.wait_for(row_is(two, "r.dataset.status !== 'paused'"), kStep * 3)) << row_text(two) << " " << message();
  s.shot("13-continued-all");
  // The analysis ends under a pointer resting on its Stop: the click made as it ended lands on
  // no other action (Stop's place stays, empty).
  const auto click_where_it_was = [&](std::pair<int, int> point, const std::string& what) {
    EXPECT_EQ(s.action_at(point), "") << what << ": another action moved under the pointer";
    ASSERT_TRUE(d.click_at(point.first, point.second)) << d.error();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.script("return !!document.querySelector('dialog.confirm[open]');"), json(false))
        << what << ": the click opened a question";
  };
  ASSERT_TRUE(d.wait_for(row_is(two, "!!r.querySelector('[data-action=stop]')"), kStep * 3)) << row_text(two);
  const auto stop_of_two = s.rest_on("#task-list [data-key=\"" + two + "\"] [data-action=stop]");
  ASSERT_TRUE(stop_of_two) << d.error();
  manner.held = false;
  ASSERT_EQ(settle(two, kAnalysis).rfind("completed", 0), 0u) << row_text(two);
  EXPECT_GT(model.requests().size(), 0u);
  EXPECT_FALSE(stored(two)->productionPreferences.autoRender);
  click_where_it_was(*stop_of_two, "running to completed");
  EXPECT_EQ(row_ids().size(), 2u);
  s.shot("14-second-video-completed-under-the-pointer");

  // 7. A running analysis stopped from elsewhere under a pointer resting on its row's Stop;
  //    then the way on of a failed analysis: the model refuses the scoring, after the stages
  //    before it are done, and the project goes on from its row once the model answers.
  manner.held = true;
  const std::string three = add_video(third);
  ASSERT_FALSE(three.empty()) << s.body_text();
  ASSERT_TRUE(d.wait_for(row_is(three, "r.dataset.status === 'running' && !!r.querySelector('[data-action=stop]')"), kAnalysis))
      << row_text(three);
  const auto stop_of_three = s.rest_on("#task-list [data-key=\"" + three + "\"] [data-action=stop]");
  ASSERT_TRUE(stop_of_three) << d.error();
  ASSERT_TRUE(s.invoke("abort_local_pipeline", {{"request", {{"localId", three}, {"message", kStopReason}}}})) << d.error();
  ASSERT_TRUE(d.wait_for(row_is(three, "r.dataset.status === 'failed'"), kStep)) << row_text(three);
  click_where_it_was(*stop_of_three, "running to stopped");
  EXPECT_NE(row_text(three).find("Stopped"), std::string::npos) << row_text(three);
  s.shot("15-stopped-under-the-pointer");
  manner.held = false;
  manner.refusing_scores = true;
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + three + "\"] [data-action=continue]"));
  ASSERT_TRUE(d.wait_for(row_is(three, "r.dataset.status !== 'failed'"), kStep)) << row_text(three) << " " << message();
  ASSERT_EQ(settle(three, kAnalysis).rfind("failed", 0), 0u) << row_text(three);
  s.shot("15b-failed-at-the-scoring");
  manner.refusing_scores = false;
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + three + "\"] [data-action=continue]"));
  ASSERT_TRUE(d.wait_for(row_is(three, "r.dataset.status !== 'failed'"), kStep)) << row_text(three) << " " << message();
  ASSERT_EQ(settle(three, kAnalysis).rfind("completed", 0), 0u) << row_text(three);
  s.shot("16-failed-one-completed");
  // The projects made after autoRender was turned off rendered nothing by themselves.
  {
    std::ifstream queue_file(s.data_dir() / "clip-render-queue.json");
    const json queue = json::parse(queue_file, nullptr, false);
    ASSERT_TRUE(queue.is_object()) << "no render queue file";
    size_t first_renders = 0;
    for (const auto& item : queue["items"]) {
      EXPECT_NE(item["localId"], two) << item.dump();
      EXPECT_NE(item["localId"], three) << item.dump();
      if (item["localId"] == one) ++first_renders;
    }
    EXPECT_GT(first_renders, 0u) << "the first project's clips rendered by themselves";
  }

  // 8. The first video moved away: its row says so, and the dialog points it at the file again
  //    once the two wrong files are refused in the program's words.
  const fs::path moved = s.home() / "Moved" / "first-match (renamed).mp4";
  fs::create_directories(moved.parent_path());
  fs::rename(first, moved);
  const fs::path text_file = s.home() / "Moved" / "notes.mp4";
  std::ofstream(text_file) << "not a video at all\n";
  ASSERT_TRUE(s.click("#nav-settings"));
  ASSERT_TRUE(s.click("#nav-projects"));
  ASSERT_TRUE(d.wait_for(row_is(one, "r.dataset.source === 'missing'"), kStep)) << row_text(one);
  EXPECT_NE(row_text(one).find("Video missing"), std::string::npos) << row_text(one);
  EXPECT_EQ(row_text(one).find("Completed"), std::string::npos) << row_text(one);
  s.shot("17-video-missing");
  struct Refusal {
    fs::path file;
    std::string words;
  };
  const Refusal refusals[] = {
      {text_file, "Source recovery: The selected file is not a readable video."},
      {second, "Source recovery: This video's duration does not match the project."},
  };
  int shot = 18;
  for (const auto& r : refusals) {
    ASSERT_TRUE(s.click("#task-list [data-key=\"" + one + "\"] [data-action=locate]"));
    ASSERT_TRUE(s.answer_dialog("Locate the original video", r.file)) << r.file;
    ASSERT_TRUE(
        d.wait_for("const m = document.querySelector('#messages .message-error');"
                   "return !!m && m.textContent.includes(" +
                       json(r.words).dump() + ");",
                   kStep))
        << message();
    EXPECT_EQ(stored(one)->sourceVideoPath, first.string()) << "a refused file changed the project";
    s.shot(std::to_string(shot++) + "-relink-refused");
  }
  // Located under the pointer resting where Locate video… was: the click after the relink
  // lands on no other action.
  const auto locate_of_one = s.rest_on("#task-list [data-key=\"" + one + "\"] [data-action=locate]");
  ASSERT_TRUE(locate_of_one) << d.error();
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + one + "\"] [data-action=locate]"));
  ASSERT_TRUE(s.answer_dialog("Locate the original video", moved));
  ASSERT_TRUE(d.wait_for(row_is(one, "r.dataset.source === 'present' && r.dataset.status === 'completed'"), kStep))
      << row_text(one) << " " << message();
  EXPECT_EQ(stored(one)->sourceVideoPath, moved.string());
  click_where_it_was(*locate_of_one, "missing to relinked");
  s.shot("20-video-located");

  // 9. It plays and renders again; its analysis is kept.
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + one + "\"] [data-action=open]"));
  ASSERT_TRUE(
      d.wait_for("return document.querySelectorAll('#highlight-list [role=listitem]').length > 0 && "
                 "document.getElementById('player').readyState >= 1;",
                 kStep))
      << s.body_text();
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=play]"));
  ASSERT_TRUE(
      d.wait_for("const v = document.getElementById('player'); return !v.paused && v.currentTime > 0.5;", kStep))
      << s.body_text();
  s.shot("21-plays-again");
  d.script("document.getElementById('player').pause();");
  ASSERT_TRUE(s.click("#highlight-list [role=listitem] [data-action=render]"));
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('#highlight-list [role=listitem]').dataset.render !== 'ready';", kStep))
      << s.body_text();
  ASSERT_TRUE(
      d.wait_for("return ['ready','failed'].includes("
                 "document.querySelector('#highlight-list [role=listitem]').dataset.render);",
                 kRender))
      << s.body_text();
  EXPECT_EQ(d.script("return document.querySelector('#highlight-list [role=listitem]').dataset.render;"), json("ready"))
      << s.body_text();
  s.shot("22-renders-again");

  // 10. Analysed in full now that a model is ready, and stopped while it runs: the question says
  //     what is kept, and the project then offers to go on.
  manner.held = true;
  ASSERT_TRUE(s.click("#analyse-full"));
  ASSERT_TRUE(s.click("dialog.confirm [data-action=confirm]"));
  ASSERT_TRUE(d.wait_for("return !!document.getElementById('project-stop');", kAnalysis)) << s.body_text();
  // While the progress moves the button stays the same button: one replaced between the press
  // and the release of a click never gets the click.
  d.script("window.__stop = document.getElementById('project-stop');"
           "window.__stage = document.getElementById('project-stage').textContent;");
  ASSERT_TRUE(d.wait_for("return document.getElementById('project-stage').textContent !== window.__stage || "
                         "!document.getElementById('project-stop');",
                         kAnalysis))
      << s.body_text();
  EXPECT_EQ(d.script("return document.getElementById('project-stop') === window.__stop;"), json(true))
      << "the progress replaced the Stop button";
  ASSERT_TRUE(s.click("#project-stop"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('dialog.confirm[open]');", kStep));
  auto question = d.script("return document.querySelector('dialog.confirm').textContent;");
  ASSERT_TRUE(question && question->is_string());
  EXPECT_NE(question->get<std::string>().find("Kept: the recording, every stage the analysis has finished"),
            std::string::npos)
      << *question;
  s.shot("23-stop-question");
  ASSERT_TRUE(s.click("dialog.confirm [data-action=confirm]"));
  ASSERT_TRUE(d.wait_for("return document.querySelector('#project-status .chip').dataset.status === 'failed';", kStep))
      << s.body_text();
  EXPECT_NE(s.body_text().find("Stopped on request"), std::string::npos) << s.body_text();
  EXPECT_TRUE(d.find("#project-continue").has_value()) << "no way on after the stop: " << s.body_text();
  s.shot("24-stopped");
  manner.held = false;

  // 11. A copy asks first and says that it analyses again; Cancel makes none.
  ASSERT_TRUE(s.click("#back"));
  ASSERT_TRUE(d.wait_for(row_is(two, "!!r.querySelector('[data-action=copy]')"), kStep)) << row_text(two);
  ASSERT_TRUE(s.click("#task-list [data-key=\"" + two + "\"] [data-action=copy]"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('dialog.confirm[open]');", kStep));
  auto copy = d.script("return document.querySelector('dialog.confirm').textContent;");
  ASSERT_TRUE(copy && copy->is_string());
  EXPECT_NE(copy->get<std::string>().find("analyses the whole video again"), std::string::npos) << *copy;
  s.shot("25-copy-question");
  ASSERT_TRUE(s.click("dialog.confirm [data-action=cancel]"));
  EXPECT_EQ(row_ids().size(), 3u);
  s.keep_requests(model);
}

}  // namespace
