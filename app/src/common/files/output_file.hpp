#pragma once
// The one rule for every file the program writes at a path it was given (the promo's report,
// exports and their companions, editor saves, renders): the output is checked against what the
// run reads before any work starts, and its bytes go to a new temporary beside it that one
// rename puts in place.
//
//   const std::vector<fs::path> inputs{source};
//   if (auto ok = common::files::check_output(output, inputs); !ok) return ok.error().message;  // nothing done
//   ... the work ...
//   if (auto written = common::files::replace_output(output, bytes); !written) ...
//
// Inputs are compared by identity (device and inode, links resolved), so another spelling, a
// symbolic or a hard link to an input are all the input. The temporary is created exclusively
// (O_EXCL|O_NOFOLLOW) under a name that did not exist, so nothing standing beside the output,
// a leftover link included, is ever written through.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::files {

enum class RefusalKind {
  SameAsInput,  // the output, or its "<output>.tmp", is one of the inputs
  Folder,       // the output names a folder (or a link to one)
  Unwritable,   // the folder the output goes into cannot be written (or created)
};

struct Refusal {
  RefusalKind kind;
  std::string message;  // in the program's words, naming the output
};

// Whether `output` may be written by a run that reads `inputs`; nothing is created. A missing
// folder on the way is fine when the nearest existing one can be written.
std::expected<void, Refusal> check_output(const std::filesystem::path& output,
                                          std::span<const std::filesystem::path> inputs);

// True when both name one existing file (device and inode, links followed).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A new temporary file beside `path`, created exclusively (O_EXCL|O_NOFOLLOW) under a name that
// did not exist (".<name>.<random>.tmp", or ".<stem>.<random>.tmp<extension>" with
// `keep_extension`, for a writer that chooses its format by the name), with `mode` under the
// umask; its descriptor, or the errno.
struct Temporary {
  int fd = -1;
  std::filesystem::path path;
};
std::expected<Temporary, int> create_temporary(const std::filesystem::path& path, mode_t mode = 0666,
                                               bool keep_extension = false);

// Creates or replaces `path` with `bytes` through a new temporary beside it (written, flushed,
// renamed over `path`), so a link standing at the name is replaced, never followed. On failure
// the temporary is removed and `path` is as it was; the error (failed) is the system's text.
std::expected<void, common::Error> replace_output(const std::filesystem::path& path, std::string_view bytes);

// How a finished output takes its place.
enum class Placement {
  Replace,  // renamed over whatever stands at the name (a file, a link: replaced, never followed)
  NewName,  // only while nothing stands at the name; otherwise EEXIST, and nothing is replaced
};

// Makes `path` from what `write` puts into a new temporary beside it (named as create_temporary
// names it with the extension kept, empty when `write` starts): flushed, then put in place.
// When `write` fails, or the temporary cannot be flushed or placed, the temporary is removed
// and nothing of it is left; a failure of the program's own (flush, place) is "Cannot write
// <path>: <system text>", and one of `write` keeps its kind and text, with "; <path> was not
// written" added when the text does not name the file.
std::expected<void, common::Error> write_output_through(
    const std::filesystem::path& path,
    const std::function<std::expected<void, common::Error>(const std::filesystem::path& temporary)>& write,
    Placement placement = Placement::Replace);

// `error` as it is when its text names `path`, else with "; <path> was not written" added: the
// failure of a writer says which of the person's files it did not make.
common::Error naming_output(common::Error error, const std::filesystem::path& path);

// A copy of `source` made at `target` through write_output_through, byte for byte.
std::expected<void, common::Error> copy_output(const std::filesystem::path& source, const std::filesystem::path& target,
                                               Placement placement);

}  // namespace common::files
