#pragma once
// A clip's own video spec, cut out of the project's spec, and the rules applied to every spec
// before it renders: the intro title, the output size and the source range of its segments.
//
// All times are milliseconds. A JSON number read as a time is max(value, 0) truncated to an
// unsigned integer (NaN gives 0, values beyond the range saturate); sums saturate.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace render {

using Json = nlohmann::ordered_json;

// The clip identifier of the highlight at `index` (from 0): its trimmed `id`, else "clip-NNN".
std::string single_clip_highlight_id(const Json& highlight, size_t index);
// The index of the clip's segment in `segments`: by identifier, else by the times of its
// highlight; none when nothing matches or two segments do.
std::optional<size_t> single_clip_segment_index(const Json& segments, const Json& highlights, std::string_view clip_id);
// The caption item cut to the window [a, b) and moved to window time; none when nothing is left.
std::optional<Json> slice_caption_item(const Json& item, uint64_t a, uint64_t b);
// `sourceStartMs` of the spec's first segment; 0 without segments or without the key.
uint64_t current_single_clip_source_start_ms(const Json& spec);
// The caption items of a clip's understanding record (an element of "clips" of the single-clip
// understanding document) cut to the window of the spec's first segment, in window time; empty
// when none is left.
Json single_clip_caption_items(const Json& spec, const Json& clip_record);
// The caption track of `items` with the preset `preset_id`.
Json single_clip_caption_track(Json items, std::string_view preset_id);
// Widens a one-segment clip spec to its understanding record's window ("source_start_ms" to
// "source_end_ms"), moving what is timed on the clip along; whether the spec changed.
bool expand_single_clip_spec_to_window(Json& spec, const Json& clip_record);
// The clip's spec cut out of the project's spec; none when no segment matches the clip
// unambiguously. Fails with "Local video spec does not contain segments".
std::expected<std::optional<Json>, common::Error> derive_single_clip_spec(const Json& project_spec,
                                                                          const Json& highlights,
                                                                          std::string_view clip_id, bool intro_title);
// Replaces a legacy segment header by an intro title element; whether the spec changed.
bool normalize_intro_title_spec(Json& spec, bool intro_title);

// The output size for a quality ("540p", "720p", "1080p", "4k", "original") and an aspect
// ("1:1", "4:5", "16:9", "9:16", "original") of a source of the given size.
std::expected<std::pair<uint32_t, uint32_t>, common::Error> output_dimensions(uint32_t source_width,
                                                                              uint32_t source_height,
                                                                              std::string_view aspect,
                                                                              std::string_view quality);
// Sets the spec's `outputResolution` (aspect: its `format` when a string, else `reframe`);
// whether it changed.
std::expected<bool, common::Error> apply_output_resolution(Json& spec, uint32_t source_width, uint32_t source_height,
                                                           std::string_view reframe, std::string_view quality);
// The smallest start and largest end of the spec's segments of the main source.
std::expected<std::pair<int64_t, int64_t>, common::Error> render_source_range(const Json& spec);

}  // namespace render
