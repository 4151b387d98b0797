// The activity's views as laid out: status texts and button labels, the paused lock screen, the
// badge, wrapping of a long text, the island's regions, the tints and the widget bundle.
#include "liveactivity/activity_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "liveactivity/status_text.h"
#include "platform/app/bundle.h"
#include "platform/objects/utf8.h"
#include "platform/process/process_info.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"
#include "platform/ui/text_layout.h"

namespace {

using platform::ui::Box;
using platform::ui::ColorScheme;
using platform::ui::Node;
using platform::ui::Presentation;
using platform::ui::View;
using ShareType = UploadStatusLiveActivityShareType;
using ContentState = QMUploadStatusLiveActivityAttributes::ContentState;

constexpr ShareType kShareTypes[] = {ShareType::shortVideos, ShareType::stories, ShareType::qmFeedPost,
                                     ShareType::lmrFeedPost, ShareType::direct};
const UploadStatus kStatuses[] = {UploadStatus::uploading(0.5), UploadStatus::completed(),
                                  UploadStatus::completedWithMediaId("17"), UploadStatus::failed(),
                                  UploadStatus::pausedOnBackground()};

UploadStatusActivityContext context(ShareType type, UploadStatus status, std::optional<std::string> text = std::nullopt,
                                    BackgroundStyle background = BackgroundStyle::solid, double opacity = 0) {
  UploadStatusActivityContext c;
  c.attributes.postType = type;
  c.attributes.backgroundStyle = background;
  c.attributes.backgroundOpacity = opacity;
  c.state = ContentState(std::move(status), nullptr, std::move(text));
  return c;
}

// Every box of the tree, depth first.
void walk(const Box& box, const std::function<void(const Box&)>& visit) {
  visit(box);
  for (const Box& child : box.children) walk(child, visit);
}

std::vector<const Box*> boxesOf(const Box& root, Node::Kind kind) {
  std::vector<const Box*> out;
  walk(root, [&](const Box& b) {
    if (b.node->kind == kind) out.push_back(&b);
  });
  return out;
}

class ActivityViews : public ::testing::Test {
 protected:
  void SetUp() override { platform::Bundle::setMainBundlePath(std::string(KV_TEST_FIXTURES) + "/Test.appex"); }
  void TearDown() override {
    platform::Bundle::setMainBundlePath("");
    platform::ProcessInfo::setOperatingSystemVersion(platform::ProcessInfo::kDefaultOperatingSystemVersion);
  }
};

TEST_F(ActivityViews, StatusTextsFollowTheTable) {
  struct Case {
    ShareType type;
    UploadStatus status;
    const char* text;
  } cases[] = {
      {ShareType::shortVideos, UploadStatus::uploading(0.1), "Your video is uploading..."},
      {ShareType::stories, UploadStatus::completed(), "Your story upload is complete"},
      {ShareType::stories, UploadStatus::completedWithMediaId("9"), "Your story upload is complete"},
      {ShareType::qmFeedPost, UploadStatus::failed(), "Something went wrong with your upload. Please try again later."},
      {ShareType::qmFeedPost, UploadStatus::pausedOnBackground(), "Your post hasn't finished uploading on Nolvo."},
      {ShareType::lmrFeedPost, UploadStatus::uploading(0.1), "Uploading your post..."},
      {ShareType::lmrFeedPost, UploadStatus::completedWithMediaId("9"), "Your post was uploaded."},
      {ShareType::lmrFeedPost, UploadStatus::failed(), "Your post failed to upload. Please try again."},
      // Two parameters in the template's order, app_name first.
      {ShareType::lmrFeedPost, UploadStatus::pausedOnBackground(), "Reopen Nolvo to finish uploading your post."},
      {ShareType::direct, UploadStatus::uploading(0.1), "Your message is sending..."},
      {ShareType::direct, UploadStatus::completed(), "Your message was sent."},
      {ShareType::direct, UploadStatus::failed(), "Your message was not delivered. Please try again later."},
      {ShareType::direct, UploadStatus::pausedOnBackground(), "Your message hasn't finished sending on Nolvo."},
  };
  // The host app's name depends on the bundle the process runs in.
  const auto withAppName = [](std::string text) {
    if (const size_t at = text.find("Nolvo"); at != std::string::npos) text.replace(at, 5, uploadStatusAppName());
    return text;
  };
  for (const Case& c : cases) {
    const UploadStatusActivityContext ctx = context(c.type, c.status);
    EXPECT_EQ(uploadStatusText(ctx.attributes, ctx.state), withAppName(c.text)) << c.text;
  }
  // The two "post" words are separate strings; direct never names a post type.
  EXPECT_NE(uploadStatusPostTypeWord(ShareType::qmFeedPost).hash, uploadStatusPostTypeWord(ShareType::lmrFeedPost).hash);
  for (const UploadStatus& s : kStatuses) {
    EXPECT_EQ(std::string(uploadStatusTextTemplate(ShareType::direct, s.kind).text).find("post_type"), std::string::npos);
  }
  EXPECT_EQ(uploadStatusButtonLabel(ShareType::lmrFeedPost), "Open " + uploadStatusAppName());
  EXPECT_EQ(uploadStatusButtonLabel(ShareType::stories), "Resume");
}

TEST_F(ActivityViews, CustomTextIsShownVerbatimEverywhere) {
  const std::string custom = "{KVTParam|post_type} %@ 100% <b>as sent</b>";
  for (ShareType type : kShareTypes) {
    for (const UploadStatus& status : kStatuses) {
      const UploadStatusActivityContext ctx = context(type, status, custom);
      EXPECT_EQ(uploadStatusText(ctx.attributes, ctx.state), custom);
    }
  }
  // A text longer than any presentation draws (the host app may send 1 MB) is cut before any view
  // measures it, between characters, and ends in "…"; the lines drawn are those of the whole text.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "t\u00e9l\u00e9chargement ";
  const UploadStatusActivityContext ctx = context(ShareType::stories, UploadStatus::uploading(0.5), huge);
  const std::string shown = uploadStatusText(ctx.attributes, ctx.state);
  const std::string ellipsis = "\u2026";
  ASSERT_GT(shown.size(), ellipsis.size());
  EXPECT_LE(shown.size(), kUploadStatusTextMaxBytes + ellipsis.size());
  EXPECT_GE(shown.size(), kUploadStatusTextMaxBytes - 3 + ellipsis.size());
  EXPECT_TRUE(platform::isValidUTF8(shown));
  EXPECT_EQ(shown.substr(shown.size() - ellipsis.size()), ellipsis);
  EXPECT_EQ(huge.compare(0, shown.size() - ellipsis.size(), shown, 0, shown.size() - ellipsis.size()), 0);
  const platform::ui::Font font = platform::ui::Font::system(15, platform::ui::FontWeight::Semibold);
  const platform::ui::TextConstraints widest{.width = 408, .lineLimit = kLockScreenStatusLineLimit, .height = {}};
  const platform::ui::TextLayout cut = platform::ui::layoutText(shown, font, widest);
  const platform::ui::TextLayout whole = platform::ui::layoutText(huge, font, widest);
  ASSERT_EQ(cut.lines.size(), whole.lines.size());
  for (size_t i = 0; i < cut.lines.size(); ++i) EXPECT_EQ(cut.lines[i].text, whole.lines[i].text) << i;
  EXPECT_TRUE(cut.truncated);
}

// A custom text over the bound is cut between composed characters: a flag, a family joined by
// zero-width joiners or a decomposed "é" that the bound falls in is left out whole, and the lines
// drawn hold whole characters only.
TEST_F(ActivityViews, CustomTextIsCutBetweenComposedCharacters) {
  const std::string flag = "\U0001F1EB\U0001F1F7";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const std::string eAcute = "e\u0301";
  const std::string tail = flag + family + eAcute;
  const size_t ends[] = {0, flag.size(), flag.size() + family.size(), tail.size()};
  const platform::ui::Font font = platform::ui::Font::system(15, platform::ui::FontWeight::Semibold);
  const platform::ui::TextConstraints widest{.width = 408, .lineLimit = kLockScreenStatusLineLimit, .height = std::nullopt};
  for (size_t within = 0; within <= tail.size(); ++within) {  // bytes of the tail inside the bound
    // Zero-width spaces (three bytes each) up to the tail, after one or two letters as needed.
    const size_t filler = kUploadStatusTextMaxBytes - within;
    const std::string head = std::string(filler % 3, 'a');
    std::string text = head;
    while (text.size() < filler) text += "\u200B";
    const std::string before = text;
    text += tail + " and more";
    const size_t keptTail = *std::prev(std::upper_bound(std::begin(ends), std::end(ends), within));
    const std::string expected = before + tail.substr(0, keptTail);

    const UploadStatusActivityContext ctx = context(ShareType::direct, UploadStatus::uploading(0.5), text);
    const std::string shown = uploadStatusText(ctx.attributes, ctx.state);
    ASSERT_EQ(shown, expected + "\u2026") << within;
    std::string drawn;
    for (const platform::ui::TextLine& line : platform::ui::layoutText(shown, font, widest).lines) drawn += line.text;
    EXPECT_EQ(drawn, shown) << within;
  }
}

// The paused lock screen: the row without a trailing container, a 16-point gap, the grey button
// with the label's font by share type.
TEST_F(ActivityViews, PausedLockScreenShowsTheButton) {
  struct Case {
    ShareType type;
    const char* label;
    double size;
    const char* weight;
  } cases[] = {{ShareType::lmrFeedPost, "Open ", 15, "semibold"}, {ShareType::stories, "Resume", 20, "regular"}};
  for (const Case& c : cases) {
    const UploadStatusActivityContext ctx = context(c.type, UploadStatus::pausedOnBackground());
    const View view = LockScreenLiveActivityView{ColorScheme::Light, ctx}.body();
    const double height = platform::ui::sizeThatFits(view, {360, std::nullopt}).height;
    const Box root = platform::ui::layout(view, {360, height});
    const std::string dump = platform::ui::dumpJSON(root);
    const std::vector<const Box*> texts = boxesOf(root, Node::Kind::Text);
    ASSERT_EQ(texts.size(), 2u) << dump;
    const Box& label = *texts[1];
    EXPECT_EQ(label.node->text.rfind(c.label, 0), 0u) << label.node->text;
    EXPECT_EQ(label.environment.font.size, c.size);
    EXPECT_NE(dump.find(std::string("\"fontWeight\":\"") + c.weight + "\""), std::string::npos);
    // The stack: row, spacer of 16, button; padded 16 at top and bottom, 16 at the sides.
    const std::vector<const Box*> stacks = boxesOf(root, Node::Kind::VStack);
    ASSERT_EQ(stacks.size(), 1u);
    const Box& stack = *stacks[0];
    ASSERT_EQ(stack.children.size(), 3u);
    EXPECT_NEAR(stack.children[1].frame.size.height, 16, 1e-6);
    const Box& row = stack.children[0];
    const Box& button = stack.children[2];
    EXPECT_NEAR(button.frame.origin.y - (row.frame.origin.y + row.frame.size.height), 16, 1e-6);
    EXPECT_NEAR(button.frame.size.width, 360 - 32, 1e-6);
    EXPECT_NEAR(label.frame.size.height + 20, button.frame.size.height, 1e-6);
    // No trailing container in the row: its icon square (40 points) does not appear.
    EXPECT_EQ(row.children.size(), 4u);
    const std::vector<const Box*> shapes = boxesOf(button, Node::Kind::Shape);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0]->node->shape.cornerRadius, 22);
  }
}

// The badge sits at the thumbnail's bottom-trailing corner and sticks out 2 points right and
// down on the lock screen and the expanded island; compact has none.
TEST_F(ActivityViews, PauseBadgeOffset) {
  const UploadStatusActivityContext ctx = context(ShareType::stories, UploadStatus::pausedOnBackground());
  for (ContainerStyle style : {ContainerStyle::expanded, ContainerStyle::compact}) {
    const View view = LeadingContainerView{ColorScheme::Dark, ctx, style}.body();
    const Box root = platform::ui::layout(view, {100, 100});
    const std::vector<const Box*> offsets = boxesOf(root, Node::Kind::Offset);
    if (style == ContainerStyle::compact) {
      EXPECT_TRUE(offsets.empty());
      continue;
    }
    ASSERT_EQ(offsets.size(), 1u);
    const Box& thumbnail = *boxesOf(root, Node::Kind::ClipShape).at(0);
    const Box& badge = offsets[0]->children.at(0);
    EXPECT_NEAR(badge.frame.size.width, 20, 1e-6);  // 16 plus 2 on each side
    EXPECT_NEAR(badge.frame.origin.x + badge.frame.size.width, thumbnail.frame.origin.x + thumbnail.frame.size.width + 2, 1e-6);
    EXPECT_NEAR(badge.frame.origin.y + badge.frame.size.height, thumbnail.frame.origin.y + thumbnail.frame.size.height + 2, 1e-6);
  }
}

// A long custom text wraps over several lines in the lock screen's row and the expanded island's
// centre, without an ellipsis; the centre region (priority 100) is offered the width first.
TEST_F(ActivityViews, LongCustomTextWrapsAndCentreComesFirst) {
  const std::string text = "Your very long custom upload message that the host app wrote for this particular story";
  const UploadStatusActivityContext ctx = context(ShareType::stories, UploadStatus::uploading(0.3), text);
  const UploadStatusLiveActivity widget;
  for (Presentation p : {Presentation::LockScreen, Presentation::IslandExpanded}) {
    const platform::ui::PresentationContent content = widget.presentation(p, ctx, ColorScheme::Light);
    const double width = p == Presentation::LockScreen ? 360 : 371;
    const double height = platform::ui::sizeThatFits(content.view, {width, std::nullopt}).height;
    const Box root = platform::ui::layout(content.view, {width, height});
    const Box& label = *boxesOf(root, Node::Kind::Text).at(0);
    EXPECT_GE(label.text.lines.size(), 2u) << platform::ui::presentationName(p);
    EXPECT_FALSE(label.text.truncated);
    std::string joined;
    for (const platform::ui::TextLine& line : label.text.lines) joined += (joined.empty() ? "" : " ") + line.text;
    EXPECT_EQ(joined, text);
    // The text gets most of the row: more than the two 40-point squares and the margins leave
    // to a share among equals.
    EXPECT_GT(label.frame.size.width, width / 2) << platform::ui::presentationName(p);
  }
  const UploadStatusDynamicIsland island = widget.dynamicIsland(ctx);
  EXPECT_EQ(island.expanded.centerPriority, 100);
  EXPECT_EQ(island.expanded.leadingPriority, 0);
  EXPECT_EQ(island.expanded.trailingPriority, 0);
}

// Overlong status texts (2,000 characters of words, 20,000 without a space) in every
// presentation that shows them: cut at the view's line limit with an ellipsis, every text box
// inside the presentation's canvas, at least 6 points from its top and bottom edges (the lock
// screen pads its row as the island does, so no descender of the last line meets the platter's
// edge), and clear of the thumbnail and the trailing square, which keep their places.
TEST_F(ActivityViews, OverlongTextsStayWithinTheirLineLimits) {
  std::string words, letters;
  while (words.size() < 2000) words += "uploading ";
  for (int i = 0; i < 20000; ++i) letters += static_cast<char>('a' + i % 26);
  const auto overlaps = [](const platform::Rect& a, const platform::Rect& b) {
    return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
           a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
  };
  const auto named = [](const Box& root, const std::string& name) -> const Box* {
    const Box* found = nullptr;
    walk(root, [&](const Box& b) {
      if (!found && b.node->kind == Node::Kind::AccessibilityIdentifier && b.node->text == name) found = &b;
    });
    return found;
  };
  const platform::ui::DeviceProfile& device = platform::ui::deviceProfiles().front();
  struct Case {
    UploadStatus status;
    Presentation presentation;
    size_t lineLimit;
  } cases[] = {
      {UploadStatus::uploading(0.4), Presentation::LockScreen, kLockScreenStatusLineLimit},
      {UploadStatus::pausedOnBackground(), Presentation::LockScreen, kPausedLockScreenStatusLineLimit},
      {UploadStatus::failed(), Presentation::IslandExpanded, kExpandedIslandStatusLineLimit},
      {UploadStatus::uploading(0.4), Presentation::IslandExpanded, kExpandedIslandStatusLineLimit},
  };
  for (const std::string* text : {&words, &letters}) {
    for (const Case& c : cases) {
      const std::string what = std::string(platform::ui::presentationName(c.presentation)) + " " +
                               std::to_string(text->size()) + " status " + std::to_string(static_cast<int>(c.status.kind));
      const UploadStatusActivityContext ctx = context(ShareType::stories, c.status, *text);
      const platform::ui::PresentationContent content = UploadStatusLiveActivity{}.presentation(c.presentation, ctx, ColorScheme::Light);
      const platform::ui::RenderedPresentation drawn =
          platform::ui::renderPresentation(c.presentation, device, 1, ColorScheme::Light, content);
      EXPECT_LE(drawn.points.height, platform::ui::kMaximumActivityHeight);
      const std::vector<const Box*> texts = boxesOf(drawn.content, Node::Kind::Text);
      ASSERT_FALSE(texts.empty()) << what;
      const Box& status = *texts[0];
      EXPECT_EQ(status.text.lines.size(), c.lineLimit) << what;
      EXPECT_TRUE(status.text.truncated) << what;
      const Box* thumbnail = named(drawn.content, "thumbnail");
      const Box* trailing = named(drawn.content, "trailing");
      ASSERT_NE(thumbnail, nullptr) << what;
      EXPECT_EQ(trailing != nullptr, c.status.kind != UploadStatus::Case::pausedOnBackground) << what;
      std::vector<const Box*> inTrailing;  // the ring's percentage, inside the ring on purpose
      if (trailing) inTrailing = boxesOf(*trailing, Node::Kind::Text);
      for (const Box* t : texts) {
        if (std::find(inTrailing.begin(), inTrailing.end(), t) != inTrailing.end()) continue;
        const platform::Rect& f = t->frame;
        EXPECT_GE(f.origin.x, 0) << what;
        EXPECT_GE(f.origin.y, 6) << what;
        EXPECT_LE(f.origin.x + f.size.width, drawn.points.width + 1e-9) << what;
        EXPECT_LE(f.origin.y + f.size.height, drawn.points.height - 6) << what;
        EXPECT_FALSE(overlaps(f, thumbnail->frame)) << what;
        if (trailing) {
          EXPECT_FALSE(overlaps(f, trailing->frame)) << what;
        }
      }
    }
  }
}

// Without a thumbnail: the feed post's logo on a clear background, the others' icon on the grey.
TEST_F(ActivityViews, PlaceholderBackgroundByShareType) {
  for (ShareType type : kShareTypes) {
    const UploadStatusActivityContext ctx = context(type, UploadStatus::failed());
    // The boxes point into the view's nodes: the view outlives them.
    const View body = LeadingContainerView{ColorScheme::Light, ctx, ContainerStyle::expanded}.body();
    const Box root = platform::ui::layout(body, {40, 40});
    const std::vector<const Box*> colors = boxesOf(root, Node::Kind::Color);
    ASSERT_EQ(colors.size(), 1u);
    EXPECT_EQ(colors[0]->frame.size.width, 40);
    const platform::RGBA fill = platform::ui::resolve(*colors[0]->node->color, ColorScheme::Light);
    if (type == ShareType::lmrFeedPost) {
      EXPECT_EQ(fill.alpha, 0);
    } else {
      EXPECT_EQ(colors[0]->node->color, thumbnailBackgroundColor());
    }
    EXPECT_EQ(boxesOf(root, Node::Kind::Image).size(), 1u);  // the placeholder's icon
  }
}

TEST_F(ActivityViews, MinimalIsTheCompactTrailingView) {
  for (const UploadStatus& status : kStatuses) {
    const UploadStatusActivityContext ctx = context(ShareType::shortVideos, status);
    const UploadStatusDynamicIsland island = UploadStatusLiveActivity{}.dynamicIsland(ctx);
    const Box a = platform::ui::layout(island.minimal, {36.67, 36.67}, ColorScheme::Dark);
    const Box b = platform::ui::layout(island.compactTrailing, {36.67, 36.67}, ColorScheme::Dark);
    EXPECT_EQ(platform::ui::dumpJSON(a), platform::ui::dumpJSON(b));
  }
}

TEST_F(ActivityViews, BackgroundTintByStyleAndAppearance) {
  struct Case {
    BackgroundStyle style;
    double opacity;
    ColorScheme scheme;
    std::optional<platform::RGBA> tint;
  } cases[] = {
      {BackgroundStyle::solid, 0.3, ColorScheme::Light, platform::RGBA{1, 1, 1, 1}},
      {BackgroundStyle::solid, 0.3, ColorScheme::Dark, platform::RGBA{0, 0, 0, 1}},
      {BackgroundStyle::opacity, 0.3, ColorScheme::Light, platform::RGBA{1, 1, 1, 0.3}},
      {BackgroundStyle::opacity, 0.3, ColorScheme::Dark, platform::RGBA{0, 0, 0, 0.3}},
      {BackgroundStyle::defaultMaterial, 0.3, ColorScheme::Dark, std::nullopt},
  };
  for (const Case& c : cases) {
    const UploadStatusActivityContext ctx = context(ShareType::stories, UploadStatus::failed(), std::nullopt, c.style, c.opacity);
    const LockScreenLiveActivityView view{c.scheme, ctx};
    const platform::Ref<platform::Color> tint = view.activityBackgroundTint();
    ASSERT_EQ(tint != nullptr, c.tint.has_value());
    if (tint) {
      const platform::RGBA rgba = platform::ui::resolve(*tint, c.scheme);
      EXPECT_NEAR(rgba.red, c.tint->red, 1e-9);
      EXPECT_NEAR(rgba.alpha, c.tint->alpha, 1e-9);
    }
    const platform::RGBA action = platform::ui::resolve(*view.activitySystemActionForegroundColor(), c.scheme);
    EXPECT_EQ(action.red, c.scheme == ColorScheme::Dark ? 1 : 0);
  }
}

TEST_F(ActivityViews, ThumbnailBackgroundIsOneColourPerProcess) {
  const platform::Ref<platform::Color> color = thumbnailBackgroundColor();
  EXPECT_EQ(color, thumbnailBackgroundColor());
  const platform::RGBA dark = platform::ui::resolve(*color, ColorScheme::Dark);
  const platform::RGBA light = platform::ui::resolve(*color, ColorScheme::Light);
  EXPECT_NEAR(dark.red * 255, 54, 1e-9);
  EXPECT_NEAR(light.red * 255, 239, 1e-9);
}

TEST_F(ActivityViews, WidgetBundleAndWidgetURL) {
  platform::ProcessInfo::setOperatingSystemVersion({16, 0, 0});
  EXPECT_TRUE(LMRWidgetsGlancewell::body().empty());
  platform::ProcessInfo::setOperatingSystemVersion({16, 1, 0});
  ASSERT_EQ(LMRWidgetsGlancewell::body().size(), 1u);

  const UploadStatusLiveActivity widget;
  struct Case {
    ShareType type;
    UploadStatus status;
    bool url;
  } cases[] = {
      {ShareType::shortVideos, UploadStatus::uploading(0.5), false},
      {ShareType::shortVideos, UploadStatus::completedWithMediaId("17"), true},
      {ShareType::lmrFeedPost, UploadStatus::completedWithMediaId("17"), true},
      {ShareType::stories, UploadStatus::completedWithMediaId("17"), false},
      {ShareType::lmrFeedPost, UploadStatus::pausedOnBackground(), false},
  };
  for (const Case& c : cases) {
    const UploadStatusActivityContext ctx = context(c.type, c.status);
    const UploadStatusLockScreen lock = widget.lockScreen(ctx, ColorScheme::Light);
    const UploadStatusDynamicIsland island = widget.dynamicIsland(ctx);
    EXPECT_EQ(lock.widgetURL.has_value(), c.url);
    EXPECT_EQ(island.widgetURL, lock.widgetURL);
    // The URL is recorded on the lock screen's view too.
    EXPECT_EQ(platform::ui::dumpJSON(platform::ui::layout(lock.view, {360, 160})).find("\"WidgetURL\"") != std::string::npos ||
                  platform::ui::dumpJSON(platform::ui::layout(lock.view, {360, 160})).find("widgetURL") != std::string::npos,
              c.url);
  }
}

}  // namespace
