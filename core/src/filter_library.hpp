#pragma once
// libavfilter, loaded the first time the library builds a filter graph rather than with the
// library itself. The re-encoders' scale graphs are its only use here, but linking it would have
// every process that loads the core (the program, each of its workers, every test program) map
// and bind libavfilter's own thirty-odd libraries at its start, most of them for filters the
// core never runs, and most of those processes never filter a frame.
//
//   const FilterLibrary* filters = filter_library();
//   if (!filters) return AVERROR(ENOSYS);           // the native log says why, once
//   graph.reset(filters->graph_alloc());
//
// The functions are those of the libavfilter the core was compiled against (its major version
// names the file loaded), typed by its own headers. Once loaded the library stays for the life of
// the process; a load that failed is not tried again.
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace kestrova::internal {

struct FilterLibrary {
  decltype(&avfilter_graph_alloc) graph_alloc = nullptr;
  decltype(&avfilter_graph_free) graph_free = nullptr;
  decltype(&avfilter_graph_create_filter) graph_create_filter = nullptr;
  decltype(&avfilter_graph_parse_ptr) graph_parse_ptr = nullptr;
  decltype(&avfilter_graph_config) graph_config = nullptr;
  decltype(&avfilter_get_by_name) get_by_name = nullptr;
  decltype(&avfilter_inout_alloc) inout_alloc = nullptr;
  decltype(&avfilter_inout_free) inout_free = nullptr;
  decltype(&av_buffersrc_add_frame_flags) buffersrc_add_frame_flags = nullptr;
  decltype(&av_buffersink_get_frame) buffersink_get_frame = nullptr;
};

// The file loaded: "libavfilter.so.<major version of the headers>".
const char* filter_library_file();

// The library, loaded on the first call from any thread; null when it could not be loaded or
// lacks one of the functions, which the first call writes to the native log ("filters: ...")
// and `error`, when given, receives on every call.
const FilterLibrary* filter_library(std::string* error = nullptr);

// The library once a graph was built with it: the functions that act on a graph's filters.
// Only for code that holds a graph (or its filters) built through filter_library().
const FilterLibrary& loaded_filter_library();

// Loads `file` as the library above, on its own: for the tests of a missing or incomplete file.
// The handle stays open when it succeeds.
bool TEST_load_filter_library(const char* file, FilterLibrary* library, std::string* error);

}  // namespace kestrova::internal
