#pragma once
// Test support: a small gameplay-like video made with ffmpeg: a moving test picture over quiet
// noise, with loud, visually busy bursts of 5 seconds at known times, and the ground-truth
// file that names those bursts as the highlights.
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// `seconds` of 320x180 at 10 frames per second with 16 kHz audio; false when ffmpeg failed.
// With `speech`, a voice (espeak-ng) says it over and over under the game sound, so that the
// voice detector finds speech all through the video, bursts included. `picture`, when given, is
// an ffmpeg filter chain applied to the finished picture (a box drawn over the game, say), so
// that it shows through the bursts unchanged.
bool make_gameplay_video(const std::filesystem::path& video, int seconds, const std::vector<int>& burst_starts,
                         const std::string& speech = "", const std::string& picture = "");

// {"highlights":[{"id":"burst-1","start_sec":..,"end_sec":..},...]} for the bursts.
void write_burst_ground_truth(const std::filesystem::path& path, const std::vector<int>& burst_starts);

}  // namespace testing_support
