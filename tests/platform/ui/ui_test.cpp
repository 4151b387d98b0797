// Layout read through the JSON dump (stack spacing, spacer sharing, frames, padding, text
// wrapping), and drawing facts a picture must show.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/formats/json.h"
#include "platform/text/unicode_test_files.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"
#include "platform/ui/widget_host.h"

namespace platform::ui {
namespace {

using Frame = std::vector<double>;

// Every node of `kind` in the dump, in document order.
void collect(const Id& node, const std::string& kind, std::vector<Ref<Dictionary>>& out) {
  auto d = cast<Dictionary>(node);
  if (!d) return;
  if (auto k = cast<String>(d->objectForKey("kind")); k && k->utf8() == kind) out.push_back(d);
  if (auto children = cast<Array>(d->objectForKey("children"))) {
    for (const Id& c : *children) collect(c, kind, out);
  }
}

std::vector<Ref<Dictionary>> nodes(const View& view, Size size, const std::string& kind) {
  const std::string dump = dumpJSON(layout(view, size));
  Ref<Error> error;
  Id root = JSONSerialization::JSONObjectWithData(dump, 0, &error);
  EXPECT_TRUE(root) << dump;
  std::vector<Ref<Dictionary>> out;
  collect(root, kind, out);
  return out;
}

Frame frameOf(const Ref<Dictionary>& node) {
  Frame f;
  for (const Id& v : *cast<Array>(node->objectForKey("frame"))) f.push_back(cast<Number>(v)->doubleValue());
  return f;
}

std::vector<Frame> framesOf(const View& view, Size size, const std::string& kind) {
  std::vector<Frame> out;
  for (const auto& n : nodes(view, size, kind)) out.push_back(frameOf(n));
  return out;
}

View box(double w, double h) { return View::color(Color::black()).frame(w, h); }

TEST(Layout, FramesOfLeavesByTable) {
  const double inf = kInfinity;
  struct Case {
    const char* what;
    View view;
    Size canvas;
    std::vector<Frame> colors;  // the Color leaves, in order
  } cases[] = {
      {"hstack: default spacing 8, centred vertically, the stack centred in the canvas",
       View::hstack({box(10, 10), box(20, 20)}), {100, 100}, {{31, 45, 10, 10}, {49, 40, 20, 20}}},
      {"hstack: explicit spacing and top alignment",
       View::hstack({box(10, 10), box(20, 20)}, VerticalAlignment::Top, 0), {30, 20}, {{0, 0, 10, 10}, {10, 0, 20, 20}}},
      {"vstack: default spacing, leading alignment",
       View::vstack({box(10, 10), box(20, 20)}, HorizontalAlignment::Leading), {20, 38}, {{0, 0, 10, 10}, {0, 18, 20, 20}}},
      {"spacers share what the fixed children leave evenly, with no gap beside them (100 - 20 = 80)",
       View::hstack({box(10, 10), View::spacer(), box(10, 10), View::spacer()}), {100, 10},
       {{0, 0, 10, 10}, {50, 0, 10, 10}}},
      {"a spacer keeps its minimum length when the stack is offered less",
       View::vstack({box(10, 10), View::spacer(16), box(10, 10)}).fixedSize(), {100, 100},
       {{45, 32, 10, 10}, {45, 58, 10, 10}}},
      {"a fixed frame aligns its content bottom-trailing",
       View::color(Color::black()).frame(10, 10).frame(30, 30, Alignment::bottomTrailing()), {30, 30}, {{20, 20, 10, 10}}},
      {"an infinite maximum width takes the offered width; the height stays the content's",
       box(20, 20).frame(std::nullopt, inf, std::nullopt, std::nullopt, Alignment::topLeading()), {100, 50},
       {{0, 15, 20, 20}}},
      {"a colour with no frame fills what it is offered", View::color(Color::black()).padding(5), {40, 30},
       {{5, 5, 30, 20}}},
      {"padding per edge: top 1, leading 2, bottom 3, trailing 4",
       box(10, 10).padding(Insets{1, 2, 3, 4}).frame(16, 14, Alignment::topLeading()), {16, 14}, {{2, 1, 10, 10}}},
      {"padding on chosen edges only", box(10, 10).padding(Edge::Horizontal, 5).frame(20, 10), {20, 10},
       {{5, 0, 10, 10}}},
      {"aspect ratio 2 fit in a square offer", View::color(Color::black()).aspectRatio(2, ContentMode::Fit), {100, 100},
       {{0, 25, 100, 50}}},
      {"aspect ratio 1 fill in a wide offer overflows vertically",
       View::color(Color::black()).aspectRatio(1, ContentMode::Fill), {100, 50}, {{0, -25, 100, 100}}},
      {"an offset moves the drawing, not the layout",
       View::zstack({box(40, 40), box(16, 16).offset(2, 2)}, Alignment::bottomTrailing()), {40, 40},
       {{0, 0, 40, 40}, {26, 26, 16, 16}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framesOf(c.view, c.canvas, "Color"), c.colors) << c.what;
  }
}

TEST(Layout, SpacersAreFramedInTheDump) {
  const auto spacers = framesOf(View::hstack({box(10, 10), View::spacer(), box(10, 10), View::spacer()}), {100, 10}, "Spacer");
  EXPECT_EQ(spacers, (std::vector<Frame>{{10, 5, 40, 0}, {60, 5, 40, 0}}));
}

std::string joined(const Ref<Dictionary>& text) {
  std::string all;
  for (const Id& line : *cast<Array>(text->objectForKey("lines"))) {
    if (!all.empty()) all += ' ';
    all += cast<String>(line)->utf8();
  }
  return all;
}

double advance(const std::string& text, Font font) { return layoutText(text, font, {}).width; }

TEST(Layout, LongTextWrapsToSeveralLinesAtAFixedWidth) {
  const std::string sentence = "Your video hasn't finished uploading on Lumora. Reopen the app to finish it.";
  const Font font = Font::system(15, FontWeight::Semibold);
  const View view = View::text(sentence).font(font).fixedSize(false, true).frame(120, std::nullopt);
  const auto texts = nodes(view, {120, 20}, "Text");
  ASSERT_EQ(texts.size(), 1u);
  const auto lines = cast<Array>(texts[0]->objectForKey("lines"));
  ASSERT_GE(lines->count(), 3u);
  EXPECT_EQ(joined(texts[0]), sentence);  // nothing lost, words kept whole
  for (const Id& line : *lines) {
    EXPECT_LE(advance(cast<String>(line)->utf8(), font), 120 + 1e-9);
  }
  // Ideal height: every line, though the canvas offered 20 points.
  const Frame f = frameOf(texts[0]);
  EXPECT_NEAR(f[3], layoutText("x", font, {}).height * static_cast<double>(lines->count()), 1e-3);  // the dump keeps 6 digits
  EXPECT_LE(f[2], 120);
  EXPECT_EQ(cast<Number>(texts[0]->objectForKey("truncated"))->boolValue(), false);

  // Offered no width, the same text stays on one line.
  const auto single = nodes(View::text(sentence).font(font).fixedSize(), {120, 20}, "Text");
  EXPECT_EQ(cast<Array>(single[0]->objectForKey("lines"))->count(), 1u);
}

TEST(Layout, TextLimitsAndOverlongWords) {
  // A line limit keeps the first line and ends it with an ellipsis within the width.
  const auto limited = nodes(View::text("one two three four five six").lineLimit(1).frame(60, std::nullopt), {60, 100}, "Text");
  const auto lines = cast<Array>(limited[0]->objectForKey("lines"));
  ASSERT_EQ(lines->count(), 1u);
  const std::string line = cast<String>(lines->objectAtIndex(0))->utf8();
  EXPECT_EQ(line.substr(line.size() - 3), "\xE2\x80\xA6");
  EXPECT_LE(advance(line, Font{}), 60 + 1e-9);
  EXPECT_EQ(cast<Number>(limited[0]->objectForKey("truncated"))->boolValue(), true);

  // A word wider than the line is broken between characters instead of overflowing.
  const auto broken = nodes(View::text("Supercalifragilistic").frame(50, std::nullopt).fixedSize(false, true), {50, 10}, "Text");
  const auto parts = cast<Array>(broken[0]->objectForKey("lines"));
  EXPECT_GE(parts->count(), 2u);
  std::string rebuilt;
  for (const Id& p : *parts) rebuilt += cast<String>(p)->utf8();
  EXPECT_EQ(rebuilt, "Supercalifragilistic");
}

// Where a text is cut: by the line limit, by the height offered, after its last paragraph that
// still shows, and never inside a grapheme (an emoji with its skin tone stays whole).
TEST(TextLayout, CutsByLimitAndHeightWithAnEllipsis) {
  const Font font = Font::system(15, FontWeight::Semibold);
  const double lineHeight = layoutText("x", font, {}).height;
  const std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen";
  struct Case {
    const char* what;
    std::string text;
    TextConstraints constraints;
    size_t lines;
    bool truncated;
  } cases[] = {
      {"limit", words, {100.0, 3, std::nullopt}, 3, true},
      {"height", words, {100.0, std::nullopt, lineHeight * 2.5}, 2, true},
      {"height below one line still shows one", words, {100.0, std::nullopt, 1.0}, 1, true},
      {"fits the limit exactly", "one two", {100.0, 1, std::nullopt}, 1, false},
      {"paragraphs beyond the limit", "first\nsecond\nthird", {100.0, 2, std::nullopt}, 2, true},
      {"graphemes", std::string(40, 'x') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + std::string(40, 'y'), {100.0, 2, std::nullopt}, 2, true},
      {"no width", words + "\n" + words, {std::nullopt, 1, std::nullopt}, 1, true},
  };
  for (const Case& c : cases) {
    const TextLayout t = layoutText(c.text, font, c.constraints);
    ASSERT_EQ(t.lines.size(), c.lines) << c.what;
    EXPECT_EQ(t.truncated, c.truncated) << c.what;
    const std::string& last = t.lines.back().text;
    EXPECT_EQ(last.size() >= 3 && last.substr(last.size() - 3) == "\xE2\x80\xA6", c.truncated) << c.what << ": " << last;
    double height = 0;
    for (const TextLine& line : t.lines) {
      if (c.constraints.width) {
        EXPECT_LE(line.width, *c.constraints.width + 1e-9) << c.what << ": " << line.text;
      }
      EXPECT_EQ(line.text.find("\xF0\x9F\x91\x8D\xE2\x80\xA6"), std::string::npos) << c.what;  // tone cut off
      height += line.height;
    }
    EXPECT_NEAR(t.height, height, 1e-9) << c.what;
    if (c.constraints.height) {
      EXPECT_LE(t.height, std::max(*c.constraints.height, lineHeight) + 1e-9) << c.what;
    }
  }
  // The second paragraph's cut line ends with its own text and the ellipsis.
  EXPECT_EQ(layoutText("first\nsecond\nthird", font, {100.0, 2, std::nullopt}).lines[1].text, "second\xE2\x80\xA6");
}

// Breaking is linear: 20,000 characters without a space break into lines no wider than offered,
// losing nothing; with a limit only the lines shown are worked out; without a width the one line
// stops at the maximum line width.
TEST(TextLayout, TwentyThousandCharactersWithoutASpace) {
  const Font font = Font::system(15, FontWeight::Semibold);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  const TextLayout all = layoutText(text, font, {120.0, std::nullopt, std::nullopt});
  std::string rebuilt;
  for (const TextLine& line : all.lines) {
    EXPECT_LE(line.width, 120 + 1e-9);
    rebuilt += line.text;
  }
  EXPECT_EQ(rebuilt, text);
  EXPECT_FALSE(all.truncated);
  EXPECT_GT(all.lines.size(), 1000u);

  const TextLayout limited = layoutText(text, font, {120.0, 4, std::nullopt});
  ASSERT_EQ(limited.lines.size(), 4u);
  EXPECT_TRUE(limited.truncated);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(limited.lines[i].text, all.lines[i].text);

  const TextLayout unwrapped = layoutText(text, font, {});
  ASSERT_EQ(unwrapped.lines.size(), 1u);
  EXPECT_TRUE(unwrapped.truncated);
  EXPECT_LE(unwrapped.width, kMaximumLineWidth);
  EXPECT_GT(unwrapped.width, kMaximumLineWidth - 20);
}

// Korean breaks at the spaces between words, each word kept whole (also with digits or Latin
// letters in it), as the platform sets it; a word wider than the line is still broken to fit.
TEST(TextLayout, HangulWordsStayWhole) {
  const Font font = Font::system(15, FontWeight::Semibold);
  const std::vector<std::string> words = {"업로드가", "완료되면", "알려드릴게요.", "잠시만", "기다려", "주세요.", "iPhone에서", "3개"};
  std::string text;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  }
  for (double width : {90.0, 120.0, 170.0}) {
    const TextLayout t = layoutText(text, font, {width, std::nullopt, std::nullopt});
    ASSERT_GE(t.lines.size(), 3u) << width;
    std::string rebuilt;
    for (const TextLine& line : t.lines) {
      // Each line is whole words: split at its spaces, every piece is one of the words.
      size_t start = 0;
      while (start <= line.text.size()) {
        const size_t end = std::min(line.text.find(' ', start), line.text.size());
        const std::string piece = line.text.substr(start, end - start);
        EXPECT_NE(std::find(words.begin(), words.end(), piece), words.end()) << width << ": '" << line.text << "'";
        start = end + 1;
      }
      rebuilt += (rebuilt.empty() ? "" : " ") + line.text;
    }
    EXPECT_EQ(rebuilt, text);
  }
  // One word wider than the line is broken between its syllables rather than overflowing.
  const std::string longWord = words[0] + words[1] + words[2];
  const TextLayout narrow = layoutText(longWord, font, {40.0, std::nullopt, std::nullopt});
  EXPECT_GE(narrow.lines.size(), 2u);
  for (const TextLine& line : narrow.lines) EXPECT_LE(line.width, 40 + 1e-9);
}

// Every script of the table has a font (fontconfig's fallback behind DejaVu), right-to-left
// paragraphs are told by their first strong character, and a character no font has is counted.
TEST(TextLayout, ScriptsFallBackToFontsThatHaveThem) {
  struct Case {
    const char* text;
    bool rightToLeft;
  } cases[] = {
      {"\xE4\xBD\xA0\xE7\x9A\x84\xE8\xA7\x86\xE9\xA2\x91\xE6\xAD\xA3\xE5\x9C\xA8\xE4\xB8\x8A\xE4\xBC\xA0", false},  // Chinese
      {"\xE5\x8B\x95\xE7\x94\xBB\xE3\x82\x92\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97\xE3\x83\xAD\xE3\x83\xBC\xE3\x83\x89\xE4\xB8\xAD", false},  // Japanese
      {"\xD9\x8A\xD8\xAA\xD9\x85 \xD8\xAA\xD8\xAD\xD9\x85\xD9\x8A\xD9\x84 \xD8\xA7\xD9\x84\xD9\x81\xD9\x8A\xD8\xAF\xD9\x8A\xD9\x88 42", true},  // Arabic
      {"\xD7\x94\xD7\xA1\xD7\xA8\xD7\x98\xD7\x95\xD7\x9F \xD7\xA9\xD7\x9C\xD7\x9A \xD7\x9E\xD7\x95\xD7\xA2\xD7\x9C\xD7\x94", true},  // Hebrew
      {"\xE0\xA4\x86\xE0\xA4\xAA\xE0\xA4\x95\xE0\xA4\xBE \xE0\xA4\xB5\xE0\xA5\x80\xE0\xA4\xA1\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA5\x8B", false},  // Hindi
      {"\xE0\xB8\x81\xE0\xB8\xB3\xE0\xB8\xA5\xE0\xB8\xB1\xE0\xB8\x87\xE0\xB8\xAD\xE0\xB8\xB1\xE0\xB8\x9B\xE0\xB9\x82\xE0\xB8\xAB\xE0\xB8\xA5\xE0\xB8\x94", false},  // Thai
      {"\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB done", false},  // emoji
      {"42 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D then latin", true},  // the first strong character decides
  };
  const Font font = Font::system(15, FontWeight::Semibold);
  for (const Case& c : cases) {
    const TextLayout t = layoutText(c.text, font, {200.0, std::nullopt, std::nullopt});
    EXPECT_EQ(t.missingGlyphs, 0u) << c.text;
    ASSERT_FALSE(t.lines.empty());
    EXPECT_EQ(t.lines[0].rightToLeft, c.rightToLeft) << c.text;
    EXPECT_GT(t.width, 0) << c.text;
  }
  // Private use of plane 16: no font has it.
  EXPECT_EQ(layoutText("a\xF4\x8F\xBF\xBD" "b", font, {}).missingGlyphs, 1u);
}

// A paragraph's direction (and so the side its lines keep to) follows rules P2 and P3 of the
// bidirectional algorithm: a user name isolated by FSI ... PDI before Hebrew does not decide it,
// and embedding controls are not letters. Each paragraph has its own.
TEST(TextLayout, ParagraphDirectionSkipsIsolatesAndEmbeddingControls) {
  const std::string isolatedName = "\u2068@user\u2069 \u05E9\u05DC\u05D5\u05DD";
  const std::string embeddedHebrew = "\u202A\u05D0 then latin";
  const TextLayout t = layoutText(isolatedName + "\n" + embeddedHebrew + "\n\u202Eabc", Font::system(15, FontWeight::Regular), {});
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_TRUE(t.lines[0].rightToLeft);
  EXPECT_TRUE(t.lines[1].rightToLeft);
  EXPECT_FALSE(t.lines[2].rightToLeft);

  // Every automatic-direction string of BidiCharacterTest.txt.
  const Font font = Font::system(15, FontWeight::Regular);
  const auto file = unicode_test_files::caseLines(unicode_test_files::bidiCharacterTestPath());
  ASSERT_EQ(file.problem, "");
  size_t automatic = 0;
  for (const std::string& line : file.lines) {
    const auto c = unicode_test_files::parseBidiCharacterLine(line);
    ASSERT_TRUE(c) << line;
    if (c->direction != 2) continue;
    ++automatic;
    const TextLayout layout = layoutText(c->utf8, font, {});
    ASSERT_EQ(layout.lines.size(), 1u) << line;
    EXPECT_EQ(layout.lines[0].rightToLeft, c->paragraphLevel == 1) << line;
  }
  RecordProperty("automatic_direction_lines", static_cast<int>(automatic));
}

// --- Drawing -----------------------------------------------------------------------------------

struct Pixels {
  Ref<Image> image;
  RGBA at(size_t x, size_t y) const {
    double c[4] = {0, 0, 0, 0};
    EXPECT_TRUE(image->readPixel(x, y, c));
    return {c[0], c[1], c[2], c[3]};
  }
  size_t visible() const {
    size_t n = 0;
    for (size_t y = 0; y < image->layout().height; ++y)
      for (size_t x = 0; x < image->layout().width; ++x) n += at(x, y).alpha > 0 ? 1 : 0;
    return n;
  }
};

Pixels draw(const View& view, Size size, double scale, ColorScheme scheme = ColorScheme::Light) {
  auto canvas = render(view, size, scale, scheme);
  EXPECT_TRUE(canvas);
  return {canvas->image()};
}

TEST(Render, ShapesColoursAndScale) {
  // Drawn at scale 3: 30 × 30 pixels; the primary colour follows the colour scheme.
  for (auto [scheme, value] : {std::pair{ColorScheme::Light, 0.0}, std::pair{ColorScheme::Dark, 1.0}}) {
    const Pixels p = draw(View::fill(Shape::circle()), {10, 10}, 3, scheme);
    EXPECT_EQ(p.image->layout().width, 30u);
    EXPECT_EQ(p.at(15, 15), (RGBA{value, value, value, 1}));
    EXPECT_EQ(p.at(0, 0).alpha, 0);  // outside the circle
  }
  // A dynamic colour resolves by the scheme.
  const auto dynamic = Color::dynamic(Color::rgb(1, 0, 0, 1), Color::rgb(0, 0, 1, 1));
  EXPECT_EQ(draw(View::color(dynamic), {4, 4}, 1, ColorScheme::Dark).at(2, 2), (RGBA{0, 0, 1, 1}));
  // A clip shape with continuous corners cuts the corner pixels of a filled square.
  const Pixels clipped = draw(View::color(Color::black()).clipShape(Shape::roundedRectangle(8)), {20, 20}, 1);
  EXPECT_EQ(clipped.at(0, 0).alpha, 0);
  EXPECT_EQ(clipped.at(10, 10).alpha, 1);
}

TEST(Render, TrimsAndStrokes) {
  const StrokeStyle round{3, LineCap::Round, LineJoin::Miter, 10};
  // An empty trim draws nothing, not even the dot a round cap would leave.
  EXPECT_EQ(draw(View::stroke(Shape::circle().trim(0, 0), Color::black(), round), {20, 20}, 2).visible(), 0u);
  // A clear stroke is invisible.
  EXPECT_EQ(draw(View::stroke(Shape::circle(), Color::clear(), round), {20, 20}, 2).visible(), 0u);
  // A circle's outline starts at its rightmost point and runs clockwise; half of it (right →
  // bottom → left), turned a quarter counter-clockwise, runs top → right → bottom.
  const View half = View::stroke(Shape::circle().trim(0, 0.5), Color::black(), round).rotationEffect(-M_PI / 2);
  const Pixels p = draw(half.padding(2), {24, 24}, 1);
  EXPECT_GT(p.at(22, 12).alpha, 0.5);  // right edge
  EXPECT_EQ(p.at(1, 12).alpha, 0);     // left edge untouched
}

// The lines of a right-to-left text are flush right, of a left-to-right one flush left: the short
// last line's ink sits at the one side only.
TEST(Render, WrappedLinesFollowTheirParagraphsDirection) {
  struct Case {
    std::string text;
    bool inkOnTheRight;
  } cases[] = {
      {"\xD7\x94\xD7\xA1\xD7\xA8\xD7\x98\xD7\x95\xD7\x9F \xD7\xA9\xD7\x9C\xD7\x9A\n\xD7\x90", true},
      {"upload now\na", false},
  };
  for (const Case& c : cases) {
    const TextLayout t = layoutText(c.text, Font{}, {120.0, std::nullopt, std::nullopt});
    ASSERT_EQ(t.lines.size(), 2u) << c.text;
    const double lastWidth = t.lines[1].width;
    ASSERT_LT(lastWidth, t.width / 2) << c.text;
    const Pixels p = draw(View::text(c.text), {t.width, t.height}, 1);
    const size_t row = static_cast<size_t>(t.lines[0].height + t.lines[1].ascent - 4);
    size_t left = 0, right = 0;
    for (size_t x = 0; x < static_cast<size_t>(t.width); ++x) {
      if (p.at(x, row).alpha <= 0) continue;
      (x < t.width / 2 ? left : right) += 1;
    }
    EXPECT_EQ(right > 0 && left == 0, c.inkOnTheRight) << c.text << " left " << left << " right " << right;
    EXPECT_EQ(left > 0 && right == 0, !c.inkOnTheRight) << c.text << " left " << left << " right " << right;
  }
}

TEST(Render, ImagesAndBackgrounds) {
  // A 2 × 2 white image at scale 1: 2 points unless resizable; as a template it draws its alpha
  // in the foreground colour; the background is drawn behind it at its size.
  BitmapLayout layout;
  layout.width = layout.height = 2;
  layout.bytesPerRow = 8;
  auto white = std::make_shared<Image>(layout, std::vector<uint8_t>(16, 0xFF), 1);
  EXPECT_EQ(framesOf(View::image(white), {10, 10}, "Image"), (std::vector<Frame>{{4, 4, 2, 2}}));

  const auto red = Color::rgb(1, 0, 0, 1);
  const View tinted = View::image(white).resizable().renderingModeTemplate().foregroundColor(red).frame(6, 6);
  const Pixels p = draw(tinted.padding(2).background(Color::rgb(0, 0, 1, 1)), {10, 10}, 1);
  EXPECT_EQ(p.at(5, 5), (RGBA{1, 0, 0, 1}));  // the stretched image, tinted
  EXPECT_EQ(p.at(2, 2), (RGBA{1, 0, 0, 1}));
  EXPECT_EQ(p.at(1, 1), (RGBA{0, 0, 1, 1}));  // the padding shows the background
  EXPECT_EQ(p.at(8, 8), (RGBA{0, 0, 1, 1}));
  // Not a template: the image's own colour.
  EXPECT_EQ(draw(View::image(white).resizable().foregroundColor(red), {4, 4}, 1).at(2, 2), (RGBA{1, 1, 1, 1}));
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

// Two texts that both want more than half the row: by default they share it evenly; the one of
// higher priority is offered all that the other's least width leaves.
TEST(Layout, LayoutPriorityOffersTheWidthFirst) {
  const std::string words = "several words that wrap when the row is narrow enough to make them";
  const auto widths = [&](double first, double second) {
    std::vector<double> out;
    for (const Frame& f : framesOf(View::hstack({View::text(words).layoutPriority(first),
                                                 View::text(words).layoutPriority(second)}, VerticalAlignment::Top, 0),
                                   {300, 400}, "Text")) {
      out.push_back(f[2]);
    }
    return out;
  };
  const std::vector<double> even = widths(0, 0);
  ASSERT_EQ(even.size(), 2u);
  EXPECT_NEAR(even[0], even[1], 20);
  const std::vector<double> first = widths(1, 0);
  EXPECT_GT(first[0], 200);
  EXPECT_LE(first[0] + first[1], 300 + 1e-9);
  EXPECT_GT(widths(0, 100)[1], 200);
}

TEST(WidgetHost, PresentationSizesByProfile) {
  const DeviceProfile* small = deviceProfileNamed("iphone-6.1");
  const DeviceProfile* large = deviceProfileNamed("iphone-6.7");
  ASSERT_TRUE(small && large);
  EXPECT_EQ(&deviceProfiles().front(), small);
  EXPECT_EQ(deviceProfileNamed("iphone-5"), nullptr);
  struct Case {
    Presentation presentation;
    const DeviceProfile* profile;
    double content;
    double width, height;
  } cases[] = {
      {Presentation::LockScreen, small, 20, 360, 84},      {Presentation::LockScreen, small, 120, 360, 120},
      {Presentation::LockScreen, large, 900, 392, 160},    {Presentation::IslandExpanded, small, 100, 371, 100},
      {Presentation::IslandExpanded, large, 10, 408, 84},  {Presentation::IslandCompactLeading, small, 0, 52.33, 36.67},
      {Presentation::IslandCompactTrailing, large, 0, 62.33, 36.67}, {Presentation::IslandMinimal, large, 0, 36.67, 36.67},
  };
  for (const Case& c : cases) {
    const Size size = presentationSize(c.presentation, *c.profile, c.content);
    EXPECT_EQ(size.width, c.width) << presentationName(c.presentation);
    EXPECT_EQ(size.height, c.height) << presentationName(c.presentation);
    EXPECT_EQ(presentationNamed(presentationName(c.presentation)), c.presentation);
  }
  // Pixels are points × scale, rounded: 52.33 × 3 = 157, 36.67 × 3 = 110.
  const RenderedPresentation drawn = renderPresentation(Presentation::IslandCompactLeading, *small, 3, ColorScheme::Light,
                                                        {View::spacer(), nullptr});
  ASSERT_TRUE(drawn.canvas);
  const Ref<Image> image = drawn.canvas->image();
  EXPECT_EQ(image->layout().width, 157u);
  EXPECT_EQ(image->layout().height, 110u);

  // Content taller than the largest canvas: centred on the lock screen, but the expanded island
  // keeps its top (its regions are top-aligned), so only the bottom is cut.
  const View tall = View::color(Color::black()).frame(100, 300);
  for (auto [presentation, top] : {std::pair{Presentation::LockScreen, -70.0}, std::pair{Presentation::IslandExpanded, 0.0}}) {
    const RenderedPresentation p = renderPresentation(presentation, *small, 1, ColorScheme::Light, {tall, nullptr});
    EXPECT_EQ(p.points.height, kMaximumActivityHeight);
    EXPECT_NEAR(p.content.frame.origin.y, top, 1e-9) << presentationName(presentation);
  }
}

// Pango's font set-up starts threads of its own (its first, fontconfig's initialisation, when the
// font map is made); one that cannot be made ends the program its own way (one line, status 1),
// never by GLib's breakpoint trap. The limit leaves room for the set-up's memory but not for a
// thread's stack (this test process keeps the system's 8 MB); no thread has ended before, so no
// stack of one is there to reuse.
[[noreturn]] void layOutTextWithoutRoomForAThread() {
  std::ifstream status("/proc/self/status");
  size_t kilobytes = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) kilobytes = std::strtoull(line.c_str() + 7, nullptr, 10);
  }
  const struct rlimit limit {(kilobytes + 6 * 1024) * 1024, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_AS, &limit);
  (void)layoutText("text", Font::system(17), {});
  std::_Exit(0);
}

TEST(TextLayout, AFontThreadThatCannotBeMadeEndsTheProgramItsOwnWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(layOutTextWithoutRoomForAThread(), ::testing::ExitedWithCode(1),
              "^platform_ui_tests: a thread or memory the program needs cannot be had \\(creating thread "
              "'\\[pango\\] [A-Za-z]+': [^\n]*\\)\n$");
}

// Only that message ends the program its own way: any other fatal GLib message, once the program's
// writer of GLib messages is in place, is written and ends the program as GLib ends it (its
// breakpoint trap).
[[noreturn]] void sendAnotherFatalGLibMessage() {
  (void)layoutText("text", Font::system(17), {});  // puts the program's writer in place
  g_log_structured("GLib", G_LOG_LEVEL_ERROR, "MESSAGE", "a fatal message of another kind");
  std::_Exit(0);
}

TEST(TextLayout, AnotherFatalGLibMessageEndsTheProgramAsGLibDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sendAnotherFatalGLibMessage(), ::testing::KilledBySignal(SIGTRAP), "a fatal message of another kind");
}

}  // namespace
}  // namespace platform::ui
