// Speaker logic over scripted diarization results and embeddings: the primitives' edge cases,
// the speaker count constraint, transcript speakers and tracks, and clip matching. The scripted
// extractor recognises a voice by the constant sample value ("tone") its turns are filled with.
#include "perception/speaker_diarization/speaker_diarization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <functional>
#include <set>

#include "perception/vad/local_vad.hpp"
#include "perception/speaker_diarization/speaker_clip_matching.hpp"
#include "perception/speaker_diarization/speaker_tracks.hpp"

using nlohmann::json;
namespace sd = perception::speaker_diarization;
using sd::Embedding;
using sd::SpeakerTurn;

namespace {

constexpr size_t kRate = sd::kSampleRate;

// Voices by tone; a stream is ready once it holds `ready_after` samples.
struct ScriptedVoices {
  // An exact float match on the key is enough, because the keys and the samples both come from the
  // same constant or the same tone_of call.
  std::map<float, Embedding> voices;
  // Counts appended silence too, so raising it makes the code under test pad short audio before
  // the stream is ready.
  size_t ready_after = kRate;
  bool no_streams = false;
  bool no_embeddings = false;
  // Counts requests for a stream, including those answered with nullptr.
  int streams_made = 0;
};

// Stands in for a speaker model. It remembers the first non-zero sample as the voice and counts
// how many samples arrived, and compute() looks that voice up in the script. Leading or trailing
// zeros, such as masked parts or padding, therefore raise the count without changing the voice.
class ScriptedStream : public sd::EmbeddingStream {
 public:
  explicit ScriptedStream(const ScriptedVoices& script) : script_(script) {}
  void accept_waveform(std::span<const float> samples) override {
    // Once tone_ is set, later samples can't replace it: a piece that begins with one speaker and
    // runs into another is attributed to the first.
    for (float s : samples)
      if (tone_ == 0.0f && s != 0.0f) tone_ = s;
    count_ += samples.size();
  }
  bool is_ready() override { return count_ >= script_.ready_after; }
  std::optional<Embedding> compute() override {
    auto voice = script_.voices.find(tone_);
    // A piece of pure silence keeps tone_ at 0 and finds no voice, unless the script has an entry
    // for 0. That is how a speaker without usable samples ends up without an embedding.
    if (script_.no_embeddings || voice == script_.voices.end()) return std::nullopt;
    return voice->second;
  }

 private:
  // Held by reference, so the script must outlive each stream made from it.
  const ScriptedVoices& script_;
  size_t count_ = 0;
  float tone_ = 0.0f;
};

class ScriptedExtractor : public sd::EmbeddingExtractor {
 public:
  explicit ScriptedExtractor(ScriptedVoices& script) : script_(script) {}
  std::unique_ptr<sd::EmbeddingStream> create_stream() override {
    ++script_.streams_made;
    if (script_.no_streams) return nullptr;
    return std::make_unique<ScriptedStream>(script_);
  }

 private:
  // Not const, since create_stream() updates the counter in the test's own script, where the test
  // can read it afterwards.
  ScriptedVoices& script_;
};

// Reads the number that follows the eight characters "SPEAKER_", so "SPEAKER_03" gives 0.04. The
// added 1 keeps SPEAKER_00 at 0.01 rather than 0, which would be silence. A label without digits
// there makes std::stoi throw.
float tone_of(const std::string& speaker) { return 0.01f * static_cast<float>(std::stoi(speaker.substr(8)) + 1); }

// Audio of `seconds` where each turn holds its speaker's tone.
std::vector<float> voiced(const std::vector<SpeakerTurn>& turns, double seconds) {
  // Starts as silence. Turns are written in order, so a later turn overwrites an earlier one where
  // they overlap, and a turn that begins after `seconds` writes nothing.
  std::vector<float> samples(static_cast<size_t>(seconds * kRate), 0.0f);
  for (const SpeakerTurn& t : turns)
    for (size_t i = sd::sample_index(t.start); i < std::min(samples.size(), sd::sample_index(t.end)); ++i)
      samples[i] = tone_of(t.speaker);
  return samples;
}

std::vector<std::string> labels(const std::vector<SpeakerTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.speaker);
  return out;
}

std::string sp(int n) { return sd::speaker_label(n); }

TEST(SpeakerPrimitives, LabelsTurnsAndMasking) {
  // Four raw turns give three: the one from 3.0 to 3.0 has no length and is dropped, and the
  // negative speaker number -2 becomes SPEAKER_00. The leading 5 is the raw speaker count, which
  // has no bearing on the turns.
  sd::DiarizationResult result{5, {{0.0f, 1.0f, 3}, {1.0f, 2.5f, 12}, {3.0f, 3.0f, 1}, {4.0f, 5.0f, -2}}};
  auto turns = sd::turns_from_result(result);
  EXPECT_EQ(labels(turns), (std::vector<std::string>{"SPEAKER_03", "SPEAKER_12", "SPEAKER_00"}));
  EXPECT_EQ(turns[1].end, 2.5);

  std::vector<float> samples(kRate, 1.0f);  // one second
  // The second number of each pair acts as a length, not an end. The first range would run to 2.5
  // s and is cut at the end of the audio, the second starts past the audio and adds nothing, and
  // the third begins at -1.0 and ends at 0.0625 s, which is sample 1000.
  auto masked = sd::mask_to_speech(samples, {{0.5, 2.0}, {1.5, 1.0}, {-1.0, 1.0625}});
  EXPECT_EQ(std::count(masked.begin(), masked.end(), 1.0f), kRate / 2 + 1000);  // 0..0.0625 s and 0.5..1 s
  EXPECT_EQ(masked[999], 1.0f);
  EXPECT_EQ(masked[1000], 0.0f);
  // Masking silences samples without removing them, so positions in the masked audio still mean
  // the same times.
  EXPECT_EQ(masked.size(), samples.size());
}

TEST(SpeakerPrimitives, EmbeddingSamplesKeepMarginsAndTheThirtySecondCap) {
  std::vector<float> samples(50 * kRate);
  // Each sample holds its own index, which a float represents exactly at this size, so the first
  // value of a piece shows where it was cut from.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  auto pieces = sd::embedding_samples_by_speaker(
      samples, {{sp(0), 0.0, 0.3}, {sp(1), 1.0, 1.31}, {sp(2), 2.0, 2.2}, {sp(3), 10.0, 30.0}, {sp(3), 30.0, 50.0}});
  EXPECT_EQ(pieces[sp(0)].size(), 4800u);  // exactly 0.3 s keeps no margin
  EXPECT_EQ(pieces[sp(1)].size(), 160u);   // 0.31 s loses 0.15 s at both ends
  // 1.0 s plus the 0.15 s margin is 1.15 s, or sample 18400. The piece stops at 1.16 s, which
  // leaves 160 samples.
  EXPECT_EQ(pieces[sp(1)].front(), 18400.0f);
  // At 0.2 s the turn is too short to give up its margins and is used whole.
  EXPECT_EQ(pieces[sp(2)].size(), 3200u);
  ASSERT_EQ(pieces[sp(3)].size(), sd::kMaxEmbeddingSamples);  // the earliest 30 seconds
  // The first turn begins at 10.15 s after its margin. It gives 19.7 s, and the second turn
  // supplies the remaining 10.3 s up to the cap.
  EXPECT_EQ(pieces[sp(3)].front(), 162400.0f);
  // The turn that ends before it starts adds zero rather than -1 s, so the first speaker's total
  // stays at 2.0.
  EXPECT_EQ(sd::speaker_durations({{sp(0), 1.0, 3.0}, {sp(0), 5.0, 4.0}, {sp(1), 0.0, 0.5}}),
            (sd::SpeakerDurations{{sp(0), 2.0}, {sp(1), 0.5}}));
}

// Pins how short audio is padded with silence and which message belongs to which failure. With
// 3200 samples of voice, a stream that needs 163200 is still reached by ten seconds of padding,
// while one that needs 163201 is not.
TEST(SpeakerPrimitives, EmbeddingExtraction) {
  struct Case {
    const char* name;
    // Filled by position: voices, ready_after, no_streams, no_embeddings.
    ScriptedVoices script;
    size_t samples;
    std::string error;  // empty: an embedding
  } cases[] = {
      {"0.2 s gets silence until ready", {{{0.5f, {1.0f, 2.0f}}}, 3 * kRate}, kRate / 5, ""},
      {"ten seconds of silence are the most", {{{0.5f, {1.0f}}}, 10 * kRate + kRate / 5}, kRate / 5, ""},
      {"more is too short",
       {{{0.5f, {1.0f}}}, 10 * kRate + kRate / 5 + 1},
       kRate / 5,
       "Speaker sample is too short to create an embedding"},
      {"no stream", {{}, kRate, true}, kRate, "Could not create a speaker embedding stream"},
      {"no embedding", {{}, kRate, false, true}, kRate, "Native speaker embedding extraction failed"},
  };
  // Taken by non-const reference because the extractor counts its streams inside the script.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExtractor extractor(c.script);
    // 0.5 is the tone the successful cases register a voice for.
    auto embedding = sd::embedding_for_audio(extractor, std::vector<float>(c.samples, 0.5f));
    if (c.error.empty()) {
      ASSERT_TRUE(embedding.has_value()) << embedding.error();
    } else {
      ASSERT_FALSE(embedding.has_value());
      EXPECT_EQ(embedding.error().message(), c.error);
    }
  }
}

// Vectors of different sizes, empty ones and zero vectors have no meaningful angle and yield -1,
// the lowest similarity, so they can't pass for a match. Length plays no part: {1, 0} against {-2,
// 0} is also -1, and against {0, 5} it is 0.
TEST(SpeakerPrimitives, CosineAndNormalisation) {
  struct Case {
    Embedding a, b;
    float expected;
  } cases[] = {
      {{1, 2}, {1, 2, 3}, -1.0f}, {{}, {}, -1.0f},     {{0, 0}, {1, 1}, -1.0f},
      {{3, 4}, {3, 4}, 1.0f},     {{1, 0}, {-2, 0}, -1.0f}, {{1, 0}, {0, 5}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(sd::cosine(c.a, c.b), c.expected);
  Embedding e{3, 4}, zero{0, 0};
  sd::l2_normalize(e);
  // A zero vector stays as it is, where dividing by its length would give NaN.
  sd::l2_normalize(zero);
  EXPECT_FLOAT_EQ(e[0], 0.6f);
  EXPECT_EQ(zero, (Embedding{0, 0}));
}

// Vectors on different axes have cosine 0, which makes speakers fully dissimilar. The axis must be
// below dims.
Embedding unit(size_t dims, size_t axis) {
  Embedding e(dims, 0.0f);
  e[axis] = 1.0f;
  return e;
}

TEST(SpeakerCountConstraint, Table) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    // For the exact 0.72 case the vectors are whole numbers: {18, 16, 6, 3} has length 25, so its
    // cosine with {25, 0, 0, 0} is 18/25. The boundary is inclusive.
    std::map<int, Embedding> voices;  // by speaker number
    std::vector<std::string> expected;
  } cases[] = {
      {"six dissimilar speakers end as four: the two most similar pairs merge",
       {{sp(0), 0, 2}, {sp(1), 2, 5}, {sp(2), 5, 7}, {sp(3), 7, 9}, {sp(4), 9, 11}, {sp(5), 11, 13}},
       {{0, unit(6, 0)},
        {1, {0.6f, 0.8f, 0, 0, 0, 0}},
        {2, unit(6, 2)},
        {3, {0, 0, 0.5f, 0.8660254f, 0, 0}},
        {4, unit(6, 4)},
        {5, unit(6, 5)}},
       {sp(1), sp(1), sp(2), sp(2), sp(4), sp(5)}},
      {"a cosine of 0.8 merges into the longer speaker",
       {{sp(0), 0, 1}, {sp(1), 1, 3}, {sp(2), 3, 6}, {sp(0), 6, 7}},
       {{0, {1, 0, 0}}, {1, {0, 1, 0}}, {2, {0.8f, 0, 0.6f}}},
       {sp(2), sp(1), sp(2), sp(2)}},
      {"equally long speakers keep the first label",
       {{sp(0), 0, 2}, {sp(1), 2, 4}, {sp(2), 4, 6}},
       {{0, {1, 0, 0}}, {1, {0, 1, 0}}, {2, {0.8f, 0, 0.6f}}},
       {sp(0), sp(1), sp(0)}},
      {"a cosine of exactly 0.72 merges",
       {{sp(0), 0, 2}, {sp(1), 2, 5}},
       {{0, {25, 0, 0, 0}}, {1, {18, 16, 6, 3}}},
       {sp(1), sp(1)}},
      {"a cosine of 0.7199 does not",
       {{sp(0), 0, 2}, {sp(1), 2, 5}},
       {{0, {1, 0}}, {1, {0.7199f, std::sqrt(1.0f - 0.7199f * 0.7199f)}}},
       {sp(0), sp(1)}},
      {"a speaker without samples joins the longest voice",
       {{sp(0), 0, 2}, {sp(1), 2, 6}, {sp(2), 20, 21}, {sp(2), 22, 22.5}},
       {{0, {1, 0}}, {1, {0, 1}}, {2, {1, 0}}},
       {sp(0), sp(1), sp(1), sp(1)}},
      {"a single speaker is unchanged", {{sp(7), 0, 1}, {sp(7), 2, 3}}, {{7, {1, 0}}}, {sp(7), sp(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVoices script;
    // Translates speaker numbers into the tones that voiced() writes for the same labels.
    for (const auto& [speaker, embedding] : c.voices) script.voices[tone_of(sp(speaker))] = embedding;
    ScriptedExtractor extractor(script);
    // The audio lasts 14 s, so the turns from 20 s on in the case without samples hold no audio.
    // That speaker is scripted with the same voice as SPEAKER_00 yet joins SPEAKER_01, which shows
    // that 4 s of talk decided it and not similarity.
    auto out = sd::constrain_speaker_count(voiced(c.turns, 14), c.turns, extractor);
    EXPECT_EQ(labels(out), c.expected);
    ASSERT_EQ(out.size(), c.turns.size());
    // Merging renames speakers but keeps the turns in place, so neighbours with the same label are
    // not joined.
    for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k].start, c.turns[k].start);
  }
}

TEST(SpeakerCountConstraint, WithoutAnyEmbeddingTheFourLongestSpeakersStay) {
  // Totals are 1.5, 2, 3, 4 and 5 s. SPEAKER_00 is the shortest, even with its two turns added up,
  // and both of them go to SPEAKER_04, the longest.
  std::vector<SpeakerTurn> turns{{sp(0), 0, 1}, {sp(1), 1, 3}, {sp(2), 3, 6}, {sp(3), 6, 10},
                                 {sp(4), 10, 15}, {sp(0), 15, 15.5}};
  ScriptedVoices script;
  script.no_embeddings = true;
  ScriptedExtractor extractor(script);
  auto out = sd::constrain_speaker_count(voiced(turns, 16), turns, extractor);
  EXPECT_EQ(labels(out), (std::vector<std::string>{sp(4), sp(1), sp(2), sp(3), sp(4), sp(4)}));
  EXPECT_EQ(script.streams_made, 5);  // one embedding per speaker, never per turn
}

// Builds a transcript payload from start, end and text triples, with times in seconds.
json payload_of(std::vector<std::tuple<double, double, std::string>> segments) {
  json out = {{"segments", json::array()}};
  for (auto& [start, end, text] : segments) out["segments"].push_back({{"start", start}, {"end", end}, {"text", text}});
  return out;
}

// The turns have their middles at 10, 11.75 and 30.5 s. An item from 10 to 12 overlaps the first
// two by 1 s each and takes the earlier one; from 10.8 to 12 it is 0.2 s against 1.0 s. Without
// overlap the distance between middles decides: 20.5 is 8.75 from SPEAKER_01 and 10 from
// SPEAKER_02.
TEST(TranscriptSpeakers, AssignmentTable) {
  std::vector<SpeakerTurn> turns{{sp(0), 9, 11}, {sp(1), 11, 12.5}, {sp(2), 30, 31}};
  struct Case {
    const char* name;
    json item;
    json expected_speaker;
  } cases[] = {
      {"equal overlaps go to the first turn", {{"start", 10.0}, {"end", 12.0}}, sp(0)},
      {"the larger overlap wins", {{"start", 10.8}, {"end", 12.0}}, sp(1)},
      {"no overlap: the nearest middle", {{"start", 20}, {"end", 21}}, sp(1)},
      {"no overlap, nearer the later turn", {{"start", 25}, {"end", 26}}, sp(2)},
      {"an end before the start is a point at the start", {{"start", 30.5}, {"end", 2}}, sp(2)},
      {"missing times are zero", {{"text", "x"}}, sp(0)},
      {"times as text are zero", {{"start", "30.5"}, {"end", "31"}}, sp(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = {{"segments", json::array({c.item})}};
    // The local speaker comes before the primary one. They differ here so that swapped flags would
    // be noticed.
    sd::assign_asr_speakers(payload, turns, sp(1), sp(0));
    const json& segment = payload["segments"][0];
    EXPECT_EQ(segment["speaker"], c.expected_speaker);
    EXPECT_EQ(segment["is_local_speaker"], c.expected_speaker == sp(1));
    EXPECT_EQ(segment["is_primary_speaker"], c.expected_speaker == sp(0));
  }
}

TEST(TranscriptSpeakers, WordsAndItemsThatAreNotObjects) {
  json payload = {{"segments",
                   {{{"start", 9.5},
                     {"end", 10},
                     {"words", {{{"start", 12.0}}, {{"end", 10.0}}, 7, {{"start", 9.6}, {"end", 9.7}}}}},
                    "not an object"}}};
  // The first word is a point at 12.0 s, which is nearer to the middle at 11.75 than to the one at
  // 10. With neither a local nor a primary speaker given, the flags are still written, as false.
  sd::assign_asr_speakers(payload, {{sp(0), 9, 11}, {sp(1), 11, 12.5}}, std::nullopt, std::nullopt);
  const json& words = payload["segments"][0]["words"];
  EXPECT_EQ(words[0]["speaker"], sp(1));           // a start without an end is a point
  // Words are stricter than segments: a segment without times is placed at zero and gets a
  // speaker.
  EXPECT_FALSE(words[1].contains("speaker"));       // no start key: left alone
  EXPECT_EQ(words[2], 7);
  EXPECT_EQ(words[3]["speaker"], sp(0));
  EXPECT_EQ(words[3]["is_local_speaker"], false);
  EXPECT_EQ(payload["segments"][1], "not an object");

  json no_turns = payload_of({{1, 2, "hi"}});
  sd::assign_asr_speakers(no_turns, {}, sp(0), sp(0));
  // With no turns to choose from, the speaker is null, and no flag is raised even though an id was
  // passed.
  EXPECT_TRUE(no_turns["segments"][0]["speaker"].is_null());
  EXPECT_EQ(no_turns["segments"][0]["is_primary_speaker"], false);
}

TEST(TranscriptSpeakers, TracksLabelYouAndRoundToSixDecimals) {
  // Totals are 2.5, 11.3456784, 0.25 and 1.0 s, so the tracks come out as SPEAKER_01, SPEAKER_00,
  // SPEAKER_03, SPEAKER_02: longest first, not by label or by start.
  std::vector<SpeakerTurn> turns{{sp(0), 0.0, 1.0},        {sp(1), 1.0, 12.3456784}, {sp(0), 13.0, 14.5},
                                 {sp(2), 20.0, 20.25},     {sp(3), 30.0, 31.0}};
  json payload = payload_of({{0.1, 0.9, "  hello "}, {2, 5, "long talk"}, {13, 14, "again"}, {6, 8, "   "},
                             {13.5, 13.9, "more"}, {30, 31, "x"}});
  // Labels go into the payload before the tracks are built from it, as in the full run.
  sd::assign_asr_speakers(payload, turns, sp(0), sp(1));
  auto tracks = sd::speaker_tracks(turns, payload, sp(0), sp(1));
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0]["id"], "speaker-speaker_01");
  EXPECT_EQ(tracks[0]["label"], "Speaker 1");
  EXPECT_EQ(tracks[0]["duration_sec"], 11.345678);
  EXPECT_EQ(tracks[0]["segments"][0]["end_sec"], 12.345678);
  // The blank segment from 6 to 8 s falls to this speaker too, but adds neither text nor an extra
  // space.
  EXPECT_EQ(tracks[0]["text"], "long talk");
  EXPECT_EQ(tracks[0]["is_primary"], true);
  // Once a local speaker is known, the others start out disabled, the primary one included.
  EXPECT_EQ(tracks[0]["enabled"], false);
  EXPECT_EQ(tracks[1]["speaker_id"], sp(0));
  EXPECT_EQ(tracks[1]["label"], "You");
  EXPECT_EQ(tracks[1]["enabled"], true);
  EXPECT_EQ(tracks[1]["is_local"], true);
  EXPECT_EQ(tracks[1]["text"], "hello again more");
  EXPECT_EQ(tracks[1]["segments"][0]["text"], "hello");
  // Both transcript segments fall within the turn from 13.0 to 14.5 s, so their trimmed texts are
  // joined with one space.
  EXPECT_EQ(tracks[1]["segments"][1]["text"], "again more");
  // The number is the track's position: "You" takes the second place, so 2 is skipped.
  EXPECT_EQ(tracks[2]["label"], "Speaker 3");
  EXPECT_EQ(tracks[3]["speaker_id"], sp(2));
  EXPECT_EQ(tracks[3]["text"], "");
  EXPECT_EQ(tracks[3]["segments"][0]["text"], "");

  // A payload without segments still gives tracks. With no local speaker known, each one is
  // numbered and enabled.
  auto unlabelled = sd::speaker_tracks(turns, json::object(), std::nullopt, std::nullopt);
  for (size_t k = 0; k < unlabelled.size(); ++k) {
    EXPECT_EQ(unlabelled[k]["label"], "Speaker " + std::to_string(k + 1));
    EXPECT_EQ(unlabelled[k]["enabled"], true);
    EXPECT_EQ(unlabelled[k]["is_local"], false);
  }
}

// Clip matching with scripted detection and diarization; the voices come from the tones.
struct ScriptedClipEngine : sd::ClipSpeakerEngine {
  std::optional<std::string> vad_error;
  // Uses the real detector, so that the silent clip is rejected by actual detection.
  bool real_vad = false;
  std::optional<std::string> diarization_error;
  // Times are relative to the clip's start, not to the recording.
  sd::DiarizationResult result;
  bool no_extractor = false;
  ScriptedVoices voices;
  // Lets a test tell how many clips got as far as diarization; failed attempts count.
  int runs = 0;

  // A scripted error wins over the real detector. With neither set, the whole clip passes as one
  // stretch of speech, so the later stages see it unmasked.
  std::expected<sd::SpeechSegments, common::Error> speech_segments(const std::vector<float>& samples) override {
    if (vad_error) return std::unexpected(common::Error::failed(*vad_error));
    if (real_vad) {
      auto segments = perception::vad::speech_segments_for_samples(samples, {});
      if (!segments) return std::unexpected(segments.error());
      return *segments;
    }
    return sd::SpeechSegments{{0.0, static_cast<double>(samples.size()) / kRate}};
  }
  std::expected<sd::DiarizationResult, common::Error> diarize(const std::vector<float>&) override {
    ++runs;
    if (diarization_error) return std::unexpected(common::Error::failed(*diarization_error));
    return result;
  }
  std::unique_ptr<sd::EmbeddingExtractor> create_extractor() override {
    if (no_extractor) return nullptr;
    // The extractor refers to the engine's own voices, so the engine must stay alive while it is
    // in use.
    return std::make_unique<ScriptedExtractor>(voices);
  }
};

// 70 seconds; the clip at 60 s holds SPEAKER_00 1.25-3.0 s and SPEAKER_01 3.0-8.0 s.
std::vector<float> recording() {
  std::vector<float> samples(70 * kRate, 0.0f);
  // 61.25 times 16000 is exactly 980000, so turning the product into an offset loses nothing.
  std::fill(samples.begin() + 61.25 * kRate, samples.begin() + 63 * kRate, tone_of(sp(0)));
  std::fill(samples.begin() + 63 * kRate, samples.begin() + 68 * kRate, tone_of(sp(1)));
  return samples;
}

// One case for each way a clip can end before matching, in the order of the stages: range, speech
// detection, diarization, turns, extractor. A failure is recorded in the clip itself, so
// match_clips still returns a document.
TEST(ClipSpeakerMatching, OutcomesOfOneClip) {
  struct Case {
    const char* name;
    json clip;
    std::function<void(ScriptedClipEngine&)> script;
    // The comparison covers the whole record, so an unexpected extra key fails as well.
    json expected_record;  // compared key by key
  } cases[] = {
      {"an empty range", {{"source_start_ms", 5000}, {"source_end_ms", 5000}}, {},
       {{"status", "skipped"}, {"reason", "invalid_clip_range"}}},
      {"an end before the start", {{"source_start_ms", 5000}, {"source_end_ms", 4000}}, {},
       {{"status", "skipped"}, {"reason", "invalid_clip_range"}}},
      {"a start after the audio", {{"source_start_ms", 80000}, {"source_end_ms", 90000}}, {},
       {{"status", "skipped"}, {"reason", "invalid_clip_range"}}},
      {"a negative start and no end", {{"source_start_ms", -5}}, {},
       {{"status", "skipped"}, {"reason", "invalid_clip_range"}}},
      {"the detector fails", {{"source_start_ms", 60000}, {"source_end_ms", 70000}},
       [](auto& e) { e.vad_error = "detector broke"; }, {{"status", "failed"}, {"reason", "detector broke"}}},
      {"silence", {{"source_start_ms", 0}, {"source_end_ms", 10000}}, [](auto& e) { e.real_vad = true; },
       {{"status", "empty"}, {"reason", "vad_found_no_speech"}, {"vad", sd::kVadName}}},
      {"the diarizer fails", {{"source_start_ms", 60000}, {"source_end_ms", 70000}},
       [](auto& e) { e.diarization_error = "Native sherpa-onnx diarization failed (cpu: inference failed)"; },
       {{"status", "failed"}, {"reason", "Native sherpa-onnx diarization failed (cpu: inference failed)"}}},
      {"no turn", {{"source_start_ms", 60000}, {"source_end_ms", 70000}},
       [](auto& e) { e.result = {1, {{2.0f, 2.0f, 0}}}; },
       {{"status", "empty"}, {"reason", "diarization_found_no_speech"}}},
      {"no extractor", {{"source_start_ms", 60000}, {"source_end_ms", 70000}},
       [](auto& e) {
         // The turn must have some length, or the clip would end as empty before an extractor is
         // asked for.
         e.result = {1, {{1.25f, 3.0f, 0}}};
         e.no_extractor = true;
       },
       {{"status", "failed"}, {"reason", "speaker_embedding_initialization_failed"}}},
  };
  auto samples = recording();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClipEngine engine;
    // Cases written with {} hold an empty std::function, which would throw if called.
    if (c.script) c.script(engine);
    json out = sd::match_clips(samples, {{"clips", json::array({c.clip})}}, {1.0f, 0.0f}, engine);
    EXPECT_EQ(out["clips"][0]["speaker_matching"], c.expected_record);
    EXPECT_FALSE(out["clips"][0].contains("speaker_tracks"));
  }
}

TEST(ClipSpeakerMatching, TracksAndTranscriptOfAMatchedClip) {
  struct Case {
    const char* name;
    // The non-empty vectors have unit length and the scripted voices lie on the axes, so the first
    // two components are the cosines themselves. {0.3, 0.6, ...} gives 0.3 for SPEAKER_00 and 0.6
    // for SPEAKER_01, above the minimum of 0.5.
    Embedding primary;
    std::string status;
    // Reported even when it is too low to match. -1 comes from comparing with an empty embedding.
    json best_cosine;
    json primary_id;
  } cases[] = {
      {"the second voice is the primary", {0.3f, 0.6f, std::sqrt(0.55f)}, "matched", 0.6, sp(1)},
      {"0.49 is not confident", {0.49f, 0.3f, std::sqrt(1 - 0.2401f - 0.09f)}, "no_confident_match", 0.49, nullptr},
      {"an empty primary embedding", {}, "no_confident_match", -1.0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClipEngine engine;
    // The raw count of 3 disagrees with the two speakers in the turns on purpose: the record keeps
    // both numbers apart.
    engine.result = {3, {{1.25f, 3.0f, 0}, {3.0f, 8.0f, 1}}};
    engine.voices.voices = {{tone_of(sp(0)), {1.0f, 0.0f, 0.0f}}, {tone_of(sp(1)), {0.0f, 1.0f, 0.0f}}};
    // Transcript times are on the recording's timeline. The second item has no end and is a point
    // 4 s into the clip, inside the turn of SPEAKER_01.
    json clip = {{"source_start_ms", 60000},
                 {"source_end_ms", 70000},
                 {"transcript", json::array({{{"source_start_ms", 59000}, {"source_end_ms", 62000}}, {{"source_start_ms", 64000}}})}};
    json out = sd::match_clips(recording(), {{"clips", json::array({clip})}, {"other", 1}}, c.primary, engine)["clips"][0];
    const json& record = out["speaker_matching"];
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["best_cosine"], c.best_cosine);
    EXPECT_EQ(record["raw_speaker_count"], 3);
    EXPECT_EQ(record["speaker_count"], 2);
    EXPECT_EQ(record["max_speaker_count"], 4);
    EXPECT_EQ(record["min_cosine"], 0.5);
    EXPECT_EQ(record["backend"], "sherpa-onnx");
    EXPECT_EQ(record["reference"], "full_audio_primary_speaker");
    EXPECT_EQ(out["primary_speaker_id"], c.primary_id);
    const json& tracks = out["speaker_tracks"];
    ASSERT_EQ(tracks.size(), 2u);
    // The order follows the 5 s against 1.75 s of talk and doesn't depend on whether a match was
    // found.
    EXPECT_EQ(tracks[0]["speaker_id"], sp(1));
    EXPECT_EQ(tracks[0]["label"], c.primary_id.is_null() ? "Speaker 1" : "Primary voice");
    EXPECT_EQ(tracks[1]["label"], "Speaker 2");
    // 1.25 s into a clip that starts at 60000 ms is 61250 ms.
    EXPECT_EQ(tracks[1]["segments"][0], (json{{"source_start_ms", 61250}, {"source_end_ms", 63000}}));
    EXPECT_EQ(tracks[1]["duration_sec"], 1.75);
    EXPECT_EQ(out["transcript"][0]["speaker"], sp(0));  // starts before the clip: counted from its start
    EXPECT_EQ(out["transcript"][1]["speaker"], sp(1));
    EXPECT_EQ(out["transcript"][1]["is_primary_speaker"], !c.primary_id.is_null());
    // A clip has no separate local speaker: both flags follow the matched voice.
    EXPECT_EQ(out["transcript"][1]["is_local_speaker"], !c.primary_id.is_null());
  }
}

// Four entries take four routes: a finished record is returned untouched, a failed one is
// processed again, a non-integer start is read as 0, and an entry that isn't an object passes
// through.
TEST(ClipSpeakerMatching, FinalStatusesAreKeptAndOthersRunAgain) {
  json matched = {{"source_start_ms", 60000}, {"source_end_ms", 70000}, {"speaker_matching", {{"status", "matched"}}},
                  {"keep", "me"}};
  json failed = {{"source_start_ms", 60000}, {"source_end_ms", 70000}, {"speaker_matching", {{"status", "failed"}}}};
  json fractional = {{"source_start_ms", 1500.0}, {"source_end_ms", 2000}};
  ScriptedClipEngine engine;
  engine.result = {1, {{0.2f, 0.45f, 0}}};
  engine.voices.voices = {{tone_of(sp(0)), {1.0f}}};
  auto samples = recording();
  // Puts SPEAKER_00 into the first second, where the fractional clip finds it. The failed clip
  // covers 60 to 70 s and its turn at 60.2 s is silent, so it has no voice to compare.
  std::fill(samples.begin(), samples.begin() + kRate, tone_of(sp(0)));
  json out = sd::match_clips(samples, {{"clips", json::array({matched, failed, fractional, 3})}}, {1.0f}, engine);
  EXPECT_EQ(out["clips"][0], matched);
  EXPECT_EQ(out["clips"][1]["speaker_matching"]["status"], "no_confident_match");  // a tone the clip lacks
  EXPECT_EQ(out["clips"][2]["speaker_matching"]["status"], "matched");  // read as starting at 0
  // The turn starts at 0.2 s; had the start of 1500.0 been honoured, this would be 1700.
  EXPECT_EQ(out["clips"][2]["speaker_tracks"][0]["segments"][0]["source_start_ms"], 200);
  EXPECT_EQ(out["clips"][3], 3);
  // The failed and the fractional clip each ran once; the matched one did not reach the diarizer.
  EXPECT_EQ(engine.runs, 2);
  // A document without clips comes back unchanged.
  EXPECT_EQ(sd::match_clips(samples, {{"no_clips", true}}, {}, engine), (json{{"no_clips", true}}));
}

}  // namespace
