#include "local_ai/packages/runtime_packages_codec.hpp"

using local_ai::packages::InstalledRuntime;
using local_ai::packages::LocalAiRuntimeStatus;
using local_ai::packages::RuntimeComponent;
using local_ai::packages::RuntimeManifest;
using local_ai::packages::RuntimePackage;

namespace common::json {

void Codec<RuntimeComponent>::read(const Node& n, RuntimeComponent& out) {
  if (n.kind != Node::Kind::String) fail_type(n, expecting());
  auto component = local_ai::packages::parse_component(n.string);
  if (!component) fail_at(n.end, "unknown variant `" + n.string + "`, expected `asr` or `llm`");
  out = *component;
}

Json Codec<RuntimeComponent>::write(RuntimeComponent v) {
  return Json(std::string(local_ai::packages::component_name(v)));
}

const RecordDefinition<RuntimePackage>& RecordDef<RuntimePackage>::get() {
  using P = RuntimePackage;
  constexpr auto R = Presence::Required;
  static const RecordDefinition<P> def{
      "RuntimePackage",
      {
          field("component", &P::component, R),
          field("platform", &P::platform, R),
          field("arch", &P::arch, R),
          field("backend", &P::backend, R),
          field("version", &P::version, R),
          field("archive", &P::archive, R),
          field("sha256", &P::sha256, R),
          field("sizeBytes", &P::sizeBytes, R),
          field("executable", &P::executable, R),
      },
  };
  return def;
}

const RecordDefinition<RuntimeManifest>& RecordDef<RuntimeManifest>::get() {
  using M = RuntimeManifest;
  constexpr auto R = Presence::Required;
  static const RecordDefinition<M> def{
      "RuntimeManifest",
      {
          field("schemaVersion", &M::schemaVersion, R),
          field("packages", &M::packages, R),
      },
  };
  return def;
}

const RecordDefinition<InstalledRuntime>& RecordDef<InstalledRuntime>::get() {
  using I = InstalledRuntime;
  constexpr auto R = Presence::Required;
  static const RecordDefinition<I> def{
      "InstalledRuntime",
      {
          field("package", &I::package, R),
          field("installDir", &I::installDir, R),
          field("executableSha256", &I::executableSha256, R),
      },
  };
  return def;
}

const RecordDefinition<LocalAiRuntimeStatus>& RecordDef<LocalAiRuntimeStatus>::get() {
  using S = LocalAiRuntimeStatus;
  constexpr auto R = Presence::Required;
  // `installing` appears only while an installation holds the component's lock.
  Field<S> installing = field("installing", &S::installing);
  installing.omit = [](const S& s) { return !s.installing; };
  static const RecordDefinition<S> def{
      "LocalAiRuntimeStatus",
      {
          field("component", &S::component, R),
          field("installed", &S::installed, R),
          field("backend", &S::backend, R),
          field("version", &S::version, R),
          field("executablePath", &S::executablePath, R),
          field_omit_absent("origin", &S::origin),
          field_omit_absent("packagesUnavailable", &S::packagesUnavailable),
          installing,
      },
  };
  return def;
}

}  // namespace common::json
