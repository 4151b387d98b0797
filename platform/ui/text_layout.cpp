// Measuring and drawing text with Pango (HarfBuzz shaping, fontconfig fallback, bidirectional
// order; platform/text tells a paragraph's direction), and our own linear greedy line breaking
// over what Pango reports per character. See text_layout.h for the rules. Pango is used from this
// file only.
//
// A paragraph is shaped as one unwrapped line, prefix by prefix (the prefix doubles whenever the
// lines being laid out need more of it), which gives per character: its advance, the fonts'
// ascent and descent of its run, whether a glyph is missing, and Pango's break, grapheme and
// white-space attributes. Pango's own wrapping is not used: breaking a long word is quadratic in
// its length there.
#include "platform/ui/text_layout.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/process/resource_exhaustion.h"
#include "platform/text/text.h"

namespace platform::ui {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr const char* kFirstFamily = "DejaVu Sans";
// The last characters of a shaped prefix that is not the whole paragraph are not trusted: break
// opportunities and shaping look at the characters that follow.
constexpr size_t kContextChars = 32;
constexpr size_t kFirstPrefixChars = 256;
constexpr size_t kShapedCacheEntries = 16;
constexpr size_t kLayoutCacheEntries = 256;

enum : uint8_t { kBreakBefore = 1, kCursorBefore = 2, kWhite = 4, kMandatoryBefore = 8 };

// A paragraph shaped as one unwrapped line, `usable` characters of it so far.
struct Shaped {
  std::string text;
  size_t totalChars = 0;
  size_t usable = 0;
  bool complete = false;
  std::vector<uint32_t> byte;   // usable + 1: byte offset of each character, then the end
  std::vector<double> advance;  // usable + 1: the advance of the characters before
  std::vector<uint8_t> flags;   // usable + 1: attributes of the position before each character
  std::vector<float> ascent, descent;
  std::vector<uint8_t> missing;
};

struct FontFacts {
  PangoFontDescription* description = nullptr;
  double ascent = 0, descent = 0, ellipsisWidth = 0;
};

// Least recently used entries out first.
template <typename Value>
class Cache {
 public:
  explicit Cache(size_t capacity) : capacity_(capacity) {}
  Value* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  Value& insert(const std::string& key, Value value) {
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, Value>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, Value>>::iterator> index_;
};

// Pango's font set-up runs in threads of its own ("[pango] FcInit", and two for each new font
// pattern: "[pango] FcFontSetMatch", "[pango] FcFontSetSort"), made through GLib, which ends the
// process by a breakpoint trap when one cannot be made. That fatal message ends it the program's
// way instead (one line, status 1); every other GLib message goes on as GLib would write it.
GLogWriterOutput writeGLibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if ((level & G_LOG_LEVEL_ERROR) != 0) {
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].value != nullptr) {
        message = fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                       : std::string_view(static_cast<const char*>(fields[i].value),
                                                          static_cast<size_t>(fields[i].length));
      }
    }
    if (message.starts_with("creating thread")) {
      platform::endForLackOfResources("a thread or memory the program needs cannot be had", message);
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

// Pango's objects for the process, used under one lock (Pango is not thread-safe). Never
// destroyed, so no exit-order problem can arise.
struct Engine {
  platform::Mutex mutex;
  PangoFontMap* fontMap = nullptr;
  PangoContext* leftToRight = nullptr;
  PangoContext* rightToLeft = nullptr;
  std::unordered_map<std::string, FontFacts> fonts;
  Cache<std::shared_ptr<Shaped>> shaped{kShapedCacheEntries};
  Cache<TextLayout> layouts{kLayoutCacheEntries};

  Engine() {
    g_log_set_writer_func(writeGLibMessage, nullptr, nullptr);
    fontMap = pango_cairo_font_map_new();
    // Unhinted metrics and outlines: a text measures the same at every scale, so layout does not
    // depend on it, and glyph positions are not rounded to whole points.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    for (PangoContext** context : {&leftToRight, &rightToLeft}) {
      *context = pango_font_map_create_context(fontMap);
      pango_cairo_context_set_font_options(*context, options);
      pango_context_set_round_glyph_positions(*context, FALSE);
    }
    cairo_font_options_destroy(options);
    pango_context_set_base_dir(rightToLeft, PANGO_DIRECTION_RTL);
  }
};

Engine& engine() {
  static auto* e = new Engine;
  return *e;
}

std::string fontKey(const Font& font) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.17g/%d", font.size, static_cast<int>(font.weight));
  return buffer;
}

// A layout of one unwrapped line of `text` (`length` bytes) in the font.
PangoLayout* lineLayout(PangoContext* context, const FontFacts& facts, const char* text, int length) {
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, facts.description);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_auto_dir(layout, FALSE);  // the paragraph's direction is the context's
  pango_layout_set_text(layout, text, length);
  return layout;
}

const FontFacts& fontFacts(Engine& e, const Font& font) {
  const std::string key = fontKey(font);
  if (auto it = e.fonts.find(key); it != e.fonts.end()) return it->second;
  FontFacts facts;
  facts.description = pango_font_description_new();
  pango_font_description_set_family(facts.description, kFirstFamily);
  pango_font_description_set_weight(facts.description, font.weight == FontWeight::Regular    ? PANGO_WEIGHT_NORMAL
                                                       : font.weight == FontWeight::Semibold ? PANGO_WEIGHT_SEMIBOLD
                                                                                             : PANGO_WEIGHT_BOLD);
  pango_font_description_set_absolute_size(facts.description, font.size * PANGO_SCALE);
  // An empty line has the first font's height; the ellipsis is drawn in the first font.
  PangoLayout* empty = lineLayout(e.leftToRight, facts, "", 0);
  PangoRectangle logical;
  pango_layout_get_extents(empty, nullptr, &logical);
  facts.ascent = pango_layout_get_baseline(empty) / static_cast<double>(PANGO_SCALE);
  facts.descent = logical.height / static_cast<double>(PANGO_SCALE) - facts.ascent;
  g_object_unref(empty);
  PangoLayout* ellipsis = lineLayout(e.leftToRight, facts, kEllipsis.data(), static_cast<int>(kEllipsis.size()));
  pango_layout_get_extents(ellipsis, nullptr, &logical);
  facts.ellipsisWidth = logical.width / static_cast<double>(PANGO_SCALE);
  g_object_unref(ellipsis);
  return e.fonts.emplace(key, facts).first->second;
}

size_t charIndexOfByte(const Shaped& s, size_t byte, size_t chars) {
  const auto end = s.byte.begin() + static_cast<std::ptrdiff_t>(chars);
  auto it = std::upper_bound(s.byte.begin(), end, static_cast<uint32_t>(byte));
  return static_cast<size_t>(it - s.byte.begin()) - 1;
}

bool isHangul(gunichar c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xAC00 && c <= 0xD7FF);
}

// Korean is written with spaces between words, and the platform's text views break it at those
// spaces, keeping each word whole, where Pango (after the Unicode rules) may break between any
// two Hangul syllables. A break between two letters or digits of which one is Hangul is dropped;
// breaks elsewhere, and in other scripts, stay as Pango finds them.
void keepHangulWordsWhole(Shaped& s, size_t chars) {
  gunichar previous = 0;
  for (size_t i = 0; i < chars; ++i) {
    const gunichar c = g_utf8_get_char(s.text.data() + s.byte[i]);
    if (i > 0 && (s.flags[i] & kBreakBefore) && !(s.flags[i] & kMandatoryBefore) &&
        (isHangul(previous) || isHangul(c)) && g_unichar_isalnum(previous) && g_unichar_isalnum(c)) {
      s.flags[i] &= static_cast<uint8_t>(~kBreakBefore);
    }
    previous = c;
  }
}

// Shapes the first `chars` characters (and the context after them) of the paragraph.
void shapePrefix(Engine& e, Shaped& s, const FontFacts& facts, size_t chars) {
  size_t shapeChars = chars + kContextChars;
  const bool complete = shapeChars >= s.totalChars;
  if (complete) shapeChars = s.totalChars;
  // Byte offsets of every character shaped, and the end.
  s.byte.assign(shapeChars + 1, 0);
  size_t at = 0;
  for (size_t i = 0; i < shapeChars; ++i) {
    s.byte[i] = static_cast<uint32_t>(at);
    at = static_cast<size_t>(g_utf8_next_char(s.text.data() + at) - s.text.data());
  }
  s.byte[shapeChars] = static_cast<uint32_t>(at);
  PangoLayout* layout = lineLayout(e.leftToRight, facts, s.text.data(), static_cast<int>(at));
  pango_layout_set_auto_dir(layout, TRUE);  // for the bidirectional runs of the measurement

  std::vector<int> widths(shapeChars, 0);
  s.ascent.assign(shapeChars, 0);
  s.descent.assign(shapeChars, 0);
  s.missing.assign(shapeChars, 0);
  std::vector<int> runWidths;
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
  for (GSList* run = line ? line->runs : nullptr; run != nullptr; run = run->next) {
    auto* item = static_cast<PangoGlyphItem*>(run->data);
    if (item->item->num_chars <= 0) continue;
    const size_t first = charIndexOfByte(s, static_cast<size_t>(item->item->offset), shapeChars);
    runWidths.assign(static_cast<size_t>(item->item->num_chars), 0);
    pango_glyph_item_get_logical_widths(item, s.text.data(), runWidths.data());
    PangoRectangle logical;
    pango_glyph_string_extents(item->glyphs, item->item->analysis.font, nullptr, &logical);
    const float ascent = static_cast<float>(-logical.y) / PANGO_SCALE;
    const float descent = static_cast<float>(logical.height + logical.y) / PANGO_SCALE;
    for (size_t k = 0; k < runWidths.size() && first + k < shapeChars; ++k) {
      widths[first + k] = runWidths[k];
      s.ascent[first + k] = ascent;
      s.descent[first + k] = descent;
    }
    for (int g = 0; g < item->glyphs->num_glyphs; ++g) {
      if ((item->glyphs->glyphs[g].glyph & PANGO_GLYPH_UNKNOWN_FLAG) == 0) continue;
      const size_t byte = static_cast<size_t>(item->item->offset + item->glyphs->log_clusters[g]);
      s.missing[charIndexOfByte(s, byte, shapeChars)] = 1;
    }
  }

  int count = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
  s.flags.assign(shapeChars + 1, 0);
  for (size_t i = 0; i <= shapeChars && i < static_cast<size_t>(count); ++i) {
    s.flags[i] = static_cast<uint8_t>((attrs[i].is_line_break ? kBreakBefore : 0) |
                                      (attrs[i].is_cursor_position ? kCursorBefore : 0) |
                                      (attrs[i].is_white ? kWhite : 0) |
                                      (attrs[i].is_mandatory_break ? kMandatoryBefore : 0));
  }
  g_object_unref(layout);
  keepHangulWordsWhole(s, shapeChars);

  s.usable = complete ? shapeChars : chars;
  s.complete = complete;
  s.advance.assign(s.usable + 1, 0);
  for (size_t i = 0; i < s.usable; ++i) s.advance[i + 1] = s.advance[i] + widths[i] / static_cast<double>(PANGO_SCALE);
  s.byte.resize(s.usable + 1);
  s.flags.resize(s.usable + 1);
  s.ascent.resize(s.usable);
  s.descent.resize(s.usable);
  s.missing.resize(s.usable);
}

// Makes at least `chars` characters usable (fewer only when the paragraph is shorter).
void ensure(Engine& e, Shaped& s, const FontFacts& facts, size_t chars) {
  if (s.complete || chars <= s.usable) return;
  shapePrefix(e, s, facts, std::max({chars, 2 * s.usable, kFirstPrefixChars}));
}

std::shared_ptr<Shaped> shapedParagraph(Engine& e, const Font& font, std::string_view paragraph) {
  const std::string key = fontKey(font) + '\x1f' + std::string(paragraph);
  if (auto* found = e.shaped.find(key)) return *found;
  auto s = std::make_shared<Shaped>();
  s->text.assign(paragraph);
  s->totalChars = static_cast<size_t>(g_utf8_strlen(s->text.data(), static_cast<gssize>(s->text.size())));
  return e.shaped.insert(key, std::move(s));
}

// The end of the characters from `from` to `to` without the white space at their end.
size_t trimmedEnd(const Shaped& s, size_t from, size_t to) {
  while (to > from && (s.flags[to - 1] & kWhite)) --to;
  return to;
}

TextLine makeLine(const Shaped& s, const FontFacts& facts, size_t from, size_t to, bool rightToLeft) {
  TextLine line;
  line.text = s.text.substr(s.byte[from], s.byte[to] - s.byte[from]);
  line.width = s.advance[to] - s.advance[from];
  line.rightToLeft = rightToLeft;
  double ascent = 0, descent = 0;
  for (size_t i = from; i < to; ++i) {
    ascent = std::max(ascent, static_cast<double>(s.ascent[i]));
    descent = std::max(descent, static_cast<double>(s.descent[i]));
    line.missingGlyphs += s.missing[i];
  }
  if (ascent + descent <= 0) {
    ascent = facts.ascent;
    descent = facts.descent;
  }
  line.ascent = ascent;
  line.height = ascent + descent;
  return line;
}

struct LineBreak {
  size_t next = 0;        // where the next line starts
  size_t contentEnd = 0;  // the end of the line's characters, hanging white space left out
  bool cut = false;       // an unwrapped line wider than kMaximumLineWidth
};

// The line that starts at character `from`: as many characters as fit `width`, ending at the
// last break opportunity, or between graphemes inside a word wider than the line, or at a
// mandatory break. Looks at each character at most twice over all lines of a paragraph.
LineBreak nextLine(Engine& e, Shaped& s, const FontFacts& facts, size_t from, double width, bool wrap) {
  size_t lastBreak = 0;
  for (size_t i = from;; ++i) {
    ensure(e, s, facts, i + 1);
    if (i >= s.usable) return {i, trimmedEnd(s, from, i), false};  // the rest of the paragraph fits
    if (i > from && (s.flags[i] & kMandatoryBefore)) return {i, trimmedEnd(s, from, i), false};
    if (i > from && (s.flags[i] & kBreakBefore)) lastBreak = i;
    if ((s.flags[i] & kWhite) || i == from || s.advance[i + 1] - s.advance[from] <= width) continue;
    // Character i does not fit.
    if (!wrap) return {i, trimmedEnd(s, from, i), true};
    if (lastBreak > from) return {lastBreak, trimmedEnd(s, from, lastBreak), false};
    size_t cut = i;
    while (cut > from && !(s.flags[cut] & kCursorBefore)) --cut;
    if (cut == from) {  // the first grapheme alone is wider than the line: it gets the line
      cut = i + 1;
      for (ensure(e, s, facts, cut + 1); cut < s.usable && !(s.flags[cut] & kCursorBefore); ensure(e, s, facts, cut + 1)) ++cut;
    }
    return {cut, trimmedEnd(s, from, cut), false};
  }
}

// The line from `from` cut to fit `width` together with the ellipsis (at grapheme boundaries);
// only the ellipsis when nothing fits.
TextLine ellipsizedLine(Engine& e, Shaped& s, const FontFacts& facts, size_t from, double width, bool rightToLeft) {
  size_t best = from;
  for (size_t i = from;; ++i) {
    ensure(e, s, facts, i + 1);
    const bool boundary = i >= s.usable || (s.flags[i] & kCursorBefore);
    if (boundary && i > from) {
      const size_t end = trimmedEnd(s, from, i);
      if (s.advance[end] - s.advance[from] + facts.ellipsisWidth <= width) best = end;
    }
    if (i >= s.usable || s.advance[i] - s.advance[from] > width) break;
    if (i > from && (s.flags[i] & kMandatoryBefore)) break;
  }
  TextLine line = makeLine(s, facts, from, best, rightToLeft);
  line.text += kEllipsis;
  line.width += facts.ellipsisWidth;
  const double descent = std::max(line.height - line.ascent, facts.descent);
  line.ascent = std::max(line.ascent, facts.ascent);
  line.height = line.ascent + descent;
  return line;
}

TextLayout computeLayout(Engine& e, std::string_view text, const Font& font, const TextConstraints& c) {
  TextLayout out;
  if (!(font.size > 0) || !std::isfinite(font.size)) return out;  // nothing to draw at no size
  const FontFacts& facts = fontFacts(e, font);
  const bool wrap = c.width && std::isfinite(*c.width);
  const double width = wrap ? std::max(0.0, *c.width) : kMaximumLineWidth;
  const size_t limit = c.lineLimit && *c.lineLimit > 0 ? static_cast<size_t>(*c.lineLimit) : std::numeric_limits<size_t>::max();
  const double height = c.height && std::isfinite(*c.height) ? std::max(0.0, *c.height) : std::numeric_limits<double>::infinity();

  // Where the last line shown starts, to cut it when more follows than may be shown.
  std::shared_ptr<Shaped> lastParagraph;
  size_t lastStart = 0;
  bool lastRightToLeft = false;
  size_t start = 0;
  bool full = false;
  while (!full) {
    const size_t end = text.find('\n', start);
    std::string_view paragraph = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
    std::shared_ptr<Shaped> s = shapedParagraph(e, font, paragraph);
    const bool rightToLeft = platform::text::isRightToLeftParagraph(paragraph);
    for (size_t from = 0;;) {
      const LineBreak lineBreak = nextLine(e, *s, facts, from, width, wrap);
      TextLine line = lineBreak.cut ? ellipsizedLine(e, *s, facts, from, width, rightToLeft)
                                    : makeLine(*s, facts, from, lineBreak.contentEnd, rightToLeft);
      if (!out.lines.empty() && (out.lines.size() >= limit || out.height + line.height > height + 1e-6)) {
        // More than may be shown: the last line shown takes what fits of the rest, and "…".
        out.truncated = true;
        out.height -= out.lines.back().height;
        out.lines.back() = ellipsizedLine(e, *lastParagraph, facts, lastStart, width, lastRightToLeft);
        out.height += out.lines.back().height;
        full = true;
        break;
      }
      out.truncated = out.truncated || lineBreak.cut;
      out.height += line.height;
      out.lines.push_back(std::move(line));
      lastParagraph = s;
      lastStart = from;
      lastRightToLeft = rightToLeft;
      if (lineBreak.cut || lineBreak.next >= s->totalChars) break;
      from = lineBreak.next;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const TextLine& line : out.lines) {
    out.width = std::max(out.width, line.width);
    out.missingGlyphs += line.missingGlyphs;
  }
  return out;
}

double channel(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

}  // namespace

TextLayout layoutText(std::string_view text, const Font& font, const TextConstraints& constraints) {
  char key[96];
  std::snprintf(key, sizeof key, "%.17g|%.17g|%d|%.17g|%d\x1f", constraints.width.value_or(-1),
                constraints.height.value_or(-1), constraints.lineLimit.value_or(0), font.size,
                static_cast<int>(font.weight));
  std::string fullKey = key;
  fullKey.append(text);
  Engine& e = engine();
  platform::MutexLock lock(e.mutex);
  if (const TextLayout* found = e.layouts.find(fullKey)) return *found;
  return e.layouts.insert(fullKey, computeLayout(e, text, font, constraints));
}

void drawTextLine(Canvas& canvas, const TextLine& line, const Font& font, double x, double y, RGBA color) {
  if (line.text.empty() || !(font.size > 0) || !std::isfinite(font.size)) return;
  Engine& e = engine();
  platform::MutexLock lock(e.mutex);
  const FontFacts& facts = fontFacts(e, font);
  PangoLayout* layout = lineLayout(line.rightToLeft ? e.rightToLeft : e.leftToRight, facts, line.text.data(),
                                   static_cast<int>(line.text.size()));
  cairo_t* cr = canvas.cairoContext();
  cairo_save(cr);
  cairo_set_source_rgba(cr, channel(color.red), channel(color.green), channel(color.blue), channel(color.alpha));
  cairo_move_to(cr, x, y + line.ascent - pango_layout_get_baseline(layout) / static_cast<double>(PANGO_SCALE));
  pango_cairo_show_layout(cr, layout);
  cairo_new_path(cr);
  cairo_restore(cr);
  g_object_unref(layout);
}

}  // namespace platform::ui
