#pragma once
// JSON codec of the runtime package records. Include from .cpp files only.
#include "common/json/json_record.hpp"
#include "local_ai/packages/runtime_packages.hpp"

template <>
struct common::json::Codec<local_ai::packages::RuntimeComponent> {
  static void read(const Node& n, local_ai::packages::RuntimeComponent& out);
  static Json write(local_ai::packages::RuntimeComponent v);
  static std::string expecting() { return "enum RuntimeComponent"; }
};

template <>
struct common::json::RecordDef<local_ai::packages::RuntimePackage> {
  static const RecordDefinition<local_ai::packages::RuntimePackage>& get();
};
template <>
struct common::json::RecordDef<local_ai::packages::RuntimeManifest> {
  static const RecordDefinition<local_ai::packages::RuntimeManifest>& get();
};
template <>
struct common::json::RecordDef<local_ai::packages::InstalledRuntime> {
  static const RecordDefinition<local_ai::packages::InstalledRuntime>& get();
};
template <>
struct common::json::RecordDef<local_ai::packages::LocalAiRuntimeStatus> {
  static const RecordDefinition<local_ai::packages::LocalAiRuntimeStatus>& get();
};
