#pragma once
// Process entry of `app`: decides, before any window, log session or shared state exists,
// which mode an invocation is, in this order: the ONNX Runtime check (`--verify-onnx-runtime`
// anywhere), the headless pipeline, the headless promo request, the four worker modes; then
// the desktop start (or the promo mode when a promo request was found).
#include <string>
#include <string_view>
#include <vector>

namespace shell::startup {

// The whole program: returns the process exit status.
int main(int argc, char** argv);

// A copy of `arg` with the value of every "code=", "access_token=", "refresh_token=" and
// "id_token=" pair replaced by "<redacted>" (a value ends before the next "&", else before
// the next "#", else at the end). Used before arguments of a second start are logged.
std::string redact_auth_arg(std::string_view arg);

// The arguments in list notation: ["a", "b \"c\""].
std::string list_notation(const std::vector<std::string>& args);

}  // namespace shell::startup
