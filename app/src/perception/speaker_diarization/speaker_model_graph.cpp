/*
 * Checks that an ONNX speaker model fits the way sherpa-onnx uses it, before the library gets to
 * load it. Each check first compares the declared inputs and first output with the expected sides,
 * which are built partly from the model's metadata. It then runs the model once on zeros and
 * examines the shape that comes out, since a declaration may leave dimensions open. The first
 * mismatch ends the check with a message that says what the model has and what is expected.
 */
#include "perception/speaker_diarization/speaker_model_graph.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "perception/onnx_runtime.hpp"

namespace perception::speaker_diarization {

namespace {

using perception::TensorShape;

constexpr int64_t kAny = -1;  // a dimension the library does not fix

// One dimension as the library feeds or reads it.
struct Dimension {
  // The noun and the source complete a refusal in check_declared, as in: takes 2 channels, not the
  // 1 sherpa-onnx feeds. A dimension left at kAny is never reported, so its texts may be empty.
  int64_t value = kAny;
  std::string noun;    // "features per frame"
  std::string source;  // who fixes it: "sherpa-onnx computes", "its metadata's num_classes"
};

// What the library feeds as an input, or reads from an output.
struct Side {
  const char* role;  // "input" or "output"
  bool int64 = false;
  std::vector<Dimension> dims;
  std::string form;  // "(batch, 1, samples)"
};

// The key must be present, as at() throws otherwise. Text that does not start with a number leaves
// the result at 0, and characters after the digits are ignored.
int64_t count_of(const ModelMetadata& metadata, const char* key) {
  int64_t value = 0;
  const std::string& text = metadata.at(key);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Open dimensions, which are negative, show as question marks: {1, -1, 7} becomes "(1, ?, 7)".
std::string dims_text(const std::vector<int64_t>& dims) {
  std::string text = "(";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + (dims[i] < 0 ? "?" : std::to_string(dims[i]));
  return text + ")";
}

std::unexpected<common::Error> graph_refusal(std::string text) {
  return std::unexpected(common::Error::failed(std::move(text)));
}

// The declared tensor against the side the library uses: kind of value, rank, and every
// dimension the model fixes.
std::expected<void, common::Error> check_declared(const TensorShape& declared, const Side& side) {
  const std::string what = std::string("its ") + side.role + " \"" + declared.name + "\"";
  const char* element = side.int64 ? "64-bit integers" : "32-bit floats";
  // The kind of value is checked first, because rank and dimensions mean nothing for something
  // that is not a tensor.
  if (!declared.tensor || (side.int64 ? !declared.int64 : !declared.float32))
    return graph_refusal(what + " does not hold " + element + " (sherpa-onnx " +
                  (std::string(side.role) == "input" ? "feeds " : "reads ") + side.form + ")");
  // Equal ranks are also what lets the loop below index both lists with the same i.
  if (declared.dims.size() != side.dims.size())
    return graph_refusal(what + " has " + std::to_string(declared.dims.size()) + " dimensions " + dims_text(declared.dims) +
                  ", not the " + std::to_string(side.dims.size()) + " of " + side.form);
  const char* verb = std::string(side.role) == "input" ? " takes " : " gives ";
  for (size_t i = 0; i < side.dims.size(); ++i) {
    const Dimension& want = side.dims[i];
    // A dimension passes if either side leaves it open. What the model leaves open is settled
    // later by the trial run.
    if (want.value == kAny || declared.dims[i] < 0 || declared.dims[i] == want.value) continue;
    return graph_refusal(what + verb + std::to_string(declared.dims[i]) + " " + want.noun + ", not the " +
                  std::to_string(want.value) + " " + want.source);
  }
  return {};
}

// The model's inputs and outputs as the library takes them: `inputs` in order, and its first
// output (the others are not read).
std::expected<void, common::Error> check_interface(OrtSession* session, const std::vector<Side>& inputs,
                                                   const Side& output) {
  auto declared_inputs = perception::input_shapes(session);
  if (!declared_inputs) return graph_refusal("its inputs cannot be read: " + declared_inputs.error().message());
  // The counts must match before the pairs are compared by position, since the loop indexes the
  // declared inputs by the expected ones.
  if (declared_inputs->size() != inputs.size())
    return graph_refusal("it takes " + std::to_string(declared_inputs->size()) + " inputs; sherpa-onnx feeds " +
                  std::to_string(inputs.size()));
  for (size_t i = 0; i < inputs.size(); ++i)
    if (auto checked = check_declared((*declared_inputs)[i], inputs[i]); !checked) return checked;
  auto declared_outputs = perception::output_shapes(session);
  if (!declared_outputs) return graph_refusal("its outputs cannot be read: " + declared_outputs.error().message());
  // Needed before front(), which is undefined on an empty list.
  if (declared_outputs->empty()) return graph_refusal("it has no output");
  return check_declared(declared_outputs->front(), output);
}

// Runs the model once on `inputs` and gives the shape of its first output.
std::expected<std::vector<int64_t>, common::Error> computed_shape(OrtSession* session,
                                                                  const std::vector<OrtValue*>& inputs,
                                                                  const std::string& on_what) {
  auto input_names = perception::input_names(session);
  auto output_names = perception::output_names(session);
  if (!input_names || !output_names || output_names->empty()) return graph_refusal("its inputs and outputs cannot be read");
  // The values go in the order of the session's own input names, and only the first output is
  // requested, as that is the one being judged.
  auto outputs = perception::run(session, *input_names, inputs, {output_names->front()});
  if (!outputs) return graph_refusal("it does not run on " + on_what + ": " + outputs.error().message());
  auto dims = perception::tensor_dims(outputs->front().get());
  if (!dims) return graph_refusal("on " + on_what + " it gives no tensor: " + dims.error().message());
  return dims;
}

std::expected<void, common::Error> check_segmentation(OrtSession* session, const ModelMetadata& metadata) {
  const int64_t window = count_of(metadata, "window_size");
  const int64_t classes = count_of(metadata, "num_classes");
  // The most frames one window may give: a window of 160000 samples with a shift of 270 allows 592
  // + 1 = 593. The shift must not be zero.
  const int64_t frames = window / count_of(metadata, "receptive_field_shift") + 1;
  const Side input{
      "input",
      false,
      {{kAny, "", ""}, {1, "channels", "sherpa-onnx feeds"}, {window, "samples", "of its metadata's window_size"}},
      "(batch, 1, samples)"};
  const Side output{"output",
                    false,
                    {{kAny, "", ""}, {kAny, "", ""}, {classes, "classes per frame", "of its metadata's num_classes"}},
                    "(batch, frames, classes)"};
  // The declarations come first because they cost no run and give the more exact message.
  if (auto checked = check_interface(session, {input}, output); !checked) return checked;
  // The window comes from the model's own metadata, so it is bounded before a buffer of that size
  // is allocated.
  if (window > kMaxCheckWindow)
    return graph_refusal("Invalid value " + std::to_string(window) + " for 'window_size': more than " +
                  std::to_string(kMaxCheckWindow) + " samples");
  std::vector<float> silence(static_cast<size_t>(window), 0.0f);
  auto x = perception::float_tensor(silence.data(), silence.size(), {1, 1, window});
  if (!x) return graph_refusal(x.error().message());
  const std::string on_what = "one window of " + std::to_string(window) + " samples";
  auto shape = computed_shape(session, {x->get()}, on_what);
  if (!shape) return std::unexpected(shape.error());
  const auto& d = *shape;
  // The batch must be the single window fed and the classes must match exactly. The frame count
  // may be anything from 1 to the upper bound, as the exact number depends on the model's layers.
  if (d.size() != 3 || d[0] != 1 || d[2] != classes || d[1] < 1 || d[1] > frames)
    return graph_refusal("on " + on_what + " it gives " + dims_text(d) + "; sherpa-onnx reads (1, 1 to " +
                  std::to_string(frames) + " frames, " + std::to_string(classes) + " classes)");
  return {};
}

std::expected<void, common::Error> check_embedding_graph(OrtSession* session, const ModelMetadata& metadata) {
  const int64_t dim = count_of(metadata, "output_dim");
  // The framework decides the layout. A "nemo" model takes features before frames, its feature
  // count from metadata, and a second input with the frame counts; the others take frames before
  // features, with a fixed feature count.
  const bool nemo = metadata.at("framework") == "nemo";
  const int64_t features = nemo ? count_of(metadata, "feat_dim") : kGeneralFeatureDim;
  const std::string feature_source = nemo ? "of its metadata's feat_dim" : "sherpa-onnx computes";
  std::vector<Side> inputs;
  if (nemo) {
    inputs.push_back({"input",
                      false,
                      {{kAny, "", ""}, {features, "features per frame", feature_source}, {kAny, "", ""}},
                      "(batch, features, frames)"});
    inputs.push_back({"input", true, {{kAny, "", ""}}, "(batch) frame counts"});
  } else {
    inputs.push_back({"input",
                      false,
                      {{kAny, "", ""}, {kAny, "", ""}, {features, "features per frame", feature_source}},
                      "(batch, frames, features)"});
  }
  const Side output{
      "output", false, {{kAny, "", ""}, {dim, "values", "of its metadata's output_dim"}}, "(batch, values)"};
  if (auto checked = check_interface(session, inputs, output); !checked) return checked;
  // All values are zero, so one buffer serves both layouts; only the shape given to the tensor
  // differs.
  std::vector<float> silence(static_cast<size_t>(features * kCheckFrames), 0.0f);
  const std::vector<int64_t> shape =
      nemo ? std::vector<int64_t>{1, features, kCheckFrames} : std::vector<int64_t>{1, kCheckFrames, features};
  auto x = perception::float_tensor(silence.data(), silence.size(), shape);
  if (!x) return graph_refusal(x.error().message());
  int64_t frame_count = kCheckFrames;
  auto length = perception::int64_tensor(&frame_count, 1, {1});
  if (!length) return graph_refusal(length.error().message());
  std::vector<OrtValue*> values{x->get()};
  // The frame count is passed only where the model has a second input; check_interface has already
  // confirmed the number of inputs.
  if (nemo) values.push_back(length->get());
  const std::string on_what = std::to_string(kCheckFrames) + " frames of " + std::to_string(features) + " features";
  auto computed = computed_shape(session, values, on_what);
  if (!computed) return std::unexpected(computed.error());
  // The whole batch of one must come out as a single vector of output_dim values; a model that
  // gives one vector per frame, with three dimensions, is refused here.
  if (computed->size() != 2 || (*computed)[0] != 1 || (*computed)[1] != dim)
    return graph_refusal("on " + on_what + " it gives " + dims_text(*computed) + "; sherpa-onnx reads (1, " +
                  std::to_string(dim) + " values), its metadata's output_dim");
  return {};
}

}  // namespace

std::expected<void, common::Error> check_graph(OrtSession* session, SpeakerModelKind kind,
                                               const ModelMetadata& metadata) {
  // Every kind other than Segmentation is checked as an embedding model.
  return kind == SpeakerModelKind::Segmentation ? check_segmentation(session, metadata)
                                                : check_embedding_graph(session, metadata);
}

}  // namespace perception::speaker_diarization
