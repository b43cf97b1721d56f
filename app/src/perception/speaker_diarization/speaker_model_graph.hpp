#pragma once
// What sherpa-onnx feeds a speaker model and reads back, so that a model whose metadata is right
// but whose graph computes something else is refused before the library runs it: the library
// takes the first input and the first output by position, whatever their names, and reads the
// output as its shape says, so a graph of another shape gives no speakers (or reads past the
// values it was given) without a word.
//
// The rules, as the pinned release (kSherpaVersion) runs its models:
//   segmentation (pyannote): input 1 a float tensor (batch, 1, samples), fed one window of
//     window_size samples; output 1 a float tensor (batch, frames, num_classes) with at most
//     window_size / receptive_field_shift + 1 frames (the library's frame count per window);
//   embedding of wespeaker or 3d-speaker: input 1 a float tensor (batch, frames, 80), the
//     library's 80 filter-bank features per frame; output 1 a float tensor (batch, output_dim);
//   embedding of NeMo: input 1 a float tensor (batch, feat_dim, frames) and input 2 an int64
//     tensor (batch) of frame counts; output 1 a float tensor (batch, output_dim).
// A dimension the model leaves open passes the declared check; the model is then run once on
// silence of that shape (one window, or a second of features), and what it computes must have
// the shape above. Texts name the input or output and what differs, in the program's words.
#include <expected>

#include "common/error.hpp"
#include "perception/speaker_diarization/speaker_model_metadata.hpp"

struct OrtSession;

namespace perception::speaker_diarization {

// The filter-bank features per frame that sherpa-onnx computes for a general embedding model.
inline constexpr int64_t kGeneralFeatureDim = 80;
// Frames of silence an embedding model is run on (a multiple of 16, as NeMo's input is padded).
inline constexpr int64_t kCheckFrames = 112;
// The longest window a segmentation model is run on for the check (its metadata may say more).
inline constexpr int64_t kMaxCheckWindow = 16000 * 600;

// Whether the session's graph is what sherpa-onnx runs for a model of `kind` whose metadata
// (already checked by check_metadata) is `metadata`; the text says what is wrong.
std::expected<void, common::Error> check_graph(OrtSession* session, SpeakerModelKind kind,
                                               const ModelMetadata& metadata);

}  // namespace perception::speaker_diarization
