#pragma once
// JSON codecs of the candidate pool's records (see candidate_records.hpp). Include from .cpp
// files only.
#include "common/json_record.hpp"
#include "local_smart_clip/candidate_records.hpp"

template <>
struct json_record::RecordDef<local_smart_clip::PoolSignals> {
  static const RecordDefinition<local_smart_clip::PoolSignals>& get();
};
template <>
struct json_record::RecordDef<local_smart_clip::PoolCandidate> {
  static const RecordDefinition<local_smart_clip::PoolCandidate>& get();
};
