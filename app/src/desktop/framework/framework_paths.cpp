// The page's path commands: the desktop's folders by the page library's numbers, and the
// lexical path helpers.
#include <glib.h>

#include "desktop/framework/framework_commands.hpp"
#include "desktop/framework/framework_support.hpp"

namespace fs = std::filesystem;

namespace desktop::framework {

// Picks the user's base folders from the given variables, then serves the page's path commands.
// The folders reach the directory command through path_keys, which copies them in, and
// base_directory turns the page's number into one of them or into nothing, which becomes a
// refusal. The other commands work on the text of a path without asking whether it exists; resolve
// also starts from the process's current folder. Built paths leave through normal_text. Here an
// XDG folder falls back to a place below home, so home has to be settled first.
BaseFolders resolve_base_folders(const BaseFolderVariables& variables) {
  // An empty variable counts as unset, the same as a null one.
  auto given = [](const char* v) { return v != nullptr && *v != '\0'; };
  BaseFolders folders;
  folders.home = given(variables.home) ? fs::path(variables.home) : fs::path(g_get_home_dir());
  auto xdg = [&](const char* v, const char* fallback) {
    // A relative value is ignored: with home `/home/a` and config_home `conf`, the result is
    // `/home/a/.config`.
    if (given(v) && fs::path(v).is_absolute()) return fs::path(v);
    return folders.home / fallback;
  };
  folders.data = xdg(variables.data_home, ".local/share");
  folders.config = xdg(variables.config_home, ".config");
  folders.cache = xdg(variables.cache_home, ".cache");
  // The runtime folder has no fallback; without the variable it stays as BaseFolders made it.
  if (given(variables.runtime_dir)) folders.runtime = fs::path(variables.runtime_dir);
  return folders;
}

}  // namespace desktop::framework

namespace desktop::framework::detail {
namespace {

std::optional<fs::path> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  // GLib answers null for a folder the user has not configured.
  if (!p) return std::nullopt;
  return fs::path(p);
}

// The page library's base directories, by their number.
std::optional<fs::path> base_directory(uint64_t n, const BaseFolders& folders, const std::string& identifier) {
  const fs::path& data = folders.data;
  const fs::path& config = folders.config;
  const fs::path& cache = folders.cache;
  switch (n) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return cache;
    case 3: return config;
    case 4:
    case 5: return data;
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 11: {
      std::error_code ec;
      // On Linux this link names the running executable. The error_code form turns an unreadable
      // link into nullopt instead of an exception.
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path();
    }
    case 12: return fs::temp_directory_path();
    case 13: return config / identifier;
    case 14:
    case 15: return data / identifier;
    case 16: return cache / identifier;
    case 17: return data / identifier / "logs";
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return folders.home / ".local/bin";
    case 20: return data / "fonts";
    case 21: return folders.home;
    case 22: return folders.runtime;
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
  }
}

// Works on the text alone, so `link/..` collapses without following the link. `/a/b/../`
// normalizes to `/a/`, and the loop cuts that to `/a`; the size test keeps the root `/` whole.
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

void path_keys(CommandTable& t, const BaseFolders& folders) {
  t.add("plugin:path|resolve_directory", [folders](Context& c) -> std::optional<ojson> {
    uint64_t dir = c.args.id("directory");
    auto base = base_directory(dir, folders, c.backend.services().identifier);
    if (!base) refuse("unknown path");
    fs::path out = *base;
    if (auto p = c.args.opt_str("path")) out /= *p;
    return ojson(normal_text(out));
  });
  t.add("plugin:path|resolve", [](Context& c) -> std::optional<ojson> {
    fs::path out = fs::current_path();
    // An absolute part replaces what came before it: `a`, `/b`, `c` give `/b/c`.
    for (const auto& p : c.args.strings("paths")) out /= p;
    return ojson(normal_text(out));
  });
  t.add("plugin:path|normalize",
        [](Context& c) -> std::optional<ojson> { return ojson(normal_text(c.args.str("path"))); });
  t.add("plugin:path|join", [](Context& c) -> std::optional<ojson> {
    fs::path out;
    for (const auto& p : c.args.strings("paths")) out /= p;
    return ojson(normal_text(out));
  });
  t.add("plugin:path|dirname", [](Context& c) -> std::optional<ojson> {
    fs::path p = c.args.str("path");
    // `a` has no parent, and `/` is its own parent; both are refused.
    if (!p.has_parent_path() || p == p.root_path()) refuse("Path does not have a parent");
    return ojson(p.parent_path().string());
  });
  t.add("plugin:path|extname", [](Context& c) -> std::optional<ojson> {
    fs::path p = c.args.str("path");
    std::string ext = p.extension().string();
    // The extension includes its dot, so `a.` yields just `.` and is refused, as is `.bashrc`,
    // which has none. `a.tar.gz` gives `gz`.
    if (ext.size() < 2) refuse("Path does not have an extension");
    return ojson(ext.substr(1));
  });
  t.add("plugin:path|basename", [](Context& c) -> std::optional<ojson> {
    fs::path p = fs::path(c.args.str("path")).lexically_normal();
    // `/a/b/` keeps its last slash when normalized and so has no filename; its parent `/a/b`
    // supplies `b`.
    std::string name = p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
    if (name.empty() || name == "..") refuse("Path does not have a basename");
    // The suffix is compared as given, dot included: `a.txt` with `.txt` gives `a`. A name equal
    // to the suffix is kept, so the answer does not become empty.
    if (auto ext = c.args.opt_str("ext"); ext && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return ojson(name);
  });
  t.add("plugin:path|is_absolute",
        [](Context& c) -> std::optional<ojson> { return ojson(fs::path(c.args.str("path")).is_absolute()); });
}

}  // namespace desktop::framework::detail
