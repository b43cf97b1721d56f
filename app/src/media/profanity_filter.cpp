#include "media/profanity_filter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/files/atomic_file.hpp"
#include "common/files/quiet_files.hpp"
#include "common/json/json_record.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "media/kestrova_ffi.hpp"

template <>
struct common::json::RecordDef<media::ProfanityList> {
  static const RecordDefinition<media::ProfanityList>& get() {
    using R = media::ProfanityList;
    static const RecordDefinition<R> def{"ProfanityList",
                                         {
                                             field("version", &R::version, Presence::Required),
                                             field("language", &R::language, Presence::Required),
                                             field("words", &R::words, Presence::Required),
                                         },
                                         false};
    return def;
  }
};

namespace media {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPaddingMs = 40;
constexpr uint64_t kMinimumWindowMs = 300;
constexpr uint64_t kMergeGapMs = 80;

using Form = std::u32string;

// The forms of the white-space separated parts of an entry that have any.
std::vector<Form> part_forms(std::string_view entry) {
  std::vector<Form> forms;
  size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && common::text::white_space_length(entry, i) > 0)
      i += common::text::white_space_length(entry, i);
    size_t start = i;
    while (i < entry.size() && common::text::white_space_length(entry, i) == 0)
      i += std::max<size_t>(common::text::utf8_sequence_length(entry, i), 1);
    if (Form f = common::text::folded_alphanumerics(entry.substr(start, i - start)); !f.empty()) forms.push_back(f);
  }
  return forms;
}

// The list as the filter compares it: single forms in a set, phrases as sequences of forms
// indexed by their first form, so a caption costs a look-up per word whatever the list's size.
struct Matcher {
  std::unordered_set<Form> words;
  std::vector<std::vector<Form>> phrases;
  std::unordered_map<Form, std::vector<size_t>> phrases_by_first;

  explicit Matcher(const ProfanityList& list) {
    for (const auto& entry : list.words) {
      std::vector<Form> parts = part_forms(entry);
      if (parts.size() > 1) {
        phrases_by_first[parts.front()].push_back(phrases.size());
        phrases.push_back(std::move(parts));
      } else if (Form f = common::text::folded_alphanumerics(entry); !f.empty()) {
        words.insert(std::move(f));
      }
    }
  }

  // Marks every element that a list word or a phrase run covers; `runs` gets the [first, last]
  // index pairs of the phrase runs.
  std::vector<bool> mark(const std::vector<std::optional<Form>>& forms,
                         std::vector<std::pair<size_t, size_t>>* runs) const {
    std::vector<bool> hit(forms.size(), false);
    for (size_t i = 0; i < forms.size(); ++i) {
      if (!forms[i] || forms[i]->empty()) continue;
      if (words.contains(*forms[i])) hit[i] = true;
      auto starting = phrases_by_first.find(*forms[i]);
      if (starting == phrases_by_first.end()) continue;
      for (size_t index : starting->second) {
        const auto& phrase = phrases[index];
        if (i + phrase.size() > forms.size()) continue;
        bool all = true;
        for (size_t k = 1; k < phrase.size() && all; ++k) all = forms[i + k] && *forms[i + k] == phrase[k];
        if (!all) continue;
        for (size_t k = 0; k < phrase.size(); ++k) hit[i + k] = true;
        if (runs) runs->emplace_back(i, i + phrase.size() - 1);
      }
    }
    return hit;
  }
};

// A token of a caption text: a maximal run of letters and digits, by byte range.
struct Token {
  size_t begin = 0;
  size_t end = 0;
  Form form;
};
std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  std::optional<size_t> start;
  while (i <= text.size()) {
    bool alnum = false;
    size_t length = 1;
    if (i < text.size()) {
      auto [cp, n] = common::text::decode_utf8_at(text, i);
      length = n;
      alnum = common::text::is_alphanumeric(cp);
    }
    if (alnum && !start) start = i;
    if (!alnum && start) {
      tokens.push_back({*start, i, common::text::folded_alphanumerics(text.substr(*start, i - *start))});
      start.reset();
    }
    i += length;
  }
  return tokens;
}

template <class J>
std::optional<uint64_t> time_value(const J& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->template get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  const double rounded = std::round(v);  // halves away from zero
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

template <class J>
const J* string_at(const J& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// One pass of the filter over one specification.
template <class J>
class SpecFilter {
 public:
  explicit SpecFilter(const ProfanityList& list) : matcher_(list) {}

  uint64_t run(J& spec, const ProfanityList& list) {
    if (!spec.is_object()) return 0;
    if (auto captions = spec.find("captions"); captions != spec.end() && captions->is_array())
      for (J& group : *captions) {
        if (!group.is_object()) continue;
        auto items = group.find("items");
        if (items == group.end() || !items->is_array()) continue;
        for (J& item : *items)
          if (item.is_object()) filter_item(item);
      }
    J windows = J::array();
    for (const auto& w : merge_windows(std::move(windows_)))
      windows.push_back(J{{"startMs", w.start_ms}, {"endMs", w.end_ms}});
    spec["audioCensorWindows"] = std::move(windows);
    J record = J::object();
    record["profanity"] = true;
    record["listVersion"] = list.version;
    record["language"] = list.language;
    record["matchCount"] = matches_;
    spec["contentFilter"] = std::move(record);
    return matches_;
  }

 private:
  void add_window(uint64_t start, uint64_t end) {
    if (auto w = censor_window(start, end)) windows_.push_back(*w);
  }

  void filter_item(J& item) {
    const uint64_t item_start = time_value(item, "startMs").value_or(0);
    const uint64_t item_end = time_value(item, "endMs").value_or(item_start);
    if (auto words = item.find("words"); words != item.end() && words->is_array() && !words->empty())
      if (filter_words(item, *words, item_start, item_end)) return;
    filter_line(item, item_start, item_end);
  }

  static const J* word_text(const J& word) {
    if (!word.is_object()) return nullptr;
    return word.contains("text") ? string_at(word, "text") : string_at(word, "word");
  }

  // Word level; false when no word matched.
  bool filter_words(J& item, J& words, uint64_t item_start, uint64_t item_end) {
    std::vector<std::optional<Form>> forms;
    for (const J& w : words)
      if (const J* text = word_text(w))
        forms.push_back(common::text::folded_alphanumerics(text->template get<std::string>()));
      else
        forms.push_back(std::nullopt);
    std::vector<std::pair<size_t, size_t>> runs;
    std::vector<bool> hit = matcher_.mark(forms, &runs);
    if (std::none_of(hit.begin(), hit.end(), [](bool b) { return b; })) return false;
    std::vector<bool> in_run(words.size(), false);
    auto start_of = [&](size_t i) { return time_value(words[i], "startMs").value_or(item_start); };
    auto end_of = [&](size_t i) { return time_value(words[i], "endMs").value_or(item_end); };
    for (auto [first, last] : runs) {
      for (size_t k = first; k <= last; ++k) in_run[k] = true;
      add_window(start_of(first), end_of(last));
    }
    for (size_t i = 0; i < words.size(); ++i) {
      if (!hit[i]) continue;
      words[i]["text"] = std::string(kMask);
      if (words[i].contains("word")) words[i]["word"] = std::string(kMask);
      ++matches_;
      if (!in_run[i]) add_window(start_of(i), end_of(i));
    }
    const J* text = string_at(item, "text");
    item["text"] = text ? masked_tokens(text->template get<std::string>()) : std::string();
    return true;
  }

  std::string masked_tokens(const std::string& text) const {
    std::vector<Token> tokens = tokens_of(text);
    std::vector<std::optional<Form>> forms;
    for (const auto& t : tokens) forms.push_back(t.form);
    std::vector<bool> hit = matcher_.mark(forms, nullptr);
    std::string out;
    size_t at = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!hit[i]) continue;
      out.append(text, at, tokens[i].begin - at);
      out += kMask;
      at = tokens[i].end;
    }
    out.append(text, at, std::string::npos);
    return out;
  }

  // Item level: the whole line is masked at its first matching token or phrase.
  void filter_line(J& item, uint64_t item_start, uint64_t item_end) {
    const J* text = string_at(item, "text");
    if (!text) return;
    std::vector<std::optional<Form>> forms;
    for (auto& t : tokens_of(text->template get<std::string>())) forms.push_back(std::move(t.form));
    std::vector<bool> hit = matcher_.mark(forms, nullptr);
    if (std::none_of(hit.begin(), hit.end(), [](bool b) { return b; })) return;
    item["text"] = std::string(kMask);
    item.erase("words");
    ++matches_;
    add_window(item_start, item_end);
  }

  Matcher matcher_;
  std::vector<CensorWindow> windows_;
  uint64_t matches_ = 0;
};

}  // namespace

std::expected<ProfanityList, common::Error> read_list_record(std::string_view text) {
  auto read = common::json::read_text<ProfanityList>(text);
  if (!read) return std::unexpected(common::Error::invalid_input(read.error().message));
  return std::move(*read);
}

std::expected<ProfanityList, common::Error> parse(std::string_view text) {
  auto read = read_list_record(text);
  if (!read) return std::unexpected(common::Error::invalid_input("Invalid profanity list: " + read.error().message()));
  ProfanityList list;
  list.version = common::text::trimmed(read->version);
  list.language = common::text::trimmed(read->language);
  std::vector<std::pair<Form, std::string>> words;
  for (const auto& w : read->words) {
    std::string t = common::text::trimmed(w);
    if (Form f = common::text::folded_alphanumerics(t); !f.empty()) words.emplace_back(std::move(f), std::move(t));
  }
  std::stable_sort(words.begin(), words.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (size_t i = 0; i < words.size(); ++i)
    if (i == 0 || words[i].first != words[i - 1].first) list.words.push_back(std::move(words[i].second));
  if (list.version.empty() || list.language.empty() || list.words.empty())
    return std::unexpected(common::Error::invalid_input("Profanity list is missing version, language, or words"));
  const std::string primary = list.language.substr(0, list.language.find('-'));
  if (common::text::to_lower_ascii(primary) != "en")
    return std::unexpected(common::Error::invalid_input("Profanity list language must be English"));
  return list;
}

std::expected<ProfanityList, common::Error> load(const fs::path& path) {
  const auto too_large = [&] {
    return std::unexpected(common::Error::invalid_input("Profanity list " + path.string() + " is larger than " +
                                                        std::to_string(kMaxListBytes >> 20) + " MiB"));
  };
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kMaxListBytes) return too_large();
  auto text = common::files::read_file(path);
  if (!text) return std::unexpected(common::Error::failed(text.error().message));
  if (text->size() > kMaxListBytes) return too_large();
  if (!common::text::is_valid_utf8(*text))
    return std::unexpected(
        common::Error::invalid_input("Profanity list " + path.string() + " is not valid UTF-8 text"));
  return parse(*text);
}

std::optional<std::string> fingerprint(const fs::path& path) {
  auto bytes = common::files::read_file(path);
  if (!bytes) return std::nullopt;
  return common::crypto::sha256_hex(*bytes);
}

std::optional<CensorWindow> censor_window(uint64_t start, uint64_t end) {
  if (start >= end) return std::nullopt;
  start = start > kPaddingMs ? start - kPaddingMs : 0;
  end =
      end > std::numeric_limits<uint64_t>::max() - kPaddingMs ? std::numeric_limits<uint64_t>::max() : end + kPaddingMs;
  if (end - start < kMinimumWindowMs) {
    const uint64_t missing = kMinimumWindowMs - (end - start);
    const uint64_t before = missing / 2;
    start = start > before ? start - before : 0;
    end += missing - before;
  }
  return CensorWindow{start, end};
}

std::vector<CensorWindow> merge_windows(std::vector<CensorWindow> windows) {
  std::stable_sort(windows.begin(), windows.end(),
                   [](const CensorWindow& a, const CensorWindow& b) { return a.start_ms < b.start_ms; });
  std::vector<CensorWindow> merged;
  for (const auto& w : windows) {
    if (!merged.empty() && w.start_ms <= merged.back().end_ms + kMergeGapMs) {
      merged.back().end_ms = std::max(merged.back().end_ms, w.end_ms);
      continue;
    }
    merged.push_back(w);
  }
  return merged;
}

uint64_t apply_to_video_spec(nlohmann::json& spec, const ProfanityList& list) {
  return SpecFilter<nlohmann::json>(list).run(spec, list);
}
uint64_t apply_to_video_spec(nlohmann::ordered_json& spec, const ProfanityList& list) {
  return SpecFilter<nlohmann::ordered_json>(list).run(spec, list);
}

std::vector<CensorWindow> clip_censor_windows(const nlohmann::json& spec) {
  std::vector<CensorWindow> windows;
  if (!spec.is_object()) return windows;
  auto list = spec.find("audioCensorWindows");
  if (list == spec.end() || !list->is_array()) return windows;
  for (const auto& w : *list) {
    if (!w.is_object()) continue;
    auto start = time_value(w, "startMs");
    auto end = time_value(w, "endMs");
    if (start && end && *start < *end) windows.push_back({*start, *end});
  }
  return merge_windows(std::move(windows));
}

bool has_clip_censor_windows(const nlohmann::json& spec) { return !clip_censor_windows(spec).empty(); }

namespace {

template <class J>
void refresh_match_count(J& spec) {
  if (!spec.is_object()) return;
  auto filter = spec.find("contentFilter");
  if (filter == spec.end() || !filter->is_object() || filter->value("profanity", J()) != true) return;
  uint64_t count = 0;
  auto is_mask = [](const J* v) { return v && v->is_string() && v->template get<std::string>() == kMask; };
  if (auto captions = spec.find("captions"); captions != spec.end() && captions->is_array())
    for (const auto& group : *captions) {
      if (!group.is_object() || !group.contains("items") || !group["items"].is_array()) continue;
      for (const auto& item : group["items"]) {
        if (!item.is_object()) continue;
        uint64_t masked_words = 0;
        if (auto words = item.find("words"); words != item.end() && words->is_array())
          for (const auto& w : *words)
            if (w.is_object() && is_mask(w.contains("text") ? &w["text"] : w.contains("word") ? &w["word"] : nullptr))
              ++masked_words;
        if (masked_words > 0)
          count += masked_words;
        else if (is_mask(item.contains("text") ? &item["text"] : nullptr))
          count += 1;
      }
    }
  (*filter)["matchCount"] = count;
}

}  // namespace

void refresh_caption_match_count(nlohmann::json& spec) { refresh_match_count(spec); }
void refresh_caption_match_count(nlohmann::ordered_json& spec) { refresh_match_count(spec); }

namespace {

// "<stem>.profanity-preview.tmp.mp4" beside the preview ("preview" for a stem that is missing
// or not UTF-8).
fs::path preview_temporary(const fs::path& preview) {
  std::string stem = preview.stem().string();
  if (stem.empty() || !common::text::is_valid_utf8(stem)) stem = "preview";
  return preview.parent_path() / (stem + ".profanity-preview.tmp.mp4");
}

using common::files::remove_quietly;

}  // namespace

std::expected<void, common::Error> create_rendered_clip_preview_proxy(const fs::path& clip, const fs::path& preview,
                                                                      const nlohmann::json& spec, bool hardware_decode,
                                                                      const std::atomic<uint32_t>& cancel_word,
                                                                      const runtime::PauseGate& gate,
                                                                      const std::string& task_id) {
  const std::vector<CensorWindow> windows = clip_censor_windows(spec);
  if (windows.empty())
    return std::unexpected(common::Error::invalid_input("Filtered clip preview has no censor windows"));
  const fs::path folder = preview.parent_path();
  if (folder.empty())
    return std::unexpected(common::Error::invalid_input("Filtered preview path has no parent directory"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  const fs::path temporary = preview_temporary(preview);
  remove_quietly(temporary);
  if (cancel_word.load() != 0) return std::unexpected(common::Error::cancelled());

  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const auto& w : windows) {
    const auto limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    spans.emplace_back(static_cast<int64_t>(std::min(w.start_ms, limit)),
                       static_cast<int64_t>(std::min(w.end_ms, limit)));
  }
  std::atomic<uint32_t> library_word{0};
  auto made = media::create_filtered_preview(clip, temporary, folder, spans, hardware_decode, &library_word,
                                             cancel_word, gate, task_id);
  if (!made) {
    remove_quietly(temporary);
    return std::unexpected(made.error());
  }
  if (cancel_word.load() != 0) {
    remove_quietly(temporary);
    return std::unexpected(common::Error::cancelled());
  }
  if (fs::is_regular_file(temporary, ec) && fs::file_size(temporary, ec) > 0 && !ec) {
    if (fs::exists(preview, ec) && !fs::remove(preview, ec))
      return std::unexpected(
          common::Error::failed(ec ? ec.message() : std::string("cannot remove ") + preview.string()));
    fs::rename(temporary, preview, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
    return {};
  }
  remove_quietly(temporary);
  return std::unexpected(common::Error::failed("Filtered preview generation produced no output"));
}

}  // namespace media
