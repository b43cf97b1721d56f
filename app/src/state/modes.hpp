#pragma once
// The modes of the stored records (common/mode.hpp), with the texts the records hold them as.
// A mode is read where its record is read and compared by its kind everywhere else.
#include "common/mode.hpp"

namespace state {

// How far a project's local analysis goes (`analysisMode` of its production preferences): the
// full analysis, the candidates for review only, or the candidates rendered as clips. Any other
// text runs the full analysis.
enum class AnalysisKind { Full, CandidatesOnly, CandidateRender, Other };
inline constexpr common::ModeTexts<AnalysisKind, 3> kAnalysisModeTexts{{{AnalysisKind::Full, "full"},
                                                                        {AnalysisKind::CandidatesOnly, "candidates_only"},
                                                                        {AnalysisKind::CandidateRender, "candidate_render"}}};
using AnalysisMode = common::Mode<AnalysisKind, kAnalysisModeTexts>;

// What a project makes (`resultMode` of its production preferences): highlight clips, or one
// promo video.
enum class ResultKind { HighlightClips, PromoVideo, Other };
inline constexpr common::ModeTexts<ResultKind, 2> kResultModeTexts{
    {{ResultKind::HighlightClips, "highlight_clips"}, {ResultKind::PromoVideo, "promo_video"}}};
using ResultMode = common::Mode<ResultKind, kResultModeTexts>;

// Where speech and language analysis runs (`recognitionMode` of the settings, `llmMode` of a
// task): on this machine ("local"), with the user's own provider ("custom", or "provider" in
// older records), or on the cloud service ("orvanecloud", or "cloud" in older records).
enum class RecognitionKind { Local, Custom, Provider, OrvaneCloud, Cloud, Other };
inline constexpr common::ModeTexts<RecognitionKind, 5> kRecognitionModeTexts{{{RecognitionKind::Local, "local"},
                                                                              {RecognitionKind::Custom, "custom"},
                                                                              {RecognitionKind::Provider, "provider"},
                                                                              {RecognitionKind::OrvaneCloud, "orvanecloud"},
                                                                              {RecognitionKind::Cloud, "cloud"}}};
using RecognitionMode = common::Mode<RecognitionKind, kRecognitionModeTexts>;

// The modes the local AI runtime serves: "local", "custom" and "provider".
inline bool uses_local_ai(const RecognitionMode& mode) {
  return mode == RecognitionKind::Local || mode == RecognitionKind::Custom || mode == RecognitionKind::Provider;
}
// The cloud service's modes: "orvanecloud" and "cloud".
inline bool is_cloud(const RecognitionMode& mode) {
  return mode == RecognitionKind::OrvaneCloud || mode == RecognitionKind::Cloud;
}

// How HTTP requests reach the network (`proxyMode` of the settings): directly ("none"), or
// through the proxy that the system's variables name ("system").
enum class ProxyKind { None, System, Other };
inline constexpr common::ModeTexts<ProxyKind, 2> kProxyModeTexts{{{ProxyKind::None, "none"},
                                                                  {ProxyKind::System, "system"}}};
using ProxyMode = common::Mode<ProxyKind, kProxyModeTexts>;

}  // namespace state
