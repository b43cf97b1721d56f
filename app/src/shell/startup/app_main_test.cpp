// Process entry: the redaction of authentication values, and the mode selection of the built
// program run as a child process with a private home.
#include "shell/startup/app_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <fstream>

#include <nlohmann/json.hpp>

#include "shell/promo/headless_promo.hpp"
#include "testing/app_process.hpp"
#include "testing/local_server_stand_ins.hpp"
#include "testing/private_desktop.hpp"
#include "testing/stalling_http_server.hpp"

namespace fs = std::filesystem;
using testing_support::AppProcess;
using namespace std::chrono_literals;

namespace {

TEST(RedactAuthArg, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"kestrova://cb?code=abc&state=x", "kestrova://cb?code=<redacted>&state=x"},
      {"kestrova://cb#access_token=tok#frag", "kestrova://cb#access_token=<redacted>#frag"},
      {"x?id_token=a&id_token=b", "x?id_token=<redacted>&id_token=<redacted>"},
      {"x?code=&state=1", "x?code=<redacted>&state=1"},
      {"x?code=ab#cd&next=1", "x?code=<redacted>&next=1"},
      {"--flag=value", "--flag=value"},
      {"", ""},
      // A longer key that ends in "code" matches too: no word boundaries.
      {"auth_code=zz", "auth_code=<redacted>"},
      {"refresh_token=r1&access_token=a1", "refresh_token=<redacted>&access_token=<redacted>"},
      // Each key is one pass over the output of the previous one.
      {"code=1&code=2#x", "code=<redacted>&code=<redacted>#x"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::startup::redact_auth_arg(c.in), c.out) << c.in;
}

TEST(ListNotation, QuotesAndEscapes) {
  EXPECT_EQ(shell::startup::list_notation({}), "[]");
  EXPECT_EQ(shell::startup::list_notation({"app", "a \"b\"", "c\\d", "e\nf\x01"}),
            "[\"app\", \"a \\\"b\\\"\", \"c\\\\d\", \"e\\nf\\u{1}\"]");
  EXPECT_EQ(shell::startup::list_notation({std::string("g\0h\x7f", 4)}), "[\"g\\0h\\u{7f}\"]");
}

// ---- the built program ----------------------------------------------------------------

// Logged by the set-up step, once SIGTERM asks the application to exit.
const char* kSetUpLine = "deep link schemes are registered by the macOS app bundle";

const char* kOnnxVerified = "Bundled ONNX Runtime verified: CPUExecutionProvider is available\n";

TEST(ProcessEntry, VerifyOnnxRuntimeIsOneLineAndNoLogFolder) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verify-onnx-runtime"},
        std::vector<std::string>{"--kestrova-game-scene-worker", "req", "resp", "--verify-onnx-runtime"},
        std::vector<std::string>{"--headless-auto-promo", "--verify-onnx-runtime"}}) {
    AppProcess app;
    EXPECT_EQ(app.run(args), 0) << args[0] << app.err();
    EXPECT_EQ(app.out(), kOnnxVerified);
    EXPECT_EQ(app.err(), "");
    EXPECT_FALSE(fs::exists(app.data_dir())) << "no log folder, no crash folder";
  }
}

// `--help` and `--version` answer on the console and end, with no display and nothing written:
// no log, no crash archive, no window.
TEST(ProcessEntry, HelpAndVersionAnswerOnTheConsole) {
  struct Case {
    std::string flag;
    std::string out_starts;
  };
  const Case cases[] = {
      {"--version", std::string("Kestrova ") + KESTROVA_VERSION + "\n"},
      {"--help", "Usage: app [kestrova:<link>]\n"},
      {"-h", "Usage: app [kestrova:<link>]\n"},
  };
  for (const Case& c : cases) {
    AppProcess app;
    EXPECT_EQ(app.run({c.flag}), 0) << c.flag << app.err();
    EXPECT_EQ(app.out().rfind(c.out_starts, 0), 0u) << c.flag << ": " << app.out();
    EXPECT_EQ(app.err(), "") << c.flag;
    EXPECT_FALSE(fs::exists(app.data_dir())) << c.flag << ": nothing written";
  }
  AppProcess help;
  ASSERT_EQ(help.run({"--help"}), 0);
  for (const char* mode : {"--headless-auto-promo", "--headless-pipeline", "--choose-local-ai-runtime", "--version"})
    EXPECT_NE(help.out().find(mode), std::string::npos) << mode;
}

// The data folder holds nothing but the (empty) crash-report archive.
bool only_crash_archive(const AppProcess& app) {
  if (!fs::is_directory(app.data_dir() / "crashs") || !fs::is_empty(app.data_dir() / "crashs")) return false;
  for (const auto& entry : fs::directory_iterator(app.data_dir()))
    if (entry.path().filename() != "crashs") return false;
  return true;
}

TEST(ProcessEntry, VerifyOnnxRuntimeReportsTheLoadersReason) {
  AppProcess app;
  const fs::path program = testing_support::copy_program(app.home() / "bin");

  // Not a library at all.
  { std::ofstream(program.parent_path() / "libonnxruntime.so") << "not a library"; }
  EXPECT_EQ(app.run({"--verify-onnx-runtime"}, program), 1);
  EXPECT_TRUE(app.err().starts_with("ONNX Runtime verification failed: Cannot load the bundled ONNX Runtime: "))
      << app.err();
  const std::string err = app.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // A library that exports the entry but offers no API table.
  const fs::path source = app.home() / "ort.c";
  { std::ofstream(source) << "void* OrtGetApiBase(void) { return 0; }\n"; }
  const std::string compile =
      "cc -shared -fPIC -o '" + (program.parent_path() / "libonnxruntime.so").string() + "' '" + source.string() + "'";
  ASSERT_EQ(std::system(compile.c_str()), 0);
  EXPECT_EQ(app.run({"--verify-onnx-runtime"}, program), 1);
  EXPECT_EQ(
      app.err(),
      "ONNX Runtime verification failed: Cannot load the bundled ONNX Runtime: the library offers no API table\n");
  EXPECT_EQ(app.out(), "");
}

TEST(ProcessEntry, WorkerModes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool publishes = false;
  } cases[] = {
      {{"--kestrova-game-scene-worker", "request.json"}, 2},
      {{"--kestrova-game-scene-worker"}, 2},
      {{"--kestrova-face-detection-worker", "request.json"}, 2},
      {{"--kestrova-speaker-diarization-worker", "request.json"}, 2},
      // With their files, every worker publishes the error of its missing request.
      {{"--kestrova-game-scene-worker", "request.json", "response.json"}, 0, true},
      {{"--kestrova-speaker-diarization-worker", "request.json", "response.json"}, 0, true},
      {{"--kestrova-face-detection-worker", "request.json", "response.json"}, 0, true},
      {{"--kestrova-game-identity-worker", "request.json", "response.json", "progress"}, 0, true},
  };
  for (const auto& c : cases) {
    AppProcess app;
    EXPECT_EQ(app.run(c.args), c.code) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(app.out(), "");
    EXPECT_EQ(app.err(), testing_support::crash_report_line(app)) << c.args[0];
    EXPECT_FALSE(fs::exists(app.data_dir() / "logs")) << "workers run before the log session";
    EXPECT_EQ(fs::exists(app.home() / "response.json"), c.publishes) << c.args[0];
  }
}

// A worker's response or progress file named so that writing it would replace its request
// (the request itself, another spelling, a symbolic or a hard link to it), a folder, or the
// same file twice: refused with 2 before any work, the request byte for byte what it was.
TEST(ProcessEntry, WorkerAnswersNeverReplaceTheirRequests) {
  struct Worker {
    const char* flag;
    bool progress;  // it writes a progress file too
  } workers[] = {
      {"--kestrova-game-scene-worker", false},
      {"--kestrova-face-detection-worker", false},
      {"--kestrova-speaker-diarization-worker", false},
      {"--kestrova-game-identity-worker", true},
  };
  struct Place {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& home)> outputs;  // response, progress
  } places[] = {
      {"the request",
       [](const fs::path& h) {
         return std::vector<std::string>{(h / "request.json").string(), (h / "p").string()};
       }},
      {"another spelling of it",
       [](const fs::path& h) {
         fs::create_directories(h / "sub");
         return std::vector<std::string>{(h / "sub" / ".." / "." / "request.json").string(), (h / "p").string()};
       }},
      {"a link to it",
       [](const fs::path& h) {
         fs::create_symlink(h / "request.json", h / "link.json");
         return std::vector<std::string>{(h / "link.json").string(), (h / "p").string()};
       }},
      {"a hard link to it",
       [](const fs::path& h) {
         fs::create_hard_link(h / "request.json", h / "hard.json");
         return std::vector<std::string>{(h / "hard.json").string(), (h / "p").string()};
       }},
      {"a folder",
       [](const fs::path& h) {
         fs::create_directories(h / "answers");
         return std::vector<std::string>{(h / "answers").string(), (h / "p").string()};
       }},
      {"the progress file as the request",
       [](const fs::path& h) {
         return std::vector<std::string>{(h / "r.json").string(), (h / "request.json").string()};
       }},
      {"response and progress one file",
       [](const fs::path& h) {
         return std::vector<std::string>{(h / "r.json").string(), (h / "r.json").string()};
       }},
  };
  const std::string request = "{\"frames\": [" + std::string(1 << 20, ' ') + "]}";
  for (const Worker& worker : workers) {
    for (const Place& place : places) {
      const bool about_progress = std::string(place.name).find("progress") != std::string::npos;
      if (about_progress && !worker.progress) continue;
      SCOPED_TRACE(std::string(worker.flag) + " with its output named as " + place.name);
      AppProcess app;
      std::ofstream(app.home() / "request.json", std::ios::binary) << request;
      const auto outputs = place.outputs(app.home());
      std::vector<std::string> args{worker.flag, (app.home() / "request.json").string(), outputs[0]};
      if (worker.progress) args.push_back(outputs[1]);
      EXPECT_EQ(app.run(args), 2);
      std::ifstream in(app.home() / "request.json", std::ios::binary);
      EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == request) << "the request changed";
      EXPECT_NE(app.err().find("The output "), std::string::npos) << app.err();
      EXPECT_FALSE(fs::exists(app.home() / "r.json"));
    }
  }
}

// Every worker flag followed by fewer paths than its worker needs ends the process with 2 and
// prints nothing: it never becomes a desktop start (no log session, no state, no window).
TEST(ProcessEntry, WorkerFlagsWithMissingPathsExitWithTwoAndStartNothing) {
  struct Case {
    const char* flag;
    size_t paths;  // how many paths the worker needs
  } cases[] = {
      {"--kestrova-game-identity-worker", 3},
      {"--kestrova-game-scene-worker", 2},
      {"--kestrova-face-detection-worker", 2},
      {"--kestrova-speaker-diarization-worker", 2},
  };
  const char* names[] = {"request.json", "response.json", "progress.json"};
  for (const auto& c : cases) {
    for (size_t given = 0; given < c.paths; ++given) {
      std::vector<std::string> args{c.flag};
      for (size_t i = 0; i < given; ++i) args.push_back(names[i]);
      AppProcess app;
      // A desktop start would run until it is told to quit: the bound only catches that.
      ASSERT_TRUE(app.start(args));
      EXPECT_EQ(app.wait(), 2) << c.flag << " with " << given << " paths";
      EXPECT_EQ(app.out(), "") << c.flag;
      EXPECT_EQ(app.err(), testing_support::crash_report_line(app)) << c.flag;
      EXPECT_TRUE(only_crash_archive(app)) << c.flag << " with " << given << " paths started the desktop";
    }
  }
}

TEST(ProcessEntry, MalformedPromoRequestsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--headless-auto-promo"}, "--headless-auto-promo requires --input <video>"},
      {{"--headless-auto-promo", "--input", "v.mp4", "--kestrova-game-scene-worker", "a", "b"},
       "--headless-auto-promo requires --report <json>"},
      {{"--kestrova-game-scene-worker", "a", "b", "--headless-auto-promo", "--input", "v.mp4", "--report", "r.json",
        "--clip-count", "x"},
       "Invalid --clip-count: invalid digit found in string"},
      {{"--headless-auto-promo", "--input", "v.mp4", "--report", "r.json", "--clip-count"},
       "--clip-count requires a whole number of clips\n" + std::string(shell::promo::kUsage)},
      {{"--headless-auto-promo", "--input", "v.mp4", "--report", "r.json", "--verbose"},
       "Unknown option --verbose\n" + std::string(shell::promo::kUsage)},
  };
  for (const auto& c : cases) {
    AppProcess app;
    EXPECT_EQ(app.run(c.args), 2);
    EXPECT_EQ(app.err(), testing_support::crash_report_line(app) + "Headless promo failed: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(app.data_dir() / "logs"));
  }
}

// Crash reports are archived before any mode runs, workers included; only the ONNX Runtime
// check leaves them alone (see above).
TEST(ProcessEntry, ArchivesThisApplicationsCrashReportsBeforeTheModes) {
  AppProcess app;
  const fs::path reports = app.data_dir() / "DiagnosticReports";
  fs::create_directories(reports);
  { std::ofstream(reports / "Kestrova-2026-12-01-101010.ips") << "{\"bundleID\":\"com.kestrova.app\"}\nbody\n"; }
  { std::ofstream(reports / "Other-2026-12-01-101010.ips") << "{\"bundleID\":\"org.other\"}\n"; }
  EXPECT_EQ(app.run({"--kestrova-game-scene-worker"}), 2);
  EXPECT_EQ(app.err(), testing_support::crash_report_line(app, 1));
  EXPECT_TRUE(fs::exists(app.data_dir() / "crashs" / "Kestrova-2026-12-01-101010.ips"));
  EXPECT_FALSE(fs::exists(app.data_dir() / "crashs" / "Other-2026-12-01-101010.ips"));
  // The next start finds nothing new.
  EXPECT_EQ(app.run({"--kestrova-game-scene-worker"}), 2);
  EXPECT_EQ(app.err(), testing_support::crash_report_line(app, 0));
}

TEST(ProcessEntry, PromoModeRunsWithoutWindowsAndEndsWithItsStatus) {
  AppProcess app;
  EXPECT_EQ(app.run({"--headless-auto-promo", "--input", "missing.mp4", "--report", "out/report.json"}), 1);
  EXPECT_TRUE(app.err().starts_with(testing_support::crash_report_line(app) +
                                    "Headless promo failed: Input video not found: missing.mp4 ("))
      << app.err();
  EXPECT_NE(app.log().find("[info] [app] startup args count=6"), std::string::npos) << "the promo mode logs";
  EXPECT_EQ(app.log().find("deep link schemes"), std::string::npos) << "no desktop set-up";

  { std::ofstream(app.home() / "video.mp4") << "x"; }
  EXPECT_EQ(app.run({"--headless-auto-promo", "--input", "video.mp4", "--report", "r.json", "--clip-count", "0"}), 1);
  // A file that is no video: the fresh analysis fails at once, before its first media step.
  EXPECT_NE(app.err().find("Headless promo failed: The source video cannot be opened; the file is damaged, "
                           "incomplete or not a video"),
            std::string::npos)
      << app.err();
  EXPECT_EQ(app.out().find("Analysis "), std::string::npos) << "no analysis step ran";
  EXPECT_NE(
      app.out().find("Starting Kestrova candidate-stage Graph for " + fs::canonical(app.home() / "video.mp4").string()),
      std::string::npos)
      << app.out();
}

TEST(ProcessEntry, DesktopStartLogsTheStartAndQuitsOnTerm) {
  AppProcess app;
  fs::create_directories(app.data_dir() / "preview-renders" / "old");
  { std::ofstream(app.data_dir() / "preview-render-queue.json") << "[]"; }
  ASSERT_TRUE(app.start({}));
  ASSERT_TRUE(app.wait_for_log(kSetUpLine)) << app.err() << app.log();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << app.err();

  const std::string log = app.log();
  EXPECT_NE(log.find("[info] [app] starting Kestrova client version=2.2.9"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] [app] startup args count=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] [app] current_exe resolved file_ext=\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] [app] current_dir resolved\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("[warn] [app] executable=" + testing_support::app_binary().string() + " in_app_folder=false"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("legacy"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(app.data_dir() / "preview-renders"));
  EXPECT_FALSE(fs::exists(app.data_dir() / "preview-render-queue.json"));
}

// A worker flag after another argument is no worker; the other argument is an option the
// program does not know, so nothing starts.
TEST(ProcessEntry, SceneWorkerFlagAfterAnotherArgumentIsNotAWorker) {
  AppProcess app;
  ASSERT_TRUE(app.start({"--other", "--kestrova-game-scene-worker", "request.json"}));
  EXPECT_EQ(app.wait(), 2);
  EXPECT_EQ(app.err(), testing_support::crash_report_line(app) + "Unknown option --other\n" +
                           app.err().substr(app.err().find("Usage: app")));
  EXPECT_TRUE(only_crash_archive(app)) << "something started";
  EXPECT_FALSE(fs::exists(app.home() / "request.json"));
}

// Every command line the program does not understand ends with 2, the reason and a usage line
// on standard error, before anything starts (no log, no state, no window, no analysis).
TEST(ProcessEntry, CommandLinesItDoesNotUnderstandAreRefusedBeforeAnythingStarts) {
  const std::string promo_usage = std::string(shell::promo::kUsage);
  enum Usage { kPromo, kProgram, kRuntimeChoice };
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    Usage usage;
  } cases[] = {
      {{"--headless-auto-promo", "--report", "--input", "v.mp4"},
       "--report requires a report file, not the option --input",
       kPromo},
      {{"--headless-auto-promo", "--input", "--report", "r.json"},
       "--input requires a video file, not the option --report",
       kPromo},
      {{"--headless-auto-promo", "--report", "r.json", "--input"}, "--input requires a video file", kPromo},
      {{"--headless-auto-promo", "--input", "v.mp4", "--report", "r.json", "--profanity-list"},
       "--profanity-list requires a profanity list file",
       kPromo},
      {{"--headless-auto-promo", "--input", "v.mp4", "--report", "r.json", "--clip-count", "--profanity-filter"},
       "--clip-count requires a whole number of clips, not the option --profanity-filter",
       kPromo},
      {{"--headless-auto-promo", "--input", "v.mp4", "--report", "r.json", "stray"},
       "Unexpected argument stray",
       kPromo},
      {{"--headless-auto-promo", "--input", "v.mp4", "--input", "w.mp4", "--report", "r.json"},
       "--input is given twice",
       kPromo},
      {{"--headless-auto-promo", "--headless-auto-promo", "--input", "v.mp4", "--report", "r.json"},
       "--headless-auto-promo is given twice",
       kPromo},
      {{"--headless-auto-promo", "--input", "v.mp4", "--report", "r.json", "--profanity-filter", "--profanity-filter"},
       "--profanity-filter is given twice",
       kPromo},
      {{"--bogus-flag"}, "Unknown option --bogus-flag", kProgram},
      {{"kestrova://open", "--bogus-flag"}, "Unknown option --bogus-flag", kProgram},
      {{"a-video.mp4"}, "Unexpected argument a-video.mp4", kProgram},
      {{"--allow-automation", "--allow-automation"}, "--allow-automation is given twice", kProgram},
      {{"--help", "x"}, "--help stands alone", kProgram},
      {{"x", "--version"}, "--version stands alone", kProgram},
      {{"--choose-local-ai-runtime"}, "--choose-local-ai-runtime requires a folder", kRuntimeChoice},
      {{"--choose-local-ai-runtime", "--help"}, "--help stands alone", kProgram},
      {{"--choose-local-ai-runtime", "--x"},
       "--choose-local-ai-runtime requires a folder, not the option --x",
       kRuntimeChoice},
      {{"--choose-local-ai-runtime", "a", "b"}, "Unexpected argument b", kRuntimeChoice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shell::startup::list_notation(c.args));
    AppProcess app;
    std::ofstream(app.home() / "v.mp4") << "not looked at";
    // A start that went on would run until told to quit: the bound only catches that.
    ASSERT_TRUE(app.start(c.args));
    EXPECT_EQ(app.wait(), 2);
    const std::string err = app.err();
    if (c.usage == kPromo) {
      EXPECT_TRUE(err.ends_with("Headless promo failed: " + c.reason + "\n" + promo_usage + "\n")) << err;
    } else if (c.usage == kProgram) {
      EXPECT_NE(err.find(c.reason + "\nUsage: app [kestrova:<link>]\n"), std::string::npos) << err;
    } else {
      EXPECT_TRUE(err.ends_with(c.reason + "\nusage: --choose-local-ai-runtime <folder holding whisper-server and "
                                           "llama-server>\n"))
          << err;
    }
    EXPECT_EQ(app.out(), "");
    EXPECT_FALSE(fs::exists(app.data_dir() / "logs")) << "a log session started";
    EXPECT_FALSE(fs::exists(app.data_dir() / "tasks")) << "an analysis started";
    EXPECT_FALSE(fs::exists(app.home() / "r.json")) << "a report was written";
    EXPECT_FALSE(fs::exists(app.home() / "--input")) << "a flag became a file";
  }
}

TEST(ProcessEntry, StartDefersToAnInstallingUpdateHelper) {
  AppProcess app;
  const fs::path updater = app.data_dir() / "updater";
  fs::create_directories(updater);
  { std::ofstream(updater / "installing") << ""; }
  // The helper holds the lock (an open file description of this process).
  int fd = ::open((updater / "update.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(app.run({}), 0);
  EXPECT_NE(app.log().find("[info] [update] startup deferred while update helper installs the prepared version"),
            std::string::npos);
  EXPECT_EQ(app.log().find("starting Kestrova client"), std::string::npos);
  std::ifstream marker(updater / "relaunch-after-install");
  std::string text((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(text, "1");
  EXPECT_FALSE(fs::exists(app.data_dir() / "state.json"));
  ::close(fd);

  // Without a helper holding the lock the start goes on.
  fs::remove(updater / "relaunch-after-install");
  ASSERT_TRUE(app.start({}));
  ASSERT_TRUE(app.wait_for_log(kSetUpLine)) << app.err();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_FALSE(fs::exists(updater / "relaunch-after-install"));
}

// An exit request as the check of the game classifier's release host starts (the set-up step
// starts it right after its log line; the host takes the connection and never answers the TLS
// handshake): the program ends with 0 whatever that thread is doing in the TLS library as the
// process ends. The thread's timing varies, so the request is made a few times.
TEST(ProcessEntry, AnExitWhileTheReleaseCheckConnectsEndsWithZero) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    testing_support::StallingHttpServer release_host;
    AppProcess app;
    app.env()["KESTROVA_GAME_CLASSIFIER_BASE_URL"] = "https://127.0.0.1:" + std::to_string(release_host.port());
    ASSERT_TRUE(app.start({}));
    ASSERT_TRUE(app.wait_for_log(kSetUpLine)) << app.err();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.err();
  }
}

}  // namespace

namespace {

// Two starts of the program on one private session bus: the second hands its arguments to the
// first and ends; the first logs them redacted and brings its window up. On the GTK backend
// (an X server) and on the headless one (KESTROVA_HEADLESS=1, no display at all).
TEST(ProcessEntry, SecondStartReachesTheRunningInstanceOnTheSessionBus) {
  testing_support::PrivateDesktop session;
  ASSERT_TRUE(session.running()) << session.error();
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "gtk");
    AppProcess primary;
    auto use_session = [&](AppProcess& app) {
      if (!headless) app.env().erase("KESTROVA_HEADLESS");
      for (const auto& entry : session.env()) {
        auto eq = entry.find('=');
        if (headless && entry.starts_with("DISPLAY=")) continue;
        app.env()[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    };
    use_session(primary);
    ASSERT_TRUE(primary.start({}));
    ASSERT_TRUE(primary.wait_for_log(kSetUpLine)) << primary.err();

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"kestrova://cb?code=abc&state=x"}}) {
      AppProcess later;
      use_session(later);
      // The same data folder as the first start: one user.
      later.env()["XDG_DATA_HOME"] = primary.env()["XDG_DATA_HOME"];
      EXPECT_EQ(later.run(args), 0) << later.err();
      EXPECT_FALSE(fs::exists(later.data_dir())) << "a second start touches no state of its own";
    }
    const std::string app_path = testing_support::app_binary().string();
    ASSERT_TRUE(primary.wait_for_log("args_count=2")) << primary.log();
    primary.signal(SIGTERM);
    EXPECT_EQ(primary.wait(), 0) << primary.err();

    const std::string log = primary.log();
    EXPECT_NE(log.find("[info] [app] secondary app instance routed to primary cwd="), std::string::npos) << log;
    EXPECT_NE(log.find("args_count=1 args=[\"" + app_path + "\"]"), std::string::npos) << log;
    EXPECT_NE(log.find("args_count=2 args=[\"" + app_path + "\", \"kestrova://cb?code=<redacted>&state=x\"]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("code=abc"), std::string::npos) << "the link is never logged with its code";
    EXPECT_EQ(log.find("main window not found"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to"), std::string::npos) << log;
  }
}

// `--choose-local-ai-runtime <folder>` makes the folder's servers the user's own: 0 when both
// are chosen (and recorded with their digests), 1 when the folder is refused (the earlier
// choice stays), 2 without exactly one folder. It never starts the desktop.
TEST(ProcessEntry, ChoosingALocalAiRuntimeFolderExitsWithItsOutcome) {
  testing_support::LocalServerStandIns servers;
  const fs::path whisper = servers.install("whisper-server");
  const fs::path llama = servers.install("llama-server");
  AppProcess app;
  const fs::path empty = app.home() / "empty";
  fs::create_directories(empty);
  const fs::path record_path = app.data_dir() / "local-ai-user-files.json";
  const auto record = [&] {
    std::ifstream in(record_path);
    return nlohmann::json::parse(in, nullptr, false);
  };

  ASSERT_EQ(app.run({"--choose-local-ai-runtime", servers.folder().string()}), 0) << app.err();
  EXPECT_NE(app.out().find("chose " + whisper.string() + " (sha256 "), std::string::npos) << app.out();
  EXPECT_NE(app.out().find("chose " + llama.string() + " (sha256 "), std::string::npos) << app.out();
  const nlohmann::json chosen = record();
  ASSERT_TRUE(chosen.is_object()) << "no record at " << record_path;
  EXPECT_EQ(chosen["whisperServer"]["path"], whisper.string()) << chosen.dump();
  EXPECT_EQ(chosen["llamaServer"]["path"], llama.string()) << chosen.dump();
  EXPECT_EQ(chosen["llamaServer"]["sha256"].get<std::string>().size(), 64u) << chosen.dump();

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--choose-local-ai-runtime", empty.string()},
       1,
       "Cannot use " + empty.string() +
           " as the local AI runtime folder: it holds neither whisper-server nor llama-server (also looked in its bin "
           "folder)\n"},
      {{"--choose-local-ai-runtime"},
       2,
       "usage: --choose-local-ai-runtime <folder holding whisper-server and llama-server>\n"},
      {{"--choose-local-ai-runtime", empty.string(), servers.folder().string()},
       2,
       "usage: --choose-local-ai-runtime <folder holding whisper-server and llama-server>\n"},
  };
  for (const Case& c : cases) {
    AppProcess again;
    again.env()["XDG_DATA_HOME"] = app.env()["XDG_DATA_HOME"];
    ASSERT_TRUE(again.start(c.args));
    EXPECT_EQ(again.wait(), c.code) << c.args.size() << " arguments: " << again.err();
    EXPECT_NE(again.err().find(c.err), std::string::npos) << again.err();
    EXPECT_EQ(again.out(), "");
    EXPECT_EQ(record(), chosen) << "the earlier choice stays";
  }
  EXPECT_TRUE(servers.starts("whisper-server").empty()) << "choosing runs only the servers' --help";
  EXPECT_TRUE(servers.starts("llama-server").empty());
}

}  // namespace
