#include "perception/game_scene/game_scene_classification.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/json/json_reader.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "perception/file_io.hpp"
#include "perception/onnx_runtime.hpp"

namespace perception::game_scene {
namespace fs = std::filesystem;
namespace {

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

enum class ImageFormat { Jpeg, Png, Unknown };

ImageFormat format_of(const std::string& path) {
  const std::string ext = common::text::to_lower_ascii(fs::path(path).extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
  if (ext == ".png") return ImageFormat::Png;
  return ImageFormat::Unknown;
}

bool has_signature(const std::string& bytes, ImageFormat format) {
  static const std::string jpeg("\xFF\xD8\xFF", 3), png("\x89PNG\r\n\x1A\n", 8);
  return bytes.starts_with(format == ImageFormat::Jpeg ? jpeg : png);
}

Json number_or_null(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr); }

Json record_of(const SampledFrame& frame, uint64_t index, float score, const GameSceneModel& model) {
  Json record;
  record["classifier"] = "efficientnet_b0";
  record["frame_path"] = frame.path;
  record["index"] = index;
  record["is_game_scene"] = score >= model.threshold;
  record["model_sha256"] = model.sha256;
  record["model_version"] = model.version;
  record["reason"] = "EfficientNet-B0 local classifier";
  record["score"] = number_or_null(score);
  record["threshold"] = number_or_null(model.threshold);
  record["timestamp_sec"] = frame.time;
  return record;
}

std::string fingerprint(const GameSceneModel& model, uint64_t first_index, const SampledFrame* frames, size_t count) {
  Json frame_list = Json::array();
  for (size_t i = 0; i < count; ++i) frame_list.push_back(Json::array({frames[i].time, frames[i].path}));
  Json basis;
  basis["first_index"] = first_index;
  basis["frames"] = std::move(frame_list);
  basis["model"] = model.identity();
  return common::crypto::sha256_hex(common::json::dump_compact(basis));
}

// The batch's records from its checkpoint, when the file matches.
std::optional<std::vector<Json>> reuse_checkpoint(const fs::path& path, const std::string& expected, size_t count) {
  auto bytes = perception::read_file(path);
  if (!bytes) return std::nullopt;
  Json stored = common::json::parse_or_discarded<Json>(*bytes);
  if (!stored.is_object()) return std::nullopt;
  auto mark = stored.find("fingerprint");
  auto records = stored.find("classifications");
  if (mark == stored.end() || !mark->is_string() || *mark != expected) return std::nullopt;
  if (records == stored.end() || !records->is_array() || records->size() != count) return std::nullopt;
  return std::vector<Json>(records->begin(), records->end());
}

std::expected<void, common::Error> write_checkpoint(const fs::path& path, const std::string& mark,
                                                    const std::vector<Json>& records) {
  Json stored;
  stored["fingerprint"] = mark;
  stored["classifications"] = Json(records);
  const std::string bytes = common::json::dump_pretty(stored);
  const fs::path temporary = fs::path(path).replace_extension(".json.tmp");
  if (auto written = perception::write_file(temporary, bytes, true); !written) return std::unexpected(written.error());
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::remove(path, ec) && ec) return std::unexpected(common::Error::failed(ec.message()));
  fs::rename(temporary, path, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  return {};
}

}  // namespace

std::string checkpoint_name(uint64_t batch) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(batch));
  return std::string("batch-") + digits + ".json";
}

ResizePlan plan_resize(uint32_t width, uint32_t height, uint32_t resize_size, uint32_t input_size) {
  const double scale = double(resize_size) / double(std::min(width, height));
  ResizePlan plan;
  plan.width = std::max(static_cast<uint32_t>(std::round(width * scale)), resize_size);
  plan.height = std::max(static_cast<uint32_t>(std::round(height * scale)), resize_size);
  plan.left = plan.width > input_size ? (plan.width - input_size) / 2 : 0;
  plan.top = plan.height > input_size ? (plan.height - input_size) / 2 : 0;
  return plan;
}

std::expected<std::vector<float>, common::Error> preprocess_frame(const std::string& path, uint32_t resize_size,
                                                                  uint32_t input_size) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(common::Error::failed("Cannot decode frame " + path + ": " + why));
  };
  const ImageFormat format = format_of(path);
  if (format == ImageFormat::Unknown) return fail("the file name names no image format this program reads");
  auto read = perception::read_file(path);
  if (!read) return fail(read.error().message());
  const std::string& bytes = *read;
  if (!has_signature(bytes, format))
    return fail(format == ImageFormat::Jpeg ? "the file is not a JPEG image" : "the file is not a PNG image");
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load_from_memory(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &channels, 3));
  if (!pixels) return fail(stbi_failure_reason() ? stbi_failure_reason() : "the image does not decode");
  if (w <= 0 || h <= 0) return std::unexpected(common::Error::failed("Frame " + path + " has invalid dimensions"));

  const ResizePlan plan = plan_resize(uint32_t(w), uint32_t(h), resize_size, input_size);
  std::vector<unsigned char> resized(size_t(plan.width) * plan.height * 3);
  if (!stbir_resize_uint8_generic(pixels.get(), w, h, 0, resized.data(), int(plan.width), int(plan.height), 0, 3,
                                  STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return fail("the image cannot be resized");

  const size_t plane = size_t(input_size) * input_size;
  std::vector<float> block(3 * plane, 0.0f);
  const uint32_t rows = std::min(input_size, plan.height - plan.top);
  const uint32_t cols = std::min(input_size, plan.width - plan.left);
  for (uint32_t y = 0; y < rows; ++y) {
    const unsigned char* row = resized.data() + (size_t(plan.top + y) * plan.width + plan.left) * 3;
    for (uint32_t x = 0; x < cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float value = float(row[x * 3 + c]) / 255.0f;
        block[c * plane + size_t(y) * input_size + x] = (value - kMean[c]) / kDeviation[c];
      }
    }
  }
  return block;
}

float gameplay_score(float l0, float l1, uint64_t positive_index) {
  const float m = std::fmax(l0, l1);
  const float e0 = std::exp(l0 - m);
  const float e1 = std::exp(l1 - m);
  return (positive_index == 0 ? e0 : e1) / (e0 + e1);
}

BatchRunner session_runner(OrtSession* session) {
  return [session](std::vector<float>& input, uint64_t batch,
                   uint32_t side) -> std::expected<std::vector<float>, common::Error> {
    auto in_names = perception::input_names(session);
    auto out_names = perception::output_names(session);
    if (!in_names || in_names->empty())
      return std::unexpected(
          common::Error::failed("EfficientNet inference failed: " +
                                (in_names ? std::string("the model has no input") : in_names.error().message())));
    if (!out_names || out_names->empty())
      return std::unexpected(
          common::Error::failed("EfficientNet inference failed: " +
                                (out_names ? std::string("the model has no output") : out_names.error().message())));
    auto tensor =
        perception::float_tensor(input.data(), input.size(), {int64_t(batch), 3, int64_t(side), int64_t(side)});
    if (!tensor)
      return std::unexpected(
          common::Error::failed("Cannot create EfficientNet input tensor: " + tensor.error().message()));
    auto outputs = perception::run(session, {in_names->front()}, {tensor->get()}, {out_names->front()});
    if (!outputs)
      return std::unexpected(common::Error::failed("EfficientNet inference failed: " + outputs.error().message()));
    auto logits = perception::float_elements(outputs->front().get());
    if (!logits)
      return std::unexpected(
          common::Error::failed("EfficientNet returned invalid logits: " + logits.error().message()));
    return std::vector<float>(logits->first, logits->first + logits->second);
  };
}

std::expected<std::vector<Json>, common::Error> run_classification(const BatchRunner& runner,
                                                                   const std::vector<SampledFrame>& frames,
                                                                   const fs::path& checkpoint_dir,
                                                                   const GameSceneModel& model) {
  std::vector<Json> result;
  const uint64_t per_batch = std::max<uint64_t>(model.batch_size, 1);
  const size_t plane = size_t(3) * model.input_size * model.input_size;
  for (uint64_t first = 0, batch = 1; first < frames.size(); first += per_batch, ++batch) {
    const size_t count = std::min<size_t>(per_batch, frames.size() - first);
    const fs::path file = checkpoint_dir / checkpoint_name(batch);
    const std::string mark = fingerprint(model, first, frames.data() + first, count);
    if (auto reused = reuse_checkpoint(file, mark, count)) {
      result.insert(result.end(), reused->begin(), reused->end());
      continue;
    }
    std::vector<float> input;
    input.reserve(plane * per_batch);
    for (size_t i = 0; i < count; ++i) {
      auto block = preprocess_frame(frames[first + i].path, model.resize_size, model.input_size);
      if (!block) return std::unexpected(block.error());
      input.insert(input.end(), block->begin(), block->end());
    }
    // Every run takes the same shape: the last frame stands in for the missing ones.
    const std::vector<float> last(input.end() - plane, input.end());
    while (input.size() < plane * per_batch) input.insert(input.end(), last.begin(), last.end());
    auto logits = runner(input, per_batch, model.input_size);
    if (!logits) return std::unexpected(logits.error());
    std::vector<Json> records;
    for (size_t i = 0; i < count; ++i) {
      if (logits->size() <= 2 * i) return std::unexpected(common::Error::failed("EfficientNet returned no logits"));
      if (logits->size() == 2 * i + 1)
        return std::unexpected(common::Error::failed("EfficientNet returned fewer than two logits"));
      const float score = gameplay_score((*logits)[2 * i], (*logits)[2 * i + 1], model.positive_index);
      records.push_back(record_of(frames[first + i], first + i, score, model));
    }
    if (auto written = write_checkpoint(file, mark, records); !written) return std::unexpected(written.error());
    result.insert(result.end(), records.begin(), records.end());
  }
  return result;
}

}  // namespace perception::game_scene
