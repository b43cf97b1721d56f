#include "state/pipeline_config.hpp"

#include "state/pipeline_config_codec.hpp"

namespace state {

std::string default_analysis_mode() { return "full"; }
std::string default_source_language() { return "auto"; }
std::string default_reframe() { return "9:16"; }

namespace {

using common::json::field;
using common::json::field_default;
using P = ProductionPreferences;

const common::json::RecordDefinition<P>& definition() {
  static const common::json::RecordDefinition<P> def{
      "ProductionPreferences",
      {
          field("version", &P::version),
          field("resultMode", &P::resultMode),
          field("analysisMode", &P::analysisMode),
          field("sourceLanguage", &P::sourceLanguage),
          field("clipLength", &P::clipLength),
          field("reframe", &P::reframe),
          field("outputQuality", &P::outputQuality),
          field("reframeLayout", &P::reframeLayout),
          field("introTitle", &P::introTitle),
          field("captions", &P::captions),
          // Records stored before the switch existed had no filter.
          field_default("profanityFilter", &P::profanityFilter, false),
          field("captionTemplateId", &P::captionTemplateId),
          field("captionTemplateVersion", &P::captionTemplateVersion),
          field("captionPresetId", &P::captionPresetId),
          field("captionPositionX", &P::captionPositionX),
          field("captionPositionY", &P::captionPositionY),
          field("autoRender", &P::autoRender),
          field("autoRenderStrategy", &P::autoRenderStrategy),
          field("autoPublish", &P::autoPublish),
          field("autoPublishDefaultOptOut", &P::autoPublishDefaultOptOut),
          field("autoPublishAccountIds", &P::autoPublishAccountIds),
          field("autoPublishVisibilityByAccount", &P::autoPublishVisibilityByAccount),
          field("autoPublishWithinDays", &P::autoPublishWithinDays),
          field("autoPublishMinScore", &P::autoPublishMinScore),
      },
      true};
  return def;
}

template <class J>
std::expected<P, common::Error> read_value(const J& value) {
  auto read = common::json::read_value<P>(value);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return *read;
}

}  // namespace

std::expected<P, common::Error> read_preferences_text(std::string_view text) {
  auto read = common::json::read_text<P>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return *read;
}

std::expected<P, common::Error> read_preferences_value(const nlohmann::json& value) { return read_value(value); }
std::expected<P, common::Error> read_preferences_value(const nlohmann::ordered_json& value) {
  return read_value(value);
}

std::string write_preferences(const P& prefs, bool pretty) {
  auto value = common::json::write_json(prefs);
  return pretty ? common::json::dump_pretty(value) : common::json::dump_compact(value);
}

nlohmann::json preferences_to_value(const P& prefs) { return nlohmann::json(common::json::write_json(prefs)); }

}  // namespace state

void common::json::Codec<state::ProductionPreferences>::read(const Node& n, state::ProductionPreferences& out) {
  // A fresh record, so that keys missing from `n` take their defaults whatever `out` held.
  state::ProductionPreferences fresh;
  common::json::read_record(n, fresh, state::definition());
  out = std::move(fresh);
}

common::json::Json common::json::Codec<state::ProductionPreferences>::write(const state::ProductionPreferences& v) {
  Json obj = common::json::write_record(v, state::definition());
  if (!v.outputQuality) obj.erase("outputQuality");
  return obj;
}
