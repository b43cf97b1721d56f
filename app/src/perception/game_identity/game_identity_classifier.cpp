#include "perception/game_identity/game_identity_classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json/json_reader.hpp"
#include "common/text/text.hpp"
#include "perception/file_io.hpp"
#include "perception/rgb_image.hpp"

namespace fs = std::filesystem;

namespace perception::game_identity {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kPreprocessing = "resize-square-imagenet-normalize";
constexpr uint64_t kMinSide = 32;
constexpr uint64_t kMaxSide = 1024;
constexpr int kCpuThreads = 2;
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

constexpr perception::SessionTexts kTexts{
    "Cannot create game CNN ONNX Runtime session: {}",
    "Cannot optimize game CNN model: {}",
    "Cannot configure game CNN CPU threads: {}",
    "Cannot load game CNN with CoreML: {}",
    "Cannot load game CNN on CPU: {}",
};

// A non-negative JSON integer (a fraction or a sign makes it missing).
std::optional<uint64_t> unsigned_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::expected<uint32_t, common::Error> image_side(const Json& manifest) {
  auto side = unsigned_member(manifest, "input_size");
  if (!side) return std::unexpected(common::Error::failed("Missing CNN image size"));
  if (*side < kMinSide || *side > kMaxSide) return std::unexpected(common::Error::failed("Invalid CNN image size"));
  return static_cast<uint32_t>(*side);
}

std::expected<uint64_t, common::Error> batch_size(const Json& manifest) {
  auto batch = unsigned_member(manifest, "batch_size");
  if (!batch || *batch == 0) return std::unexpected(common::Error::failed("Missing CNN batch size"));
  return *batch;
}

std::expected<Json, common::Error> read_json(const fs::path& path) {
  auto text = perception::read_file(path);
  if (!text) return std::unexpected(text.error());
  Json parsed = common::json::parse_or_discarded<Json>(*text);
  if (parsed.is_discarded())
    return std::unexpected(common::Error::failed("invalid JSON in " + path.filename().string()));
  return parsed;
}

// The label list from "label_map.json": label i names output value i.
std::expected<std::vector<std::string>, common::Error> read_labels(const fs::path& path) {
  auto map = read_json(path);
  if (!map) return std::unexpected(map.error());
  if (!map->is_object()) return std::unexpected(common::Error::failed("invalid type: the label map is not an object"));
  for (const auto& [label, index] : map->items())
    if (!index.is_number_unsigned())
      return std::unexpected(
          common::Error::failed("invalid type: the position of label " + label + " is not a non-negative integer"));
  std::vector<std::string> slots(map->size());
  for (const auto& [label, index] : map->items()) {  // nlohmann::json keeps keys in byte order
    const uint64_t i = index.get<uint64_t>();
    if (i >= slots.size() || !slots[i].empty())
      return std::unexpected(common::Error::failed("Invalid CNN label indices"));
    slots[i] = label;
  }
  if (slots.size() < 2 || std::any_of(slots.begin(), slots.end(), [](const std::string& s) { return s.empty(); }))
    return std::unexpected(common::Error::failed("Incomplete CNN labels"));
  return slots;
}

bool is_number(const Json& value) { return value.is_number(); }

}  // namespace

std::expected<perception::Session, common::Error> create_session(const perception::OnnxServices& onnx,
                                                                 const fs::path& model, Backend backend) {
  if (auto loaded = perception::ensure_loaded(onnx); !loaded) return std::unexpected(loaded.error());
  auto bytes = perception::read_file(model);
  if (!bytes)
    return std::unexpected(
        common::Error::failed("Cannot read game CNN model " + model.string() + ": " + bytes.error().message()));
  return backend == Backend::kAccelerated ? perception::create_accelerated_session(onnx, *bytes, kTexts)
                                          : perception::create_cpu_session(onnx, *bytes, kTexts, kCpuThreads);
}

std::expected<Classifier, common::Error> Classifier::load(const perception::OnnxServices& onnx, const fs::path& folder,
                                                          Backend backend) {
  auto manifest = read_json(folder / "manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto preprocessing = manifest->is_object() ? manifest->find("preprocessing") : manifest->end();
  if (!manifest->is_object() || preprocessing == manifest->end() || !preprocessing->is_string() ||
      preprocessing->get<std::string>() != kPreprocessing)
    return std::unexpected(common::Error::failed("Unsupported CNN preprocessing"));
  if (auto side = image_side(*manifest); !side) return std::unexpected(side.error());
  if (auto batch = batch_size(*manifest); !batch) return std::unexpected(batch.error());
  auto labels = read_labels(folder / "label_map.json");
  if (!labels) return std::unexpected(labels.error());
  auto session = create_session(onnx, folder / "best.onnx", backend);
  if (!session) return std::unexpected(session.error());
  return Classifier(std::move(*session), std::move(*labels), std::move(*manifest), backend == Backend::kAccelerated);
}

Json Classifier::policy() const {
  auto it = manifest_.find("unknown_policy");
  return it == manifest_.end() ? Json(nullptr) : *it;
}

std::expected<std::vector<float>, common::Error> Classifier::run(std::vector<float>& input, uint64_t batch,
                                                                 uint32_t side) const {
  auto in_names = perception::input_names(session_.get());
  if (!in_names) return std::unexpected(in_names.error());
  auto out_names = perception::output_names(session_.get());
  if (!out_names) return std::unexpected(out_names.error());
  if (in_names->empty() || out_names->empty()) return std::unexpected(common::Error::failed("Invalid CNN output"));
  auto tensor = perception::float_tensor(input.data(), input.size(), {int64_t(batch), 3, int64_t(side), int64_t(side)});
  if (!tensor) return std::unexpected(tensor.error());
  auto outputs = perception::run(session_.get(), {in_names->front()}, {tensor->get()}, {out_names->front()});
  if (!outputs) return std::unexpected(outputs.error());
  auto values = perception::float_elements(outputs->front().get());
  if (!values) return std::unexpected(values.error());
  return std::vector<float>(values->first, values->first + values->second);
}

std::expected<Probabilities, common::Error> Classifier::predict(const std::vector<Frame>& frames) const {
  if (frames.empty()) return std::unexpected(common::Error::failed("No game identity frames"));
  auto side = image_side(manifest_);
  if (!side) return std::unexpected(side.error());
  auto batch = batch_size(manifest_);
  if (!batch) return std::unexpected(batch.error());
  const size_t n = labels_.size();
  const double count = static_cast<double>(frames.size());
  const size_t block = size_t(3) * *side * *side;
  std::vector<double> sums(n, 0.0);
  for (size_t first = 0; first < frames.size(); first += *batch) {
    const size_t k = std::min<size_t>(*batch, frames.size() - first);
    const size_t t = pad_batches_ ? *batch : k;
    std::vector<float> input;
    input.reserve(t * block);
    for (size_t j = 0; j < k; ++j) {
      auto prepared = prepare_frame(frames[first + j].path, *side);
      if (!prepared) return std::unexpected(prepared.error());
      input.insert(input.end(), prepared->begin(), prepared->end());
    }
    if (t > k) {
      const std::vector<float> last(input.end() - static_cast<std::ptrdiff_t>(block), input.end());
      for (size_t j = k; j < t; ++j) input.insert(input.end(), last.begin(), last.end());
    }
    auto output = run(input, t, *side);
    if (!output) return std::unexpected(output.error());
    if (output->size() % t != 0 || std::any_of(output->begin(), output->end(), [](float v) { return !std::isfinite(v); }))
      return std::unexpected(common::Error::failed("Invalid CNN output"));
    const size_t width = output->size() / t;
    if (width < n) return std::unexpected(common::Error::failed("Incomplete CNN output"));
    for (size_t row = 0; row < k; ++row) {
      const float* x = output->data() + row * width;
      float m = -std::numeric_limits<float>::infinity();
      for (size_t j = 0; j < n; ++j) m = std::max(m, x[j]);
      std::vector<double> e(n);
      double s = 0;
      for (size_t j = 0; j < n; ++j) {
        e[j] = std::exp(static_cast<double>(x[j] - m));
        s += e[j];
      }
      for (size_t j = 0; j < n; ++j) sums[j] += e[j] / s / count;
    }
  }
  Probabilities out;
  for (size_t j = 0; j < n; ++j) out[labels_[j]] = sums[j];
  return out;
}

std::expected<Json, common::Error> decision(const Probabilities& probabilities, const Json& policy) {
  const Json none;
  const Json& threshold = policy.is_object() && policy.contains("confidence_threshold") ? policy["confidence_threshold"] : none;
  const Json& margin_min = policy.is_object() && policy.contains("minimum_margin") ? policy["minimum_margin"] : none;
  if (!is_number(threshold)) return std::unexpected(common::Error::failed("Missing CNN confidence threshold"));
  if (!is_number(margin_min)) return std::unexpected(common::Error::failed("Missing CNN margin threshold"));
  const double t = threshold.get<double>();
  const double mm = margin_min.get<double>();
  if (!(t >= 0 && t <= 1) || !(mm >= 0 && mm <= 1))
    return std::unexpected(common::Error::failed("Invalid CNN rejection policy"));
  std::vector<std::pair<std::string, double>> ranked(probabilities.begin(), probabilities.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.second, b.second) == std::strong_ordering::greater;
  });
  if (ranked.empty()) return std::unexpected(common::Error::failed("Empty CNN prediction"));
  const double best = ranked.front().second;
  const double second = ranked.size() > 1 ? ranked[1].second : 0.0;
  const double margin = best - second;
  return Json{{"confidence", best}, {"label", ranked.front().first}, {"margin", margin},
              {"recognized", best >= t && margin >= mm}};
}

std::expected<std::vector<float>, common::Error> prepare_frame(const std::string& path, uint32_t side) {
  auto image = perception::decode_rgb(path);
  if (!image) return std::unexpected(common::Error::failed("Cannot decode " + path + ": " + image.error().message()));
  auto resized = perception::resize_rgb(*image, side, side);
  if (!resized)
    return std::unexpected(common::Error::failed("Cannot decode " + path + ": " + resized.error().message()));
  const size_t plane = size_t(side) * side;
  std::vector<float> block(3 * plane);
  for (size_t i = 0; i < plane; ++i)
    for (int c = 0; c < 3; ++c)
      block[c * plane + i] = (static_cast<float>(resized->pixels[i * 3 + c]) / 255.0f - kMean[c]) / kDeviation[c];
  return block;
}

}  // namespace perception::game_identity
