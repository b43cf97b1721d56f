#include "caption_layout.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::render {
namespace {

// Line height as a share of the type size (the fonts' ascent and descent, with some room).
constexpr double kLineHeight = 1.2;
// Each step down in type size keeps this share of the last.
constexpr double kSizeStep = 0.9;

// One character of UTF-8 text and its length in bytes; a byte that starts no valid character
// counts as one character of its own.
struct Character {
  char32_t code = 0;
  size_t bytes = 1;
};

Character character_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, length};
}

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Marks drawn on the character before them, joiners and selectors: no width of their own and
// never the first of a line.
bool joins_previous(char32_t c) {
  return in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0591, 0x05C7) || in(c, 0x0610, 0x061A) ||
         in(c, 0x064B, 0x065F) || c == 0x0670 || in(c, 0x06D6, 0x06ED) || in(c, 0x0E31, 0x0E3A) ||
         in(c, 0x0E47, 0x0E4E) || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
         in(c, 0x20D0, 0x20FF) || in(c, 0xFE00, 0xFE0F) || in(c, 0x1F3FB, 0x1F3FF) || in(c, 0xE0020, 0xE007F);
}

// A character's advance in units of the type size, on the generous side of the fonts' own (a
// subtitle's type size is the font's whole height, so its letters are narrower than that).
double advance(char32_t c) {
  if (joins_previous(c)) return 0.0;
  if (c == ' ') return 0.3;
  if (c < 0x80) {
    if (c == 'M' || c == 'W' || c == '@' || c == '%') return 1.0;
    if (c == 'm' || c == 'w') return 0.95;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '&' || c == '#') return 0.75;
    if (c == 'i' || c == 'l' || c == 'j' || c == 'f' || c == 't' || c == 'r' || c == 'I' || c == '!' || c == '.' ||
        c == ',' || c == ':' || c == ';' || c == '\'' || c == '|')
      return 0.36;
    if (c >= 'a' && c <= 'z') return 0.62;
    return 0.5;
  }
  if (in(c, 0x1F000, 0x1FAFF) || in(c, 0x2600, 0x27BF)) return 1.25;  // pictographs
  if (in(c, 0x1100, 0x115F) || in(c, 0x2E80, 0xA4CF) || in(c, 0xAC00, 0xD7A3) || in(c, 0xF900, 0xFAFF) ||
      in(c, 0xFE30, 0xFE4F) || in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6) || in(c, 0x20000, 0x3FFFD))
    return 1.0;  // wide characters of East Asian scripts
  return 0.75;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A word wider than a line, cut into pieces that fit; the marks that belong to a character
// stay with it.
std::vector<std::string> cut_word(std::string_view word, int size, int width) {
  std::vector<std::string> pieces(1);
  double piece_width = 0;
  for (size_t at = 0; at < word.size();) {
    Character ch = character_at(word, at);
    double w = advance(ch.code) * size;
    if (!pieces.back().empty() && w > 0 && piece_width + w > width) {
      pieces.emplace_back();
      piece_width = 0;
    }
    pieces.back().append(word.substr(at, ch.bytes));
    piece_width += w;
    at += ch.bytes;
  }
  return pieces;
}

// The words of the text in order; an empty word stands for a line break of the text's own.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n') {
      words.emplace_back();
      ++at;
    } else if (is_space(text[at])) {
      ++at;
    } else {
      size_t end = at;
      while (end < text.size() && text[end] != '\n' && !is_space(text[end])) ++end;
      words.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return words;
}

// Shares the time from start to end among the pages by their lengths in characters.
std::vector<CaptionPage> timed_pages(const std::vector<std::string>& texts, int64_t start_ms, int64_t end_ms) {
  size_t total = 0;
  for (const auto& text : texts) total += std::max<size_t>(text.size(), 1);
  std::vector<CaptionPage> pages;
  size_t before = 0;
  const int64_t span = std::max<int64_t>(end_ms - start_ms, 0);
  for (const auto& text : texts) {
    const int64_t from = start_ms + static_cast<int64_t>(static_cast<double>(span) * before / total);
    before += std::max<size_t>(text.size(), 1);
    const int64_t to = start_ms + static_cast<int64_t>(static_cast<double>(span) * before / total);
    pages.push_back({text, from, pages.size() + 1 == texts.size() ? end_ms : to});
  }
  return pages;
}

std::string joined(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    if (i > from) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

double estimated_width(std::string_view text, int size) {
  double width = 0;
  for (size_t at = 0; at < text.size();) {
    Character ch = character_at(text, at);
    width += advance(ch.code) * size;
    at += ch.bytes;
  }
  return width;
}

int lines_height(int lines, int size, double outline) {
  return static_cast<int>(std::ceil(lines * size * kLineHeight + 2 * outline));
}

std::vector<std::string> break_lines(std::string_view text, int size, int width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : words_of(text)) {
    if (word.empty()) {
      lines.push_back(line);
      line.clear();
      continue;
    }
    if (!line.empty() && estimated_width(line, size) + estimated_width(" ", size) + estimated_width(word, size) <= width) {
      line += ' ';
      line += word;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    std::vector<std::string> pieces = estimated_width(word, size) <= width
                                          ? std::vector<std::string>{std::string(word)}
                                          : cut_word(word, size, width);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) lines.push_back(pieces[i]);
    line = pieces.back();
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

FittedCaption fit_caption(std::string_view text, int64_t start_ms, int64_t end_ms, const CaptionType& type,
                          CaptionRoom room) {
  const int smallest = std::clamp(type.min_size, 1, std::max(type.size, 1));
  int size = std::max(type.size, smallest);
  std::vector<std::string> lines;
  for (;;) {
    lines = break_lines(text, size, room.width);
    if (lines_height(static_cast<int>(lines.size()), size, type.outline) <= room.height)
      return {size, timed_pages({joined(lines, 0, lines.size())}, start_ms, end_ms)};
    if (size == smallest) break;
    size = std::max(smallest, static_cast<int>(std::floor(size * kSizeStep)));
  }
  // Even the smallest type does not fit: as many lines as fit make a page, the pages follow
  // one another.
  size_t per_page = 1;
  while (lines_height(static_cast<int>(per_page) + 1, size, type.outline) <= room.height) ++per_page;
  std::vector<std::string> texts;
  for (size_t at = 0; at < lines.size(); at += per_page) texts.push_back(joined(lines, at, std::min(at + per_page, lines.size())));
  return {size, timed_pages(texts, start_ms, end_ms)};
}

}  // namespace kestrova::render
