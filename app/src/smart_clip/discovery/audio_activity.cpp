#include "smart_clip/discovery/audio_activity.hpp"

#include <algorithm>
#include <cmath>

#include "smart_clip/discovery/wav_squares.hpp"
#include "smart_clip/numeric.hpp"
#include "smart_clip/tuning.hpp"

namespace smart_clip::discovery {

namespace {

constexpr uint64_t kFrameSamples = 4000;
constexpr uint64_t kHopSamples = 2000;

double level(WavSquares& wav, uint64_t a, uint64_t b) {
  double rms = std::sqrt(static_cast<double>(wav.sum_of_squares(a, b)) / static_cast<double>(b - a));
  return std::min(rms / 12000.0, 1.0);
}

uint64_t sample_index(double seconds, uint64_t n) {
  double s = seconds * kAnalysisSampleRate;
  uint64_t index = 0;
  if (s > 0) index = s >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(s);
  return std::min(index, n);
}

AudioActivity window_activity(WavSquares& wav, const SignalWindow& window) {
  AudioActivity out;
  uint64_t n = wav.sample_count();
  uint64_t s = sample_index(window.start_sec, n);
  uint64_t e = sample_index(window.end_sec, n);
  if (s >= e) return out;
  out.audio_energy = level(wav, s, e);

  std::vector<double> v;
  for (uint64_t p = s; p < e; p += kHopSamples) v.push_back(level(wav, p, std::min(p + kFrameSamples, e)));

  double p20 = percentile(v, 0.2), p50 = percentile(v, 0.5), p75 = percentile(v, 0.75), p95 = percentile(v, 0.95);
  std::vector<double> deviations;
  deviations.reserve(v.size());
  for (double x : v) deviations.push_back(std::fabs(x - p50));
  double mad = percentile(deviations, 0.5);

  std::vector<double> changes, rises;
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    changes.push_back(std::fabs(v[i + 1] - v[i]));
    rises.push_back(std::max(v[i + 1] - v[i], 0.0));
  }

  double peaks = 0;
  if (v.size() >= 3) {
    double threshold = p50 + std::max(3 * mad, 0.015);
    size_t j = 1;
    while (j + 1 < v.size()) {
      bool peak =
          v[j] >= threshold && v[j] > v[j - 1] && v[j] >= v[j + 1] && v[j] - std::min(v[j - 1], v[j + 1]) >= 0.012;
      if (peak) {
        peaks += 1;
        j += 4;
      } else {
        j += 1;
      }
    }
  }

  out.audio_dynamic_range = clamp01((p95 - p20) / 0.2);
  out.audio_delta = clamp01(percentile(changes, 0.9) / 0.08);
  out.audio_attack = clamp01(percentile(rises, 0.9) / 0.1);
  out.audio_burst = std::min(peaks / std::max(window.end_sec - window.start_sec, 1.0), 1.0);
  out.audio_dynamics = clamp01(kAudioRangeWeight * out.audio_dynamic_range + kAudioDeltaWeight * out.audio_delta +
                               kAudioBurstWeight * out.audio_burst + kAudioAttackWeight * out.audio_attack);
  double loudness = clamp01(p75 / 0.2);
  out.audio_activity = clamp01(kAudioLoudnessWeight * loudness + kAudioDynamicsWeight * out.audio_dynamics -
                               kAudioFlatLoudnessPenalty * loudness * (1 - out.audio_dynamics));
  return out;
}

}  // namespace

std::expected<std::vector<AudioActivity>, common::Error> audio_activity_scores(
    const std::string& wav_path, const std::vector<SignalWindow>& windows) {
  WavSquares::OpenStatus status;
  auto wav = WavSquares::open(wav_path, &status);
  if (!wav) return std::unexpected(wav.error());
  std::vector<AudioActivity> out(windows.size());
  if (status != WavSquares::OpenStatus::Ok || !*wav) return out;
  for (size_t i = 0; i < windows.size(); ++i) out[i] = window_activity(**wav, windows[i]);
  return out;
}

std::vector<double> session_audio_reliability_scores(const std::vector<SignalWindow>& windows,
                                                     const std::vector<AudioActivity>& activity) {
  std::vector<double> out(activity.size(), 0.0);
  for (const auto& [session, indexes] : session_groups(windows, activity.size())) {
    (void)session;
    std::vector<double> energy, dynamics;
    size_t audible = 0, eventful = 0;
    double largest_dynamics = 0;
    for (size_t i : indexes) {
      const AudioActivity& a = activity[i];
      energy.push_back(a.audio_energy);
      dynamics.push_back(a.audio_dynamics);
      if (a.audio_energy >= kAudibleEnergy) ++audible;
      if (a.audio_delta >= 0.15 || a.audio_attack >= 0.12 || a.audio_burst >= 0.03) ++eventful;
      largest_dynamics = std::max(largest_dynamics, a.audio_dynamics);
    }
    double p95 = percentile(energy, 0.95);
    if (p95 < kAudibleEnergy) continue;
    double n = static_cast<double>(std::max<size_t>(indexes.size(), 1));
    double active = std::min(2.0 * static_cast<double>(audible) / n, 1.0);
    double range = clamp01((p95 - percentile(energy, 0.2)) / 0.12);
    double peak = clamp01(0.5 * percentile(dynamics, 0.9) + 0.5 * std::max(0.0, largest_dynamics));
    double events = std::min(static_cast<double>(eventful) / n / 0.05, 1.0);
    double rating = clamp01(kReliabilityActiveWeight * active + kReliabilityRangeWeight * range +
                            kReliabilityPeakWeight * peak + kReliabilityEventWeight * events);
    for (size_t i : indexes) out[i] = rating;
  }
  return out;
}

}  // namespace smart_clip::discovery
