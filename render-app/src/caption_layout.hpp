#pragma once
// How a caption's text is fitted into the part of the frame it may cover: broken into lines
// that fit the width (a word longer than a line is broken inside), drawn smaller when the lines
// would not fit the height, and, when even the smallest type does not fit, shown as pages one
// after another over the caption's time. Widths are estimated from the characters' classes, on
// the generous side, so that the drawn lines never reach past the width given; nothing here
// opens a font.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::render {

// The room of one caption, in output pixels.
struct CaptionRoom {
  int width = 0;   // the longest line may be this wide
  int height = 0;  // all lines together may be this high
};

// The look that decides a caption's size: its type size and the outline or box around it.
struct CaptionType {
  int size = 0;        // the preset's type size, in pixels
  int min_size = 0;    // the smallest the type may become
  double outline = 0;  // pixels of outline (or of the box's margin) around the lines
};

struct CaptionPage {
  std::string text;  // lines joined by '\n'
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct FittedCaption {
  int size = 0;                    // the type size the pages are drawn with
  std::vector<CaptionPage> pages;  // in time order, covering the caption's time
};

// The estimated advance of a text at a type size, in pixels.
double estimated_width(std::string_view text, int size);
// The height of `lines` lines at a type size with their outline, in pixels.
int lines_height(int lines, int size, double outline);

// The text broken into lines no wider than `width` at the type size.
std::vector<std::string> break_lines(std::string_view text, int size, int width);

// Fits the caption shown from start_ms to end_ms into the room.
FittedCaption fit_caption(std::string_view text, int64_t start_ms, int64_t end_ms, const CaptionType& type,
                          CaptionRoom room);

}  // namespace kestrova::render
