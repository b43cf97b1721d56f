// Full-audio enrichment over scripted detection, diarization and embeddings: the completed and
// empty records, the primary and local speakers, the enrollment's choice and its failures; and
// the run on the real models when the environment names them.
#include "perception/speaker_diarization/speaker_enrichment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>

#include "perception/vad/local_vad.hpp"
#include "perception/speaker_diarization/speaker_models.hpp"
#include "perception/speaker_diarization/speaker_operations.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
namespace sd = perception::speaker_diarization;
using sd::Embedding;
using sd::SpeakerTurn;

namespace {

constexpr size_t kRate = sd::kSampleRate;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "speaker-enrich-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Appends the low `bytes` bytes of the value, least significant first, as RIFF wants them: 16000
// (0x3E80) in four bytes becomes 80 3E 00 00.
void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16 kHz mono WAV: 16-bit PCM, or 32-bit float (exact tones) when `as_float`.
void write_wav(const fs::path& path, const std::vector<float>& samples, bool as_float) {
  const uint16_t bits = as_float ? 32 : 16;
  // Size of the samples in bytes: one second takes 32000 as 16-bit PCM and 64000 as float.
  const uint32_t data = static_cast<uint32_t>(samples.size() * bits / 8);
  std::string out = "RIFF";
  // The RIFF size counts what follows its own field: the 44-byte header less 8, plus the samples.
  // One second of float audio gives 64036.
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  // Format code 3 is IEEE float, 1 is integer PCM; it has to agree with the bit depth written
  // below, or a reader would misread the samples.
  put_le(out, as_float ? 3 : 1, 2);
  put_le(out, 1, 2);
  put_le(out, kRate, 4);
  put_le(out, kRate * bits / 8, 4);
  put_le(out, bits / 8, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data, 4);
  for (float s : samples) {
    if (as_float) {
      // memcpy takes the float's bits unchanged, so the exact sample value can be found again in
      // the file.
      uint32_t raw;
      std::memcpy(&raw, &s, 4);
      put_le(out, raw, 4);
    } else {
      // Samples must lie within -1 and 1 to fit: 0.5 becomes 16384 and -1 becomes -32767. The step
      // through int16_t keeps the two's complement pattern, 0x8001 for -1.
      put_le(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0f))), 2);
    }
  }
  // The stream is a temporary, so the file is flushed and closed before the function returns and
  // can be read at once.
  std::ofstream(path, std::ios::binary) << out;
}

// A two-value embedding of length 1. The cosine between two of them is the cosine of the angle
// between them, so tests set a similarity by choosing degrees: unit(0) and unit(60) give 0.5.
Embedding unit(double degrees) {
  double r = degrees * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

std::string sp(int n) { return sd::speaker_label(n); }
// Speaker 0 sounds as 0.01 and speaker 1 as 0.02. No speaker gets zero, which stands for silence,
// and the few speakers used stay well below the enrollment's tone. The value later serves as an
// exact map key, so voiced audio is written as float: 16-bit PCM would store 0.01 as 328 steps of
// 32767, which is not quite the same number.
float tone_of(int speaker) { return 0.01f * static_cast<float>(speaker + 1); }
constexpr float kEnrollmentTone = 0.5f;

// A voice is told by the constant sample value its audio holds.
struct Voices {
  std::map<float, Embedding> by_tone;
};

class ToneStream : public sd::EmbeddingStream {
 public:
  // Keeps a reference to the voices, so the engine that owns them must outlive its extractors and
  // streams.
  explicit ToneStream(const Voices& voices) : voices_(voices) {}
  void accept_waveform(std::span<const float> samples) override {
    // The first sample that is not zero settles the voice. Leading silence is skipped, and later
    // samples add to the length only, even if they belong to another speaker.
    for (float s : samples)
      if (tone_ == 0.0f && s != 0.0f) tone_ = s;
    count_ += samples.size();
  }
  // Ready from one second of audio on, that is 16000 samples, silent ones included.
  bool is_ready() override { return count_ >= kRate; }
  std::optional<Embedding> compute() override {
    // Audio that was silent throughout leaves the tone at zero, which no voice is registered
    // under, so it gives no embedding, as does a tone nobody registered.
    auto found = voices_.by_tone.find(tone_);
    if (found == voices_.by_tone.end()) return std::nullopt;
    return found->second;
  }

 private:
  const Voices& voices_;
  size_t count_ = 0;
  float tone_ = 0.0f;
};

class ToneExtractor : public sd::EmbeddingExtractor {
 public:
  explicit ToneExtractor(const Voices& voices) : voices_(voices) {}
  std::unique_ptr<sd::EmbeddingStream> create_stream() override { return std::make_unique<ToneStream>(voices_); }

 private:
  const Voices& voices_;
};

// The recording's turns as the diarizer reports them; the enrollment is a tone of its own.
struct ScriptedEngine : sd::FullAudioEngine {
  // The one script behind both detection and diarization: speech_segments_of_file and diarize each
  // derive their answer from these turns.
  std::vector<SpeakerTurn> turns;  // speakers "SPEAKER_0n"
  Voices voices;
  bool real_vad = false;
  bool enrollment_has_audio = true;
  int conversions = 0;

  std::expected<sd::SpeechSegments, common::Error> speech_segments(const std::vector<float>&) override { return {}; }
  std::expected<sd::SpeechSegments, common::Error> speech_segments_of_file(const fs::path& wav) override {
    // With this flag the detector judges the samples really in the file, while diarization still
    // follows the script.
    if (real_vad) {
      auto segments = perception::vad::speech_segments(wav, {});
      if (!segments) return std::unexpected(segments.error());
      return *segments;
    }
    // A speech segment is a start and a length, not a start and an end: the turn from 20 to 110
    // becomes {20, 90}.
    sd::SpeechSegments all;
    for (const auto& t : turns) all.push_back({t.start, t.end - t.start});
    return all;
  }
  std::expected<sd::DiarizationResult, common::Error> diarize(const std::vector<float>&) override {
    sd::DiarizationResult result{static_cast<int32_t>(turns.size()), {}};
    // The eight characters of "SPEAKER_" are cut off and the rest is read as a number, so
    // "SPEAKER_01" gives 1. Labels of another form would make stoi throw or give a wrong index.
    for (const auto& t : turns)
      result.segments.push_back({static_cast<float>(t.start), static_cast<float>(t.end), std::stoi(t.speaker.substr(8))});
    return result;
  }
  std::unique_ptr<sd::EmbeddingExtractor> create_extractor() override { return std::make_unique<ToneExtractor>(voices); }
  std::expected<bool, common::Error> convert_enrollment(const fs::path&, const fs::path& output) override {
    // Counted before the audio check, so an attempt on media without audio counts too.
    ++conversions;
    if (!enrollment_has_audio) return false;
    // The media itself is ignored. Two seconds of the enrollment tone exceed the one second a
    // ToneStream needs before it is ready.
    write_wav(output, std::vector<float>(2 * kRate, kEnrollmentTone), true);
    return true;
  }
};

// Audio where each turn holds its speaker's tone.
std::vector<float> voiced(const std::vector<SpeakerTurn>& turns) {
  // The audio runs one second past the last turn, so turns ending at 110 s give 111 s, or 1776000
  // samples. Whatever no turn covers stays zero.
  double end = 0;
  for (const auto& t : turns) end = std::max(end, t.end);
  std::vector<float> samples(static_cast<size_t>((end + 1) * kRate), 0.0f);
  for (const auto& t : turns)
    std::fill(samples.begin() + sd::sample_index(t.start), samples.begin() + sd::sample_index(t.end),
              tone_of(std::stoi(t.speaker.substr(8))));
  return samples;
}

// A recording with two voices at 90 degrees, A (SPEAKER_00) for `a_seconds`, B for `b_seconds`.
struct Fixture {
  TempDir dir;
  ScriptedEngine engine;
  json payload;
  sd::FullAudioInput input;

  // The turns follow each other without a gap. With 20 and 90 seconds, A holds 0 to 20 and B 20 to
  // 110, and the two transcript segments, 1 to 2 and 21 to 22, fall one into each turn.
  Fixture(double a_seconds, double b_seconds) {
    engine.turns = {{sp(0), 0.0, a_seconds}, {sp(1), a_seconds, a_seconds + b_seconds}};
    // At 74.6 degrees the two voices have a cosine of about 0.27, well apart from each other.
    engine.voices.by_tone = {{tone_of(0), unit(0)}, {tone_of(1), unit(74.6)}};
    write_wav(dir.path / "audio.wav", voiced(engine.turns), true);
    payload = {{"title", "kept"},
               {"segments", json::array({{{"start", 1.0}, {"end", 2.0}, {"text", "hi"}},
                                         {{"start", a_seconds + 1}, {"end", a_seconds + 2}, {"text", "yo"}}})}};
    input.audio = dir.path / "audio.wav";
    // Points at this fixture's own member, so a test may still replace the payload before run(); a
    // copied fixture would go on pointing at the first one's payload.
    input.payload = &payload;
    input.output_dir = dir.path;
  }
  void enroll(double degrees) {
    // Places the enrolled voice at this angle. The file's bytes are never decoded by the scripted
    // conversion; it only has to exist, since a missing enrollment file is an error of its own.
    engine.voices.by_tone[kEnrollmentTone] = unit(degrees);
    write_bytes(dir.path / "me.mp4");
    input.enrollment = dir.path / "me.mp4";
  }
  static void write_bytes(const fs::path& path) { std::ofstream(path) << "media"; }
  std::expected<json, common::Error> run() {
    return sd::enrich_asr_with_speakers_in_process(
        input, [this]() -> std::expected<std::unique_ptr<sd::FullAudioEngine>, common::Error> {
          // The script is copied when preparation is called, not when the fixture is built, so
          // what a test changes in `engine` before run() takes effect.
          auto copy = std::make_unique<ScriptedEngine>(engine);
          last = copy.get();
          return copy;
        });
  }
  ScriptedEngine* last = nullptr;
};

}  // namespace

TEST(FullAudioEnrichment, WithoutEnrollmentThePrimaryVoiceIsYou) {
  // B speaks 90 seconds against A's 20, so SPEAKER_01 is primary and, with no enrollment to say
  // otherwise, local as well.
  Fixture f(20.0, 90.0);
  auto out = f.run();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["title"], "kept");
  EXPECT_EQ((*out)["primary_speaker_id"], sp(1));
  EXPECT_EQ((*out)["local_speaker_id"], sp(1));
  const json& record = (*out)["speaker_diarization"];
  EXPECT_EQ(record["contract_version"], 2);
  EXPECT_EQ(record["backend"], "sherpa-onnx");
  EXPECT_EQ(record["requested_provider"], "cpu");
  EXPECT_EQ(record["model"], "pyannote-segmentation-3.0-int8+3dspeaker-eres2net-en-voxceleb");
  EXPECT_EQ(record["raw_speaker_count"], 2);
  EXPECT_EQ(record["speaker_count"], 2);
  EXPECT_EQ(record["max_speaker_count"], 4);
  EXPECT_EQ(record["speech_prefilter"], "silero-v6.2-onnx-asrbenchmark-v2");
  EXPECT_EQ(record["local_enrollment_used"], false);
  EXPECT_EQ(record["local_speaker_strategy"], "max_speech_duration_after_vad");
  EXPECT_EQ(record["primary_speaker_strategy"], "max_speech_duration_after_vad");
  EXPECT_EQ(record["primary_speaker_id"], sp(1));
  EXPECT_EQ(record["local_enrollment_min_cosine"], 0.5);
  // The margin is a float constant widened to double, which makes 0.05 into 0.05000000074505806; a
  // comparison with plain 0.05 would fail. The minimum, 0.5, is exact in both types.
  EXPECT_EQ(record["local_enrollment_near_best_margin"].get<double>(), 0.05000000074505806);
  EXPECT_EQ(record["enrollment_cosine_by_speaker"], json::object());
  // The status key marks an empty record; a completed one goes without it, and the test of odd
  // recordings below tells the two apart by it.
  EXPECT_FALSE(record.contains("status"));
  const Embedding b = unit(74.6);
  ASSERT_EQ(record["primary_speaker_embedding"].size(), 2u);
  EXPECT_NEAR(record["primary_speaker_embedding"][0].get<double>(), b[0], 1e-6);
  EXPECT_NEAR(record["primary_speaker_embedding"][1].get<double>(), b[1], 1e-6);
  EXPECT_EQ(f.last->conversions, 0);

  const json& segments = (*out)["segments"];
  EXPECT_EQ(segments[0]["speaker"], sp(0));
  EXPECT_EQ(segments[0]["is_primary_speaker"], false);
  EXPECT_EQ(segments[1]["is_primary_speaker"], true);
  EXPECT_EQ(segments[1]["is_local_speaker"], true);
  // Exactly one track may be labelled "You", and it is also the only one enabled.
  int you = 0;
  for (const json& track : (*out)["speaker_tracks"]) {
    if (track["label"] == "You") {
      ++you;
      EXPECT_EQ(track["speaker_id"], sp(1));
      EXPECT_EQ(track["enabled"], true);
    } else {
      EXPECT_EQ(track["enabled"], false);
    }
  }
  EXPECT_EQ(you, 1);
}

// The inverse of what unit() relies on: the angle that yields a wanted cosine, such as 60 degrees
// for 0.5.
double degrees_of(double cosine) { return std::acos(cosine) * 180.0 / std::numbers::pi; }

// Speaker A talks 20 s, B 90 s; A's voice lies at 0 degrees, the enrollment's and B's where the
// case's cosines put them.
TEST(FullAudioEnrichment, TheEnrollmentChoosesTheLocalSpeaker) {
  struct Case {
    const char* name;
    double a_cosine;
    double b_cosine;
    std::optional<int> local_choice;
  } cases[] = {
      {"cosines 0.81 and 0.78: both near the best, B speaks longer", 0.81, 0.78, 1},
      {"cosines 0.81 and 0.75: only A qualifies", 0.81, 0.75, 0},
      {"best cosine 0.49: no choice, the primary speaker stands in", 0.49, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(20.0, 90.0);
    // With A at 0 degrees, the enrollment lies acos(a_cosine) away and B a further acos(b_cosine)
    // beyond it, so each cosine to the enrollment is set independently. For 0.81 and 0.78 the
    // enrollment lands at about 35.9 degrees and B at about 74.6.
    const double enrollment = degrees_of(c.a_cosine);
    f.engine.voices.by_tone[tone_of(1)] = unit(enrollment + degrees_of(c.b_cosine));
    f.enroll(enrollment);
    auto out = f.run();
    ASSERT_TRUE(out) << out.error();
    const json& record = (*out)["speaker_diarization"];
    EXPECT_EQ(record["local_enrollment_used"], true);
    EXPECT_EQ(f.last->conversions, 1);
    EXPECT_FALSE(fs::exists(f.dir.path / "speaker-enrollment-16khz.wav")) << "the converted WAV is removed";
    const json& cosines = record["enrollment_cosine_by_speaker"];
    ASSERT_EQ(cosines.size(), 2u);
    // The tolerance covers the rounding to six decimals, up to half a millionth, together with
    // float error in the angles.
    EXPECT_NEAR(cosines[sp(0)].get<double>(), c.a_cosine, 2e-6);
    EXPECT_NEAR(cosines[sp(1)].get<double>(), c.b_cosine, 2e-6);
    // Rounding again must change nothing, which shows that the record holds values already rounded
    // to six decimals.
    EXPECT_EQ(cosines[sp(0)].get<double>(), sd::round6(cosines[sp(0)].get<double>()));
    if (c.local_choice) {
      EXPECT_EQ((*out)["local_speaker_id"], sp(*c.local_choice));
      EXPECT_EQ(record["local_speaker_strategy"], "local_enrollment");
    } else {
      // The enrollment was used but named nobody, so both the id and the strategy fall back to
      // those of the primary voice.
      EXPECT_EQ((*out)["local_speaker_id"], sp(1));
      EXPECT_EQ(record["local_speaker_strategy"], "max_speech_duration_after_vad");
    }
    // The enrollment settles only who is local; the primary speaker remains the one who talks
    // longest, even where A is chosen as local.
    EXPECT_EQ((*out)["primary_speaker_id"], sp(1));
  }
}

TEST(FullAudioEnrichment, SelectingTheLocalSpeaker) {
  // The speakers talk 20, 90 and 20 seconds. With a best cosine of 0.81 the near-best limit is
  // 0.76, so 0.78 competes on duration and 0.75 does not. The cases also fix that a NaN cosine is
  // passed over and that exactly 0.5 is enough.
  const std::vector<SpeakerTurn> turns = {{sp(0), 0, 20}, {sp(1), 20, 110}, {sp(2), 110, 130}};
  struct Case {
    std::map<std::string, float> cosines;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{sp(0), 0.81f}, {sp(1), 0.78f}}, sp(1)},
      {{{sp(0), 0.81f}, {sp(1), 0.75f}}, sp(0)},
      {{{sp(0), 0.49f}, {sp(1), 0.3f}}, std::nullopt},
      {{{sp(0), 0.6f}, {sp(2), 0.58f}}, sp(0)},  // equal durations: the greater cosine
      {{{sp(0), NAN}, {sp(1), 0.7f}}, sp(1)},
      {{{sp(0), NAN}}, std::nullopt},
      {{{sp(0), 0.5f}}, sp(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(sd::select_local_speaker(c.cosines, turns), c.expected);
}

// Samples of `seconds` from `wave` (of the time in seconds) times `gain`, cut at full scale.
std::vector<float> clipped(double seconds, double gain, const std::function<double(double)>& wave) {
  // The sample count is cut to a whole number: 0.001 s gives 16 samples.
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(std::clamp(gain * wave(static_cast<double>(i) / kRate), -1.0, 1.0));
  return samples;
}

double tone(double t) { return std::sin(2 * std::numbers::pi * 220.0 * t); }

// A voiced sound: glottal pulses at about 120 Hz, each ringing at the formants of an "a" (700 and
// 1200 Hz), in syllables of 0.22 s every 0.3 s.
double vowel(double t) {
  // The pitch sways by a tenth, between 108 and 132 Hz, 1.5 times a second, so the pulses are not
  // perfectly regular.
  const double period = 1.0 / (120.0 * (1.0 + 0.1 * std::sin(2 * std::numbers::pi * 1.5 * t)));
  const double since_pulse = std::fmod(t, period);
  // The time since the last pulse drives two decaying sines, the second weaker and fading faster,
  // so each pulse starts a fresh ring.
  const double ring = std::exp(-since_pulse * 400) * std::sin(2 * std::numbers::pi * 700 * since_pulse) +
                      0.6 * std::exp(-since_pulse * 500) * std::sin(2 * std::numbers::pi * 1200 * since_pulse);
  // Between syllables the sound drops to a twentieth instead of stopping; even at a gain of 4
  // those 0.08 s stay below full scale.
  return (std::fmod(t, 0.3) < 0.22 ? 1.0 : 0.05) * ring;
}

// The exact comparison is sound because clamp writes precisely 1.0 or -1.0 for every sample that
// it cuts.
size_t full_scale_count(const std::vector<float>& samples) {
  return static_cast<size_t>(
      std::count_if(samples.begin(), samples.end(), [](float s) { return std::fabs(s) == 1.0f; }));
}

TEST(FullAudioEnrichment, EmptyAndFailedRuns) {
  // Odd recordings through the real detector, each with an enrollment that is read only when
  // speech was found: no speech gives the empty record; clipped audio that the detector takes
  // for speech (the voice does) goes on to a completed record of the scripted two speakers.
  // Never a failure.
  struct Recording {
    const char* name;
    std::vector<float> samples;
    bool may_hold_speech;
  } recordings[] = {
      {"five seconds of silence", std::vector<float>(5 * kRate, 0.0f), false},
      {"one millisecond", clipped(0.001, 0.5, tone), false},
      {"a tone clipped at full scale", clipped(3.0, 4.0, tone), true},
      {"a voice clipped at full scale", clipped(3.0, 4.0, vowel), true},
  };
  // These checks guard the inputs themselves: if the generators stopped clipping, the cases would
  // no longer test what their names say. At a gain of 4 the tone is cut wherever the sine passes
  // 0.25, about 84 percent of its 48000 samples.
  EXPECT_EQ(recordings[1].samples.size(), 16u);
  EXPECT_GT(full_scale_count(recordings[2].samples), kRate);
  EXPECT_GT(full_scale_count(recordings[3].samples), kRate / 10);
  for (const Recording& r : recordings) {
    SCOPED_TRACE(r.name);
    Fixture f(20.0, 90.0);
    // The scripted turns are shortened to fit within three seconds, the length of the two clipped
    // recordings that may get as far as diarization.
    f.engine.turns = {{sp(0), 0.0, 1.5}, {sp(1), 1.5, 3.0}};
    write_wav(f.dir.path / "audio.wav", r.samples, false);
    f.engine.real_vad = true;
    f.enroll(0);
    auto out = f.run();
    ASSERT_TRUE(out) << out.error();
    const json& record = (*out)["speaker_diarization"];
    // For clipped audio either outcome is accepted. A record without a status must be complete;
    // one with a status falls through to the same checks as silence.
    if (r.may_hold_speech && !record.contains("status")) {
      EXPECT_EQ(record["speaker_count"], 2);
      EXPECT_EQ(record["local_enrollment_used"], true);
      EXPECT_EQ((*out)["speaker_tracks"].size(), 2u);
      continue;
    }
    EXPECT_EQ((*out)["speaker_tracks"], json::array());
    EXPECT_TRUE((*out)["local_speaker_id"].is_null());
    // The whole object is compared, so a key too many, such as an embedding or an enrollment
    // field, fails as surely as a missing one.
    EXPECT_EQ(record, json({{"contract_version", 2},
                            {"backend", "sherpa-onnx"},
                            {"requested_provider", "cpu"},
                            {"speech_prefilter", "silero-v6.2-onnx-asrbenchmark-v2"},
                            {"speaker_count", 0},
                            {"max_speaker_count", 4},
                            {"primary_speaker_strategy", "max_speech_duration_after_vad"},
                            {"status", "empty"},
                            {"reason", "vad_found_no_speech"}}));
    EXPECT_FALSE((*out)["segments"][0].contains("speaker"));
    EXPECT_EQ(f.last->conversions, 0);
  }
  // Each case spoils one thing in a working fixture. The error is compared by its beginning,
  // because the messages on missing files end in a path that differs from run to run.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string error;
  } cases[] = {
      {"no audio file", [](Fixture& f) { f.input.audio = f.dir.path / "none.wav"; }, "Local speaker diarization audio does not exist: "},
      {"no enrollment file", [](Fixture& f) { f.input.enrollment = f.dir.path / "none.mp4"; },
       "Local speaker enrollment audio does not exist: "},
      {"an enrollment without audio", [](Fixture& f) { f.enroll(0); f.engine.enrollment_has_audio = false; },
       "The speaker enrollment file does not contain audio"},
      {"a payload that is an array", [](Fixture& f) { f.payload = json::array({1}); }, "ASR payload must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(20.0, 90.0);
    c.change(f);
    auto out = f.run();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(c.error)) << out.error();
  }
  Fixture f(20.0, 90.0);
  // A turn that starts and ends at 2.0 still gives the scripted detector one segment, so the run
  // passes detection and comes out empty only after diarization, with a reason of its own.
  f.engine.turns = {{sp(0), 2.0, 2.0}};
  auto none = f.run();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["speaker_diarization"]["reason"], "diarization_found_no_speech");
}

// The real models, when KESTROVA_SHERPA_SEGMENTATION_MODEL and KESTROVA_SHERPA_EMBEDDING_MODEL
// name them: a generated recording of two synthetic voices goes through the native engine.
TEST(FullAudioEnrichment, TheRealModelsWhenTheEnvironmentNamesThem) {
  // Both variables are needed; with either unset, or naming something that is not a file, the test
  // is skipped and does not fail.
  auto choices = sd::model_choices(std::getenv(sd::kSegmentationOverrideVariable),
                                   std::getenv(sd::kEmbeddingOverrideVariable), nullptr);
  if (!choices.segmentation_override || !choices.embedding_override)
    GTEST_SKIP() << "no speaker model weights on this machine: set KESTROVA_SHERPA_SEGMENTATION_MODEL and "
                    "KESTROVA_SHERPA_EMBEDDING_MODEL to the sherpa-onnx model files to run it";
  for (const auto& path : {*choices.segmentation_override, *choices.embedding_override})
    if (!fs::is_regular_file(path)) GTEST_SKIP() << path << " is not a file";
  // The directory of the running test binary, taken from Linux's /proc, is where the sherpa-onnx
  // library is looked for.
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path();
  auto library = sd::SherpaLibrary::open(exe, exe);
  ASSERT_TRUE(library) << library.error();
  sd::NativeSpeakerEngine engine(**library, {*choices.segmentation_override, *choices.embedding_override}, "cpu", 2,
                                 [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  // Two "voices": harmonic tones of different pitch and rhythm, separated by pauses.
  std::vector<float> samples(30 * kRate, 0.0f);
  // The 30 seconds fall into six blocks of 5: four seconds of sound, then one of silence. Even
  // blocks sound at 110 Hz and odd ones at 210.
  for (size_t i = 0; i < samples.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    int block = static_cast<int>(t / 5.0);
    if (std::fmod(t, 5.0) > 4.0) continue;
    double pitch = block % 2 ? 210.0 : 110.0;
    // The two amplitudes add up to at most 0.45, so nothing is clipped.
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * pitch * t) +
                                    0.15 * std::sin(2 * std::numbers::pi * 2.7 * pitch * t));
  }
  // Synthetic tones give no dependable speaker count, so the test asks only that the models load,
  // run and answer.
  auto run = engine.diarize(samples);
  ASSERT_TRUE(run) << run.error();
  auto extractor = engine.create_extractor();
  ASSERT_NE(extractor, nullptr);
  // The first four seconds end where the first pause begins, so the embedding is taken from one
  // voice alone.
  auto embedding = sd::embedding_for_audio(*extractor, std::vector<float>(samples.begin(), samples.begin() + 4 * kRate));
  ASSERT_TRUE(embedding) << embedding.error();
  EXPECT_GT(embedding->size(), 0u);
}
