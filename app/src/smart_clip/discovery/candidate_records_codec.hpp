#pragma once
// JSON codecs of the candidate pool's records (see candidate_records.hpp). Include from .cpp
// files only.
#include "common/json_record.hpp"
#include "smart_clip/discovery/candidate_records.hpp"

template <>
struct json_record::RecordDef<smart_clip::PointSignals> {
  static const RecordDefinition<smart_clip::PointSignals>& get();
};
template <>
struct json_record::RecordDef<smart_clip::MergedEventFields> {
  static const RecordDefinition<smart_clip::MergedEventFields>& get();
};
template <>
struct json_record::RecordDef<smart_clip::MergedEventSignals> {
  static const RecordDefinition<smart_clip::MergedEventSignals>& get();
};
template <>
struct json_record::RecordDef<smart_clip::SelectionSignals> {
  static const RecordDefinition<smart_clip::SelectionSignals>& get();
};
template <>
struct json_record::RecordDef<smart_clip::EventClusterSignals> {
  static const RecordDefinition<smart_clip::EventClusterSignals>& get();
};
template <>
struct json_record::RecordDef<smart_clip::EventClusterFields> {
  static const RecordDefinition<smart_clip::EventClusterFields>& get();
};
template <>
struct json_record::RecordDef<smart_clip::CandidateEvidence> {
  static const RecordDefinition<smart_clip::CandidateEvidence>& get();
};
template <>
struct json_record::RecordDef<smart_clip::RefineSourceWindow> {
  static const RecordDefinition<smart_clip::RefineSourceWindow>& get();
};
template <>
struct json_record::RecordDef<smart_clip::RefinedFields> {
  static const RecordDefinition<smart_clip::RefinedFields>& get();
};
template <>
struct json_record::RecordDef<smart_clip::RefineSignals> {
  static const RecordDefinition<smart_clip::RefineSignals>& get();
};
template <>
struct json_record::RecordDef<smart_clip::PoolSignals> {
  static const RecordDefinition<smart_clip::PoolSignals>& get();
};
template <>
struct json_record::RecordDef<smart_clip::PoolCandidate> {
  static const RecordDefinition<smart_clip::PoolCandidate>& get();
};

namespace smart_clip {

// Writes every field of `record` into `object` (a candidate document or its `signals`),
// keeping the fields it does not name; a value that is not finite is kept as it is.
template <class T>
void overlay(nlohmann::json& object, const T& record) {
  for (const auto& f : json_record::RecordDef<T>::get().fields)
    if (!f.omit || !f.omit(record)) object[std::string(f.key)] = nlohmann::json(f.write(record));
}

// A candidate document as a candidate (candidate_records.hpp): the document kept whole, its
// fields read tolerantly, no stage records yet.
Candidate read_candidate(const nlohmann::json& document);
std::vector<Candidate> read_candidates(const std::vector<nlohmann::json>& documents);
// The document with the candidate's stage records written over it in stage order; a
// document without an object for `signals` gets one when a record writes signals.
nlohmann::json write_candidate(const Candidate& candidate);
nlohmann::json write_candidates(const std::vector<Candidate>& candidates);  // an array

}  // namespace smart_clip
