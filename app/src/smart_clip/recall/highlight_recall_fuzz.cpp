// Fuzz target: the `--ground-truth` file of the recall evaluation (hand-made by whoever runs
// it), evaluated against a fixed predictions file. A file that reads gives a report whose
// counts agree with it and whose recall lies in [0, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "smart_clip/recall/highlight_recall.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string predictions = R"({"highlights":[{"id":"candidate-001","start_sec":10,"end_sec":40},)"
                                         R"({"id":"candidate-002","start_sec":100,"end_sec":130}]})";
  const auto predicted = fuzz_file("recall-predictions.json", predictions.data(), predictions.size());
  const auto truth = fuzz_file("recall-ground-truth.json", data, size);
  auto manifest = smart_clip::recall::read_manifest(truth);
  auto report = smart_clip::recall::evaluate(truth, predicted, std::nullopt, std::nullopt, std::nullopt);
  if (!report) return 0;
  FUZZ_CHECK(manifest.has_value(), report->dump());
  const auto expected = (*report)["expected"].get<uint64_t>(), recalled = (*report)["recalled"].get<uint64_t>();
  FUZZ_CHECK(expected == manifest->windows.size() && recalled <= expected && recalled <= 2, report->dump());
  const double recall = (*report)["recall"].get<double>();
  FUZZ_CHECK(std::isfinite(recall) && recall >= 0 && recall <= 1, report->dump());
  return 0;
}
