#pragma once
// The speaker-diarization worker mode as the program's entry selects it: this declaration
// alone, so that the mode selection needs nothing else of the worker (speaker_worker.hpp).
#include <optional>
#include <string>
#include <vector>

#include "common/files/paths.hpp"
#include "perception/speaker_diarization/speaker_models.hpp"

namespace perception::speaker_diarization {

// None unless the first argument is "--kestrova-speaker-diarization-worker"; then 2 when the
// request or response path is missing, else the worker's exit status. The models and the
// user's choices are those of the data folder of `folders`; `overrides` are the models start-up
// read from the environment (model_choices).
std::optional<int> run_worker_from_args(const common::files::AppPaths& folders, const ModelChoices& overrides,
                                        const std::vector<std::string>& args);

}  // namespace perception::speaker_diarization
