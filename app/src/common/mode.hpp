#pragma once
// A mode: which of a few kinds the text of a stored record or of a request names ("full",
// "candidates_only"), read once where the text arrives. Code branches on the kind, never on the
// text; the text is what the files, the command answers, the log and the fingerprints show. A
// text that names no kind of the table (an older or a later program's, a hand-edited file's)
// reads as the kind `Other` and keeps its text, so that a record read and written again says
// what it said.
//
//   enum class ShapeKind { Round, Square, Other };
//   inline constexpr common::ModeTexts<ShapeKind, 2> kShapeTexts{{{ShapeKind::Round, "round"},
//                                                                 {ShapeKind::Square, "square"}}};
//   using ShapeMode = common::Mode<ShapeKind, kShapeTexts>;
//
//   ShapeMode shape("round");        // where the text is read: a record's field, an argument
//   if (shape == ShapeKind::Round)   // everywhere else
//   write(shape.text());             // where it is written
//
// A mode converts from its kind and, as a reading, from a text; modes compare by kind and, for
// `Other`, by text too. The record codec (common/json/json_record.hpp) reads and writes a mode
// as its text.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

template <class Kind>
struct ModeText {
  Kind kind;
  std::string_view text;
};

// The kinds' texts; the first is the mode's default.
template <class Kind, std::size_t N>
using ModeTexts = std::array<ModeText<Kind>, N>;

template <class Kind, const auto& Texts>
class Mode {
 public:
  Mode() : Mode(Texts[0].kind) {}
  Mode(Kind kind) : kind_(kind), text_(text_of(kind)) {}
  Mode(std::string_view text) : kind_(kind_of(text)), text_(text) {}
  Mode(const char* text) : Mode(std::string_view(text)) {}
  Mode(const std::string& text) : Mode(std::string_view(text)) {}

  Kind kind() const { return kind_; }
  // The kind's text, or the text read for `Other`.
  const std::string& text() const { return text_; }

  friend bool operator==(const Mode& a, const Mode& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }
  friend bool operator==(const Mode& a, Kind b) { return a.kind_ == b; }
  template <class Stream>
  friend auto operator<<(Stream& out, const Mode& mode) -> decltype(out << std::string()) {
    return out << mode.text_;
  }

 private:
  static Kind kind_of(std::string_view text) {
    for (const auto& entry : Texts)
      if (entry.text == text) return entry.kind;
    return Kind::Other;
  }
  static std::string text_of(Kind kind) {
    for (const auto& entry : Texts)
      if (entry.kind == kind) return std::string(entry.text);
    return {};
  }

  Kind kind_;
  std::string text_;
};

}  // namespace common
