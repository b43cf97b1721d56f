/*
 * Gives each clip of a document a fresh transcript made from a slightly padded window of the
 * shared audio. refine_final_clip_captions reads that audio once and hands the clips not yet
 * refined, one after another, to a single ClipRefinement, whose run goes from checking the bounds
 * through cutting the window, transcribing and mapping to a record on the clip. SegmentMapper
 * turns the window-relative seconds of the answer into source milliseconds inside the clip and
 * borrows speakers from a copy of the old transcript. Outcomes of single clips live in the JSON
 * itself, while a returned error ends the loop before the document is written.
 */
#include "pipeline/documents/caption_refinement.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "pipeline/documents/artifacts.hpp"
#include "pipeline/documents/spec_values.hpp"
#include "pipeline/graph/node.hpp"
#include "smart_clip/numeric.hpp"
#include "speech/asr.hpp"
#include "speech/chunked_transcription.hpp"

namespace pipeline::documents {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The same length as kPaddingMs, which goes into the window record and the clip's record; the two
// must change together or the records misstate the window.
constexpr double kPaddingSec = 0.35;
constexpr uint64_t kPaddingMs = 350;
constexpr double kMaxClipSec = 180.0;
// Applied twice in repair_contraction: to the distance between the previous word's end and the
// clip start, and to the gap between the two words.
constexpr double kContractionToleranceSec = 0.25;
// Audio of this size or smaller is refused as empty before any clip is handled.
constexpr size_t kWavHeaderBytes = 44;
constexpr double kBytesPerSecond = 32000.0;

constexpr const char* kSkippedReason = "clip duration is outside the refinement range";
// A clip that starts after the end of the analysis audio leaves no window to transcribe.
constexpr const char* kPastAudioReason = "clip lies past the end of the extracted audio";
constexpr const char* kEmptyReason = "ASR returned no speech in clip window";
// Added when the provider fails and removed by completed_diagnostics once a later pass succeeds,
// so both places must use the same text.
constexpr const char* kFailedDiagnostic = "caption_refinement_failed";
constexpr const char* kNoWordsDiagnostic = "caption_word_timestamps_unavailable";
constexpr const char* kNoTranscriptDiagnostic = "transcript_unavailable";

// The Unicode white-space tokens of a text.
std::vector<std::string_view> tokens_of(std::string_view text) {
  // The tokens are views into the argument's bytes, so the text must outlive the returned vector.
  std::vector<std::string_view> tokens;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (size_t space = common::text::white_space_length(text, i)) {
      if (i > start) tokens.push_back(text.substr(start, i - start));
      i += space;
      start = i;
    } else {
      ++i;
    }
  }
  // The last token has no white space after it to close it; after trailing white space start
  // equals i and nothing is added.
  if (i > start) tokens.push_back(text.substr(start, i - start));
  return tokens;
}

// The token without control characters (C0, DEL, C1): they draw nothing and a caption
// renderer may take them for its own markup or for the end of the text.
std::string without_controls(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size();) {
    const size_t length = common::text::utf8_sequence_length(token, i);
    if (length == 0) {
      out += token[i++];  // made visible by the caller
      continue;
    }
    const char32_t cp = common::text::decode_utf8_at(token, i).first;
    // The excluded ranges are U+0000 to U+001F and U+007F to U+009F. The test is on the decoded
    // code point, because bytes 0x80 to 0x9F also occur inside ordinary multi-byte characters and
    // must stay there.
    if (!(cp < 0x20 || (cp >= 0x7F && cp < 0xA0))) out.append(token.substr(i, length));
    i += length;
  }
  return out;
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Malformed bytes are stepped over without counting as a letter or digit, whatever the decoder
// puts in their place.
bool has_letter_or_digit(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = common::text::decode_utf8_at(text, i);
    if (common::text::utf8_sequence_length(text, i) != 0 && common::text::is_alphanumeric(cp)) return true;
    i += length;
  }
  return false;
}

// Matches an apostrophe, straight or U+2019, followed by exactly one listed ending. "'t" and "'LL"
// style forms are compared in lower case; "'t," does not match, since the comma remains in the
// rest.
bool is_contraction_suffix(std::string_view word) {
  static constexpr std::string_view kSuffixes[] = {"s", "m", "d", "t", "re", "ve", "ll"};
  std::string lower = common::text::to_lower_ascii(word);
  std::string_view rest;
  if (lower.starts_with("'"))
    rest = std::string_view(lower).substr(1);
  else if (lower.starts_with("\u2019"))
    rest = std::string_view(lower).substr(3);
  else
    return false;
  return std::find(std::begin(kSuffixes), std::end(kSuffixes), rest) != std::end(kSuffixes);
}

// A missing key, a value of another type and a non-finite number all come back as none, so callers
// have one case to handle and can do arithmetic on whatever they get.
std::optional<double> number_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// A recognised word's text: "word" when present (then it must be text), else "text"; trimmed.
std::optional<std::string> recognised_word_text(const json& word) {
  if (!word.is_object()) return std::nullopt;
  auto it = word.find("word");
  if (it == word.end()) it = word.find("text");
  if (it == word.end() || !it->is_string()) return std::nullopt;
  return std::string(common::text::trim_white_space(it->get_ref<const std::string&>()));
}

// Joins the half-open range from..to, so equal bounds give an empty string.
std::string joined(const std::vector<std::string_view>& tokens, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::string read_error(const fs::path& path, int error) { return path.string() + ": " + std::strerror(error); }

// Loads the complete file, so that the windows of all clips can be cut from one read.
std::expected<std::string, common::Error> read_audio(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(common::Error::failed(read_error(path, errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; bad() singles out a real read failure, which
  // would otherwise pass as shorter audio.
  if (in.bad()) return std::unexpected(common::Error::failed(read_error(path, errno)));
  return bytes;
}

// A folder that already exists is no error, which lets a repeated run go on in the folders of an
// earlier one.
std::expected<void, common::Error> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(folder.string() + ": " + ec.message()));
  return {};
}

// The clip window and what the mapping needs of it, in seconds.
struct ClipWindow {
  double start = 0;
  double end = 0;
  double padded_start = 0;
  double padded_end = 0;
};

// Maps the recognised segments of one clip window onto the clip.
class SegmentMapper {
 public:
  // Keeps references to both arguments, so the window and the transcript must outlive the mapper.
  SegmentMapper(const ClipWindow& window, const json& earlier_transcript)
      : window_(window), earlier_(earlier_transcript) {}

  // Returns none for a segment without usable times or with nothing inside the clip. For a clip at
  // 10 to 15 s with the window starting at 9.65 s, a segment at 0.10 to 2.35 becomes 9.75 to 12.00
  // and is cut to 10.00 to 12.00: source 10000 to 12000 ms, local 0 to 2000 ms. One at 0.00 to
  // 0.30 ends at 9.95, lies wholly in the padding and is dropped.
  std::optional<json> map(const json& segment) const {
    if (!segment.is_object()) return std::nullopt;
    std::optional<double> start = number_member(segment, "start");
    std::optional<double> end = number_member(segment, "end");
    if (!start || !end) return std::nullopt;
    // The recogniser counts from the start of the padded window, not from the clip start, so
    // padded_start is the offset to add.
    const double seg_start = *start + window_.padded_start;
    const double seg_end = *end + window_.padded_start;
    const double cs = std::max(seg_start, window_.start);
    const double ce = std::min(seg_end, window_.end);
    if (!(ce > cs)) return std::nullopt;

    KeptWords kept = keep_words(segment);
    // Kept words take precedence over the segment's own text, because each has its own times;
    // sharing out the text by time is the fallback. keep_words has to come first, as it may also
    // repair the first word that is joined here.
    std::string text = kept.words.empty() ? cut_text(segment, seg_start, seg_end, cs, ce) : joined_words(kept.words);
    std::optional<double> confidence = number_member(segment, "confidence");
    // The segment's own confidence wins; the mean over its kept words stands in when there is
    // none.
    if (!confidence) confidence = kept.mean_confidence();

    const uint64_t start_ms = round_ms(cs * 1000.0);
    const uint64_t end_ms = round_ms(ce * 1000.0);
    json refined = {
        {"granularity", kept.words.empty() ? "segment" : "word"},
        {"local_end_ms", round_ms((ce - window_.start) * 1000.0)},
        {"local_start_ms", round_ms((cs - window_.start) * 1000.0)},
        {"refined", true},
        {"source_end_ms", end_ms},
        {"source_start_ms", start_ms},
        {"text", normalize_caption_text(text)},
    };
    // The words are moved out here, so the granularity and the text, which depend on them, have to
    // be settled above.
    if (!kept.words.empty()) refined["words"] = std::move(kept.words);
    // An unknown confidence leaves the key out instead of storing a zero, which complete would
    // count into its average.
    if (confidence && std::isfinite(*confidence)) refined["confidence"] = round4(std::clamp(*confidence, 0.0, 1.0));
    attribute_speaker(refined, start_ms, end_ms);
    return refined;
  }

 private:
  // The words of a segment that lie inside the clip, as refined words.
  struct KeptWords {
    json words = json::array();
    std::vector<double> confidences;  // the numeric ones

    // Words without a numeric probability do not enter the mean; with no numeric one at all there
    // is no mean, rather than a division by zero.
    std::optional<double> mean_confidence() const {
      if (confidences.empty()) return std::nullopt;
      double sum = 0;
      for (double c : confidences) sum += c;
      return sum / static_cast<double>(confidences.size());
    }
  };

  // Collects the words that overlap the clip, in recognised order. A word on the edge is kept with
  // its times cut: in a window starting at 9.65 s, a word at 0.20 to 0.50 spans 9.85 to 10.15 and,
  // for a clip starting at 10 s, is stored as 10000 to 10150 ms.
  KeptWords keep_words(const json& segment) const {
    KeptWords kept;
    auto list = segment.find("words");
    if (list == segment.end() || !list->is_array()) return kept;
    std::optional<size_t> first_position;
    for (size_t k = 0; k < list->size(); ++k) {
      const json& word = (*list)[k];
      std::optional<std::string> text = recognised_word_text(word);
      // The three lookups are chained: no text or blank text leaves the start unset, and no start
      // leaves the end unset, so the one test of the end below covers them all.
      std::optional<double> ws = text && !text->empty() ? number_member(word, "start") : std::nullopt;
      std::optional<double> we = ws ? number_member(word, "end") : std::nullopt;
      if (!we) continue;
      const double a = std::max(*ws + window_.padded_start, window_.start);
      const double b = std::min(*we + window_.padded_start, window_.end);
      if (!(b > a)) continue;
      auto probability = word.find("probability");
      // A missing probability is stored as null, so every kept word has the same four keys.
      json confidence = probability != word.end() ? *probability : json();
      if (confidence.is_number()) kept.confidences.push_back(confidence.get<double>());
      kept.words.push_back({{"confidence", std::move(confidence)},
                            {"source_end_ms", round_ms(b * 1000.0)},
                            {"source_start_ms", round_ms(a * 1000.0)},
                            {"word", std::move(*text)}});
      // The position in the recognised list, not among the kept words, since repair_contraction
      // needs the neighbour that was left out.
      if (!first_position) first_position = k;
    }
    // With the first kept word at position 0 there is no earlier word to join.
    if (first_position && *first_position > 0) repair_contraction(*list, *first_position, kept.words[0]);
    return kept;
  }

  static std::string joined_words(const json& words) {
    std::string text;
    for (const json& word : words) {
      if (!text.empty()) text += ' ';
      text += word["word"].get<std::string>();
    }
    return text;
  }

  // The part of the segment's text spoken inside the clip, by the share of its time.
  static std::string cut_text(const json& segment, double seg_start, double seg_end, double cs, double ce) {
    // The lower bound keeps the divisions below from having a zero divisor.
    const double d = std::max(seg_end - seg_start, 1e-9);
    std::string whole;
    if (const std::string* t = string_member(segment, "text")) whole = std::string(common::text::trim_white_space(*t));
    return clip_caption_text(whole, std::clamp((cs - seg_start) / d, 0.0, 1.0),
                             std::clamp((ce - seg_start) / d, 0.0, 1.0));
  }

  // A suffix such as "'t" heard at the clip start joins the word spoken just before it.
  void repair_contraction(const json& recognised, size_t first, json& first_word) const {
    const std::string suffix = first_word["word"].get<std::string>();
    if (!is_contraction_suffix(suffix)) return;
    const json& previous = recognised[first - 1];
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    const double previous_end = previous.is_object() ? number_member(previous, "end").value_or(kNone) : kNone;
    const double first_start = number_member(recognised[first], "start").value_or(kNone);
    // Comparisons with NaN are false: a missing time repairs nothing.
    if (!(std::abs(previous_end - (window_.start - window_.padded_start)) <= kContractionToleranceSec)) return;
    if (!(std::abs(first_start - previous_end) <= kContractionToleranceSec)) return;
    std::optional<std::string> previous_text = recognised_word_text(previous);
    // A previous entry made up of punctuation alone is no word that a suffix could belong to.
    if (!previous_text || !has_letter_or_digit(*previous_text)) return;
    first_word["word"] = *previous_text + suffix;
  }

  // Takes the speaker of the earlier segment that overlaps the refined one longest, in source
  // milliseconds. For a refined span of 10000 to 14000, earlier segments at 9000 to 12000 and
  // 12000 to 14500 both overlap by 2000, and the later one in the list wins. Without an overlap
  // neither speaker key is set.
  void attribute_speaker(json& refined, uint64_t start_ms, uint64_t end_ms) const {
    const json* best = nullptr;
    uint64_t best_overlap = 0;
    if (!earlier_.is_array()) return;
    for (const json& segment : earlier_) {
      if (string_member(segment, "speaker") == nullptr) continue;
      std::optional<uint64_t> s = non_negative_integer(segment, "source_start_ms");
      std::optional<uint64_t> e = non_negative_integer(segment, "source_end_ms");
      if (!s || !e) continue;
      const uint64_t lo = std::max(*s, start_ms), hi = std::min(*e, end_ms);
      // Tested before the subtraction, which on unsigned values would wrap round for segments that
      // do not meet.
      if (hi <= lo) continue;
      // The equality is what lets a later segment win a tie.
      if (hi - lo >= best_overlap) {
        best = &segment;
        best_overlap = hi - lo;
      }
    }
    if (best == nullptr) return;
    refined["speaker"] = (*best)["speaker"];
    auto local = best->find("is_local_speaker");
    refined["is_local_speaker"] = local != best->end() && local->is_boolean() ? local->get<bool>() : false;
  }

  const ClipWindow& window_;
  const json& earlier_;
};

// The keys shared by the records of all outcomes; callers add a reason or the completed figures.
json refinement_record(const speech::AsrProvider& provider, const char* status) {
  return {
      {"model", provider.model()}, {"provider", provider.id()}, {"source", "selected_window_asr"}, {"status", status}};
}

json diagnostics_of(const json& clip) {
  auto it = clip.find("diagnostics");
  return it != clip.end() && it->is_array() ? *it : json::array();
}

// The recognised segments of a window's transcription.
json recognised_segments(const json& transcription, const ClipWindow& window) {
  // Non-empty segments are preferred. Failing that, an answer with non-blank text alone is wrapped
  // as one segment so that the mapper can treat both alike, and anything else gives an empty
  // array, which run records as "empty".
  if (transcription.is_object()) {
    auto segments = transcription.find("segments");
    if (segments != transcription.end() && segments->is_array() && !segments->empty()) return *segments;
    const std::string* text = string_member(transcription, "text");
    if (text != nullptr && !common::text::trim_white_space(*text).empty())
      return json::array({{{"start", 0}, {"end", window.end - window.start}, {"text", *text}}});
  }
  return json::array();
}

// Builds the diagnostics of a clip that now has a transcript, which is why the entries about a
// failed refinement and a missing transcript are dropped.
json completed_diagnostics(const json& clip, uint64_t word_count) {
  std::vector<json> list;
  for (const json& entry : diagnostics_of(clip)) {
    if (entry == kFailedDiagnostic || entry == kNoTranscriptDiagnostic) continue;
    list.push_back(entry);
  }
  if (word_count == 0 && std::find(list.begin(), list.end(), json(kNoWordsDiagnostic)) == list.end())
    list.push_back(kNoWordsDiagnostic);
  auto key = [](const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); };
  // unique removes equal neighbours, so equal strings must first be brought together: b, a, b is
  // sorted to a, b, b and ends as a, b. Entries that are not strings share the empty key and come
  // first, in their old order.
  std::stable_sort(list.begin(), list.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return json(list);
}

// Refines one clip; an error ends the whole call.
class ClipRefinement {
 public:
  // Apart from the duration the arguments are held by reference, so they must live as long as this
  // object.
  ClipRefinement(speech::AsrProvider& provider, const std::optional<std::string>& language, const std::string& audio,
                 const fs::path& captions_dir, std::optional<double> audio_duration,
                 const TranscriptSanitizer& sanitize)
      : provider_(provider),
        language_(language),
        audio_(audio),
        captions_dir_(captions_dir),
        audio_duration_(audio_duration),
        sanitize_(sanitize) {}

  // Takes one clip to its outcome and leaves it in the clip's "caption_refinement" record. Success
  // is returned for skipped, failed and empty clips too, so that the caller goes on; an error is
  // returned for folders and files that could not be prepared or written.
  std::expected<void, common::Error> run(json& clip, size_t position) {
    ClipWindow window;
    // A missing bound counts as 0, so a clip without an end falls under the range test below and
    // is skipped.
    window.start = static_cast<double>(non_negative_integer(clip, "source_start_ms").value_or(0)) / 1000.0;
    window.end = static_cast<double>(non_negative_integer(clip, "source_end_ms").value_or(0)) / 1000.0;
    // A copy, so the earlier speakers do not depend on what happens to the clip's own transcript.
    const json earlier =
        clip.contains("transcript") && clip["transcript"].is_array() ? clip["transcript"] : json::array();
    // A clip of exactly 180 s is still refined. The test comes before the folder is made, so a
    // clip skipped here leaves none.
    if (window.end <= window.start || window.end - window.start > kMaxClipSec) {
      clip["caption_refinement"] = with_reason("skipped", kSkippedReason);
      return {};
    }
    const fs::path folder = captions_dir_ / clip_folder_name(clip, position);
    if (auto made = create_folder(folder); !made) return made;
    // A clip starting at 0.20 s gets a window from 0.00, with 0.20 s of padding instead of 0.35.
    window.padded_start = std::max(window.start - kPaddingSec, 0.0);
    // The end is limited by the audio: a clip ending at 20.00 in 20.10 s of audio gets a window to
    // 20.10. With an unknown duration the window stops at the clip end, without padding there.
    window.padded_end = std::min(window.end + kPaddingSec, audio_duration_.value_or(window.end));
    // For a clip at 100 to 110 s in 95 s of audio, the window would run from 99.65 to 95.
    if (!(window.padded_end > window.padded_start)) {
      clip["caption_refinement"] = with_reason("skipped", kPastAudioReason);
      return {};
    }

    // The clip's audio and answer (with the chunks the provider cut from that audio) are reused
    // only for the window, padding, provider and model recorded beside them.
    const speech::WindowFiles files{
        folder / "audio.wav", folder / "audio.window.json", {folder / "asr.json", folder / "asr-chunks"}};
    // Has to come before transcription_of, which accepts whatever answer it can read in the folder
    // without comparing windows itself.
    if (auto cut = speech::prepare_window_audio(audio_, files, window_record(window), window.padded_start,
                                        window.padded_end - window.padded_start);
        !cut)
      return std::unexpected(cut.error());

    auto transcription = transcription_of(clip, folder, files.audio);
    if (!transcription) return std::unexpected(transcription.error());
    // The outer value says that the call may go on, the inner one whether there is an answer.
    if (!*transcription) return {};  // recorded failed
    json refined = refined_segments(**transcription, window, earlier);
    // Also reached when the provider did return segments but none of them overlaps the clip.
    if (refined.empty()) {
      clip["caption_refinement"] = with_reason("empty", kEmptyReason);
      return {};
    }
    complete(clip, std::move(refined));
    return {};
  }

 private:
  // The window's transcription, stored or asked for, sanitised; none when the provider failed
  // (the clip then holds its "failed" record).
  std::expected<std::optional<json>, common::Error> transcription_of(json& clip, const fs::path& folder,
                                                                     const fs::path& wav) const {
    const fs::path answer_path = folder / "asr.json";
    std::optional<json> transcription = read_json(answer_path);
    // The provider is asked when no stored answer could be read, so a clip done in an interrupted
    // run costs no second transcription.
    if (!transcription) {
      speech::AsrRequest request{.audio_path = wav,
                         .work_dir = folder,
                         .language = language_,
                         .max_concurrency = provider_.capabilities().max_concurrency};
      auto answer = provider_.transcribe(request);
      if (!answer) {
        // The old diagnostics are kept and the failure is appended; the clip's earlier transcript
        // stays as it was.
        json diagnostics = diagnostics_of(clip);
        diagnostics.push_back(kFailedDiagnostic);
        clip["caption_refinement"] = with_reason("failed", answer.error().message());
        clip["diagnostics"] = std::move(diagnostics);
        // An empty optional is a value and not an error, which is how one failed clip leaves the
        // others to be processed.
        return std::optional<json>();
      }
      // Stored before the sanitiser runs, so the answer is already on disk if a later step stops
      // the run.
      if (auto written = pipeline::graph::write_json_artifact(answer_path, *answer); !written)
        return std::unexpected(written.error());
      transcription = std::move(*answer);
    }
    // Runs on stored answers as well as new ones, so an answer saved without cleaning is cleaned
    // on reuse. The file is rewritten when the result differs, and is left untouched otherwise.
    if (sanitize_) {
      json clean = sanitize_(*transcription);
      if (clean != *transcription) {
        if (auto written = pipeline::graph::write_json_artifact(answer_path, clean); !written)
          return std::unexpected(written.error());
        transcription = std::move(clean);
      }
    }
    return transcription;
  }

  // Describes the conditions under which the stored audio and answer were made. Whatever else
  // should make them stale has to be added here.
  json window_record(const ClipWindow& window) const {
    return {{"clip_end_sec", window.end},
            {"clip_start_sec", window.start},
            {"duration_sec", window.padded_end - window.padded_start},
            {"identity", provider_.fingerprint()},
            {"padding_ms", kPaddingMs},
            {"start_sec", window.padded_start}};
  }

  static json refined_segments(const json& transcription, const ClipWindow& window, const json& earlier) {
    SegmentMapper mapper(window, earlier);
    json refined = json::array();
    for (const json& segment : recognised_segments(transcription, window)) {
      std::optional<json> mapped = mapper.map(segment);
      // Numbering follows the segments kept so far: if the first of three is dropped, the others
      // become refined-asr-1 and refined-asr-2.
      if (!mapped) continue;
      (*mapped)["segment_id"] = "refined-asr-" + std::to_string(refined.size() + 1);
      refined.push_back(std::move(*mapped));
    }
    return refined;
  }

  json with_reason(const char* status, const std::string& reason) const {
    json record = refinement_record(provider_, status);
    record["reason"] = reason;
    return record;
  }

  // Replaces the clip's transcript and writes the "completed" record. It expects a non-empty array
  // of mapped segments, which run has checked.
  void complete(json& clip, json refined) const {
    uint64_t word_count = 0;
    double confidence_sum = 0;
    size_t confidence_count = 0;
    for (const json& segment : refined) {
      // A segment without word times has no "words" key and adds nothing to the count.
      if (segment.contains("words")) word_count += segment["words"].size();
      if (segment.contains("confidence") && segment["confidence"].is_number()) {
        confidence_sum += segment["confidence"].get<double>();
        ++confidence_count;
      }
    }
    json record = refinement_record(provider_, "completed");
    std::optional<double> average;
    if (confidence_count > 0) average = round4(confidence_sum / static_cast<double>(confidence_count));
    // The score is up to 0.4 for confidence plus 0.6 for word times. An average of 0.8 with words
    // gives 0.32 + 0.6 = 0.92; neither gives 0.28 + 0.21 = 0.49. An unknown confidence thus weighs
    // as much as an average of 0.7.
    const double confidence_part = average ? 0.4 * *average : 0.28;
    const double word_part = word_count > 0 ? 0.6 : 0.21;
    record["average_confidence"] = average ? json(*average) : json();
    record["padding_ms"] = kPaddingMs;
    record["quality_score"] = round4(confidence_part + word_part);
    // Read before the segments are moved into the clip below.
    record["segment_count"] = refined.size();
    record["word_count"] = word_count;
    record["word_timestamps"] = word_count > 0;

    json diagnostics = completed_diagnostics(clip, word_count);
    clip["transcript"] = std::move(refined);
    clip["caption_refinement"] = std::move(record);
    // Indexing creates the key as null when it is absent; that, or any other value that is no
    // object, is replaced before the flag is set.
    json& coverage = clip["evidence_coverage"];
    if (!coverage.is_object()) coverage = json::object();
    coverage["transcript"] = true;
    clip["diagnostics"] = std::move(diagnostics);
  }

  speech::AsrProvider& provider_;
  const std::optional<std::string>& language_;
  const std::string& audio_;
  const fs::path& captions_dir_;
  const std::optional<double> audio_duration_;
  const TranscriptSanitizer& sanitize_;
};

// "failed" is not among the final states, so such a clip is tried again when the document is
// passed in once more.
bool already_refined(const json& clip) {
  auto record = clip.find("caption_refinement");
  if (record == clip.end() || !record->is_object()) return false;
  const std::string* status = string_member(*record, "status");
  return status != nullptr && (*status == "completed" || *status == "skipped" || *status == "empty");
}

}  // namespace

std::expected<void, common::Error> refine_final_clip_captions(
    speech::AsrProvider& provider, const std::optional<std::string>& language, const fs::path& audio_path,
    const fs::path& work_dir, const fs::path& document_path, json& document, const std::function<bool()>& is_cancelled,
    const pipeline::graph::NodeServices& services, const TranscriptSanitizer& sanitize) {
  auto audio = read_audio(audio_path);
  if (!audio) return std::unexpected(audio.error());
  if (audio->size() <= kWavHeaderBytes) return std::unexpected(common::Error::failed("Extracted audio is empty"));
  const fs::path captions_dir = work_dir / kClipCaptionsFolder;
  if (auto made = create_folder(captions_dir); !made) return made;
  // Success without writing the document, although the captions folder has been made by then.
  if (!document.is_object() || !document.contains("clips") || !document["clips"].is_array()) return {};

  // The window ends at the end of the audio the file's size says it holds.
  const std::optional<double> audio_duration = speech::wav_duration_sec(audio_path);
  ClipRefinement refinement(provider, language, *audio, captions_dir, audio_duration, sanitize);
  json& clips = document["clips"];
  const size_t n = clips.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string message = "Refining clip captions " + std::to_string(i + 1) + "/" + std::to_string(n);
    // Reported before the work on the clip, and for clips passed over too: four clips give 0,
    // 0.25, 0.5 and 0.75. A failing report ends the call.
    if (auto reported = services.progress(message, std::min(static_cast<double>(i) / static_cast<double>(n), 1.0));
        !reported)
      return reported;
    // Checked between clips, so a clip already under way is finished first.
    if (is_cancelled && is_cancelled()) return std::unexpected(common::Error::cancelled());
    json& clip = clips[i];
    // Clips are objects in every document the stages write; anything else is left as it is.
    if (!clip.is_object() || already_refined(clip)) continue;
    // The position is the 1-based place in the whole array, passed-over clips included, so a clip
    // without an id gets the same folder again as long as the order stays.
    if (auto done = refinement.run(clip, i + 1); !done) return done;
  }
  // Written once, after the last clip. A cancelled or failed call leaves document_path unwritten,
  // and what carries over to the next run are the files in the clip folders.
  return pipeline::graph::write_json_artifact(document_path, document);
}

std::string clip_caption_text(std::string_view text, double start, double end) {
  std::vector<std::string_view> tokens = tokens_of(text);
  const size_t c = tokens.size();
  if (c < 2) return std::string(text);
  auto floor_of = [&](double fraction) {
    double value = std::floor(fraction * static_cast<double>(c));
    // Negative values and NaN end up here. Together with the upper limit below, this keeps the
    // conversion to size_t within range, outside which it would be undefined.
    if (!(value > 0)) return size_t{0};
    return value >= static_cast<double>(c) ? c : static_cast<size_t>(value);
  };
  const size_t s = std::min(floor_of(start), c);
  const size_t e = std::min(std::max(floor_of(end), std::min(s + 1, c)), c);
  return joined(tokens, s, e);
}

std::string normalize_caption_text(std::string_view text) {
  std::string out;
  for (std::string_view token : tokens_of(text)) {
    std::string kept = without_controls(token);
    // A token of nothing but control characters disappears together with its separating space.
    if (kept.empty()) continue;
    // Judged by the first character left after the controls are gone, so "Hello , world" becomes
    // "Hello, world" and a token such as "?!" also joins the word before it.
    const bool punctuation = std::string_view(",.:;!?").find(kept.front()) != std::string_view::npos;
    if (!out.empty() && !punctuation) out += ' ';
    out += kept;
  }
  // Done on the assembled text, as without_controls passes malformed bytes through unchanged.
  if (!common::text::is_valid_utf8(out)) out = common::text::lossy_utf8(out);
  return std::string(common::text::trim_white_space(out));
}

std::string clip_folder_name(const json& clip, size_t position) {
  const std::string* id = string_member(clip, "clip_id");
  if (id == nullptr) return "clip-" + std::to_string(position);
  std::string name;
  bool in_run = false;
  // Works byte by byte, so a multi-byte character belongs to one run with its neighbours: in "clip
  // é/1" the space, both bytes of the letter and the slash become a single '-', giving "clip-1".
  for (char c : *id) {
    const bool kept = is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    if (kept) {
      name += c;
      in_run = false;
    } else if (!in_run) {
      name += '-';
      in_run = true;
    }
  }
  // Trimming the dots also means that the result cannot be "." or "..", which a path would read as
  // a folder of its own or the parent.
  const size_t first = name.find_first_not_of(".-");
  if (first == std::string::npos) return "clip";
  const size_t last = name.find_last_not_of(".-");
  return name.substr(first, last - first + 1);
}

double round4(double value) { return smart_clip::round_to(value, 4); }

}  // namespace pipeline::documents
