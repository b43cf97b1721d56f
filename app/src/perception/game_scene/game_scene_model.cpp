#include "perception/game_scene/game_scene_model.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/json/json_record.hpp"
#include "common/log/log_sink.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "perception/file_io.hpp"

using common::json::field;
using common::json::Presence;
using common::json::RecordDefinition;
using perception::game_scene::GameSceneModelManifest;

template <>
struct common::json::RecordDef<GameSceneModelManifest> {
  static const RecordDefinition<GameSceneModelManifest>& get();
};

const RecordDefinition<GameSceneModelManifest>& common::json::RecordDef<GameSceneModelManifest>::get() {
  using M = GameSceneModelManifest;
  static const RecordDefinition<M> def{
      "GameSceneModelManifest",
      {field("schema_version", &M::schema_version, Presence::Required),
       field("version", &M::version, Presence::Required), field("model", &M::model, Presence::Required),
       field("sha256", &M::sha256, Presence::Required), field("size", &M::size, Presence::Required),
       field("input_size", &M::input_size, Presence::Required),
       field("resize_size", &M::resize_size, Presence::Required),
       field("positive_index", &M::positive_index, Presence::Required),
       field("threshold", &M::threshold, Presence::Required), field("batch_size", &M::batch_size, Presence::Required)},
      false};
  return def;
}

namespace perception::game_scene {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_version(const fs::path& folder) {
  auto bytes = perception::read_file(folder / "version.txt");
  if (!bytes || !common::json::valid_utf8(*bytes)) return std::nullopt;
  std::string version(common::text::trim(*bytes));
  if (version.empty() || version.size() > kMaxVersionLength) return std::nullopt;
  for (char c : version)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::nullopt;
  return version;
}

bool safe_model_name(const std::string& name) {
  if (common::text::is_blank(name)) return false;
  const fs::path path(name);
  if (path.is_absolute() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  return common::text::to_lower_ascii(name).ends_with(".onnx");
}

bool settings_hold(const GameSceneModelManifest& m) {
  return m.input_size >= 32 && m.input_size <= 1024 && m.resize_size >= m.input_size && m.resize_size <= 2048 &&
         m.positive_index <= 1 && std::isfinite(m.threshold) && m.threshold >= 0.0f && m.threshold <= 1.0f &&
         m.batch_size >= 1 && m.batch_size <= 64;
}

}  // namespace

std::expected<GameSceneModelManifest, common::Error> read_manifest(std::string_view text) {
  auto manifest = common::json::read_text<GameSceneModelManifest>(text);
  if (!manifest) return std::unexpected(common::Error::invalid_input(manifest.error().message));
  return *manifest;
}

std::expected<GameSceneModelPackage, common::Error> load_package(const fs::path& folder) {
  auto version = read_version(folder);
  if (!version)
    return std::unexpected(common::Error::failed("local game scene model version.txt is missing or invalid"));
  auto bytes = perception::read_file(folder / "manifest.json");
  if (!bytes)
    return std::unexpected(common::Error::failed("read local game scene model manifest: " + bytes.error().message()));
  auto manifest = read_manifest(*bytes);
  if (!manifest)
    return std::unexpected(
        common::Error::failed("invalid local game scene model manifest: " + manifest.error().message()));
  const GameSceneModelManifest& m = *manifest;
  if (m.schema_version != 1)
    return std::unexpected(
        common::Error::failed("unsupported game scene model manifest schema " + std::to_string(m.schema_version)));
  if (m.version != *version)
    return std::unexpected(common::Error::failed("game scene model manifest version does not match version.txt"));
  if (!safe_model_name(m.model))
    return std::unexpected(common::Error::failed("game scene model manifest contains an unsafe model name"));
  if (!common::text::is_hex64(m.sha256))
    return std::unexpected(common::Error::failed("game scene model sha256 must contain 64 hexadecimal characters"));
  if (m.size < 1 || m.size > kMaxModelSize)
    return std::unexpected(
        common::Error::failed("game scene model size " + std::to_string(m.size) + " is outside the allowed range"));
  if (!settings_hold(m))
    return std::unexpected(common::Error::failed("game scene model manifest contains unsupported inference settings"));
  GameSceneModelPackage package{m, folder / m.model};
  std::error_code ec;
  const auto length = fs::file_size(package.model_path, ec);
  if (ec) return std::unexpected(common::Error::failed("read local game scene model metadata: " + ec.message()));
  if (length != m.size)
    return std::unexpected(common::Error::failed("local game scene model size mismatch expected=" +
                                                 std::to_string(m.size) + " actual=" + std::to_string(length)));
  if (auto verified = verify_file_hash(package.model_path, m.sha256); !verified)
    return std::unexpected(verified.error());
  return package;
}

std::expected<void, common::Error> verify_file_hash(const fs::path& path, const std::string& expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(common::Error::failed(std::strerror(errno)));
  common::crypto::Hasher hasher;
  std::string block(64 * 1024, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) return std::unexpected(common::Error::failed(std::strerror(errno)));
    hasher.update(block.data(), static_cast<size_t>(in.gcount()));
  }
  const std::string actual = hasher.finish_hex();
  if (actual != common::text::to_lower_ascii(expected))
    return std::unexpected(common::Error::failed(
        "game scene model SHA-256 mismatch expected=" + common::text::to_lower_ascii(expected) + " actual=" + actual));
  return {};
}

}  // namespace perception::game_scene

namespace perception::game_scene {

GameSceneModel downloaded(perception::game_scene::GameSceneModelPackage package) {
  auto& m = package.manifest;
  GameSceneModel model;
  model.version = std::move(m.version);
  model.sha256 = common::text::to_lower_ascii(m.sha256);
  model.model_path = package.model_path.string();
  model.input_size = m.input_size;
  model.resize_size = m.resize_size;
  model.positive_index = m.positive_index;
  model.threshold = m.threshold;
  model.batch_size = m.batch_size;
  return model;
}

std::optional<GameSceneModel> choose_model(const std::optional<std::filesystem::path>& package_folder,
                                           const common::log::LogSink& log) {
  if (!package_folder) {
    log.write_line("info", "game-scene",
                   "no gameplay-scene model is installed; the recording is analysed as one gameplay session");
    return std::nullopt;
  }
  auto package = perception::game_scene::load_package(*package_folder);
  if (!package) {
    log.write_line("warn", "game-scene",
                   "gameplay-scene model package not used; the recording is analysed as one gameplay session: " +
                       package.error().message());
    return std::nullopt;
  }
  return downloaded(std::move(*package));
}

}  // namespace perception::game_scene
