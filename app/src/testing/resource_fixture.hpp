#pragma once
// Test support for the resource store: a runtime object of its own, a store on a temporary data
// directory, a loopback download host, and manifests of plain files served by that host.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "local_ai/resources/resource_manager.hpp"
#include "runtime/runtime.hpp"
#include "testing/download_host.hpp"
#include "testing/graph_fixture.hpp"

namespace testing_support {

// `size` bytes of a fixed pseudo-random sequence (different seeds give different bytes).
std::string pseudo_random_bytes(size_t size, uint32_t seed = 1);

struct ResourceFixture {
  testing_support::graph_fixture::TempDir tmp;
  runtime::Runtime rt;
  local_ai::resources::ResourceStore store{rt};
  local_ai::resources::ResourceManager manager = local_ai::resources::ResourceManager::create(store, tmp.path);
  DownloadHost host;

  // A manifest of one artifact served at "/{name}" with `bytes`, installed at
  // tmp/models/{id}/{name}.
  local_ai::resources::ResourceManifest serve(const std::string& id, const std::string& name, const std::string& bytes,
                                              const std::string& version = "v1");
  std::filesystem::path resource_dir(const std::string& id) const { return manager.root() / id; }
  std::filesystem::path partial_path(const std::string& id, const std::string& version, const std::string& name) const {
    return resource_dir(id) / "downloads" / (version + "-" + name + ".download");
  }

  void pause() {
    rt.pause.phase.store(runtime::kPaused);
    rt.pause.notify_changed();
  }
  void resume() {
    rt.pause.phase.store(runtime::kRunning);
    rt.pause.notify_changed();
  }
};

}  // namespace testing_support
