/*
 * Runs a YuNet face model on single images and vets a model file before it is used. On the vetting
 * path check_model_file opens a session and hands its declared shapes to check_interface, which
 * compares them with model_input and model_outputs. On the detection path the caller first makes a
 * session with create_session and passes it to detect_frame, which scales the image, runs the
 * model, decodes each stride into one shared candidate list and lets select_faces reduce it. The
 * functions keep no state between calls; failures come back as errors whose texts name the step.
 */
#include "perception/face_detection/face_model.hpp"

#include <algorithm>
#include <cmath>

#include "perception/file_io.hpp"
#include "perception/rgb_image.hpp"

namespace perception::face_detection {

namespace {

// Filled by position, in the field order kCheckTexts spells out: create_options, optimize,
// threads, accelerated, cpu. Swapping two entries still compiles but reports the wrong step.
constexpr perception::SessionTexts kTexts{
    "Cannot create YuNet ONNX Runtime session: {}", "Cannot optimize YuNet model: {}",    "",
    "Cannot initialize YuNet with CoreML: {}",      "Cannot initialize YuNet on CPU: {}",
};

// The session that only reads a chosen file's interface.
constexpr perception::SessionTexts kCheckTexts{
    .create_options = "cannot prepare the model check: {}",
    .optimize = "cannot prepare the model check: {}",
    .threads = "cannot prepare the model check: {}",
    .accelerated = "",
    .cpu = "it is not a model ONNX Runtime can open: {}",
};

// The last value of each output per anchor.
constexpr std::array<std::pair<std::string_view, int64_t>, 4> kOutputKinds = {
    {{"cls", 1}, {"obj", 1}, {"bbox", 4}, {"kps", 10}}};

// Describes a shape only and holds no data. detect_frame calls the qualified
// perception::float_tensor instead, which takes the actual values.
perception::TensorShape float_tensor(std::string name, std::vector<int64_t> dims) {
  return {.name = std::move(name), .tensor = true, .float32 = true, .dims = std::move(dims)};
}

// "[1, 3, 640, 640]" with "?" for an open dimension (and " of other than 32-bit floats" when
// so); "no tensor" for other values.
std::string shape_text(const perception::TensorShape& shape) {
  if (!shape.tensor) return "no tensor";
  std::string out = "[";
  for (size_t i = 0; i < shape.dims.size(); ++i)
    out += (i ? ", " : "") + (shape.dims[i] < 0 ? std::string("?") : std::to_string(shape.dims[i]));
  return out + (shape.float32 ? "]" : "] of other than 32-bit floats");
}

// Whether a declared value fits the wanted one: a float tensor of as many dimensions, each
// equal or left open.
bool fits(const perception::TensorShape& declared, const perception::TensorShape& wanted) {
  // The dimension counts must match before the loop below, which indexes both lists by the same
  // position.
  if (!declared.tensor || !declared.float32 || declared.dims.size() != wanted.dims.size()) return false;
  for (size_t i = 0; i < wanted.dims.size(); ++i)
    if (declared.dims[i] >= 0 && declared.dims[i] != wanted.dims[i]) return false;
  return true;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Intersection over union of two boxes; 0 when they do not overlap.
float overlap(const Candidate& a, const Candidate& b) {
  // Boxes of 13 × 1 placed 7 apart share ix = 6 and iy = 1, so the result is 6 / (13 + 13 - 6) =
  // 0.3, which already reaches kOverlapLimit.
  const float ix = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const float iy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Tested per axis, because two negative extents would multiply to a positive area for boxes that
  // are apart both ways.
  if (ix <= 0 || iy <= 0) return 0;
  const float inter = ix * iy;
  return inter / (a.width * a.height + b.width * b.height - inter);
}

// The letterboxed input: the resized image in the top-left corner, planes blue, green, red.
std::vector<float> input_planes(const perception::RgbImage& resized) {
  const size_t plane = size_t(kInputSide) * kInputSide;
  // Zero-filled, so the part of the square that the image does not cover stays black. The image
  // must not exceed kInputSide on either side; detect_frame caps both before resizing.
  std::vector<float> input(3 * plane, 0.0f);
  for (uint32_t r = 0; r < resized.height; ++r)
    for (uint32_t c = 0; c < resized.width; ++c) {
      const unsigned char* p = &resized.pixels[(size_t(r) * resized.width + c) * 3];
      // The source row is resized.width pixels long but the target row is kInputSide long, so the
      // two indices differ whenever the image is narrower than the square.
      const size_t i = size_t(r) * kInputSide + c;
      input[i] = p[2];
      input[plane + i] = p[1];
      input[2 * plane + i] = p[0];
    }
  return input;
}

// The candidates of one stride from its three outputs (read only as far as they reach).
void decode_stride(uint32_t stride, const std::pair<const float*, size_t>& cls,
                   const std::pair<const float*, size_t>& obj, const std::pair<const float*, size_t>& box, float scale,
                   std::vector<Candidate>& out) {
  const uint32_t n = kInputSide / stride;
  // For stride 8 this is 80 × 80 = 6400 anchors. A shorter output lowers the count, which keeps
  // the reads below inside all three arrays.
  const size_t anchors = std::min({size_t(n) * n, cls.second, obj.second, box.second / 4});
  for (size_t a = 0; a < anchors; ++a) {
    // The score is the geometric mean of both values, so one strong value cannot carry a weak one:
    // 0.9 and 0.5 give about 0.67 and miss the threshold. Clamping first keeps the root's argument
    // between 0 and 1 for numbers outside that range.
    const float score = std::sqrt(clamp01(cls.first[a]) * clamp01(obj.first[a]));
    if (score < kScoreThreshold) continue;
    const float* b = box.first + a * 4;
    // Sizes are stored as logarithms in units of the stride: 0 means one stride wide. A large
    // value can overflow to infinity, hence the check that follows.
    const float w = std::exp(b[2]) * float(stride), h = std::exp(b[3]) * float(stride);
    if (!std::isfinite(w) || !std::isfinite(h)) continue;
    // Anchors run row by row. At stride 8, anchor 83 is column 3, row 1; offsets of 0.5 put its
    // centre at (28, 12) in input pixels.
    const float cx = (b[0] + float(a % n)) * float(stride), cy = (b[1] + float(a / n)) * float(stride);
    // Turns the centre into a top-left corner and goes back to source pixels. Dividing by the
    // scale is enough because the image sits in the top-left corner, with no padding offset to
    // subtract.
    out.push_back({(cx - w / 2) / scale, (cy - h / 2) / scale, w / scale, h / scale, score});
  }
}

}  // namespace

perception::TensorShape model_input() { return float_tensor(std::string(kInputName), {1, 3, kInputSide, kInputSide}); }

// Both model_outputs and detect_frame build names here, so the names that are checked and the
// names that are requested cannot drift apart.
std::string output_name(std::string_view kind, uint32_t stride) {
  return std::string(kind) + "_" + std::to_string(stride);
}

// Strides are the outer loop and kinds the inner one, giving 3 × 4 = 12 entries; index 6, for
// instance, is "bbox_16".
std::vector<perception::TensorShape> model_outputs() {
  std::vector<perception::TensorShape> outputs;
  for (uint32_t stride : kStrides) {
    const int64_t anchors = int64_t(kInputSide / stride) * (kInputSide / stride);
    for (const auto& [kind, values] : kOutputKinds)
      outputs.push_back(float_tensor(output_name(kind, stride), {1, anchors, values}));
  }
  return outputs;
}

// Reports the first difference only: the input, then missing or misshapen outputs in model_outputs
// order, then extra outputs. Outputs are matched by name, so the order in which a model declares
// them does not matter.
std::expected<void, common::Error> check_interface(const std::vector<perception::TensorShape>& inputs,
                                                   const std::vector<perception::TensorShape>& outputs) {
  const perception::TensorShape input = model_input();
  if (inputs.size() != 1 || inputs[0].name != input.name || !fits(inputs[0], input)) {
    std::string found;
    for (const auto& in : inputs) found += (found.empty() ? "\"" : ", \"") + in.name + "\" " + shape_text(in);
    return std::unexpected(common::Error::invalid_input("its input is not the face detector's \"" + input.name + "\" " +
                                                        shape_text(input) + " (it has " +
                                                        (found.empty() ? std::string("none") : found) + ")"));
  }
  const auto wanted = model_outputs();
  for (const auto& want : wanted) {
    auto declared = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.name == want.name; });
    if (declared == outputs.end())
      return std::unexpected(common::Error::invalid_input("it has no output \"" + want.name + "\""));
    if (!fits(*declared, want))
      return std::unexpected(common::Error::invalid_input("its output \"" + want.name + "\" is " +
                                                          shape_text(*declared) + ", not " + shape_text(want)));
  }
  for (const auto& declared : outputs)
    if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.name == declared.name; }))
      return std::unexpected(
          common::Error::invalid_input("it has an output the face detector does not have: \"" + declared.name + "\""));
  return {};
}

std::expected<void, common::Error> check_model_file(const OnnxServices& onnx, const std::filesystem::path& path) {
  std::error_code ec;
  // The size is asked for before anything is loaded, so a missing file fails with the system's
  // message and an oversized one is never read into memory.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  if (size > kMaxModelBytes)
    return std::unexpected(common::Error::invalid_input("it is larger than a face model can be (" +
                                                        std::to_string(kMaxModelBytes >> 20) + " MiB)"));
  if (auto loaded = perception::ensure_loaded(onnx); !loaded) return std::unexpected(loaded.error());
  auto bytes = perception::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto session = perception::create_cpu_session(onnx, *bytes, kCheckTexts, 1);
  if (!session) return std::unexpected(session.error());
  // Only the declared shapes are read; no inference runs during the check.
  auto inputs = perception::input_shapes(session->get());
  if (!inputs) return std::unexpected(common::Error::failed("its inputs cannot be read: " + inputs.error().message()));
  auto outputs = perception::output_shapes(session->get());
  if (!outputs)
    return std::unexpected(common::Error::failed("its outputs cannot be read: " + outputs.error().message()));
  return check_interface(*inputs, *outputs);
}

std::expected<perception::Session, common::Error> create_session(const OnnxServices& onnx, std::string_view model,
                                                                 SessionKind kind) {
  if (auto loaded = perception::ensure_loaded(onnx); !loaded) return std::unexpected(loaded.error());
  return kind == SessionKind::kAccelerated ? perception::create_accelerated_session(onnx, model, kTexts)
                                           : perception::create_cpu_session(onnx, model, kTexts);
}

std::vector<FaceDetection> select_faces(std::vector<Candidate> candidates, uint32_t width, uint32_t height) {
  const float W = float(width), H = float(height);
  // Written as a negated conjunction so that a NaN coordinate or size, for which the comparisons
  // are false, also drops the candidate.
  std::erase_if(candidates, [&](const Candidate& c) { return !(c.x < W && c.y < H && c.width > 0 && c.height > 0); });
  // strong_order is a total order even for NaN, which a plain > is not; the sort needs a
  // consistent comparison.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  });
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    if (kept.size() == kMaxFaces) break;
    // Compared with kept boxes only: a suppressed box suppresses nothing itself. As the list is
    // sorted, the stronger of two overlapping boxes is the one that stays.
    const bool suppressed =
        std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) { return overlap(c, k) >= kOverlapLimit; });
    if (!suppressed) kept.push_back(c);
  }
  std::vector<FaceDetection> faces;
  for (const Candidate& c : kept) {
    const float x1 = std::clamp(c.x, 0.0f, W), y1 = std::clamp(c.y, 0.0f, H);
    // Using x1 and y1 as lower bounds keeps the sizes from going negative. In a 100-wide frame, x
    // = 90 with width 20 ends at 100 and becomes 0.9 plus 0.1.
    const float x2 = std::clamp(c.x + c.width, x1, W), y2 = std::clamp(c.y + c.height, y1, H);
    faces.push_back({{x1 / W, y1 / H, (x2 - x1) / W, (y2 - y1) / H}, c.score});
  }
  return faces;
}

std::expected<std::vector<FaceDetection>, common::Error> detect_frame(OrtSession* session, const std::string& path) {
  auto image = perception::decode_rgb(path);
  if (!image)
    return std::unexpected(common::Error::failed("Cannot decode YuNet frame " + path + ": " + image.error().message()));
  if (image->width == 0 || image->height == 0)
    return std::unexpected(common::Error::failed("YuNet frame " + path + " has invalid dimensions"));
  // The smaller ratio makes the whole image fit: 1920 × 1080 gives 1/3 and a 640 × 360 picture.
  // Images smaller than the input are enlarged.
  const float scale = std::min(float(kInputSide) / float(image->width), float(kInputSide) / float(image->height));
  // A very thin image could round to nothing: 1 × 10000 has scale 0.064, so its width rounds to 0
  // and is raised to 1.
  const uint32_t w = std::max<uint32_t>(uint32_t(std::round(float(image->width) * scale)), 1);
  const uint32_t h = std::max<uint32_t>(uint32_t(std::round(float(image->height) * scale)), 1);
  auto resized = perception::resize_rgb(*image, std::min(w, kInputSide), std::min(h, kInputSide));
  if (!resized)
    return std::unexpected(
        common::Error::failed("Cannot decode YuNet frame " + path + ": " + resized.error().message()));
  std::vector<float> input = input_planes(*resized);
  auto tensor = perception::float_tensor(input.data(), input.size(), {1, 3, kInputSide, kInputSide});
  if (!tensor)
    return std::unexpected(common::Error::failed("Cannot create YuNet input tensor: " + tensor.error().message()));
  auto in_names = perception::input_names(session);
  if (!in_names || in_names->empty())
    return std::unexpected(common::Error::failed(
        "YuNet inference failed: " + (in_names ? std::string("the model has no input") : in_names.error().message())));
  // Three outputs per stride, in the order decode_stride takes them; "kps" is not requested.
  // Output k of stride i is therefore at i * 3 + k, so "bbox_16" is at 5.
  std::vector<std::string> names;
  for (uint32_t s : kStrides)
    for (std::string_view kind : {"cls", "obj", "bbox"}) names.push_back(output_name(kind, s));
  auto outputs = perception::run(session, {in_names->front()}, {tensor->get()}, names);
  if (!outputs) return std::unexpected(common::Error::failed("YuNet inference failed: " + outputs.error().message()));
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < 3; ++i) {
    std::pair<const float*, size_t> values[3];
    for (size_t k = 0; k < 3; ++k) {
      auto read = perception::float_elements((*outputs)[i * 3 + k].get());
      if (!read)
        return std::unexpected(
            common::Error::failed("YuNet returned invalid " + names[i * 3 + k] + ": " + read.error().message()));
      values[k] = *read;
    }
    // Candidates of the strides are pooled before selection, so a face found at two strides is
    // also reduced by overlap.
    decode_stride(kStrides[i], values[0], values[1], values[2], scale, candidates);
  }
  return select_faces(std::move(candidates), image->width, image->height);
}

uint64_t source_time_ms(double time_sec) {
  // 1.0625 s becomes 1062.5 and rounds to 1063. NaN and infinite times give 0, since converting
  // them to an integer is undefined.
  const double ms = std::round(time_sec * 1000.0);
  return ms <= 0 || !std::isfinite(ms) ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace perception::face_detection
