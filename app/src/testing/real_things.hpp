#pragma once
// Test support: the real things tests try the program against where they can be had. The
// trained models of the shared models folder (data only, never copied into the repository;
// a test skips with a clear line when the folder is absent), and the photographs of Debian's
// python3-skimage package (fetched into a cache by scripts/fetch-photographs).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The trained model file `name`: in KESTROVA_TRAINED_MODELS when set, else in the folder
// "shared/models" beside the repository (or beside the folder that holds a worktree); none
// when it is in neither.
std::optional<std::filesystem::path> trained_model(std::string_view name);
// The line a test skips with when `name` is not there.
std::string no_trained_model(std::string_view name);

// The photograph `name` ("astronaut.png", "camera.png") of python3-skimage, fetched first when
// the cache does not hold it; the fetch's failure otherwise.
std::expected<std::filesystem::path, std::string> debian_photograph(std::string_view name);

}  // namespace testing_support
