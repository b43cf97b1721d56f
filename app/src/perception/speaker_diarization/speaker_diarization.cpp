#include "perception/speaker_diarization/speaker_diarization.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace perception::speaker_diarization {

size_t sample_index(double seconds) {
  double index = std::round(seconds * kSampleRate);
  if (!(index > 0.0)) return 0;
  if (index >= static_cast<double>(SIZE_MAX)) return SIZE_MAX;
  return static_cast<size_t>(index);
}

double round6(double x) { return std::round(x * 1000000.0) / 1000000.0; }

std::vector<float> mask_to_speech(const std::vector<float>& samples, const SpeechSegments& segments) {
  std::vector<float> masked(samples.size(), 0.0f);
  for (const auto& [start, duration] : segments) {
    size_t first = sample_index(start);
    size_t last = std::min(samples.size(), sample_index(start + duration));
    if (first < last) std::copy(samples.begin() + first, samples.begin() + last, masked.begin() + first);
  }
  return masked;
}

std::string speaker_label(int32_t speaker_number) {
  std::string digits = std::to_string(std::max(speaker_number, 0));
  return "SPEAKER_" + std::string(digits.size() < 2 ? 1 : 0, '0') + digits;
}

std::vector<SpeakerTurn> turns_from_result(const DiarizationResult& result) {
  std::vector<SpeakerTurn> turns;
  for (const DiarizedSegment& segment : result.segments) {
    if (!(segment.end > segment.start)) continue;
    turns.push_back({speaker_label(segment.speaker), segment.start, segment.end});
  }
  return turns;
}

SpeakerDurations speaker_durations(const std::vector<SpeakerTurn>& turns) {
  SpeakerDurations durations;
  for (const SpeakerTurn& turn : turns) durations[turn.speaker] += std::max(turn.end - turn.start, 0.0);
  return durations;
}

SpeakerSamples embedding_samples_by_speaker(const std::vector<float>& samples,
                                            const std::vector<SpeakerTurn>& turns) {
  SpeakerSamples pieces;
  for (const SpeakerTurn& turn : turns) {
    double margin = turn.end - turn.start > kMarginTurnLength ? kEmbeddingMargin : 0.0;
    size_t first = sample_index(turn.start + margin);
    size_t last = std::min(samples.size(), sample_index(turn.end - margin));
    if (first >= last) continue;
    std::vector<float>& piece = pieces[turn.speaker];
    size_t room = kMaxEmbeddingSamples - std::min(piece.size(), kMaxEmbeddingSamples);
    size_t take = std::min(room, last - first);
    piece.insert(piece.end(), samples.begin() + first, samples.begin() + first + take);
  }
  return pieces;
}

std::expected<Embedding, common::Error> embedding_for_audio(EmbeddingExtractor& extractor,
                                                            const std::vector<float>& samples) {
  std::unique_ptr<EmbeddingStream> stream = extractor.create_stream();
  if (!stream) return std::unexpected(common::Error::failed("Could not create a speaker embedding stream"));
  stream->accept_waveform(samples);
  const std::vector<float> silence(kSampleRate, 0.0f);
  for (int padding = 0; padding < kMaxSilencePadding && !stream->is_ready(); ++padding)
    stream->accept_waveform(silence);
  if (!stream->is_ready())
    return std::unexpected(common::Error::failed("Speaker sample is too short to create an embedding"));
  std::optional<Embedding> embedding = stream->compute();
  if (!embedding) return std::unexpected(common::Error::failed("Native speaker embedding extraction failed"));
  return std::move(*embedding);
}

void l2_normalize(Embedding& embedding) {
  float sum = 0.0f;
  for (float value : embedding) sum += value * value;
  float norm = std::sqrt(sum);
  if (!(sum > 0.0f) || !std::isfinite(norm)) return;
  for (float& value : embedding) value /= norm;
}

float cosine(const Embedding& a, const Embedding& b) {
  if (a.empty() || a.size() != b.size()) return -1.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  float denominator = std::sqrt(na) * std::sqrt(nb);
  if (denominator == 0.0f || !std::isfinite(denominator)) return -1.0f;
  return std::clamp(dot / denominator, -1.0f, 1.0f);
}

namespace {

struct SpeakerCluster {
  std::string label;
  std::vector<std::string> members;
  Embedding embedding;
  double duration = 0.0;
};

std::vector<SpeakerCluster> build_clusters(const std::vector<float>& samples, const std::vector<SpeakerTurn>& turns,
                                           EmbeddingExtractor& extractor, const SpeakerDurations& durations) {
  std::vector<SpeakerCluster> clusters;
  for (const auto& [speaker, piece] : embedding_samples_by_speaker(samples, turns)) {
    auto embedding = embedding_for_audio(extractor, piece);
    if (!embedding) continue;
    l2_normalize(*embedding);
    auto known = durations.find(speaker);
    clusters.push_back({speaker, {speaker}, std::move(*embedding), known == durations.end() ? 0.0 : known->second});
  }
  std::sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return clusters;
}

struct BestPair {
  size_t i = 0;
  size_t j = 1;
  float similarity = -1.0f;
};

BestPair most_similar_pair(const std::vector<SpeakerCluster>& clusters) {
  BestPair best;
  bool first = true;
  for (size_t i = 0; i < clusters.size(); ++i)
    for (size_t j = i + 1; j < clusters.size(); ++j) {
      float similarity = cosine(clusters[i].embedding, clusters[j].embedding);
      if (first || similarity > best.similarity) best = {i, j, similarity};
      first = false;
    }
  return best;
}

SpeakerCluster merged(const SpeakerCluster& a, const SpeakerCluster& b) {
  SpeakerCluster out;
  out.label = b.duration > a.duration ? b.label : a.label;
  out.members = a.members;
  out.members.insert(out.members.end(), b.members.begin(), b.members.end());
  out.duration = a.duration + b.duration;
  double total = a.duration + b.duration;
  size_t n = std::min(a.embedding.size(), b.embedding.size());
  out.embedding.resize(n);
  for (size_t k = 0; k < n; ++k) {
    double value = total > 0.0 ? (a.duration * a.embedding[k] + b.duration * b.embedding[k]) / total
                               : (static_cast<double>(a.embedding[k]) + b.embedding[k]) * 0.5;
    out.embedding[k] = static_cast<float>(value);
  }
  l2_normalize(out.embedding);
  return out;
}

// Removal moves the list's last cluster into the freed place.
void swap_remove(std::vector<SpeakerCluster>& clusters, size_t index) {
  if (index + 1 != clusters.size()) clusters[index] = std::move(clusters.back());
  clusters.pop_back();
}

void merge_clusters(std::vector<SpeakerCluster>& clusters) {
  while (clusters.size() > 1) {
    BestPair best = most_similar_pair(clusters);
    if (clusters.size() <= kMaxSpeakerCount && best.similarity < kMergeSimilarity) return;
    SpeakerCluster joined = merged(clusters[best.i], clusters[best.j]);
    swap_remove(clusters, best.j);
    swap_remove(clusters, best.i);
    clusters.push_back(std::move(joined));
  }
}

std::vector<SpeakerTurn> relabelled(const std::vector<SpeakerTurn>& turns, const std::map<std::string, std::string>& labels,
                                    const std::string& fallback) {
  std::vector<SpeakerTurn> out = turns;
  for (SpeakerTurn& turn : out) {
    auto known = labels.find(turn.speaker);
    turn.speaker = known == labels.end() ? fallback : known->second;
  }
  return out;
}

std::vector<SpeakerTurn> relabel_by_clusters(const std::vector<SpeakerTurn>& turns,
                                             const std::vector<SpeakerCluster>& clusters) {
  const SpeakerCluster* dominant = &clusters.front();
  for (const SpeakerCluster& cluster : clusters)
    if (std::strong_order(cluster.duration, dominant->duration) >= 0) dominant = &cluster;
  std::map<std::string, std::string> labels;
  for (const SpeakerCluster& cluster : clusters)
    for (const std::string& member : cluster.members) labels[member] = cluster.label;
  return relabelled(turns, labels, dominant->label);
}

// Without any embedding the four longest speakers stay and the rest join the longest.
std::vector<SpeakerTurn> relabel_by_duration(const std::vector<SpeakerTurn>& turns, const SpeakerDurations& durations) {
  std::vector<std::pair<std::string, double>> ranked(durations.begin(), durations.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
  if (ranked.empty()) return turns;
  std::map<std::string, std::string> labels;
  for (size_t k = 0; k < ranked.size() && k < kMaxSpeakerCount; ++k) labels[ranked[k].first] = ranked[k].first;
  return relabelled(turns, labels, ranked.front().first);
}

}  // namespace

std::vector<SpeakerTurn> constrain_speaker_count(const std::vector<float>& samples,
                                                 const std::vector<SpeakerTurn>& turns,
                                                 EmbeddingExtractor& extractor) {
  SpeakerDurations durations = speaker_durations(turns);
  std::vector<SpeakerCluster> clusters = build_clusters(samples, turns, extractor, durations);
  if (clusters.empty()) return relabel_by_duration(turns, durations);
  merge_clusters(clusters);
  return relabel_by_clusters(turns, clusters);
}

}  // namespace perception::speaker_diarization
