#pragma once
// The scope of the asset protocol: which local files a page may load. Folders given as
// patterns ("<folder>/**"), single files added at run time, and files that are never served
// even inside a scoped folder (the program's own state and key files).
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace desktop {

class AssetScope {
 public:
  // `patterns` end in "/**" (anything below the folder) or name one file. Folders that do
  // not exist yet still count: their paths are compared after canonicalising what exists.
  // Below every folder of `protected_roots` only subfolders are served, never its own files
  // (state files) and never the subfolders named in `protected_subfolders`.
  AssetScope(std::vector<std::string> patterns, std::vector<std::filesystem::path> protected_roots,
             std::vector<std::string> protected_subfolders);

  // Adds one file (commands hand single videos and pictures to the page this way).
  void allow_file(const std::filesystem::path& file);

  // The canonical path of `requested` when the scope admits it, none otherwise. Relative
  // paths and paths whose ".." or links lead out of the scope are refused.
  std::optional<std::filesystem::path> admit(const std::filesystem::path& requested) const;

 private:
  bool is_protected(const std::filesystem::path& canonical) const;
  std::vector<std::filesystem::path> folders_;  // canonical
  std::vector<std::filesystem::path> protected_roots_;
  std::vector<std::string> protected_subfolders_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

// What the asset protocol answers.
struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the answer's bytes, except for a whole file (see `file`)
  // A 200 answer for a whole file names the file instead of carrying its bytes, so that a
  // large video is streamed rather than read into memory.
  std::optional<std::filesystem::path> file;
  uint64_t length = 0;
};

// Serves a file through the asset protocol: `request_path` is the percent-encoded path of
// the request ("/home/u/.local/share/Kestrova/tasks/x/video.mp4"), `range` its Range header
// when present. 403 for a file outside the scope, 404 for a missing one, 206 with
// Content-Range for a satisfiable range, 416 otherwise. Ranges are answered with at most
// `max_chunk` bytes (Content-Range says which); the client asks again for the rest.
AssetResponse serve_asset(const AssetScope& scope, const std::string& request_path,
                          const std::optional<std::string>& range, size_t max_chunk = 4 << 20);

// The bytes of an answer: its body, or the named file's content.
std::string read_body(const AssetResponse& response);

// Decodes %XX escapes; none for a malformed escape or a NUL, encoded or not.
std::optional<std::string> percent_decode(const std::string& text);

}  // namespace desktop
