// View geometry, decoration and animation helpers over the kit's views and layers: sanitisers
// keep not-a-number and infinite values off the layers, pixel rounding follows the main
// screen's scale, and framing keeps what the caller did not ask to change.
#include "widgetsupport/ui/view_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "platform/app/device.h"
#include "widgetsupport/ui/color_extensions.h"

namespace widgetsupport {
namespace {

using platform::AffineTransform;
using platform::Color;
using platform::ui::kit::Animation;
using platform::ui::kit::SizeClass;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Runs each test on a screen of scale 3 and puts the environment's screen back afterwards.
class ViewGeometryTest : public ::testing::Test {
 protected:
  // At scale 3 a pixel is a third of a point, which is where the thirds in the expected values
  // come from.
  void SetUp() override { platform::Screen::setMainScreen(platform::Screen::Metrics{390, 844, 3}); }
  void TearDown() override { platform::Screen::setMainScreen(std::nullopt); }
};

// Points are cleaned one coordinate at a time, and a negative coordinate is kept. A size with two
// finite sides also passes unchanged, even {-5, 10}. Once a side is infinite or not a number it
// becomes 0, and a negative other side is raised to 0 with it: {-5, inf} gives {0, 0}, while {7,
// NaN} keeps its 7.
TEST_F(ViewGeometryTest, Sanitisers) {
  EXPECT_EQ(QMSanitizedPoint({kNaN, -kInf}), (Point{0, 0}));
  EXPECT_EQ(QMSanitizedPoint({-3, 4}), (Point{-3, 4}));
  struct Case {
    Size in, out;
  };
  for (const Case& c : {Case{{-5, 10}, {-5, 10}}, Case{{-5, kInf}, {0, 0}}, Case{{7, kNaN}, {7, 0}},
                        Case{{-kInf, 2}, {0, 2}}}) {
    EXPECT_EQ(QMSanitizedSize(c.in), c.out) << c.in.width << " " << c.in.height;
  }
}

TEST_F(ViewGeometryTest, PixelGrid) {
  struct Case {
    double (*align)(double);
    double in, out;
  };
  for (const Case& c : {Case{QMCeilToPixel, 10.00001, 10}, Case{QMCeilToPixel, 10.01, 31.0 / 3},
                        Case{QMFloorToPixel, 9.99999, 10}, Case{QMFloorToPixel, 10.01, 10},
                        Case{QMRoundToPixel, 10.5, 32.0 / 3}, Case{QMRoundToPixel, -0.5, -0.0 - 2.0 / 3},
                        Case{QMCeilToPixel, -10.01, -10}, Case{QMFloorToPixel, -10.01, -31.0 / 3}}) {
    EXPECT_DOUBLE_EQ(c.align(c.in), c.out) << c.in;
  }
  // The width is rounded up to 31/3, so the aligned rectangle does not cut its content; the values
  // that miss 10 by a hair snap to it.
  EXPECT_EQ(QMRectPixelAligned({{0.01, 9.99999}, {10.01, 10.00001}}), (Rect{{0, 10}, {31.0 / 3, 10}}));
  // The scale is looked up at each call: 10.2 is 20.4 pixels at scale 2 and rounds to 10, where
  // scale 3 would give 31/3.
  platform::Screen::setMainScreen(platform::Screen::Metrics{390, 844, 2});
  EXPECT_DOUBLE_EQ(QMRoundToPixel(10.2), 10);
}

// The steps share one view, so each expectation starts from the frame, anchor point and position
// that the steps before it left behind. Moving or inserting a step changes the numbers after it.
TEST_F(ViewGeometryTest, FramingGoesThroughTheAnchorPointAndTheSanitisers) {
  auto view = View::make({{10, 20}, {100, 50}});
  // The anchor point starts in the middle: 10 + 100 / 2 = 60 and 20 + 50 / 2 = 45.
  EXPECT_EQ(qm_position(*view), (Point{60, 45}));
  EXPECT_EQ(qm_frameRight(*view), 110);
  EXPECT_EQ(qm_frameBottom(*view), 70);

  qm_setOrigin(*view, {kNaN, 5});
  EXPECT_EQ(qm_position(*view), (Point{0, 30}));  // x of the position 0, not NaN + 50

  // A not-a-number width makes the whole call do nothing. Infinite values are cleaned instead, and
  // the frame is applied: the x becomes 0 and both sides of the size become 0.
  qm_setFrame(*view, {{1, 2}, {kNaN, 4}});
  EXPECT_EQ(view->frame(), (Rect{{-50, 5}, {100, 50}}));  // unchanged
  qm_setFrame(*view, {{kInf, 2}, {-5, kInf}});
  EXPECT_EQ(view->frame(), (Rect{{0, 2}, {0, 0}}));

  // A size change keeps the frame's origin whatever the anchor point.
  qm_setFrame(*view, {{10, 20}, {100, 50}});
  // Changing the anchor point alone keeps the position (60, 45) and so moves the frame: the left
  // edge is now at 60 and the bottom at 45, which puts the top at 45 − 50 = −5.
  qm_setAnchorPoint(*view, {0, 1});
  EXPECT_EQ(view->frame(), (Rect{{60, -5}, {100, 50}}));
  // The anchor is on the bottom edge, so the position has to move to −5 + 30 = 25 to hold the
  // origin. Left at 45, it would put the top at 15.
  qm_setSize(*view, {40, 30});
  EXPECT_EQ(view->frame(), (Rect{{60, -5}, {40, 30}}));
  qm_setWidth(*view, 20);
  EXPECT_EQ(view->frame(), (Rect{{60, -5}, {20, 30}}));
  qm_setX(*view, 7);
  // Setting the bottom edge moves the view and keeps its height: 100 − 30 = 70.
  qm_setFrameBottom(*view, 100);
  EXPECT_EQ(view->frame(), (Rect{{7, 70}, {20, 30}}));

  // The centre puts the frame's origin on the 3× grid.
  qm_setAnchorPoint(*view, {0.5, 0.5});
  // The origin, not the centre, is rounded. For x, 20.2 − 10 = 10.2 is 30.6 pixels, rounded to 31
  // or 10 1/3; for y, 50.5 − 15 = 35.5 is 106.5 pixels, rounded to 107 or 35 2/3.
  qm_setCenter(*view, {20.2, 50.5});
  EXPECT_DOUBLE_EQ(qm_frameX(*view), 10.0 + 1.0 / 3);
  EXPECT_DOUBLE_EQ(qm_frameY(*view), 35.0 + 2.0 / 3);

  // The point is where the given unit point of the view ends up. With {1, 1} that is the
  // bottom-right corner, so the origin is (100 − 20, 100 − 30).
  qm_setFrameUsingPosition(*view, {100, 100}, {1, 1});
  EXPECT_EQ(view->frame(), (Rect{{80, 70}, {20, 30}}));
  // The aligned form also rounds the origin: 100.1 is 300.3 pixels, which becomes 300 and so 100.
  qm_setFrameAlignedUsingPosition(*view, {100.1, 100}, {0, 0});
  EXPECT_EQ(view->frame().origin, (Point{100, 100}));

  // A frame with a not-a-number side is ignored here as well, and the earlier origin stays.
  setBoundsAndCenterWithFrame(*view, {{0, 0}, {kNaN, 1}});
  EXPECT_EQ(view->frame().origin, (Point{100, 100}));
  setBoundsAndCenterWithFrame(*view, {{0, 0}, {10, 20}});
  EXPECT_EQ(view->bounds(), (Rect{{0, 0}, {10, 20}}));
  EXPECT_EQ(view->center(), (Point{5, 10}));
}

TEST_F(ViewGeometryTest, EnforcedSizeThatFits) {
  auto view = View::make({{0, 0}, {10, 10}});
  // The block ignores the size offered and asks for more width than allowed, so the limit has to
  // be enforced on its answer.
  view->setSizeThatFits([](Size) { return Size{200, 30}; });
  EXPECT_EQ(qm_enforcedSizeThatFits(*view, {100, 100}), (Size{100, 30}));
  // A negative limit counts as 0, so no negative width comes back.
  EXPECT_EQ(qm_enforcedSizeThatFits(*view, {-1, 100}), (Size{0, 30}));
  qm_setSizeToEnforcedSizeThatFits(*view, {100, 100});
  EXPECT_EQ(view->frame(), (Rect{{0, 0}, {100, 30}}));
}

TEST_F(ViewGeometryTest, AnchorPointMovesWithoutMovingTheView) {
  auto view = View::make({{10, 20}, {100, 50}});
  // The doubled view is 200 × 100 around (60, 45), so its frame starts at (−40, −5). Moving the
  // anchor to the corner must shift the position by the scaled half size, 100 and 50, not by 50
  // and 25.
  view->setTransform({2, 0, 0, 2, 0, 0});
  const Rect before = view->frame();
  qm_setAnchorPointAndDoNotMove(*view, {0, 0});
  EXPECT_EQ(view->frame(), before);
  EXPECT_EQ(qm_anchorPoint(*view), (Point{0, 0}));
  // A not-a-number anchor point is ignored and the earlier one stays.
  qm_setAnchorPointAndDoNotMove(*view, {kNaN, 0});
  EXPECT_EQ(qm_anchorPoint(*view), (Point{0, 0}));

  // Placing by another unit point: the layer's own anchor point stays.
  auto parent = View::make({{0, 0}, {300, 300}});
  auto child = View::make({{0, 0}, {100, 50}});
  parent->addSubview(child);
  // The bottom-right corner is put at (200, 100), so the origin is (200 − 100, 100 − 50) = (100,
  // 50).
  qm_setPosition(*child, Point{200, 100}, Point{1, 1});
  EXPECT_EQ(child->frame(), (Rect{{100, 50}, {100, 50}}));
  EXPECT_EQ(qm_anchorPoint(*child), (Point{0.5, 0.5}));
  // As in qm_setOrigin, the bad coordinate becomes 0 and the good one is still applied.
  qm_setPosition(*child, Point{kNaN, 10}, Point{0.5, 0.5});
  EXPECT_EQ(qm_position(*child), (Point{0, 10}));
}

TEST_F(ViewGeometryTest, ReadableContentFollowsTheSizeClass) {
  auto root = View::make({{0, 0}, {1000, 500}});
  auto view = View::make({{0, 0}, {1000, 500}});
  root->addSubview(view);
  // Edge insets run top, left, bottom, right, so the left side is the one with 200.
  view->safeAreaInsets = {0, 200, 0, 10};
  // Before the regular size class is set the view's full width is readable, and the insets are
  // zero even though the safe area is not.
  EXPECT_EQ(qm_readableContentWidth(*view), 1000);
  EXPECT_EQ(qm_readableContentFrame(*view), view->bounds());
  EXPECT_EQ(qm_readableContentInsets(*view), (EdgeInsets{}));
  EXPECT_FALSE(qm_shouldUseReadableContentWidth(*view));

  // The class is set on the root and read through the child. The 672 points are centred in 1000,
  // leaving (1000 − 672) / 2 = 164 on each side.
  root->horizontalSizeClass = SizeClass::Regular;  // inherited
  EXPECT_EQ(qm_readableContentWidth(*view), 672);
  EXPECT_EQ(qm_readableContentFrame(*view), (Rect{{164, 0}, {672, 500}}));
  // For left and right the larger of the readable margin and the safe area wins: 200 over 164 on
  // the left, 164 over 10 on the right. The frame above takes no account of the safe area.
  EXPECT_EQ(qm_readableContentInsets(*view), (EdgeInsets{0, 200, 0, 164}));
  // The caller's insets are minimums: 5 and 6 stand at the top and bottom, while the 1s give way
  // to 200 and 164.
  EXPECT_EQ(qm_readableContentInsetsWithInsets(*view, {5, 1, 6, 1}), (EdgeInsets{5, 200, 6, 164}));
  EXPECT_FALSE(qm_shouldUseReadableContentWidth(*view));
  qm_setWidth(*view, 680);  // 664 readable + 16 of margins
  EXPECT_TRUE(qm_shouldUseReadableContentWidth(*view));
}

TEST_F(ViewGeometryTest, HiddenAncestors) {
  auto a = View::make(), b = View::make(), c = View::make();
  a->addSubview(b);
  b->addSubview(c);
  EXPECT_FALSE(isHiddenOrHasHiddenAncestor(*c));
  // The flag is set two levels above c, so the whole chain has to be walked. Once c is detached
  // the chain no longer reaches a.
  a->hidden = true;
  EXPECT_TRUE(isHiddenOrHasHiddenAncestor(*c));
  c->removeFromSuperview();
  EXPECT_FALSE(isHiddenOrHasHiddenAncestor(*c));
}

TEST_F(ViewGeometryTest, BordersMaskAndStroke) {
  using Kind = platform::ui::kit::BezierPath::Element::Kind;
  auto view = View::make({{0, 0}, {100, 40}});
  auto red = Color::rgb(1, 0, 0, 1);
  auto border = addBorderWithRoundCorner(*view, platform::ui::kit::kAllCorners, 8, red, 1.5);
  ASSERT_TRUE(view->layer().mask);
  // The border is the last sublayer, so it is drawn above the others.
  EXPECT_EQ(view->layer().sublayers().back(), border);
  // Twice the 1.5 asked for: a stroke straddles its path, so only half of the line lies inside the
  // shape.
  EXPECT_EQ(border->lineWidth, 3);
  EXPECT_EQ(border->lineCap, platform::LineCap::Round);
  EXPECT_EQ(border->strokeColor, red);
  // The fill is clear so that the border layer does not cover the view's content.
  EXPECT_EQ(qm_alphaComponent(*border->fillColor), 0);
  EXPECT_EQ(border->path.elements.size(), 10u);  // four sides, four arcs, move and close

  // Removing the border takes the mask away too; otherwise the corners would stay cut.
  removeBorder(*view, border);
  EXPECT_FALSE(view->layer().mask);
  EXPECT_TRUE(view->layer().sublayers().empty());

  // Rounded on top: open at the bottom, from the bottom-left up and round to the bottom-right.
  auto top = addTopRoundCornerWithRadius(*view, 8, red, 1);
  const auto& e = top->path.elements;
  // A move, three sides and two arcs. The fourth side is left out and the path is not closed, so
  // no line is drawn there.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e.front().point, (Point{0, 40}));
  EXPECT_EQ(e.back().point, (Point{100, 40}));
  EXPECT_NE(e.back().kind, Kind::Close);
  // The open side is opposite the rounded one: these end points lie on the top edge, and those of
  // the left form further down lie on the right edge.
  auto bottom = addBottomRoundCornerWithRadius(*view, 8, red, 1);
  EXPECT_EQ(bottom->path.elements.front().point, (Point{0, 0}));
  EXPECT_EQ(bottom->path.elements.back().point, (Point{100, 0}));
  auto left = addLeftRoundCornerWithRadius(*view, 8, red, 1);
  EXPECT_EQ(left->path.elements.front().point, (Point{100, 0}));
  EXPECT_EQ(left->path.elements.back().point, (Point{100, 40}));
}

TEST_F(ViewGeometryTest, Lines) {
  auto view = View::make({{5, 5}, {100, 50}});
  struct Case {
    int64_t type;
    Rect frame;
    unsigned mask;
  };
  using namespace platform::ui::kit;
  const EdgeInsets insets{1, 2, 3, 4};
  // The insets come off the line's own rectangle inside the view, so the view's origin (5, 5)
  // plays no part. Along the line that leaves 100 − 2 − 4 = 94 or 50 − 1 − 3 = 46; across it the
  // thickness of 2 becomes 2 − 1 − 3 = −2 or 2 − 2 − 4 = −4.
  for (const Case& c : {Case{0, {{2, 1}, {94, -2}}, kFlexibleWidth},
                        Case{1, {{2, 49}, {94, -2}}, kFlexibleWidth | kFlexibleTopMargin},
                        Case{2, {{2, 1}, {-4, 46}}, kFlexibleHeight},
                        Case{3, {{100, 1}, {-4, 46}}, kFlexibleLeftMargin | kFlexibleHeight},
                        Case{4, {{50, 1}, {-4, 46}}, kFlexibleHeight}, Case{5, {{2, 24}, {94, -2}}, kFlexibleHeight}}) {
    auto line = addLineOfType(*view, c.type, 2, Color::rgb(0, 0, 0, 1), insets);
    EXPECT_EQ(line->frame(), c.frame) << c.type;
    EXPECT_EQ(line->autoresizingMask, c.mask) << c.type;
    // A line must not take touches meant for the view beneath it.
    EXPECT_FALSE(line->userInteractionEnabled);
  }
  // An unknown type gets an empty frame and no error, but the line is still added: six from the
  // table and this one make 7 subviews.
  auto none = addLineOfType(*view, 7, 2, Color::rgb(0, 0, 0, 1));
  EXPECT_EQ(none->frame(), (Rect{}));
  EXPECT_EQ(view->subviews().size(), 7u);
}

TEST_F(ViewGeometryTest, Shadow) {
  auto view = View::make();
  addShadowOpacity(*view, 0.3);
  const Layer& l = view->layer();
  // The expected value is 0.3f because the float nearest to 0.3 differs from the double, and the
  // comparison is exact.
  EXPECT_EQ(l.shadowOpacity, 0.3f);
  EXPECT_EQ(l.shadowRadius, 7.5);
  EXPECT_EQ(l.shadowOffset, (Size{0, 0}));
  EXPECT_TRUE(l.shouldRasterize);
  // The cached bitmap uses the screen's scale set in SetUp; at scale 1 it would look blurred on
  // this screen.
  EXPECT_EQ(l.rasterizationScale, 3);
  ASSERT_TRUE(l.shadowColor);
}

// std::get throws when the value holds another kind, so a wrongly typed animation value fails the
// test.
double number(const platform::ui::kit::LayerValue& v) { return std::get<double>(v); }

TEST_F(ViewGeometryTest, AnimationsAreRecordedOnTheLayer) {
  auto view = View::make();
  qm_shakeAnimation(*view);
  qm_startWiggleAnimation(*view);
  qm_startWiggleAnimation(*view);  // replaces the running wiggle
  qm_startRandomPulsingAnimationWithPulseDuration(*view, 0.2, 0.5);
  const auto& added = view->layer().animations();
  // The second wiggle takes the place of the first, so four calls leave three animations: shake,
  // wiggle and pulse, in that order.
  ASSERT_EQ(added.size(), 3u);

  const Animation& shake = added[0].animation;
  // Without a key, an animation cannot be found or replaced by name, so the shake is read by its
  // index.
  EXPECT_FALSE(added[0].key);
  EXPECT_EQ(shake.keyPath, "transform.rotation.z");
  EXPECT_EQ(number(shake.values[1]), 0.0872664600610733);
  EXPECT_EQ(number(shake.values[2]), -0.0872664600610733);
  EXPECT_EQ(shake.duration, 0.2);

  const Animation* wiggle = view->layer().animationForKey("wiggleAnimation");
  ASSERT_TRUE(wiggle);
  EXPECT_EQ(number(wiggle->values[0]), 0.06981317007977318);
  EXPECT_EQ(wiggle->keyTimes, (std::vector<double>{0, 0.08, 0.16, 0.24, 0.4, 1.0}));
  EXPECT_TRUE(wiggle->autoreverses);
  // The wiggle has no end of its own; it runs until it is removed.
  EXPECT_TRUE(std::isinf(wiggle->repeatCount));

  const Animation& pulse = added[2].animation;
  // Eleven values make ten steps of 0.2 seconds each, hence the duration of 2.
  ASSERT_EQ(pulse.values.size(), 11u);
  EXPECT_DOUBLE_EQ(pulse.duration, 2.0);
  EXPECT_EQ(pulse.calculationMode, "paced");
  // Odd entries are random, so they are checked by range: the lowest is 1 − 0.5 × 99 / 100 =
  // 0.505, just above the bound. Even entries return to full opacity between the dips.
  for (size_t i = 0; i < pulse.values.size(); ++i) {
    const double v = number(pulse.values[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(v, 1.0);
    } else {
      EXPECT_TRUE(v > 0.5 && v <= 1.0) << v;  // 1 - 0.5 × r / 100, r in 0…99
    }
  }
}

TEST_F(ViewGeometryTest, PulsingScalesTheCurrentTransformUntilStopped) {
  auto view = View::make();
  // The translation of 5 shows what happens to an earlier transform: it is gone from the end
  // value.
  view->setTransform({1, 0, 0, 1, 5, 0});
  // The records are kept for the whole View class, so those of earlier tests have to be cleared
  // before counting.
  View::clearRecordedAnimations();
  qm_startPulsingAnimation(*view);
  const auto records = View::recordedAnimations();
  // An instant animation comes first, then the repeating one of half a second.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].duration, 0);
  EXPECT_EQ(records[1].duration, 0.5);
  EXPECT_TRUE(records[1].options & platform::ui::kit::kAnimationRepeat);
  EXPECT_EQ(view->transform(), (AffineTransform{0.96, 0, 0, 0.96, 0, 0}));  // from identity
  View::stopRepeatingAnimations();
  EXPECT_EQ(view->transform(), (AffineTransform{0.96, 0, 0, 0.96, 0, 0}));  // the first had finished
}

TEST_F(ViewGeometryTest, KeyPathAnimationStartsWhereTheLayerIsShown) {
  auto layer = Layer::make();
  layer->opacity = 1;
  qm_addAnimationWithKeyPath(*layer, "opacity", 0.5);
  // The layer takes its final value at once; the animation only shows the way there from 1, so
  // nothing jumps back when it ends.
  EXPECT_EQ(layer->opacity, 0.5);
  const Animation* first = layer->animationForKey("opacity");
  ASSERT_TRUE(first);
  EXPECT_EQ(number(*first->fromValue), 1);
  EXPECT_EQ(number(*first->toValue), 0.5);
  EXPECT_EQ(first->duration, 0.25);

  // A second change while the first runs starts from the presented value, not the model's.
  qm_addAnimationWithKeyPath(*layer, "opacity", 0.2);
  // The key path serves as the key, so the new animation replaces the running one. That is why it
  // is looked up again and the pointer in first is not used after this call.
  ASSERT_EQ(layer->animations().size(), 1u);
  EXPECT_EQ(number(*layer->animationForKey("opacity")->fromValue), 1);

  // Unknown key paths and values of the wrong kind change nothing.
  qm_addAnimationWithKeyPath(*layer, "opacity", Point{1, 1});
  qm_addAnimationWithKeyPath(*layer, "zPosition", 1.0);
  EXPECT_EQ(layer->opacity, 0.2);
  EXPECT_EQ(layer->animations().size(), 1u);

  // With actions disabled the value is set and nothing is animated.
  platform::ui::kit::Transaction::begin();
  // The setting is made inside a begin and commit pair, so the commit has to follow before other
  // tests animate.
  platform::ui::kit::Transaction::setDisableActions(true);
  qm_addAnimationWithKeyPath(*layer, "cornerRadius", 4.0);
  platform::ui::kit::Transaction::commit();
  EXPECT_EQ(layer->cornerRadius, 4);
  EXPECT_FALSE(layer->animationForKey("cornerRadius"));
}

TEST_F(ViewGeometryTest, ScrollEdges) {
  auto scroll = ScrollView::make({{0, 0}, {50, 100}});
  scroll->contentSize = {500, 1000};
  struct Case {
    QMScrollDirection direction;
    Point target;
    double pages;
    bool near;
  };
  // The distance left to the edge is compared with pages × the visible length, and an equal
  // distance counts as near. Toward the bottom, 1000 − 850 − 100 = 50 is within 100, but 799
  // leaves 101. Toward the right, 500 − 400 − 50 = 50 equals one page of width. With 0 pages the
  // 50 left is too far, and no direction is never near.
  for (const Case& c : {Case{QMScrollDirection::towardBottom, {0, 850}, 1, true},
                        Case{QMScrollDirection::towardBottom, {0, 799}, 1, false},
                        Case{QMScrollDirection::towardTop, {0, 100}, 1, true},
                        Case{QMScrollDirection::towardTop, {0, 101}, 1, false},
                        Case{QMScrollDirection::towardRight, {400, 0}, 1, true},
                        Case{QMScrollDirection::towardLeft, {60, 0}, 1, false},
                        Case{QMScrollDirection::towardBottom, {0, 850}, 0, false},
                        Case{QMScrollDirection::none, {0, 0}, 5, false}}) {
    EXPECT_EQ(nearEdgeInDirection(*scroll, c.direction, c.target, c.pages), c.near)
        << static_cast<int>(c.direction) << " " << c.target.x << "," << c.target.y;
  }
  // A scroll view without size or content is near no edge, though its target is at 0.
  EXPECT_FALSE(nearEdgeInDirection(*ScrollView::make(), QMScrollDirection::towardTop, {0, 0}, 1));
  // A positive vertical pan velocity means the finger moves down, which brings the content's top
  // into view.
  scroll->panVelocity = {0, 12};
  EXPECT_TRUE(isScrollingVerticallyTowardOrigin(*scroll));
}

TEST_F(ViewGeometryTest, TextIsMeasuredAndSnapshotOnThePixelGrid) {
  const platform::ui::Font font = platform::ui::Font::system(15);
  const Rect one = qm_boundingRectForWidth("Hello", 1000, font);
  EXPECT_EQ(one.origin, (Point{0, 0}));
  EXPECT_GT(one.size.width, 0);
  // The width is a whole number of pixels, since three times it is an integer at scale 3.
  EXPECT_DOUBLE_EQ(one.size.width * 3, std::round(one.size.width * 3));
  const Rect wrapped = qm_boundingRectForWidth("Hello there, this wraps onto lines", 60, font);
  EXPECT_LE(wrapped.size.width, 60);
  EXPECT_GT(wrapped.size.height, one.size.height);

  // An attributed string is measured in its own font attribute (12 points without one; the
  // largest when runs differ).
  const auto attributes = [](double size) {
    return platform::dict({{platform::ui::kFontAttributeName,
                            std::make_shared<platform::ui::FontObject>(platform::ui::Font::system(size))}});
  };
  EXPECT_EQ(qm_boundingRectForWidth(platform::AttributedString(u"Hello", attributes(15)), 1000), one);
  EXPECT_EQ(qm_boundingRectForWidth(platform::AttributedString(u"Hello"), 1000),
            qm_boundingRectForWidth("Hello", 1000, platform::ui::Font::system(12)));
  // The first letter is set at 30 points and the rest at 15, yet the whole string is measured at
  // 30, so the result can be too large but does not cut the big letter.
  auto mixed = std::make_shared<platform::MutableAttributedString>(u"Hello", attributes(15));
  mixed->setAttributes(attributes(30), {0, 1});
  EXPECT_EQ(qm_boundingRectForWidth(*mixed, 1000), qm_boundingRectForWidth("Hello", 1000, platform::ui::Font::system(30)));

  auto image = qm_imageWithFont("Hello", font);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale(), 3);
  // Empty text has nothing to draw, so there is no image.
  EXPECT_FALSE(qm_imageWithFont("", font));
}

}  // namespace
}  // namespace widgetsupport
