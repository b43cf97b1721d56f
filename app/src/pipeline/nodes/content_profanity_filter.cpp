#include "pipeline/nodes/content_profanity_filter.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json/json_reader.hpp"
#include "common/log/logger.hpp"
#include "media/profanity_filter.hpp"
#include "pipeline/graph/node_parameters.hpp"

using pipeline::nodes::ContentProfanityFilterParameters;

template <>
struct common::json::RecordDef<ContentProfanityFilterParameters> {
  static const RecordDefinition<ContentProfanityFilterParameters>& get() {
    static const RecordDefinition<ContentProfanityFilterParameters> def{
        "ContentProfanityFilterParameters",
        {field("profanityFilter", &ContentProfanityFilterParameters::profanityFilter)}};
    return def;
  }
};

namespace pipeline::nodes {
namespace fs = std::filesystem;

namespace {

std::expected<std::string, common::Error> read_base_spec(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(common::Error::failed("Unable to read base video spec " + path.string() + ": " +
                                                 std::generic_category().message(err)));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad())
    return std::unexpected(common::Error::failed("Unable to read base video spec " + path.string() + ": " +
                                                 std::generic_category().message(errno != 0 ? errno : EIO)));
  return bytes.str();
}

std::expected<nlohmann::json, common::Error> parse_spec(const fs::path& path, const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  nlohmann::json& spec = *parsed;
  // Only an object is a render specification; anything else would be misread downstream.
  if (!spec.is_object())
    return std::unexpected(common::Error::failed("Base video spec " + path.string() + " is not a JSON object"));
  return spec;
}

}  // namespace

std::expected<pipeline::graph::NodeResult, common::Error> ContentProfanityFilterNode::execute(
    const pipeline::graph::NodeExecutionContext& ctx, const ContentProfanityFilterServices& services) const {
  if (services.cancelled()) return std::unexpected(common::Error::cancelled());
  auto params = ctx.parameters_as<ContentProfanityFilterParameters>();
  if (!params) return std::unexpected(params.error());
  // A specification from an earlier run must not outlive a failure of this one.
  std::error_code ignored;
  fs::remove(services.output_spec_path, ignored);
  auto text = read_base_spec(services.base_spec_path);
  if (!text) return std::unexpected(text.error());
  auto spec = parse_spec(services.base_spec_path, *text);
  if (!spec) return std::unexpected(spec.error());
  nlohmann::ordered_json metadata{
      {"enabled", params->profanityFilter}, {"matches", 0}, {"listVersion", nullptr}, {"language", nullptr}};
  if (params->profanityFilter) {
    auto list = media::load(services.list_path);
    if (!list) return std::unexpected(list.error());
    const uint64_t matches = media::apply_to_video_spec(*spec, *list);
    services.node.log.log_event("info", "profanity-filter",
                                "applied list version=" + list->version + " language=" + list->language +
                                    " matches=" + std::to_string(matches));
    metadata["matches"] = matches;
    metadata["listVersion"] = list->version;
    metadata["language"] = list->language;
  }
  if (auto r = pipeline::graph::write_json_artifact(services.output_spec_path, *spec); !r)
    return std::unexpected(r.error());
  return pipeline::graph::NodeResult{{services.output_spec_path}}.with_metadata(
      common::json::Value(std::move(metadata)));
}

}  // namespace pipeline::nodes
