#include "perception/game_scene/game_scene_records.hpp"

#include <cmath>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"

using common::json::field;
using common::json::Presence;
using common::json::RecordDefinition;
namespace lgs = perception::game_scene;

// A frame travels as the two-element array [time, path].
template <>
struct common::json::Codec<lgs::SampledFrame> {
  static void read(const Node& n, lgs::SampledFrame& out) {
    if (n.kind != Node::Kind::Array) fail_type(n, expecting());
    if (n.items.size() != 2)
      fail_at(n.end, "invalid length " + std::to_string(n.items.size()) + ", expected a tuple of size 2");
    Codec<double>::read(n.items[0], out.time);
    Codec<std::string>::read(n.items[1], out.path);
  }
  static Json write(const lgs::SampledFrame& v) { return Json::array({Codec<double>::write(v.time), v.path}); }
  static std::string expecting() { return "a tuple of size 2"; }
};

template <>
struct common::json::Codec<lgs::WorkerBackend> {
  static void read(const Node& n, lgs::WorkerBackend& out) {
    std::string value;
    Codec<std::string>::read(n, value);
    if (value == "accelerated") {
      out = lgs::WorkerBackend::Accelerated;
    } else if (value == "cpu") {
      out = lgs::WorkerBackend::Cpu;
    } else {
      fail_at(n.end, "unknown variant `" + value + "`, expected `accelerated` or `cpu`");
    }
  }
  static Json write(lgs::WorkerBackend v) { return Json(lgs::request_value(v)); }
  static std::string expecting() { return "a worker backend"; }
};

template <>
struct common::json::RecordDef<lgs::GameSceneModel> {
  static const RecordDefinition<lgs::GameSceneModel>& get();
};
template <>
struct common::json::RecordDef<lgs::WorkerRequest> {
  static const RecordDefinition<lgs::WorkerRequest>& get();
};
template <>
struct common::json::RecordDef<lgs::GameSceneOutput> {
  static const RecordDefinition<lgs::GameSceneOutput>& get();
};
template <>
struct common::json::RecordDef<lgs::WorkerResponse> {
  static const RecordDefinition<lgs::WorkerResponse>& get();
};

const RecordDefinition<lgs::GameSceneModel>& common::json::RecordDef<lgs::GameSceneModel>::get() {
  using M = lgs::GameSceneModel;
  static const RecordDefinition<M> def{
      "GameSceneModel",
      {field("version", &M::version, Presence::Required), field("sha256", &M::sha256, Presence::Required),
       field("model_path", &M::model_path, Presence::Default), field("input_size", &M::input_size, Presence::Required),
       field("resize_size", &M::resize_size, Presence::Required),
       field("positive_index", &M::positive_index, Presence::Required),
       field("threshold", &M::threshold, Presence::Required), field("batch_size", &M::batch_size, Presence::Required)},
      false};
  return def;
}

const RecordDefinition<lgs::WorkerRequest>& common::json::RecordDef<lgs::WorkerRequest>::get() {
  using R = lgs::WorkerRequest;
  static const RecordDefinition<R> def{
      "WorkerRequest",
      {field("sampled_frames", &R::sampled_frames, Presence::Required),
       field("duration", &R::duration, Presence::Required),
       field("checkpoint_dir", &R::checkpoint_dir, Presence::Required), field("model", &R::model, Presence::Required),
       field("backend", &R::backend, Presence::Required)},
      false};
  return def;
}

const RecordDefinition<lgs::GameSceneOutput>& common::json::RecordDef<lgs::GameSceneOutput>::get() {
  using O = lgs::GameSceneOutput;
  static const RecordDefinition<O> def{
      "GameSceneOutput",
      {field("classifications", &O::classifications, Presence::Required),
       field("sessions", &O::sessions, Presence::Required), field("backend", &O::backend, Presence::Required),
       field("model_version", &O::model_version, Presence::Required),
       field("model_sha256", &O::model_sha256, Presence::Required)},
      false};
  return def;
}

const RecordDefinition<lgs::WorkerResponse>& common::json::RecordDef<lgs::WorkerResponse>::get() {
  using R = lgs::WorkerResponse;
  static const RecordDefinition<R> def{
      "WorkerResponse", {field("output", &R::output), field("error", &R::error)}, false};
  return def;
}

namespace perception::game_scene {

Json GameSceneModel::identity() const {
  Json out;
  out["batch_size"] = batch_size;
  out["classifier"] = "efficientnet_b0";
  out["input_size"] = input_size;
  out["positive_index"] = positive_index;
  out["resize_size"] = resize_size;
  out["sha256"] = sha256;
  // The 32-bit value widened to 64 bits (0.6 becomes 0.6000000238418579).
  out["threshold"] = std::isfinite(threshold) ? Json(static_cast<double>(threshold)) : Json(nullptr);
  out["version"] = version;
  return out;
}

const char* request_value(WorkerBackend backend) {
  return backend == WorkerBackend::Accelerated ? "accelerated" : "cpu";
}
const char* worker_label(WorkerBackend backend) {
  return backend == WorkerBackend::Accelerated ? "CoreML GPU/ANE worker" : "CPU worker";
}
const char* output_label(WorkerBackend backend) {
  return backend == WorkerBackend::Accelerated ? "CoreML GPU/ANE" : "CPU";
}

std::expected<nlohmann::json, common::Error> GameSceneOutput::serialize() const {
  try {
    auto value = common::json::parse(common::json::dump_compact(common::json::write_json(*this)));
    if (!value) return std::unexpected(common::Error::failed(value.error().message()));
    return std::move(*value);
  } catch (const std::exception& e) {
    return std::unexpected(common::Error::failed(e.what()));
  }
}

std::string write_request(const WorkerRequest& request) { return common::json::write_compact(request); }
std::string write_response(const WorkerResponse& response) { return common::json::write_compact(response); }

std::expected<WorkerRequest, common::Error> read_request(std::string_view text) {
  auto read = common::json::read_text<WorkerRequest>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(*read);
}

std::expected<WorkerResponse, common::Error> read_response(std::string_view text) {
  auto read = common::json::read_text<WorkerResponse>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(*read);
}

std::expected<GameSceneOutput, common::Error> read_output(const nlohmann::json& value) {
  auto read = common::json::read_value<GameSceneOutput>(value);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(*read);
}

}  // namespace perception::game_scene
