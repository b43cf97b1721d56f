#pragma once
// Per-project production choices: how a project is analysed, captioned, rendered and
// published. Stored inside every project record and as the settings' defaults.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "state/modes.hpp"

namespace state {

std::string default_analysis_mode();    // "full"
std::string default_source_language();  // "auto" (also clip length, layout and render strategy)
std::string default_reframe();          // "9:16"

// A plain value: it validates, clamps and migrates nothing. Members carry their JSON keys.
struct ProductionPreferences {
  std::string version = "1.3";
  ResultMode resultMode = ResultKind::HighlightClips;
  AnalysisMode analysisMode = default_analysis_mode();
  std::string sourceLanguage = default_source_language();
  std::string clipLength = default_source_language();
  std::string reframe = default_reframe();
  std::optional<std::string> outputQuality;  // left out of the JSON when absent
  std::string reframeLayout = default_source_language();
  bool introTitle = true;
  bool captions = true;
  bool profanityFilter = true;  // a record read without the key has it off
  std::string captionTemplateId;
  std::string captionTemplateVersion;
  std::string captionPresetId;
  std::optional<double> captionPositionX;
  std::optional<double> captionPositionY;
  bool autoRender = true;
  std::string autoRenderStrategy = default_source_language();
  bool autoPublish = false;
  bool autoPublishDefaultOptOut = false;
  std::vector<std::string> autoPublishAccountIds;
  std::map<std::string, std::string> autoPublishVisibilityByAccount;
  uint32_t autoPublishWithinDays = 7;
  uint32_t autoPublishMinScore = 80;

  friend bool operator==(const ProductionPreferences&, const ProductionPreferences&) = default;
};

// Reads stored JSON text (strict: a key given twice fails, errors carry line and column). The
// readers' errors are invalid input with the reader's message.
std::expected<ProductionPreferences, common::Error> read_preferences_text(std::string_view text);
// Reads a value that was parsed before (a command argument, node parameters).
std::expected<ProductionPreferences, common::Error> read_preferences_value(const nlohmann::json& value);
std::expected<ProductionPreferences, common::Error> read_preferences_value(const nlohmann::ordered_json& value);

// The JSON text, compact or indented.
std::string write_preferences(const ProductionPreferences& prefs, bool pretty);
// The record as an in-memory value, its keys sorted (clip production's parameters).
nlohmann::json preferences_to_value(const ProductionPreferences& prefs);

}  // namespace state
