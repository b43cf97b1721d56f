#include "shell/startup/app_main.hpp"

#include "common/json/json_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell/windows/app_context.hpp"
#include "shell/startup/app_startup.hpp"
#include "common/json/json_record.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "pipeline/headless_pipeline.hpp"
#include "shell/promo/headless_promo.hpp"
#include "media/kestrova_ffi.hpp"
#include "perception/game_scene/local_game_scene.hpp"
#include "common/log/logger.hpp"
#include "common/files/paths.hpp"
#include "desktop/framework/framework_commands.hpp"
#include "local_ai/user_files/user_files.hpp"
#include "perception/face_detection/local_face_detection.hpp"
#include "perception/game_identity/local_game_identity.hpp"
#include "perception/speaker_diarization/local_speaker_diarization.hpp"
#include "runtime/runtime.hpp"
#include "service/crash_dump.hpp"
#include "service/update_helper.hpp"

namespace shell::startup {
namespace fs = std::filesystem;

std::string redact_auth_arg(std::string_view arg) {
  std::string text(arg);
  for (std::string_view key : {"code", "access_token", "refresh_token", "id_token"}) {
    const std::string needle = std::string(key) + "=";
    std::string out;
    size_t from = 0;
    for (;;) {
      size_t at = text.find(needle, from);
      if (at == std::string::npos) break;
      size_t value_start = at + needle.size();
      out.append(text, from, value_start - from);
      out += "<redacted>";
      size_t end = text.find('&', value_start);
      if (end == std::string::npos) end = text.find('#', value_start);
      if (end == std::string::npos) end = text.size();
      from = end;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string list_notation(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += common::json::debug_quote(args[i]);
  }
  return out + "]";
}

namespace {

// Whether the program runs from an installed application folder: bin/<program> beside
// share/kestrova, the layout `cmake --install` makes.
bool in_installed_folder(const fs::path& exe) {
  const fs::path bin = exe.parent_path();
  std::error_code ec;
  return bin.filename() == "bin" && fs::is_directory(bin.parent_path() / "share" / "kestrova", ec);
}

// The start facts of the log, after the session is open.
void log_start_facts(size_t arg_count) {
  common::log::write_line("info", "app", std::string("starting Kestrova client version=") + shell::windows::kVersion);
  common::log::write_line("info", "app", "startup args count=" + std::to_string(arg_count));
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    common::log::write_line("warn", "app", "current_exe failed: " + ec.message());
  } else {
    std::string ext = exe.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!common::text::is_valid_utf8(ext)) ext.clear();
    common::log::write_line("info", "app", "current_exe resolved file_ext=" + ext);
  }
  (void)fs::current_path(ec);
  if (ec) {
    common::log::write_line("warn", "app", "current_dir failed: " + ec.message());
  } else {
    common::log::write_line("info", "app", "current_dir resolved");
  }
  std::error_code again;
  fs::path exe_again = fs::read_symlink("/proc/self/exe", again);
  if (!again) {
    const bool installed = in_installed_folder(exe_again);
    common::log::write_line(installed ? "info" : "warn", "app",
                            "executable=" + exe_again.string() + " in_app_folder=" + (installed ? "true" : "false"));
  }
}

constexpr const char* kRuntimeChoiceUsage =
    "usage: --choose-local-ai-runtime <folder holding whisper-server and llama-server>\n";

// `--choose-local-ai-runtime <folder>`: the user's own whisper-server and llama-server in the
// folder become the local AI servers, checked and recorded as a choice in the settings is.
// Exit status 0 when chosen, 1 when refused, 2 without a folder.
int choose_local_ai_runtime(const common::files::AppPaths& folders, std::shared_ptr<common::log::SessionLog> log,
                            const std::vector<std::string>& rest) {
  if (rest.size() != 2) {
    std::fprintf(stderr, "%s", kRuntimeChoiceUsage);
    return 2;
  }
  auto data_dir = folders.data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "%s\n", data_dir.error().message().c_str());
    return 1;
  }
  runtime::Runtime rt(folders, std::move(log));
  local_ai::user_files::UserFiles files(*data_dir, {.workers = &rt.workers});
  auto chosen = files.choose_runtime_folder(std::filesystem::absolute(rest[1]));
  if (!chosen) {
    std::fprintf(stderr, "%s\n", chosen.error().message().c_str());
    return 1;
  }
  for (const auto& file : {chosen->whisperServer, chosen->llamaServer})
    if (file) std::printf("chose %s (sha256 %s)\n", file->path.c_str(), file->sha256.c_str());
  return 0;
}

// The usage text of `--help`: the modes a person starts from a terminal.
constexpr const char* kUsage =
    "Usage: app [kestrova:<link>]\n"
    "       app --headless-auto-promo --input <video> --report <json> [--clip-count <1-3>]\n"
    "           [--profanity-list <file>] [--profanity-filter]\n"
    "       app --headless-pipeline candidate-recall --workspace <folder> --ground-truth <json> [options]\n"
    "       app --choose-local-ai-runtime <folder holding whisper-server and llama-server>\n"
    "       app --verify-onnx-runtime\n"
    "       app --help | --version\n"
    "\n"
    "Without options, opens the Kestrova window (a kestrova: link is handed to it).\n"
    "--headless-auto-promo  analyses a video and renders its highlight clips without a window\n"
    "--headless-pipeline    runs the candidate-recall evaluation over a workspace\n"
    "--choose-local-ai-runtime  makes the servers in the folder the local AI servers\n"
    "--verify-onnx-runtime  checks that the ONNX Runtime library loads\n"
    "--help                 prints this text\n"
    "--version              prints the program's name and version\n";

// A command line the program does not understand: the reason and the usage on standard error,
// exit status 2, and nothing started.
int refuse_command_line(const std::string& reason, const char* usage = kUsage) {
  std::fprintf(stderr, "%s\n%s", reason.c_str(), usage);
  return 2;
}

// `--help` and `--version` as the only argument: answered on the console before anything
// else starts (no display, log session or data folder is needed); with anything beside them,
// the command line is refused. Nothing otherwise.
std::optional<int> console_answer(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args.size() != 2 && (args[i] == "--version" || args[i] == "--help" || args[i] == "-h"))
      return refuse_command_line(args[i] + " stands alone");
  if (args.size() != 2) return std::nullopt;
  if (args[1] == "--version") {
    std::printf("%s %s\n", shell::windows::kProductName, shell::windows::kVersion);
    return 0;
  }
  if (args[1] == "--help" || args[1] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return std::nullopt;
}

// What the desktop start takes: kestrova: links (handed to the window as deep links) and the
// automation switch, once. Anything else is refused: an unknown option, a word that is no
// link, a repeated switch.
std::optional<std::string> refused_desktop_argument(const std::vector<std::string>& rest) {
  bool automation = false;
  for (const std::string& arg : rest) {
    if (arg == shell::startup::kAllowAutomation) {
      if (automation) return arg + " is given twice";
      automation = true;
      continue;
    }
    if (common::text::to_lower_ascii(std::string_view(arg).substr(0, 9)) == "kestrova:") continue;
    return arg.starts_with("-") ? "Unknown option " + arg : "Unexpected argument " + arg;
  }
  return std::nullopt;
}

// `--choose-local-ai-runtime` takes exactly one folder, which is no option.
std::optional<std::string> refused_runtime_choice(const std::vector<std::string>& rest) {
  if (rest.size() == 2 && !rest[1].starts_with("--")) return std::nullopt;
  if (rest.size() < 2) return "--choose-local-ai-runtime requires a folder";
  if (rest[1].starts_with("--")) return "--choose-local-ai-runtime requires a folder, not the option " + rest[1];
  return "Unexpected argument " + rest[2];
}

// The worker modes the program starts itself in (`rest`: the arguments after the program's
// name; `raw`: all of them as given, for the workers' paths): the worker's exit status, or none
// when the command line asks for no worker.
std::optional<int> worker_answer(const common::files::AppPaths& folders, const std::vector<std::string>& rest,
                                 const std::vector<std::string>& raw) {
  const std::vector<std::string> raw_rest(raw.begin() + (raw.empty() ? 0 : 1), raw.end());
  if (auto code = perception::game_identity::run_worker_from_args(raw_rest, folders.resource)) return *code;
  if (!rest.empty() && rest[0] == "--kestrova-game-scene-worker") {
    if (raw_rest.size() < 3) return 2;
    return perception::game_scene::run_worker_entry(raw_rest[1], raw_rest[2], folders.resource);
  }
  if (!rest.empty() && rest[0] == "--kestrova-face-detection-worker") {
    if (raw_rest.size() < 3) return 2;
    return perception::face_detection::run_worker_entry(raw_rest[1], raw_rest[2], folders.resource);
  }
  if (auto code = perception::speaker_diarization::run_worker_from_args(
          folders,
          perception::speaker_diarization::model_choices(
              std::getenv(perception::speaker_diarization::kSegmentationOverrideVariable),
              std::getenv(perception::speaker_diarization::kEmbeddingOverrideVariable), nullptr),
          raw_rest))
    return *code;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Flags are compared on the arguments with invalid UTF-8 replaced; worker paths stay raw.
  std::vector<std::string> args;
  std::vector<std::string> raw;
  for (int i = 0; i < argc; ++i) {
    args.push_back(common::text::lossy_utf8(argv[i]));
    raw.emplace_back(argv[i]);
  }
  // The program's folders, read from the environment here once; every mode below is handed
  // them (or the part it needs) and reads none itself.
  const common::files::AppPaths folders = common::files::AppPaths::from_environment();
  for (const auto& arg : args)
    if (arg == "--verify-onnx-runtime") return perception::game_scene::verify_onnx_runtime(folders.resource);
  if (auto code = console_answer(args)) return *code;

  // Every other mode, workers and headless runs included, archives new crash reports first.
  service::install_crash_reports(folders, std::getenv(std::string(service::kSourceFolderVariable).c_str()),
                                 shell::windows::kBundleIdentifier);

  if (auto code = pipeline::run_from_args(folders, argc, argv)) return *code;

  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto promo = shell::promo::parse_request(rest);
  if (!promo) {
    std::fprintf(stderr, "Headless promo failed: %s\n", promo.error().message().c_str());
    return 2;
  }
  // A report that would replace the video, or that cannot be written, is refused before any
  // analysis starts.
  if (*promo)
    if (auto checked = shell::promo::check_report_path(**promo); !checked) {
      std::fprintf(stderr, "Headless promo failed: %s\n", checked.error().message().c_str());
      return 2;
    }

  if (auto code = worker_answer(folders, rest, raw)) return *code;
  // What no mode took is the desktop start's, or the runtime choice's: refused before any log,
  // state or window when the program does not understand it.
  const bool choosing_runtime = !rest.empty() && rest[0] == "--choose-local-ai-runtime";
  if (!*promo && choosing_runtime)
    if (auto refused = refused_runtime_choice(rest)) return refuse_command_line(*refused, kRuntimeChoiceUsage);
  if (!*promo && !choosing_runtime)
    if (auto refused = refused_desktop_argument(rest)) return refuse_command_line(*refused);

  // The session's log, opened once here before any thread starts. The free logging functions
  // write to it from now on: installed here for the early lines, then by the runtime object
  // the mode builds, which holds it and installs it for its own lifetime (this guard has
  // nothing left to remove from then on).
  const std::shared_ptr<common::log::SessionLog> log = common::log::open_session(folders.data);
  const common::log::InstalledSession early_log(log);
  if (log) media::connect_native_log(*log);

  if (service::defer_startup_for_active_update(folders)) {
    common::log::write_line("info", "update", "startup deferred while update helper installs the prepared version");
    return 0;
  }
  log_start_facts(args.size());
  if (!rest.empty() && rest[0] == "--choose-local-ai-runtime") return choose_local_ai_runtime(folders, log, rest);

  shell::startup::Options options;
  options.log = log;
  options.handle_signals = true;
  options.args = args;
  options.allow_automation = std::find(args.begin(), args.end(), shell::startup::kAllowAutomation) != args.end();
  options.base_folders = desktop::framework::resolve_base_folders({.home = std::getenv("HOME"),
                                                                   .data_home = std::getenv("XDG_DATA_HOME"),
                                                                   .config_home = std::getenv("XDG_CONFIG_HOME"),
                                                                   .cache_home = std::getenv("XDG_CACHE_HOME"),
                                                                   .runtime_dir = std::getenv("XDG_RUNTIME_DIR")});
  return shell::startup::run(folders, std::move(*promo), std::move(options));
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace shell::startup
