#include "perception/face_detection/face_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/crypto/uuid.hpp"
#include "perception/file_io.hpp"
#include "testing/scene_frames.hpp"

namespace fs = std::filesystem;
using namespace perception::face_detection;

namespace {

TEST(FaceSelection, ThresholdedCandidatesAreSuppressedCappedAndClipped) {
  // Boxes of 13 × 1 pixels 7 apart overlap with IoU exactly 0.3: the weaker one goes.
  auto faces = select_faces({{0, 0, 13, 1, 0.9f}, {7, 0, 13, 1, 0.8f}, {7.5f, 2, 13, 1, 0.85f}}, 100, 10);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_FLOAT_EQ(faces[0].confidence, 0.9f);
  EXPECT_FLOAT_EQ(faces[1].confidence, 0.85f);
  // IoU just under 0.3 keeps both.
  EXPECT_EQ(select_faces({{0, 0, 13, 1, 0.9f}, {7.5f, 0, 13, 1, 0.8f}}, 100, 10).size(), 2u);

  // 30 separate faces: the 20 best, best first.
  std::vector<Candidate> crowd;
  for (int i = 0; i < 30; ++i) crowd.push_back({float(i * 10), 0, 5, 5, 0.7f + 0.01f * float(i)});
  auto twenty = select_faces(crowd, 400, 10);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_FLOAT_EQ(twenty.front().confidence, 0.7f + 0.01f * 29);
  EXPECT_FLOAT_EQ(twenty.back().confidence, 0.7f + 0.01f * 10);

  // Past the right edge: clipped to exactly 1; at or beyond the right edge: dropped.
  auto clipped = select_faces({{90, -5, 20, 10, 0.9f}, {100, 0, 5, 5, 0.95f}}, 100, 10);
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_FLOAT_EQ(clipped[0].bbox.x + clipped[0].bbox.width, 1.0f);
  EXPECT_FLOAT_EQ(clipped[0].bbox.y, 0.0f);
  EXPECT_FLOAT_EQ(clipped[0].bbox.height, 0.5f);
  // Equal scores keep their order.
  auto tied = select_faces({{50, 0, 5, 5, 0.8f}, {10, 0, 5, 5, 0.8f}}, 100, 10);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_FLOAT_EQ(tied[0].bbox.x, 0.5f);
}

TEST(FaceSelection, FrameTimesRoundHalfAwayFromZero) {
  EXPECT_EQ(source_time_ms(1.0625), 1063u);
  EXPECT_EQ(source_time_ms(-0.4), 0u);
  EXPECT_EQ(source_time_ms(0.0004), 0u);
  EXPECT_EQ(source_time_ms(2.0), 2000u);
}

// The generated model reads each 32 × 32 cell of its input: red is the score, blue the box
// offset, green the box size (tools/make-test-face-model).
class FaceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrova-face-" + common::crypto::uuid_v4());
    fs::create_directories(dir_);
    testing_support::make_face_model(dir_ / "face.onnx");
    auto bytes = perception::read_file(dir_ / "face.onnx");
    ASSERT_TRUE(bytes);
    auto session = create_session({}, *bytes, SessionKind::kCpu);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  struct Block {
    int x, y, side;
    unsigned char r, g, b;
  };
  std::string image(const std::string& name, int width, int height, const std::vector<Block>& blocks) {
    std::vector<unsigned char> rgb(size_t(width) * height * 3, 0);
    for (const Block& block : blocks)
      for (int y = block.y; y < block.y + block.side; ++y)
        for (int x = block.x; x < block.x + block.side; ++x) {
          unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
          p[0] = block.r, p[1] = block.g, p[2] = block.b;
        }
    const fs::path path = dir_ / name;
    testing_support::write_rgb_png(path, width, height, rgb);
    return path.string();
  }

  fs::path dir_;
  perception::Session session_;
};

TEST_F(FaceModel, ABrightCellIsAFaceAndTheThresholdHolds) {
  auto faces = detect_frame(session_.get(), image("cells.png", 640, 640,
                                                  {{5 * 32, 3 * 32, 32, 255, 0, 128},
                                                   {10 * 32, 10 * 32, 32, 179, 0, 128},
                                                   {15 * 32, 15 * 32, 32, 178, 0, 128}}));
  ASSERT_TRUE(faces) << faces.error();
  ASSERT_EQ(faces->size(), 2u);  // 179 / 255 passes 0.7, 178 / 255 does not
  EXPECT_NEAR((*faces)[0].bbox.x, 0.25, 1e-3);
  EXPECT_NEAR((*faces)[0].bbox.y, 0.15, 1e-3);
  EXPECT_NEAR((*faces)[0].bbox.width, 0.05, 1e-4);
  EXPECT_NEAR((*faces)[0].confidence, 1.0, 1e-6);
  EXPECT_NEAR((*faces)[1].confidence, 179.0 / 255, 1e-5);
  EXPECT_NEAR((*faces)[1].bbox.x, 0.5, 1e-3);
}

TEST_F(FaceModel, BoxesMapBackThroughTheScaleAndOverlapsAreSuppressed) {
  // 1920 × 1080 is scaled by 1/3: a 96-pixel square at (960, 480) is one cell of the model.
  auto scaled = detect_frame(session_.get(), image("wide.png", 1920, 1080, {{960, 480, 96, 255, 0, 128}}));
  ASSERT_TRUE(scaled) << scaled.error();
  ASSERT_EQ(scaled->size(), 1u);
  EXPECT_NEAR((*scaled)[0].bbox.x, 0.5, 2e-3);
  EXPECT_NEAR((*scaled)[0].bbox.y, 480.0 / 1080, 2e-3);
  EXPECT_NEAR((*scaled)[0].bbox.width, 96.0 / 1920, 2e-3);
  // Two neighbouring cells with wide boxes (green 90: about 67 pixels, IoU 0.35): one survives.
  auto wide = detect_frame(session_.get(),
                           image("pair.png", 640, 640, {{64, 64, 32, 250, 90, 128}, {96, 64, 32, 255, 90, 128}}));
  ASSERT_TRUE(wide) << wide.error();
  ASSERT_EQ(wide->size(), 1u);
  EXPECT_NEAR((*wide)[0].confidence, 1.0, 1e-6);
  // Narrower boxes (green 60: about 52 pixels, IoU 0.24) both stay.
  auto narrow = detect_frame(session_.get(),
                             image("pair2.png", 640, 640, {{64, 64, 32, 250, 60, 128}, {96, 64, 32, 255, 60, 128}}));
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_EQ(narrow->size(), 2u);
  // A box past the right edge is clipped to it.
  auto edge = detect_frame(session_.get(), image("edge.png", 640, 640, {{19 * 32, 0, 32, 255, 255, 128}}));
  ASSERT_TRUE(edge) << edge.error();
  ASSERT_EQ(edge->size(), 1u);
  EXPECT_FLOAT_EQ((*edge)[0].bbox.x + (*edge)[0].bbox.width, 1.0f);
}

TEST_F(FaceModel, OddImagesAreHandledOrRefusedClearly) {
  auto tiny = detect_frame(session_.get(), image("tiny.png", 1, 1, {}));
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_TRUE(tiny->empty());
  auto tall = detect_frame(session_.get(), image("tall.png", 1, 10000, {}));
  ASSERT_TRUE(tall) << tall.error();
  // Headers that claim more pixels than a frame can have are refused before decoding.
  auto header = [&](const std::string& name, const std::string& size) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) + size +
                            std::string("\x08\x02\0\0\0", 5) + std::string(4, '\0');
    std::ofstream(dir_ / name, std::ios::binary) << png;
    return (dir_ / name).string();
  };
  auto big = detect_frame(session_.get(), header("big.png", std::string("\0\0\x27\x10\0\0\x2a\xf8", 8)));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("10000x11000 pixels is larger than frames can be"), std::string::npos)
      << big.error();
  auto huge = detect_frame(session_.get(), header("huge.png", std::string("\0\0\x4e\x20\0\0\x4e\x20", 8)));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("Cannot decode YuNet frame ")) << huge.error();
  EXPECT_NE(huge.error().message().find("20000x20000 pixels is larger than frames can be"), std::string::npos)
      << huge.error();
  auto missing = detect_frame(session_.get(), (dir_ / "missing.png").string());
  EXPECT_EQ(missing.error().message(),
            "Cannot decode YuNet frame " + (dir_ / "missing.png").string() + ": No such file or directory");

  // A model of another shape loads, but the run refuses the frame with the detector's text.
  struct Model {
    std::string name;
    std::string options;  // of tools/make-test-scene-model
    std::string detail;   // a part of the runtime's reason
  };
  const std::vector<Model> models = {
      {"another input size", "--side 224", "invalid dimensions"},
      {"the input, other outputs", "--side 640 --input-name input", "cls_8"},
  };
  const std::string frame = image("frame.png", 640, 360, {{64, 96, 32, 255, 0, 128}});
  for (const Model& m : models) {
    const fs::path path = dir_ / (m.name + ".onnx");
    testing_support::make_scene_model(path, m.options);
    auto bytes = perception::read_file(path);
    ASSERT_TRUE(bytes);
    auto other = create_session({}, *bytes, SessionKind::kCpu);
    ASSERT_TRUE(other) << m.name << ": " << other.error();
    auto refused = detect_frame(other->get(), frame);
    ASSERT_FALSE(refused) << m.name;
    EXPECT_TRUE(refused.error().message().starts_with("YuNet inference failed: ")) << m.name << ": " << refused.error();
    EXPECT_NE(refused.error().message().find(m.detail), std::string::npos) << m.name << ": " << refused.error();
  }
}

// A picture that is valid but larger than a frame can be is refused by its size before the
// decoder sees it (whose own guard would say "unknown image type"), whether a PNG states it in
// its header or a JPEG in its frame header after other segments.
TEST_F(FaceModel, ATooLargePictureIsRefusedByItsSize) {
  const fs::path png = dir_ / "valid-20000.png";
  // Written, then read back chunk by chunk (each CRC checked, the image data inflated to every
  // row of the picture), since the usual tools refuse a picture of this size themselves.
  const std::string script =
      "import struct, sys, zlib\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "z = zlib.compressobj(1)\n"
      "row = bytes(20001)\n"
      "data = b''.join(z.compress(row) for _ in range(20000)) + z.flush()\n"
      "ihdr = struct.pack('>IIBBBBB', 20000, 20000, 8, 0, 0, 0, 0)\n"
      "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', data) + "
      "chunk(b'IEND', b''))\n"
      "png = open(sys.argv[1], 'rb').read()\n"
      "at, inflated, names = 8, 0, []\n"
      "d = zlib.decompressobj()\n"
      "while at < len(png):\n"
      "    n, = struct.unpack('>I', png[at:at + 4]); t = png[at + 4:at + 8]; body = png[at + 8:at + 8 + n]\n"
      "    assert struct.unpack('>I', png[at + 8 + n:at + 12 + n])[0] == zlib.crc32(t + body)\n"
      "    if t == b'IDAT': inflated += len(d.decompress(body))\n"
      "    names.append(t); at += 12 + n\n"
      "assert names == [b'IHDR', b'IDAT', b'IEND'] and d.eof and inflated == 20000 * 20001, inflated\n";
  std::ofstream(dir_ / "make-png.py") << script;
  ASSERT_EQ(std::system(("python3 '" + (dir_ / "make-png.py").string() + "' '" + png.string() + "'").c_str()), 0);

  // A JPEG: start of image, a comment, fill bytes, then a baseline frame header of 30000 x 20000.
  const fs::path jpeg = dir_ / "wide.jpg";
  std::ofstream(jpeg, std::ios::binary) << std::string(
                                               "\xff\xd8\xff\xfe\x00\x05"
                                               "abc\xff\xff\xc0\x00\x0b\x08",
                                               15)
                                        << std::string("\x4e\x20\x75\x30\x01\x01\x11\x00", 8)
                                        << std::string("\xff\xd9", 2);
  struct Case {
    fs::path file;
    std::string size;
  } cases[] = {{png, "20000x20000"}, {jpeg, "30000x20000"}};
  for (const Case& c : cases) {
    auto refused = detect_frame(session_.get(), c.file.string());
    ASSERT_FALSE(refused) << c.file;
    EXPECT_EQ(refused.error().message(), "Cannot decode YuNet frame " + c.file.string() + ": the image of " + c.size +
                                             " pixels is larger than frames can be");
  }
}

// The declared interface of a model file chosen as the face model: the generated model (the
// detector's exact names and shapes) passes; open dimensions pass; anything else is named.
TEST(FaceModelInterface, TheDeclaredInputAndOutputsAreTheDetectors) {
  using perception::TensorShape;
  const TensorShape input = model_input();
  const std::vector<TensorShape> outputs = model_outputs();
  ASSERT_EQ(outputs.size(), 12u);
  EXPECT_EQ(outputs[0], (TensorShape{"cls_8", true, true, {1, 6400, 1}}));
  EXPECT_EQ(outputs[6].name, "bbox_16");
  EXPECT_EQ(outputs[11], (TensorShape{"kps_32", true, true, {1, 400, 10}}));
  auto with_output = [&](size_t i, TensorShape replaced) {
    auto changed = outputs;
    changed[i] = std::move(replaced);
    return changed;
  };
  auto plus = [&](TensorShape extra) {
    auto changed = outputs;
    changed.push_back(std::move(extra));
    return changed;
  };
  struct Case {
    std::string name;
    std::vector<TensorShape> inputs;
    std::vector<TensorShape> outputs;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the interface", {input}, outputs, ""},
      {"open batch and sides",
       {{"input", true, true, {-1, 3, -1, -1}}},
       with_output(0, {"cls_8", true, true, {-1, -1, 1}}),
       ""},
      {"a scene model's input",
       {{"input", true, true, {-1, 3, 224, 224}}},
       outputs,
       R"(its input is not the face detector's "input" [1, 3, 640, 640] (it has "input" [?, 3, 224, 224]))"},
      {"another name",
       {{"image", true, true, {1, 3, 640, 640}}},
       outputs,
       R"(its input is not the face detector's "input" [1, 3, 640, 640] (it has "image" [1, 3, 640, 640]))"},
      {"two inputs",
       {input, {"scale", true, true, {1}}},
       outputs,
       R"(its input is not the face detector's "input" [1, 3, 640, 640] (it has "input" [1, 3, 640, 640], "scale" [1]))"},
      {"no input", {}, outputs, R"(its input is not the face detector's "input" [1, 3, 640, 640] (it has none))"},
      {"integer input",
       {{"input", true, false, {1, 3, 640, 640}}},
       outputs,
       R"(its input is not the face detector's "input" [1, 3, 640, 640] (it has "input" [1, 3, 640, 640] of other than 32-bit floats))"},
      {"a missing output",
       {input},
       std::vector<TensorShape>(outputs.begin(), outputs.end() - 1),
       R"(it has no output "kps_32")"},
      {"wrong box values",
       {input},
       with_output(6, {"bbox_16", true, true, {1, 1600, 5}}),
       R"(its output "bbox_16" is [1, 1600, 5], not [1, 1600, 4])"},
      {"wrong anchors",
       {input},
       with_output(4, {"cls_16", true, true, {1, 6400, 1}}),
       R"(its output "cls_16" is [1, 6400, 1], not [1, 1600, 1])"},
      {"no tensor",
       {input},
       with_output(1, {"obj_8", false, false, {}}),
       R"(its output "obj_8" is no tensor, not [1, 6400, 1])"},
      {"an extra output",
       {input},
       plus({"landmarks", true, true, {1, 5}}),
       R"(it has an output the face detector does not have: "landmarks")"},
  };
  for (const Case& c : cases) {
    auto checked = check_interface(c.inputs, c.outputs);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
}

// Files as they are chosen: opened with the program's ONNX Runtime and their declared
// interface read back.
TEST(FaceModelInterface, ModelFilesAreOpenedAndTheirInterfaceRead) {
  const fs::path dir = fs::temp_directory_path() / ("kestrova-face-check-" + common::crypto::uuid_v4());
  fs::create_directories(dir);
  testing_support::make_face_model(dir / "face.onnx");
  testing_support::make_scene_model(dir / "scene.onnx");
  const std::string bytes = perception::read_file(dir / "face.onnx").value_or("");
  ASSERT_FALSE(bytes.empty());
  std::ofstream(dir / "cut.onnx", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(dir / "notes.onnx", std::ios::binary) << "not a model";
  { std::ofstream(dir / "huge.onnx", std::ios::binary) << bytes; }
  fs::resize_file(dir / "huge.onnx", kMaxModelBytes + 1);

  // The generated model's declared values are the interface exactly.
  auto session = create_session({}, bytes, SessionKind::kCpu);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*perception::input_shapes(session->get()), std::vector{model_input()});
  auto declared = *perception::output_shapes(session->get());
  auto wanted = model_outputs();
  auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(declared.begin(), declared.end(), by_name);
  std::sort(wanted.begin(), wanted.end(), by_name);
  EXPECT_EQ(declared, wanted);

  struct Case {
    std::string file;
    std::string error_start;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"face.onnx", ""},
      {"scene.onnx", R"(its input is not the face detector's "input" [1, 3, 640, 640] (it has )"},
      {"cut.onnx", "it is not a model ONNX Runtime can open: "},
      {"notes.onnx", "it is not a model ONNX Runtime can open: "},
      {"huge.onnx", "it is larger than a face model can be (64 MiB)"},
      {"missing.onnx", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto checked = check_model_file({}, dir / c.file);
    if (c.error_start.empty()) {
      EXPECT_TRUE(checked) << c.file << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.file;
      EXPECT_TRUE(checked.error().message().starts_with(c.error_start)) << c.file << ": " << checked.error();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
