#pragma once
// The tuning numbers of candidate finding, in one place: the signal scan, the emotion
// anchors, the per-session selection, the fusing of repeats and the event-cluster ranking.
// Changing one changes which clips are found, so each says what it tunes; the stored
// candidate files of earlier runs were made with these values.
//
// Weights of a blend are listed in the order of the blend's terms. Times are in seconds of
// the source video; scores and measures lie in 0..1 unless a line says otherwise.
#include <cstddef>
#include <cstdint>

namespace smart_clip {

// ---- shared ------------------------------------------------------------------------------
inline constexpr int kTimeDecimals = 3;                    // times are rounded to milliseconds
inline constexpr int kScoreDecimals = 4;                   // scores and measures to 4 decimals
inline constexpr double kMinimumWindowSeconds = 1.0;       // no candidate window is shorter
inline constexpr double kDefaultBaseWindowSeconds = 30.0;  // a candidate without base_window_seconds
// Audio counts only as far as the session's audio is reliable: the gate rises from 0 at
// this reliability to 1 one span above it.
inline constexpr double kAudioGateFloor = 0.3;
inline constexpr double kAudioGateSpan = 0.3;
// Share of the gated audio that may add to a visual score (of what the visual score leaves).
inline constexpr double kAudioBlendShare = 0.25;

// ---- activity measures of a scan window ---------------------------------------------------
// The visual activity blend: local motion, motion change, picture change, colour effect, and
// the steady camera motion taken off.
inline constexpr double kActivityMotionWeight = 0.35;
inline constexpr double kActivityDeltaWeight = 0.3;
inline constexpr double kActivityChangeWeight = 0.2;
inline constexpr double kActivityEffectWeight = 0.15;
inline constexpr double kActivityCameraPenalty = 0.35;
// The visual dynamics blend: motion range, motion change, local motion.
inline constexpr double kDynamicsRangeWeight = 0.3;
inline constexpr double kDynamicsDeltaWeight = 0.5;
inline constexpr double kDynamicsMotionWeight = 0.2;
inline constexpr double kCameraContextSeconds = 7.5;  // camera motion is judged over ±7.5 s of a window
// The audio dynamics blend: dynamic range, level change, bursts, attack.
inline constexpr double kAudioRangeWeight = 0.35;
inline constexpr double kAudioDeltaWeight = 0.3;
inline constexpr double kAudioBurstWeight = 0.2;
inline constexpr double kAudioAttackWeight = 0.15;
// The audio activity blend: loudness, dynamics, and loudness without dynamics taken off.
inline constexpr double kAudioLoudnessWeight = 0.2;
inline constexpr double kAudioDynamicsWeight = 0.8;
inline constexpr double kAudioFlatLoudnessPenalty = 0.25;
// The session audio rating blend: audible share, energy range, peak dynamics, eventful share.
inline constexpr double kReliabilityActiveWeight = 0.2;
inline constexpr double kReliabilityRangeWeight = 0.3;
inline constexpr double kReliabilityPeakWeight = 0.3;
inline constexpr double kReliabilityEventWeight = 0.2;
inline constexpr double kAudibleEnergy =
    0.01;  // a window this loud is audible; a session never this loud has no rating

// ---- prominence of a measure within its session ---------------------------------------------
inline constexpr size_t kProminenceContextWindows = 30;   // the windows before and after that set the local level
inline constexpr double kProminenceLocalQuantile = 0.25;  // the local level: this quantile of each side
inline constexpr double kProminenceMedianShare = 0.25;    // the reference: this share of the session median…
inline constexpr double kProminenceLocalShare = 0.75;     // …and this share of the local level
inline constexpr double kProminenceSpreadFloor = 0.08;    // the rise is measured in at least this spread
inline constexpr double kProminenceRiseWeight = 0.75;     // prominence: the rise over the reference…
inline constexpr double kProminenceRankWeight = 0.25;     // …and the rank within the session

// ---- signal scan -------------------------------------------------------------------------
inline constexpr double kScanStepSeconds = 1.0;    // one scan window starts every second
inline constexpr double kScanWindowSeconds = 3.0;  // each scan window covers 3 s
inline constexpr double kMinimumPoolScore = 0.05;  // windows below this weighted score are dropped
// Local motion counts after taking off this share of the steady camera motion.
inline constexpr double kStableGlobalMotionDiscount = 0.6;
// The visual prominence blend: local motion, acceleration, change, effect.
inline constexpr double kVisualMotionWeight = 0.35;
inline constexpr double kVisualAccelerationWeight = 0.30;
inline constexpr double kVisualChangeWeight = 0.20;
inline constexpr double kVisualEffectWeight = 0.15;
// A measure is named in the candidate's reason text when it exceeds this.
inline constexpr double kReasonMeasureThreshold = 0.1;

// ---- emotion anchors ---------------------------------------------------------------------
inline constexpr double kAnchorWindowSeconds = 1.0;           // 1 s windows, one per second
inline constexpr double kAnchorMinimumScore = 0.25;           // a run of windows at or above this is one moment
inline constexpr double kAnchorMinimumSpacingSeconds = 15.0;  // accepted anchors lie at least this far apart

// ---- per-session selection ---------------------------------------------------------------
inline constexpr uint64_t kMinimumSessionQuota = 2;     // every session may keep at least 2 events
inline constexpr double kReliableAudio = 0.3;           // from this reliability on, the audio lane runs
inline constexpr double kLaneThresholdQuantile = 0.55;  // a lane peak must reach this percentile…
inline constexpr double kLaneThresholdFloor = 0.15;     // …and at least this value
inline constexpr double kLanePeakSpacingSeconds = 3.0;  // peaks of one lane closer than this are one
inline constexpr double kLaneClusterSeconds = 2.0;      // lane peaks within 2 s of the first are fused
// Events join a group while within this of the last one (5 s and a microsecond of slack)…
inline constexpr double kEventGroupGapSeconds = 5.000001;
// …and while the group spans no more than its narrowest base window plus this slack.
inline constexpr double kEventGroupWidthSlack = 0.000001;
inline constexpr double kPrimaryShare = 0.7;             // share of the quota picked lane by lane
inline constexpr double kCoverageBucketSeconds = 150.0;  // the rest spreads over buckets this long

// ---- fusing repeats ----------------------------------------------------------------------
inline constexpr double kMergeOverlapShare = 0.3;          // windows overlapping this share of their hull…
inline constexpr double kMergeCenterDistanceShare = 0.75;  // …or centred closer than this share of the shorter
inline constexpr double kDistinctAnchorSeconds = 0.001;    // anchors closer than this are one
inline constexpr double kDuplicateAnchorSeconds = 2.0;     // an anchor within 2 s of a selected one repeats it
inline constexpr double kMinimumLaneWeight = 0.001;        // weight of a lane peak in the fused anchor

// ---- event-cluster ranking ---------------------------------------------------------------
inline constexpr double kClusterCountLogScale = 2.1972245773362196;  // ln 9: 8 distinct peaks score 1
inline constexpr double kMinimumActiveSeconds = 3.0;                 // the active span is at least 3 s (or the limit)
inline constexpr double kFullActiveSeconds = 15.0;                   // an active span of 15 s scores 1
inline constexpr double kPointSpacingSeconds = 3.0;                  // one peak per 3 s is full density
inline constexpr double kActiveMeasureLevel = 0.15;  // a measure this high in a member counts as present
inline constexpr size_t kTopScoreCount = 3;          // the mean of the best 3 member scores
// The rank blend: best score, top-three mean, count, duration, diversity, audio-visual sync,
// and the steady camera motion taken off.
inline constexpr double kRankBestWeight = 0.35;
inline constexpr double kRankTopThreeWeight = 0.2;
inline constexpr double kRankCountWeight = 0.15;
inline constexpr double kRankDurationWeight = 0.1;
inline constexpr double kRankDiversityWeight = 0.1;
inline constexpr double kRankSyncWeight = 0.1;
inline constexpr double kRankNoiseWeight = 0.15;

// ---- a candidate's clip ------------------------------------------------------------------
// A clip cut from a longer candidate window holds the peaks it was chosen for: their span when
// it fills no more than this share of the clip, else the strongest peak alone…
inline constexpr double kClipHeldSpanShare = 0.5;
// …with this share of the remaining time as build-up before them and the rest as pay-off after.
inline constexpr double kClipBuildUpShare = 0.4;
// A clip holds a peak only when the peak lies at least this long before the clip's end.
inline constexpr double kClipMinPayoffSeconds = 3.0;

// ---- moments and their clips, in the analysis without a language model ----------------------
// A moment is one stretch of the video's activity (the signal scan's weighted score, second by
// second). Its levels follow the video's spread, from the median to this quantile…
inline constexpr double kMomentSpreadQuantile = 0.98;
// …the stretch level this share of the spread over the median, never below the floor…
inline constexpr double kMomentStretchShare = 0.25;
inline constexpr double kMomentFloor = 0.15;
// …and the seed level, which a stretch must reach once, this share, never below its floor.
inline constexpr double kMomentSeedShare = 0.5;
inline constexpr double kMomentSeedFloor = 0.3;
inline constexpr double kMomentJoinSeconds = 3.0;   // stretches at most this far apart are one
inline constexpr double kMomentReachSeconds = 1.5;  // a window reaches this far either side of its centre
// A run of at most this many seconds the scan kept no window for, between two it kept, reads as
// the line between them rather than as silence.
inline constexpr double kMomentUnmeasuredGapSeconds = 3.0;
// A moment's score rises with its strength: 1 - e^(-strength / this), 0.63 at this strength.
inline constexpr double kMomentStrengthScale = 5.0;
// A moment's clip starts at least this long before it (and ends kClipMinPayoffSeconds after it)…
inline constexpr double kClipBuildUpSeconds = 3.0;
// …its edges move at most this far to a quieter point, keep this far from a neighbour's first
// and last second, and weigh a move over the whole reach as this much activity…
inline constexpr double kClipEdgeReachSeconds = 4.0;
inline constexpr double kClipEdgeMarginSeconds = 1.0;
inline constexpr double kClipEdgeDistanceCost = 0.05;
// Where no point within reach is clear of the moments, an edge leaves a neighbour out while the
// clip keeps this share of its target length, and takes the neighbour in whole otherwise.
inline constexpr double kClipMinTargetShare = 0.5;
// …and two clips share at most this.
inline constexpr double kClipMaxSharedSeconds = 2.0;

// ---- transcript evidence ---------------------------------------------------------------------
// A contraction at a window start joins the word before it when both lie this close.
inline constexpr double kContractionGapSeconds = 0.25;

}  // namespace smart_clip
