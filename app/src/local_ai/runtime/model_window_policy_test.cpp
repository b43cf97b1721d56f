// The model window policy: the local model measured on its exact match only, the fixed rows,
// the default row, and the contexts two sample machines give.
#include "local_ai/runtime/model_window_policy.hpp"

#include <gtest/gtest.h>

#include "local_ai/runtime/local_llm_hardware_probe.hpp"
#include "testing/system_records.hpp"

namespace {

using local_ai::runtime::ModelWindowPolicy;

constexpr uint64_t kGiB = 1ull << 30;

KtSystemResources mac_like(uint64_t total, uint64_t available) {
  return testing_support::unified_record(total, available, 10);
}

}  // namespace

TEST(ModelWindowPolicy, LookupTable) {
  int measured = 0;
  auto measure = [&] {
    ++measured;
    auto p = local_ai::runtime::derive_hardware_profile(mac_like(64 * kGiB, 40 * kGiB));
    return p;
  };
  const ModelWindowPolicy gemma_measured{"gemma-4-e4b", 65536, 1024, 512};
  const ModelWindowPolicy gemma_fixed{"gemma-4-e4b", 32768, 1024, 512};
  const ModelWindowPolicy qwen{"qwen3.6-35b-a3b", 65536, 4096, 512};
  const ModelWindowPolicy unknown{"unknown", 32768, 512, 512};
  struct Case {
    std::string id;
    ModelWindowPolicy expected;
    int measurements;
  } cases[] = {
      {"gemma-4-e4b", gemma_measured, 1},
      {"GEMMA-4-E4B", gemma_measured, 1},
      {" gemma-4-e4b ", gemma_fixed, 0},
      {"gemma-4-e4b\n", gemma_fixed, 0},
      {"\xc2\xa0gemma-4-e4b", gemma_fixed, 0},  // a no-break space is white space too
      {"Qwen3.6-35B-a3b", qwen, 0},
      {"qwen3.6-35b-a3b\n", qwen, 0},
      {"gemma-4-e4b-it", unknown, 0},
      {"gpt-4o", unknown, 0},
      {"", unknown, 0},
      {"gemm\xd0\xb0-4-e4b", unknown, 0},  // a Cyrillic a: only ASCII letters fold
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    measured = 0;
    const auto window = local_ai::runtime::model_window_policy(tc.id, measure);
    EXPECT_EQ(window, tc.expected);
    EXPECT_EQ(measured, tc.measurements);
  }
}

TEST(ModelWindowPolicy, LocalContextFollowsTheMachine) {
  struct Case {
    uint64_t total, available, context;
  } cases[] = {{16 * kGiB, 10 * kGiB, 32768}, {64 * kGiB, 40 * kGiB, 65536}};
  for (const auto& tc : cases) {
    auto measure = [&] { return local_ai::runtime::derive_hardware_profile(mac_like(tc.total, tc.available)); };
    EXPECT_EQ(local_ai::runtime::model_window_policy("gemma-4-e4b", measure).context_tokens, tc.context);
  }
  // The real measurement stays within the profile's range.
  const auto here = local_ai::runtime::model_window_policy("gemma-4-e4b");
  EXPECT_GE(here.context_tokens, 32768u);
  EXPECT_LE(here.context_tokens, 65536u);
  EXPECT_EQ(here.model, "gemma-4-e4b");
}
