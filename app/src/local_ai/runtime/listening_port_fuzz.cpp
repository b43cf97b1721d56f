// Fuzz target: the kernel's socket tables as the local AI supervisor reads them, and the
// properties answer of the local language-model server.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_check.hpp"
#include "local_ai/runtime/listening_port.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (uint16_t port : {uint16_t(8178), uint16_t(8179)}) {
    for (uint64_t inode : local_ai::runtime::loopback_listeners(text, port)) FUZZ_CHECK(inode != 0, std::string(text));
  }
  const std::set<uint64_t> inodes = local_ai::runtime::loopback_listeners(text, 8179);
  const std::set<uint16_t> ports = local_ai::runtime::loopback_ports_of(text, inodes);
  FUZZ_CHECK(inodes.empty() == !ports.contains(8179), std::string(text));
  (void)local_ai::runtime::parse_socket_row(text);
  (void)local_ai::runtime::context_tokens_from_props(text);
  return 0;
}
