#pragma once
// JSON codecs of the recall evaluation's records (see highlight_recall.hpp). Include from .cpp
// files only.
#include "common/json/json_record.hpp"
#include "smart_clip/recall/highlight_recall.hpp"

template <>
struct common::json::RecordDef<smart_clip::recall::PredictedWindow> {
  static const RecordDefinition<smart_clip::recall::PredictedWindow>& get();
};
template <>
struct common::json::RecordDef<smart_clip::recall::PredictionManifest> {
  static const RecordDefinition<smart_clip::recall::PredictionManifest>& get();
};
template <>
struct common::json::RecordDef<smart_clip::recall::Span> {
  static const RecordDefinition<smart_clip::recall::Span>& get();
};
template <>
struct common::json::RecordDef<smart_clip::recall::Match> {
  static const RecordDefinition<smart_clip::recall::Match>& get();
};
template <>
struct common::json::RecordDef<smart_clip::recall::Thresholds> {
  static const RecordDefinition<smart_clip::recall::Thresholds>& get();
};
template <>
struct common::json::RecordDef<smart_clip::recall::Report> {
  static const RecordDefinition<smart_clip::recall::Report>& get();
};
