#pragma once
// What sherpa-onnx requires of a speaker model's metadata before it runs the model. The
// library reads these keys when it loads a model and ends the whole process (status 255) on
// the first one missing or out of range, and it builds an extractor it cannot use from an
// embedding model of a framework it does not know. So the program checks a model file first
// and never hands over one that fails; the texts are the library's own words where it has
// them ("'language' does not exist in the metadata"), so that the settings and the worker say
// what the library would have said.
//
// The rules, as the pinned release (kSherpaVersion) reads its models:
//   segmentation (pyannote): the counts sample_rate, window_size, receptive_field_size,
//     receptive_field_shift, num_speakers, powerset_max_classes and num_classes; the window and
//     the field shift more than 0 (the library divides by them), powerset_max_classes at most
//     2, and num_classes enough for the speakers' power set (it is filled row by row);
//   embedding: the text framework, "wespeaker" or "3d-speaker" (then the counts output_dim,
//     sample_rate, normalize_samples and the text language) or "nemo" (then the counts
//     output_dim, feat_dim, sample_rate, window_size_ms, window_stride_ms and the text
//     language).
// A count is a decimal integer of 0 or more; a text is not empty (the library takes an empty
// value for a missing one). Keys are checked in the order the library reads them, so the
// first failure named is the one the library would have stopped at.
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace perception::speaker_diarization {

enum class SpeakerModelKind { Segmentation, Embedding };

// A model's custom metadata, key to value; a key the model lacks is absent.
using ModelMetadata = std::map<std::string, std::string>;

// Every key the rules read for `kind`, so that a caller knows what to look up.
std::vector<std::string> metadata_keys(SpeakerModelKind kind);

// Whether `metadata` is what sherpa-onnx needs of a model of `kind`; the text says why not.
std::expected<void, common::Error> check_metadata(const ModelMetadata& metadata, SpeakerModelKind kind);

}  // namespace perception::speaker_diarization
