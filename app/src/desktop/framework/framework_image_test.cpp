#include "desktop/framework/framework_image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

extern "C" int fuzz_framework_image_fuzz(const uint8_t* data, size_t size);

namespace {

using desktop::framework::decode_image;

// A 2 x 1 RGBA PNG: one red pixel, one half-transparent blue one.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x02\x00\x00\x00\x01\x08\x06\x00\x00\x00\xf4\x22\x7f\x8a"
    "\x00\x00\x00\x0eIDAT\x78\x9c\x63\xf8\xcf\xc0\x00\x42\x0d\x00\x0f\x7a\x03\x7e\x77\xe9\x7f\x97"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    69);

TEST(FrameworkImage, DecodesPngAndRefusesWhatIsNotOne) {
  auto image = decode_image(kPng);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));

  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  std::string huge = kPng;
  huge[16] = '\x00', huge[17] = '\x01', huge[18] = '\x00', huge[19] = '\x00';  // 65536 wide
  const std::vector<Case> cases = {
      {"empty", "", "the image is empty or too large"},
      {"text", "not a picture", "the image is not a PNG picture"},
      {"a side beyond the limit, before any pixel", huge, "the image is too large (65536 x 1)"},
      {"cut inside the pixels", kPng.substr(0, 50), "the PNG picture cannot be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_image(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The fuzz target over every truncation and every single-byte change of the sample: it aborts
// when the decoder answers pixels that do not match the size it reports.
TEST(FrameworkImage, FuzzTargetHoldsOverMutatedSamples) {
  auto run = [](const std::string& bytes) {
    fuzz_framework_image_fuzz(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  for (size_t n = 0; n <= kPng.size(); ++n) run(kPng.substr(0, n));
  for (size_t i = 0; i < kPng.size(); ++i)
    for (int v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string m = kPng;
      m[i] = static_cast<char>(v);
      run(m);
    }
  SUCCEED();
}

}  // namespace
