// Text of the declarative views: the one path that measures text for layout and draws it.
// Shaping is HarfBuzz's through Pango, with fontconfig's fallback for every character the first
// font lacks (DejaVu Sans first, then the Noto fonts for other scripts and colour emoji), and
// bidirectional order within a line. Line breaking is our own greedy pass over Pango's break
// opportunities and character advances, linear in the text it looks at: only as much of a
// paragraph is shaped as the lines that can be shown need (doubling a shaped prefix), so a text
// of 20,000 characters in a few lines costs what those lines cost. Pango stays inside
// text_layout.cpp.
//
// Rules (the platform's text views):
// - Paragraphs end at "\n"; each starts a new line. A paragraph's direction is that of its first
//   strong character outside isolates (platform::text::isRightToLeftParagraph); its lines are
//   flush with its leading side (right for right-to-left).
// - Lines break at the break opportunities of the Unicode line-breaking rules, except between
//   two letters or digits of which one is Hangul (Korean breaks at spaces, words kept whole, as
//   the platform sets it); a word wider than
//   the line is broken between characters (grapheme clusters), so no line is wider than offered
//   unless one character is. White space at the end of a line hangs (does not count).
// - A line limit, or a height offered that fewer lines fit in (at least one line), cuts the text:
//   the last line shown takes as much of the rest as fits together with "…".
// - Without a width (or an infinite one) each paragraph is one line, cut with "…" beyond
//   kMaximumLineWidth points (wider than any canvas).
// - A line is as tall as the fonts it uses (ascent plus descent); an empty line has the first
//   font's height.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/canvas.h"
#include "platform/ui/view.h"

namespace platform::ui {

inline constexpr double kMaximumLineWidth = 8192;

/// One line of a laid-out text.
struct TextLine {
  std::string text;  // as drawn: trailing white space dropped, "…" at the end of a cut line
  double width = 0;  // advance in points
  double ascent = 0, height = 0;
  bool rightToLeft = false;  // the direction of its paragraph
  size_t missingGlyphs = 0;  // characters no font has a glyph for
};

struct TextLayout {
  std::vector<TextLine> lines;
  double width = 0, height = 0;  // the widest line; the lines' heights summed
  bool truncated = false;
  size_t missingGlyphs = 0;
};

struct TextConstraints {
  std::optional<double> width;   // none or infinite: no wrapping
  std::optional<int> lineLimit;  // none or below 1: no limit
  std::optional<double> height;  // none or infinite: no limit
};

/// `text` laid out in `font` under `constraints` (see the rules above). Results are cached for
/// the process by text, font and constraints, so the many measurements of one layout pass shape
/// a text once.
[[nodiscard]] TextLayout layoutText(std::string_view text, const Font& font, const TextConstraints& constraints);

/// Draws `line` in `font` with the top-left corner of its box at (x, y), in points.
void drawTextLine(Canvas& canvas, const TextLine& line, const Font& font, double x, double y, RGBA color);

}  // namespace platform::ui
