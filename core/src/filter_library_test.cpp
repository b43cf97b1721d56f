#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

extern "C" {
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include "filter_library.hpp"
#include "rendering/scale_graph.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::internal;

bool filter_library_is_loaded() { return ::dlopen(filter_library_file(), RTLD_LAZY | RTLD_NOLOAD) != nullptr; }

// Loads the shared library, then builds a graph, and exits with 0 when libavfilter was loaded
// by the graph alone, else with the step that found it otherwise.
[[noreturn]] void load_the_core_then_filter() {
  if (filter_library_is_loaded()) {
    std::fprintf(stderr, "%s is loaded before anything filtered\n", filter_library_file());
    std::_Exit(1);
  }
  void* core = ::dlopen(KESTROVA_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!core) {
    std::fprintf(stderr, "cannot load %s: %s\n", KESTROVA_CORE_LIBRARY, ::dlerror());
    std::_Exit(2);
  }
  if (filter_library_is_loaded()) {
    std::fprintf(stderr, "%s loads %s with it\n", KESTROVA_CORE_LIBRARY, filter_library_file());
    std::_Exit(3);
  }
  GraphPtr graph;
  AVFilterContext *source = nullptr, *sink = nullptr;
  int rc = build_scale_graph(graph, &source, &sink, 160, 90, AV_PIX_FMT_YUV420P, AVRational{1, 30}, AVRational{1, 1},
                             scale_filter_chain(64, 36));
  if (rc != 0 || !filter_library_is_loaded()) {
    std::fprintf(stderr, "the first graph (rc %d) left %s unloaded\n", rc, filter_library_file());
    std::_Exit(4);
  }
  std::fprintf(stderr, "%s loaded with the first graph\n", filter_library_file());
  std::_Exit(0);
}

// A process that loads the shared library (the program, each of its workers) maps none of
// libavfilter's libraries until it first builds a filter graph. Checked in a process of its own,
// started afresh for the check alone, so that no other test has filtered in it before.
TEST(FilterLibraryDeathTest, LoadedWhenTheFirstGraphIsBuiltNotWithTheCore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_the_core_then_filter(), ::testing::ExitedWithCode(0), "loaded with the first graph");
}

// A file that is not there, or a library without libavfilter's functions, is refused with the
// reason; the library the core was compiled against has every one of them.
TEST(FilterLibrary, AMissingOrIncompleteFileIsRefusedWithItsReason) {
  const std::string avutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
  struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {"libkestrova-no-such-filters.so", "cannot load libkestrova-no-such-filters.so: "},
      {avutil, avutil + " lacks avfilter_graph_alloc: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FilterLibrary library;
    std::string error;
    EXPECT_FALSE(TEST_load_filter_library(c.file.c_str(), &library, &error));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_EQ(library.graph_alloc, nullptr);
  }

  FilterLibrary library;
  std::string error;
  ASSERT_TRUE(TEST_load_filter_library(filter_library_file(), &library, &error)) << error;
  EXPECT_EQ(std::string(filter_library_file()), "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR));
  for (const void* function :
       {reinterpret_cast<const void*>(library.graph_alloc), reinterpret_cast<const void*>(library.graph_free),
        reinterpret_cast<const void*>(library.graph_create_filter),
        reinterpret_cast<const void*>(library.graph_parse_ptr), reinterpret_cast<const void*>(library.graph_config),
        reinterpret_cast<const void*>(library.get_by_name), reinterpret_cast<const void*>(library.inout_alloc),
        reinterpret_cast<const void*>(library.inout_free),
        reinterpret_cast<const void*>(library.buffersrc_add_frame_flags),
        reinterpret_cast<const void*>(library.buffersink_get_frame)})
    EXPECT_NE(function, nullptr);
}

}  // namespace
