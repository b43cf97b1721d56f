/*
 * Supports graph nodes with progress scaling, execution contexts, a registry of node types and the
 * publication of JSON artifacts. Publication writes a temporary file beside the destination, moves
 * an existing artifact aside as a backup, and renames the temporary into place. If that last
 * rename fails, the backup is moved back when the destination is still free; otherwise it is kept
 * and named in the error. Renames and their waits go through ArtifactFileSystem, so a caller can
 * replace them, while the other file operations act on the disk directly.
 */
#include "pipeline/graph/node.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/files/quiet_files.hpp"
#include "common/json/json_record.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/uuid.hpp"

namespace fs = std::filesystem;

namespace pipeline::graph {

common::json::Value empty_json_object() { return common::json::Value(nlohmann::ordered_json::object()); }

namespace {
double clamp01(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;  // NaN stays NaN
}
}  // namespace

std::expected<void, common::Error> NodeServices::progress(const std::string& message, double fraction) const {
  // Clamped twice: first so that a node cannot report beyond its own range, then so that the sum
  // stays within 0 to 1. With base 0.25 and span 0.5, a fraction of 1.7 counts as 1 and gives
  // 0.75.
  double overall = clamp01(progress_base + clamp01(fraction) * progress_span);
  // Having no sink is not an error, so nodes can report progress without checking for one.
  if (!progress_sink) return {};
  return progress_sink(message, overall);
}

NodeExecutionContext NodeExecutionContext::make(std::string_view graph_run_id, std::string_view job_id,
                                                const NodeBinding& binding, std::string_view shard_key,
                                                uint32_t attempt, fs::path workspace, std::vector<ArtifactRef> inputs,
                                                std::string input_fingerprint) {
  NodeExecutionContext c;
  c.graph_run_id = graph_run_id;
  c.job_id = job_id;
  // A new id for each context tells two attempts at the same shard apart.
  c.execution_id = common::crypto::uuid_v4();
  c.node_id = binding.id;
  c.node_type = binding.node_type;
  c.node_version = binding.version;
  c.shard_key = shard_key;
  c.workspace = std::move(workspace);
  c.inputs = std::move(inputs);
  c.input_fingerprint = std::move(input_fingerprint);
  c.parameters = binding.parameters;  // deep copy
  c.attempt = attempt;
  return c;
}

std::expected<void, common::Error> NodeRegistry::add(NodeDefinition definition) {
  // A second registration is refused and the first one stays in force.
  if (definitions_.count(definition.node_type))
    return std::unexpected(common::Error::failed("Duplicate client node registration: " + definition.node_type));
  // Copied first because the next call moves definition, and its node_type must not be read once
  // it has been moved from.
  std::string key = definition.node_type;
  definitions_.emplace(std::move(key), std::move(definition));
  return {};
}

// Returns null for an unknown type. The pointer leads into the registry's own storage, so it must
// not outlive the registry.
const NodeDefinition* NodeRegistry::find(std::string_view node_type) const {
  auto it = definitions_.find(node_type);
  return it == definitions_.end() ? nullptr : &it->second;
}

// Returns the first mismatch in graph order as text, or nothing if the graph fits. A binding must
// repeat the registered version and resource class exactly.
std::optional<std::string> NodeRegistry::validate(const GraphSpec& graph) const {
  for (const auto& b : graph.nodes) {
    const NodeDefinition* def = find(b.node_type);
    if (!def) return "Pipeline " + graph.id + " references unregistered node type " + b.node_type;
    if (b.version != def->version)
      return "Pipeline node " + b.id + " uses version " + b.version + ", but " + b.node_type +
             " is registered at version " + def->version;
    if (b.resource != def->resource)
      return "Pipeline node " + b.id + " changes the registered resource class for " + b.node_type;
  }
  return std::nullopt;
}

// ---- publication ----------------------------------------------------------------------------

namespace {

class RealArtifactFileSystem final : public ArtifactFileSystem {
 public:
  int rename(const fs::path& from, const fs::path& to) override {
    // errno is read straight after the failed call, before anything else can overwrite it.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

using common::files::os_error_text;

using common::files::path_text;

// "name.{ext}.{uuid}.{suffix}" beside the destination.
fs::path sibling(const fs::path& destination, std::string_view fallback_ext, std::string_view suffix) {
  // For "report.json" and the suffix "tmp" the result is "report.json.{uuid}.tmp"; for plain
  // "report" the fallback extension fills the gap. Staying in the destination's folder lets the
  // later rename work within one file system.
  std::string ext = destination.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not valid UTF-8 is replaced as well. remove_leftovers repeats this test,
  // and the two must stay alike or leftovers will not be recognised.
  if (ext.empty() || !common::text::is_valid_utf8(ext)) ext = fallback_ext;
  fs::path out = destination;
  out.replace_extension(ext + "." + common::crypto::uuid_v4() + "." + std::string(suffix));
  return out;
}

// True for a name sibling() made for `destination`: "name.{ext}.{uuid}.{suffix}".
bool is_sibling_name(const std::string& name, const std::string& stem, std::string_view ext, std::string_view suffix) {
  const std::string prefix = stem + "." + std::string(ext) + ".";
  const std::string tail = "." + std::string(suffix);
  // 36 is the length of a UUID in text form; its characters are not checked. For
  // "report.json.{uuid}.tmp" the sum is 12 + 36 + 4 = 52. The exact length also keeps the prefix
  // and the tail from overlapping.
  return name.size() == prefix.size() + 36 + tail.size() && name.starts_with(prefix) && name.ends_with(tail);
}

// Removes the temporaries and backups of `destination` that a writer killed between its steps
// left behind. Called once a new version is published, so none of them holds anything newer.
void remove_leftovers(const fs::path& destination) {
  std::string ext = destination.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  const bool own_ext = !ext.empty() && common::text::is_valid_utf8(ext);
  const std::string stem = destination.stem().native();
  std::error_code ec;
  // A bare file name has no parent path, and an empty path cannot be listed.
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  // Cleaning up is optional, so an error while listing the folder just ends the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // The fallbacks "json" and "artifact" must match those that write_json_artifact passes to
    // sibling().
    if (!is_sibling_name(name, stem, own_ext ? ext : "json", "tmp") &&
        !is_sibling_name(name, stem, own_ext ? ext : "artifact", "bak"))
      continue;
    // A separate error code, so that one file that cannot be removed does not end the loop through
    // ec.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent. So does a path that
  // cannot be examined.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

ArtifactFileSystem& ArtifactFileSystem::real() {
  static RealArtifactFileSystem files;  // stateless
  return files;
}

std::expected<void, common::Error> rename_with_retry(const fs::path& from, const fs::path& to,
                                                     ArtifactFileSystem& files) {
  // Five tries with growing waits, for a file that is blocked only briefly. A rename that keeps
  // failing costs 775 ms before the last error is returned.
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(25), std::chrono::milliseconds(50),
                                                         std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                         std::chrono::milliseconds(400)};
  int last = 0;
  for (auto wait : kWaits) {
    last = files.rename(from, to);
    if (last == 0) return {};
    files.sleep(wait);
  }
  return std::unexpected(common::Error::failed(os_error_text(last)));
}

std::expected<void, common::Error> write_json_artifact(const fs::path& destination, const nlohmann::json& value,
                                                       ArtifactFileSystem& files, const common::log::LogSink& log) {
  // The conversion selects the ordered_json overload, which does the work.
  return write_json_artifact(destination, nlohmann::ordered_json(value), files, log);
}

std::expected<NodeResult, common::Error> publish_json_artifact(const fs::path& destination, const nlohmann::json& value,
                                                               const common::log::LogSink& log) {
  if (auto written = write_json_artifact(destination, value, ArtifactFileSystem::real(), log); !written)
    return std::unexpected(written.error());
  return NodeResult{{destination}};
}

std::expected<void, common::Error> write_json_artifact(const fs::path& destination, const nlohmann::ordered_json& value,
                                                       ArtifactFileSystem& files, const common::log::LogSink& log) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(common::Error::failed(os_error_text(ec.value())));
  }
  const fs::path temporary = sibling(destination, "json", "tmp");
  // Keys are sorted, so equal values give equal bytes whatever order they were built in.
  const std::string bytes = common::json::dump_pretty(common::json::sorted_keys(value));
  {
    // The inner block closes the stream before the file is renamed.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(common::Error::failed(os_error_text(errno ? errno : EIO)));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      // Saved before close and remove, which may change errno. EIO stands in when the stream
      // failed without setting it.
      int err = errno ? errno : EIO;
      out.close();
      fs::remove(temporary, ec);
      return std::unexpected(common::Error::failed(os_error_text(err)));
    }
  }
  const fs::path backup = sibling(destination, "artifact", "bak");
  bool backed_up = false;
  if (exists_following_links(destination)) {
    // If the old artifact cannot be moved, it is still in its place, and only the temporary has to
    // be removed.
    if (auto r = rename_with_retry(destination, backup, files); !r) {
      fs::remove(temporary, ec);
      return std::unexpected(common::Error::failed("Cannot stage existing artifact " + path_text(destination) +
                                                   " for replacement: " + r.error().message()));
    }
    backed_up = true;
  }
  auto published = rename_with_retry(temporary, destination, files);
  if (published) {
    if (backed_up) {
      std::error_code rm;
      // remove returns false without an error when the file is already gone, hence the two
      // conditions. Either way the new artifact is in place, so this is logged and the call still
      // succeeds.
      if (!fs::remove(backup, rm) || rm)
        log.log_event("warn", "pipeline-artifact",
                      "replacement succeeded but backup cleanup failed path=" + path_text(backup) +
                          " error=" + (rm ? os_error_text(rm.value()) : std::string("not found")));
    }
    remove_leftovers(destination);
    return {};
  }
  std::string message;
  const std::string& error = published.error().message();
  if (!backed_up) {
    message = "Cannot publish artifact " + path_text(destination) + " after retrying file access: " + error;
  } else if (!exists_following_links(destination)) {
    // The destination is still empty, so the backup can go back without overwriting anything. If
    // that fails too, the message gives the backup's path and both errors.
    if (auto restored = rename_with_retry(backup, destination, files)) {
      message = "Cannot publish artifact " + path_text(destination) +
                " after retrying file access; previous artifact was restored: " + error;
    } else {
      message = "Cannot publish artifact " + path_text(destination) + "; previous artifact remains recoverable at " +
                path_text(backup) + ": publish error: " + error + "; restore error: " + restored.error().message();
    }
  } else {
    // Something now occupies the destination, and restoring would overwrite it, so both files are
    // left where they are.
    message = "Cannot publish artifact " + path_text(destination) +
              "; another file appeared at the destination and the previous artifact remains recoverable at " +
              path_text(backup) + ": " + error;
  }
  // Each failure path ends here: the unpublished temporary is dropped, while a backup that was not
  // restored stays on disk.
  fs::remove(temporary, ec);
  return std::unexpected(common::Error::failed(message));
}

}  // namespace pipeline::graph
