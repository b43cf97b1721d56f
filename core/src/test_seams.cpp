#include "test_seams.hpp"

#include <atomic>

namespace kestrova::internal {
namespace {

const TestSeams kLibraryOwn{};
std::atomic<const TestSeams*> installed_seams{nullptr};

}  // namespace

const TestSeams& seams() {
  const TestSeams* current = installed_seams.load(std::memory_order_acquire);
  return current ? *current : kLibraryOwn;
}

void TEST_set_seams(const TestSeams* seams) { installed_seams.store(seams, std::memory_order_release); }

}  // namespace kestrova::internal
