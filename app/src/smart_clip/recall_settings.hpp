#pragma once
// The settings of candidate recall, written once: each one's default and the range the
// nodes, the built-in graphs and `app --headless-pipeline candidate-recall` hold it to.
//
//   double window = kRefineMaxWindowSeconds.clamp(given.value_or(kRefineMaxWindowSeconds.fallback));
//
// A value outside the range is moved to the nearer end; NaN stays NaN (the nodes read it
// as the comparisons of the algorithms do). The recall evaluation and the client analysis
// graphs use different defaults for the scan window and the frame budget, named apart.
#include <cstdint>
#include <string_view>

namespace smart_clip {

template <class T>
struct RecallSetting {
  T fallback;  // the value when none is given
  T lo;        // the smallest accepted value
  T hi;        // the largest accepted value
  constexpr T clamp(T x) const {
    if (x < lo) return lo;
    if (hi < x) return hi;
    return x;
  }
};

// ---- the analysis media the scan reads ------------------------------------------------------
inline constexpr uint32_t kAnalysisSampleRate = 16000;   // mono audio, Hz
inline constexpr uint32_t kAnalysisFrameHeight = 360;    // lines of an analysis frame
inline constexpr double kAnalysisFramesPerSecond = 1.0;  // analysis frames per second of video

// ---- candidate scan and selection -----------------------------------------------------------
// Candidates kept per hour of gameplay; the recall evaluation measures several at once.
inline constexpr RecallSetting<uint64_t> kCandidateMaxPerHour{90, 1, 120};
inline constexpr std::string_view kRecallCandidateLimits = "30,60,90";
// Length of one candidate window.
inline constexpr RecallSetting<double> kCandidateWindowSeconds{30.0, 1, 120};
inline constexpr RecallSetting<double> kRecallCandidateWindowSeconds{36.0, 1, 120};
// Analysis frames picked as evidence for one candidate window.
inline constexpr RecallSetting<uint64_t> kVisionFrameBudget{15, 1, 120};
inline constexpr RecallSetting<uint64_t> kRecallVisionFrameBudget{18, 1, 120};
inline constexpr std::string_view kRecallCandidateStrategy = "sliding_window";

// ---- refinement -----------------------------------------------------------------------------
inline constexpr RecallSetting<double> kRefineMaxWindowSeconds{84.0, 1, 120};  // longest refined window
inline constexpr RecallSetting<double> kRefineMergeGapSeconds{12.0, 0, 60};    // largest gap bridged
inline constexpr RecallSetting<uint64_t> kRefineMaxMembers{2, 1, 8};           // coarse windows per refined one

// ---- recall evaluation ----------------------------------------------------------------------
inline constexpr RecallSetting<double> kBoundaryToleranceSec{5.0, 0, 30};       // slack at both window ends
inline constexpr RecallSetting<double> kMinimumCoverage{0.5, 0.01, 1};          // share of a highlight covered
inline constexpr RecallSetting<double> kMaximumClipDurationSec{120.0, 1, 600};  // longer predictions never count
inline constexpr double kDurationSlackSec = 0.001;  // a prediction may exceed the longest duration by this

}  // namespace smart_clip
