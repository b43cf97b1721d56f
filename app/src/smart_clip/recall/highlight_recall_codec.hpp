#pragma once
// JSON codecs of the recall evaluation's records (see highlight_recall.hpp). Include from .cpp
// files only.
#include "common/json_record.hpp"
#include "smart_clip/recall/highlight_recall.hpp"

template <>
struct json_record::RecordDef<highlight_recall::PredictedWindow> {
  static const RecordDefinition<highlight_recall::PredictedWindow>& get();
};
template <>
struct json_record::RecordDef<highlight_recall::PredictionManifest> {
  static const RecordDefinition<highlight_recall::PredictionManifest>& get();
};
template <>
struct json_record::RecordDef<highlight_recall::Span> {
  static const RecordDefinition<highlight_recall::Span>& get();
};
template <>
struct json_record::RecordDef<highlight_recall::Match> {
  static const RecordDefinition<highlight_recall::Match>& get();
};
template <>
struct json_record::RecordDef<highlight_recall::Thresholds> {
  static const RecordDefinition<highlight_recall::Thresholds>& get();
};
template <>
struct json_record::RecordDef<highlight_recall::Report> {
  static const RecordDefinition<highlight_recall::Report>& get();
};
