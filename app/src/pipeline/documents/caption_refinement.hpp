#pragma once
// Final caption refinement of the selected clips: for every clip of the single-clip
// understanding document, a padded window of the project's analysis audio is cut, transcribed
// alone through the project's speech provider, mapped back to source time and clamped to the
// clip, and the result replaces the clip's transcript. Each clip records how that went in its
// "caption_refinement" record; its working files stay in its own folder of
// "single-clip-captions" so that a resumed run transcribes nothing twice.
//
//   auto refined = pipeline_documents::refine_final_clip_captions(
//       *provider, language, work / "analysis-audio.wav", node_workspace, output_path, document,
//       is_cancelled, services.node, asr_sanitizer::sanitize_asr_payload);
//   if (!refined) return std::unexpected(common::Error::failed(refined.error()));
//
// One clip whose transcription fails is recorded "failed" and the others go on; the call
// itself fails only for what stops every clip (unreadable audio, a folder or document that
// cannot be written, a failing progress report, cancellation: "cancelled").
//
// Thread rules: one call runs on the node's thread and is the only one that touches the
// document; the provider may transcribe pieces of one window in parallel.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace pipeline::graph {
struct NodeServices;
}

namespace speech {
class AsrProvider;
}

namespace pipeline::documents {

// Cleans one transcription document (the speech text sanitiser); null keeps it as it is.
using TranscriptSanitizer = std::function<nlohmann::json(const nlohmann::json&)>;

inline constexpr const char* kClipCaptionsFolder = "single-clip-captions";

// Refines the captions of every clip of `document` in place, keeping the clips' working files
// under "single-clip-captions" of `work_dir`, and writes the whole document to `document_path`
// (each pass has its own: "single-clip-caption-refinement.json" is the aggregate pass's). A
// document without a "clips" array is left alone (success, nothing written). `is_cancelled`
// may be null.
std::expected<void, common::Error> refine_final_clip_captions(
    speech::AsrProvider& provider, const std::optional<std::string>& language, const std::filesystem::path& audio_path,
    const std::filesystem::path& work_dir, const std::filesystem::path& document_path, nlohmann::json& document,
    const std::function<bool()>& is_cancelled, const pipeline::graph::NodeServices& services,
    const TranscriptSanitizer& sanitize = {});

// The part of a segment's text that was spoken between the fractions `start` and `end`
// (0..1) of its duration, by whole whitespace-separated tokens; a text of fewer than two
// tokens is returned as it is.
std::string clip_caption_text(std::string_view text, double start, double end);

// The text with white space collapsed to single spaces, no space before , . : ; ! ? and
// none at either end. Control characters are dropped and bytes that are not UTF-8 shown as
// U+FFFD, so that no caption carries what a renderer could take for markup or an end of text.
std::string normalize_caption_text(std::string_view text);

// The folder name of a clip: its "clip_id" with every run of characters other than ASCII
// letters, digits, '-', '.' and '_' made one '-', without leading and trailing '.' and '-'
// ("clip" when nothing is left); "clip-<position>" (1-based) without a string id.
std::string clip_folder_name(const nlohmann::json& clip, size_t position);

// Rounds to 4 decimals, halves away from zero.
double round4(double value);

}  // namespace pipeline::documents
