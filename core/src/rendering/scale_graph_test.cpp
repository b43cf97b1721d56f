#include <gtest/gtest.h>

#include <string>

#include "filter_library.hpp"
#include "rendering/scale_graph.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::internal;

TEST(ComputeScaleDimensions, Table) {
  struct Case {
    int32_t w, h, s, ow, oh;
    bool portrait;
  } cases[] = {
      {1920, 1080, 480, 854, 480, false},
      {1080, 1920, 480, 480, 854, true},
      {1000, 1000, 480, 480, 480, false},
      {0, 100, 480, 0, 100, true},
  };
  for (const Case& c : cases) {
    ScaleDimensions d = compute_scale_dimensions(c.w, c.h, c.s);
    EXPECT_EQ(d.width, c.ow);
    EXPECT_EQ(d.height, c.oh);
    EXPECT_EQ(d.portrait, c.portrait);
  }
}

// A frame through the graph of each chain leaves with the chain's size in yuv420p.
TEST(ScaleGraphTest, FramesLeaveWithTheChainsSizeAndFormat) {
  struct Case {
    std::string chain;
    int width, height;
  } cases[] = {
      {scale_filter_chain(64, 36), 64, 36},
      {short_side_scale_filter(compute_scale_dimensions(160, 90, 48)), 86, 48},
      {keep_size_filter_chain(), 160, 90},
  };
  for (const Case& c : cases) {
    GraphPtr graph;
    AVFilterContext *source = nullptr, *sink = nullptr;
    ASSERT_EQ(build_scale_graph(graph, &source, &sink, 160, 90, AV_PIX_FMT_RGB24, AVRational{1, 30}, AVRational{0, 0},
                                c.chain),
              0)
        << c.chain;
    FramePtr in(av_frame_alloc());
    in->width = 160;
    in->height = 90;
    in->format = AV_PIX_FMT_RGB24;
    in->pts = 0;
    ASSERT_EQ(av_frame_get_buffer(in.get(), 0), 0);
    const FilterLibrary& filters = loaded_filter_library();
    ASSERT_EQ(filters.buffersrc_add_frame_flags(source, in.get(), 0), 0) << c.chain;
    ASSERT_EQ(filters.buffersrc_add_frame_flags(source, nullptr, 0), 0);
    FramePtr out(av_frame_alloc());
    ASSERT_EQ(filters.buffersink_get_frame(sink, out.get()), 0) << c.chain;
    EXPECT_EQ(out->width, c.width) << c.chain;
    EXPECT_EQ(out->height, c.height) << c.chain;
    EXPECT_EQ(out->format, AV_PIX_FMT_YUV420P) << c.chain;
  }
}

TEST(ScaleGraphTest, AChainThatDoesNotParseIsFFmpegsError) {
  GraphPtr graph;
  AVFilterContext *source = nullptr, *sink = nullptr;
  EXPECT_LT(build_scale_graph(graph, &source, &sink, 160, 90, AV_PIX_FMT_YUV420P, AVRational{1, 30}, AVRational{1, 1},
                              "no_such_filter=1"),
            0);
}

}  // namespace
