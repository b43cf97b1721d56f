#pragma once
// JSON codecs of the candidate pool's records (see candidate_records.hpp). Include from .cpp
// files only.
#include "common/json/json_record.hpp"
#include "smart_clip/discovery/candidate_records.hpp"

template <>
struct common::json::RecordDef<smart_clip::discovery::PointSignals> {
  static const RecordDefinition<smart_clip::discovery::PointSignals>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::MergedEventFields> {
  static const RecordDefinition<smart_clip::discovery::MergedEventFields>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::MergedEventSignals> {
  static const RecordDefinition<smart_clip::discovery::MergedEventSignals>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::SelectionSignals> {
  static const RecordDefinition<smart_clip::discovery::SelectionSignals>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::EventClusterSignals> {
  static const RecordDefinition<smart_clip::discovery::EventClusterSignals>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::EventClusterFields> {
  static const RecordDefinition<smart_clip::discovery::EventClusterFields>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::CandidateEvidence> {
  static const RecordDefinition<smart_clip::discovery::CandidateEvidence>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::RefineSourceWindow> {
  static const RecordDefinition<smart_clip::discovery::RefineSourceWindow>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::RefinedFields> {
  static const RecordDefinition<smart_clip::discovery::RefinedFields>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::RefineSignals> {
  static const RecordDefinition<smart_clip::discovery::RefineSignals>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::PoolSignals> {
  static const RecordDefinition<smart_clip::discovery::PoolSignals>& get();
};
template <>
struct common::json::RecordDef<smart_clip::discovery::PoolCandidate> {
  static const RecordDefinition<smart_clip::discovery::PoolCandidate>& get();
};

namespace smart_clip::discovery {

// Writes every field of `record` into `object` (a candidate document or its `signals`),
// keeping the fields it does not name; a value that is not finite is kept as it is.
template <class T>
void overlay(nlohmann::json& object, const T& record) {
  for (const auto& f : common::json::RecordDef<T>::get().fields)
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

}  // namespace smart_clip::discovery
