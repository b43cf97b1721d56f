#pragma once
// Process entry of `app`: decides, before any window, log session or shared state exists,
// which mode an invocation is, in this order: the ONNX Runtime check (`--verify-onnx-runtime`
// anywhere), `--help` or `--version` alone (answered on the console), the headless pipeline, the headless promo request, the four worker modes; then
// the desktop start (or the promo mode when a promo request was found).
#include <string>
#include <string_view>
#include <vector>

namespace shell::startup {

// The whole program: returns the process exit status.
int main(int argc, char** argv);

// Ends the process with `code` once `main` has returned: the C streams are flushed, and the
// process ends without the exit handlers and static destructors of the program and its
// libraries. Threads that were detached (the release-host check, telemetry sends, the idle
// guard, the pools of the executors) may still be running then; OpenSSL's exit cleanup, run
// under one of them in the middle of a TLS handshake, would crash the process that was
// exiting with `code`. What the program owns is stopped and destroyed before `main` returns.
[[noreturn]] void end_process(int code);

// A copy of `arg` with the value of every "code=", "access_token=", "refresh_token=" and
// "id_token=" pair replaced by "<redacted>" (a value ends before the next "&", else before
// the next "#", else at the end). Used before arguments of a second start are logged.
std::string redact_auth_arg(std::string_view arg);

// The arguments in list notation: ["a", "b \"c\""].
std::string list_notation(const std::vector<std::string>& args);

}  // namespace shell::startup
