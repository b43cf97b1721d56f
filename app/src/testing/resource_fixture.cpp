#include "testing/resource_fixture.hpp"

#include "common/crypto/sha256.hpp"

namespace testing_support {

std::string pseudo_random_bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

local_ai::resources::ResourceManifest ResourceFixture::serve(const std::string& id, const std::string& name,
                                                             const std::string& bytes, const std::string& version) {
  host.add("/" + name, bytes);
  auto artifact = local_ai::resources::ResourceArtifact::downloadable(name, host.url("/" + name),
                                                                      common::crypto::sha256_hex(bytes), bytes.size());
  artifact.install_path = tmp.path / "models" / id / name;
  return local_ai::resources::ResourceManifest::create(id, version, {artifact});
}

}  // namespace testing_support
