// View geometry, animation and decoration helpers.
#include "widgetsupport/ui/view_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "platform/app/device.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"
#include "widgetsupport/ui/color_extensions.h"

namespace widgetsupport {

using platform::Color;
using platform::Ref;
using platform::ui::kit::Animation;
using platform::ui::kit::BezierPath;
using platform::ui::kit::LayerValue;
using platform::ui::kit::SizeClass;
using platform::ui::kit::Transaction;

namespace {

double screenScale() { return platform::Screen::mainScreen().scale; }

Ref<Color> clearColor() { return Color::rgb(0, 0, 0, 0); }

}  // namespace

Point QMSanitizedPoint(Point p) {
  // The axes are treated separately: a NaN or infinite coordinate becomes 0 and the other is kept.
  return {std::isfinite(p.x) ? p.x : 0, std::isfinite(p.y) ? p.y : 0};
}

Size QMSanitizedSize(Size s) {
  // A finite size is returned unchanged, even with a negative side. Negatives are zeroed just when
  // the other side is not finite: (-5, 10) stays, while (-5, NaN) becomes (0, 0).
  if (std::isfinite(s.width) && std::isfinite(s.height)) return s;
  auto clean = [](double v) { return std::isfinite(v) && v >= 0 ? v : 0; };
  return {clean(s.width), clean(s.height)};
}

double QMRoundToPixel(double value) {
  const double s = screenScale();
  // At scale 3, 10.4 is 31.2 pixels, which rounds to 31 and gives about 10.33 points.
  return std::round(value * s) / s;
}

double QMCeilToPixel(double value) {
  const double s = screenScale();
  const double x = value * s;
  // The tolerance stops floating-point noise from adding a pixel: at scale 2, 10.00001 is 20.00002
  // pixels and gives 10, where a plain ceil would give 10.5.
  return (x - std::floor(x) < 0.0001 ? std::round(x) : std::ceil(x)) / s;
}

double QMFloorToPixel(double value) {
  const double s = screenScale();
  const double x = value * s;
  // Mirrors the tolerance of QMCeilToPixel: at scale 2, 9.99999 is 19.99998 pixels and gives 10,
  // where a plain floor would give 9.5.
  return (x - std::floor(x) > 0.9999 ? std::round(x) : std::floor(x)) / s;
}

Rect QMRectPixelAligned(Rect r) {
  // The size is rounded up by itself, not from the far edge. At scale 1, x 0.4 and width 10 become
  // 0 and 10, so the right edge moves from 10.4 to 10.
  return {{QMFloorToPixel(r.origin.x), QMFloorToPixel(r.origin.y)},
          {QMCeilToPixel(r.size.width), QMCeilToPixel(r.size.height)}};
}

// Framing.

double qm_frameX(const View& v) { return v.frame().origin.x; }
double qm_frameY(const View& v) { return v.frame().origin.y; }
double qm_frameWidth(const View& v) { return v.frame().size.width; }
double qm_frameHeight(const View& v) { return v.frame().size.height; }
double qm_frameRight(const View& v) { return platform::ui::kit::maxX(v.frame()); }
double qm_frameBottom(const View& v) { return platform::ui::kit::maxY(v.frame()); }
Point qm_position(const View& v) { return v.layer().position; }
Point qm_anchorPoint(const View& v) { return v.layer().anchorPoint; }
void qm_setPosition(View& v, Point position) { v.layer().position = QMSanitizedPoint(position); }
// Changing the anchor alone shifts the view, because the position stays put.
// qm_setAnchorPointAndDoNotMove makes up for that shift.
void qm_setAnchorPoint(View& v, Point anchorPoint) { v.layer().anchorPoint = QMSanitizedPoint(anchorPoint); }

// Converts an origin to the layer's position, which is where the anchor point lies. Origin (10,
// 20) with size 100 by 40 and anchor (0.5, 0.5) gives position (60, 40). The transform plays no
// part.
void qm_setOrigin(View& v, Point origin) {
  const Layer& l = v.layer();
  qm_setPosition(v, {origin.x + l.anchorPoint.x * l.bounds.size.width, origin.y + l.anchorPoint.y * l.bounds.size.height});
}

void qm_setX(View& v, double x) {
  const Layer& l = v.layer();
  qm_setPosition(v, {x + l.anchorPoint.x * l.bounds.size.width, l.position.y});
}

void qm_setY(View& v, double y) {
  const Layer& l = v.layer();
  qm_setPosition(v, {l.position.x, y + l.anchorPoint.y * l.bounds.size.height});
}

void qm_setSize(View& v, Size size) {
  Layer& l = v.layer();
  // The origin must be worked out before the bounds change, because it depends on the old size.
  // With position x 60, anchor 0.5 and width 100 it is 10; after widening to 200, qm_setOrigin
  // moves the position to 110 and the left edge stays.
  const Point origin{l.position.x - l.anchorPoint.x * l.bounds.size.width,
                     l.position.y - l.anchorPoint.y * l.bounds.size.height};
  l.bounds = {l.bounds.origin, QMSanitizedSize(size)};
  qm_setOrigin(v, origin);
}

void qm_setWidth(View& v, double width) { qm_setSize(v, {width, v.bounds().size.height}); }
void qm_setHeight(View& v, double height) { qm_setSize(v, {v.bounds().size.width, height}); }

void qm_setCenter(View& v, Point c) {
  const Rect f = v.frame();
  const double w = f.size.width, h = f.size.height;
  // Rounds the leading edges, not the centre, so that the view starts on a pixel. At scale 1,
  // width 25 centred at 50 starts at 37.5; that rounds to 38 and the centre becomes 50.5.
  v.setCenter(QMSanitizedPoint({w / 2 + QMRoundToPixel(c.x - w / 2), h / 2 + QMRoundToPixel(c.y - h / 2)}));
}

// The current y passes through qm_setCenter too, so an unaligned vertical position is snapped as
// well.
void qm_setCenterX(View& v, double x) { qm_setCenter(v, {x, v.center().y}); }
void qm_setCenterY(View& v, double y) { qm_setCenter(v, {v.center().x, y}); }

void qm_setFrameRight(View& v, double right) {
  Rect f = v.frame();
  // Moves the view without resizing it. A NaN edge makes the frame invalid, and qm_setFrame then
  // leaves the view alone.
  f.origin.x = right - f.size.width;
  qm_setFrame(v, f);
}

void qm_setFrameBottom(View& v, double bottom) {
  Rect f = v.frame();
  f.origin.y = bottom - f.size.height;
  qm_setFrame(v, f);
}

bool qm_isValidFrame(Rect f) {
  // Rejects NaN but accepts infinities, which the setters then turn into 0.
  return !std::isnan(f.origin.x) && !std::isnan(f.origin.y) && !std::isnan(f.size.width) && !std::isnan(f.size.height);
}

void qm_setFrame(View& v, Rect frame) {
  // A NaN anywhere leaves the whole frame as it was, rather than applying the parts that are
  // valid.
  if (!qm_isValidFrame(frame)) return;
  v.setFrame({QMSanitizedPoint(frame.origin), QMSanitizedSize(frame.size)});
}

void setBoundsAndCenterWithFrame(View& v, Rect frame) {
  if (!qm_isValidFrame(frame)) return;
  // Works through bounds and centre, so the view's transform does not enter the arithmetic. The
  // bounds origin is reset to zero, which discards any scrolled offset.
  v.setBounds({{0, 0}, QMSanitizedSize(frame.size)});
  v.setCenter(QMSanitizedPoint(
      {frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2}));
}

namespace {

// Gives the frame, at the view's current size, whose anchor `a` falls on `p`. With p (100, 50), a
// (1, 0) and size 40 by 20, the origin is (60, 50).
Rect frameAt(const View& v, Point p, Point a) {
  const Size size = v.frame().size;
  return {{p.x - a.x * size.width, p.y - a.y * size.height}, size};
}

}  // namespace

void qm_setFrameUsingPosition(View& v, Point position, Point anchorPoint) {
  Rect f = frameAt(v, position, anchorPoint);
  // Rounds the origin alone and keeps the size, whereas the aligned variant below floors the
  // origin and rounds the size up.
  f.origin = {QMRoundToPixel(f.origin.x), QMRoundToPixel(f.origin.y)};
  qm_setFrame(v, f);
}

void qm_setFrameAlignedUsingPosition(View& v, Point position, Point anchorPoint) {
  qm_setFrame(v, QMRectPixelAligned(frameAt(v, position, anchorPoint)));
}

Rect qm_safeArea(const View& v) {
  const Rect b = v.bounds();
  const EdgeInsets i = v.safeAreaInsets;
  // The result is in the view's own bounds coordinates, so a shifted bounds origin carries over.
  // It is not clamped: insets larger than the bounds give a negative size.
  return {{b.origin.x + i.left, b.origin.y + i.top},
          {b.size.width - i.left - i.right, b.size.height - i.top - i.bottom}};
}

Size qm_enforcedSizeThatFits(const View& v, Size size) {
  const Size fits = v.sizeThatFits(size);
  // The view's wish is capped by the offer, and a negative offer counts as 0. A wish of 120 by 30
  // with 100 by 50 offered gives 100 by 30.
  return {std::min(fits.width, std::max(0.0, size.width)), std::min(fits.height, std::max(0.0, size.height))};
}

void qm_setSizeToEnforcedSizeThatFits(View& v, Size size) { qm_setSize(v, qm_enforcedSizeThatFits(v, size)); }

std::shared_ptr<View> debugViewWithFrame(Rect frame, const Ref<Color>& color) {
  auto view = View::make(frame);
  // Touches must pass through to the views below the debug outline.
  view->userInteractionEnabled = false;
  view->backgroundColor = clearColor();
  view->layer().borderColor = color;
  view->layer().borderWidth = 1;
  return view;
}

// Moves the position by the distance between the old and new anchors, so the view stays where it
// is. For a 100 by 100 view without a transform, going from anchor 0.5 to 0 takes position 50 to
// 50 - 50 + 0 = 0.
void qm_setAnchorPointAndDoNotMove(View& v, Point p) {
  Layer& l = v.layer();
  const Size size = l.bounds.size;
  const auto t = v.transform();
  // The anchors lie in the view's own space but the position in its parent's, so both go through
  // the transform. Any translation in it cancels out, as just their difference is used.
  const Point newPoint = platform::ui::kit::applyTransform(t, {p.x * size.width, p.y * size.height});
  const Point oldPoint =
      platform::ui::kit::applyTransform(t, {l.anchorPoint.x * size.width, l.anchorPoint.y * size.height});
  const Point position{l.position.x - oldPoint.x + newPoint.x, l.position.y - oldPoint.y + newPoint.y};
  // Leaves before either property is touched, so the anchor and position stay consistent.
  if (std::isnan(position.x) || std::isnan(position.y)) return;
  // Both properties change in one transaction with implicit actions off; otherwise the layer could
  // animate between the two states.
  Transaction::begin();
  Transaction::setDisableActions(true);
  l.position = position;
  l.anchorPoint = p;
  Transaction::commit();
}

// Puts the given anchor of the layer at `position` without changing the layer's own anchor. For a
// 100 by 40 layer anchored at its middle, placing (0, 0) at (10, 20) adds (50, 20) and sets the
// position to (60, 40).
void qm_setPosition(View& v, Point position, Point anchorPoint) {
  Layer& l = v.layer();
  const Size size = l.bounds.size;
  const Point wanted{anchorPoint.x * size.width + l.bounds.origin.x, anchorPoint.y * size.height + l.bounds.origin.y};
  const Point own{l.anchorPoint.x * size.width + l.bounds.origin.x, l.anchorPoint.y * size.height + l.bounds.origin.y};
  const auto superlayer = l.superlayer();
  // Measuring in the superlayer takes the layer's transform into account. Without a superlayer,
  // the offset is measured in the layer's own space.
  const Layer* space = superlayer ? superlayer.get() : &l;
  const Point a = l.convertPointToLayer(wanted, space);
  const Point b = l.convertPointToLayer(own, space);
  Point next{position.x + (b.x - a.x), position.y + (b.y - a.y)};
  if (std::isnan(next.x)) next.x = 0;
  if (std::isnan(next.y)) next.y = 0;
  l.position = next;
}

// Readable content guide.

namespace {

bool isRegular(const View& v) { return v.effectiveHorizontalSizeClass() == SizeClass::Regular; }

// Grows the rectangle outwards to whole points. Unlike QMRectPixelAligned it rounds both edges, so
// the result covers the input: x 0.4 and width 10 become 0 and 11.
Rect integral(Rect r) {
  const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
  const double x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

}  // namespace

double qm_readableContentWidth(const View& v) {
  return isRegular(v) ? v.readableContentGuideLayoutFrame().size.width : v.bounds().size.width;
}

Rect qm_readableContentFrame(const View& v) {
  Rect b = v.bounds();
  if (!isRegular(v)) return b;
  const double width = qm_readableContentWidth(v);
  // Centres the readable column: 1000 wide with a readable width of 672 gives x 164. integral then
  // widens fractional edges to whole points.
  b.origin.x = (b.size.width - width) / 2;
  b.size.width = width;
  return integral(b);
}

EdgeInsets qm_readableContentInsets(const View& v) {
  if (!isRegular(v)) return {};
  const double side = (v.bounds().size.width - qm_readableContentWidth(v)) / 2;
  // The side margin never falls below the safe area: a margin of 164 wins over an inset of 44,
  // while a margin of 20 gives way to it. Top and bottom stay 0.
  return {0, std::max(side, v.safeAreaInsets.left), 0, std::max(side, v.safeAreaInsets.right)};
}

EdgeInsets qm_readableContentInsetsWithInsets(const View& v, EdgeInsets insets) {
  const EdgeInsets readable = qm_readableContentInsets(v);
  // Top and bottom come from the caller; the caller's left and right are ignored.
  return {insets.top, readable.left, insets.bottom, readable.right};
}

bool qm_shouldUseReadableContentWidth(const View& v) {
  // True when the readable column and the layout margins together fill the width. 672 plus margins
  // of 20 on both sides is 712, which falls short of 1000. The small tolerance absorbs rounding
  // errors.
  return isRegular(v) && qm_readableContentWidth(v) + v.layoutMargins.left + v.layoutMargins.right >=
                             v.bounds().size.width - 1.1920928955078125e-07;
}

bool isHiddenOrHasHiddenAncestor(const View& v) {
  // Walks up the superviews until a hidden one is found. A view that is not hidden and has no
  // superview ends the search with false.
  if (v.hidden) return true;
  auto parent = v.superview();
  return parent ? isHiddenOrHasHiddenAncestor(*parent) : false;
}

// Borders.

namespace {

// The path runs along the edge of the bounds, so this relies on maskToRoundedBounds to cut off the
// outer half of the stroke. A width of 1 is stroked at 2, leaving 1 visible.
std::shared_ptr<ShapeLayer> borderLayer(View& v, BezierPath path, const Ref<Color>& color, double width) {
  auto border = ShapeLayer::make();
  border->path = std::move(path);
  border->strokeColor = color;
  border->fillColor = clearColor();
  border->lineWidth = 2 * width;  // half of it lies outside the mask
  border->lineCap = platform::LineCap::Round;
  v.layer().addSublayer(border);
  return border;
}

void maskToRoundedBounds(View& v, unsigned corners, double radius) {
  auto mask = ShapeLayer::make();
  // The mask is made from the current bounds and replaces any earlier one. It does not follow
  // later size changes, so the border has to be rebuilt after a resize.
  mask->path = BezierPath::roundedRect(v.bounds(), corners, {radius, radius});
  v.layer().mask = mask;
}

constexpr double kHalfPi = std::numbers::pi / 2;

}  // namespace

std::shared_ptr<ShapeLayer> addBorderWithRoundCorner(View& v, unsigned corners, double radius,
                                                     const Ref<Color>& borderColor, double borderWidth) {
  maskToRoundedBounds(v, corners, radius);
  // The mask and the border share the same outline. Callers keep the returned layer to hand it to
  // removeBorder.
  return borderLayer(v, BezierPath::roundedRect(v.bounds(), corners, {radius, radius}), borderColor, borderWidth);
}

std::shared_ptr<ShapeLayer> addTopRoundCornerWithRadius(View& v, double r, const Ref<Color>& color, double width) {
  using namespace platform::ui::kit;
  maskToRoundedBounds(v, kTopLeft | kTopRight, r);
  const double w = v.bounds().size.width, h = v.bounds().size.height;
  BezierPath path;
  // Starts at the bottom left and ends at the bottom right without closing, so the bottom edge
  // gets no line.
  path.moveTo({0, h});
  path.lineTo({0, r});
  // With y pointing down, the angle pi is the left point (0, r) and 3 pi / 2 the top point (r, 0),
  // so the arc begins where the line before it ended.
  path.addArc({r, r}, r, 2 * kHalfPi, 3 * kHalfPi, true);
  path.lineTo({w - r, 0});
  path.addArc({w - r, r}, r, 3 * kHalfPi, 4 * kHalfPi, true);
  path.lineTo({w, h});
  return borderLayer(v, std::move(path), color, width);
}

std::shared_ptr<ShapeLayer> addBottomRoundCornerWithRadius(View& v, double r, const Ref<Color>& color, double width) {
  using namespace platform::ui::kit;
  maskToRoundedBounds(v, kBottomLeft | kBottomRight, r);
  const double w = v.bounds().size.width, h = v.bounds().size.height;
  BezierPath path;
  // Runs from the top left down, along the bottom and up to the top right, leaving the top edge
  // open.
  path.moveTo({0, 0});
  path.lineTo({0, h - r});
  // The angle falls from pi to pi / 2, from (0, h - r) to (r, h), so the clockwise flag is false
  // here, unlike in the top variant.
  path.addArc({r, h - r}, r, 2 * kHalfPi, kHalfPi, false);
  path.lineTo({w - r, h});
  path.addArc({w - r, h - r}, r, kHalfPi, 0, false);
  path.lineTo({w, 0});
  return borderLayer(v, std::move(path), color, width);
}

std::shared_ptr<ShapeLayer> addLeftRoundCornerWithRadius(View& v, double r, const Ref<Color>& color, double width) {
  using namespace platform::ui::kit;
  maskToRoundedBounds(v, kTopLeft | kBottomLeft, r);
  const double w = v.bounds().size.width, h = v.bounds().size.height;
  BezierPath path;
  // Starts and ends on the right side, which stays open, and rounds the two left corners with
  // falling angles.
  path.moveTo({w, 0});
  path.lineTo({r, 0});
  path.addArc({r, r}, r, 3 * kHalfPi, 2 * kHalfPi, false);
  path.lineTo({0, h - r});
  path.addArc({r, h - r}, r, 2 * kHalfPi, kHalfPi, false);
  path.lineTo({w, h});
  return borderLayer(v, std::move(path), color, width);
}

void removeBorder(View& v, const std::shared_ptr<Layer>& border) {
  if (border) border->removeFromSuperlayer();
  // The mask is cleared even when `border` is null, and whoever set it.
  v.layer().mask = nullptr;
}

// Lines and shadow.

std::shared_ptr<View> addLineOfType(View& v, int64_t type, double t, const Ref<Color>& color, EdgeInsets insets) {
  using namespace platform::ui::kit;
  const double W = qm_frameWidth(v), H = qm_frameHeight(v);
  Rect frame;
  // An unknown type keeps the zero frame and no resizing flags, and a line view is still added and
  // returned.
  unsigned mask = kFlexibleNone;
  switch (type) {
    case static_cast<int64_t>(QMLineType::top):
      frame = {{0, 0}, {W, t}};
      mask = kFlexibleWidth;
      break;
    case static_cast<int64_t>(QMLineType::bottom):
      frame = {{0, H - t}, {W, t}};
      // The flexible top margin keeps the line at the bottom edge when the view's height changes.
      mask = kFlexibleWidth | kFlexibleTopMargin;
      break;
    case static_cast<int64_t>(QMLineType::left):
      frame = {{0, 0}, {t, H}};
      mask = kFlexibleHeight;
      break;
    case static_cast<int64_t>(QMLineType::right):
      frame = {{W - t, 0}, {t, H}};
      mask = kFlexibleLeftMargin | kFlexibleHeight;
      break;
    case static_cast<int64_t>(QMLineType::verticalCenter):
      // The line ends at the middle instead of straddling it: width 100 and thickness 1 cover x 49
      // to 50.
      frame = {{W / 2 - t, 0}, {t, H}};
      mask = kFlexibleHeight;
      break;
    case static_cast<int64_t>(QMLineType::horizontalCenter):
      frame = {{0, H / 2 - t}, {W, t}};
      mask = kFlexibleHeight;
      break;
    default:
      break;
  }
  // The insets shift and shrink the line: a top line across 320 with 16 on the left and right
  // starts at x 16 and is 288 wide. Top and bottom insets also reduce a horizontal line's
  // thickness.
  frame.origin.x += insets.left;
  frame.origin.y += insets.top;
  frame.size.width -= insets.left + insets.right;
  frame.size.height -= insets.top + insets.bottom;
  auto line = View::make(frame);
  line->userInteractionEnabled = false;
  line->backgroundColor = color;
  line->autoresizingMask = mask;
  v.addSubview(line);
  return line;
}

void addShadowOpacity(View& v, double opacity) {
  Layer& l = v.layer();
  l.shadowColor = QMShadowColor();
  l.shadowOffset = {0, 0};
  l.shadowRadius = 7.5;
  l.shadowOpacity = static_cast<float>(opacity);
  l.shouldRasterize = true;
  // A rasterized layer is cached as a bitmap, which would look blurred on a high-density screen if
  // its scale did not match.
  l.rasterizationScale = screenScale();
}

// Animations.

namespace {

Animation keyframes(std::string keyPath, std::vector<double> values, double duration) {
  Animation a;
  a.kind = Animation::Kind::Keyframe;
  a.keyPath = std::move(keyPath);
  for (double v : values) a.values.emplace_back(v);
  a.duration = duration;
  return a;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

void qm_pulseAnimation(View& v) {
  // The values begin and end at 1.0, so the view returns to its normal size without a jump.
  Animation a = keyframes("transform.scale", {1.0, 1.3, 0.9, 1.05, 1.0}, 0.5);
  a.calculationMode = "cubic";
  v.layer().addAnimation(std::move(a), std::nullopt);
}

void qm_subtlePulseAnimation(View& v) {
  Animation a = keyframes("transform.scale", {1.0, 0.9, 1.0}, 0.25);
  a.calculationMode = "cubic";
  v.layer().addAnimation(std::move(a), std::nullopt);
}

void qm_shakeAnimation(View& v) {
  // Five degrees, as the single-precision value the animation has always used.
  const double d = static_cast<float>(5 * std::numbers::pi / 180);
  Animation a = keyframes("transform.rotation.z", {0, d, -d, d, 0}, 0.2);
  // There must be one time per value, rising from 0 to 1. The swing from d to -d takes a third of
  // the duration, twice as long as the first move away from rest.
  a.keyTimes = {0, 1.0 / 6, 0.5, 5.0 / 6, 1};
  v.layer().addAnimation(std::move(a), std::nullopt);
}

void qm_startWiggleAnimation(View& v) {
  const double d = 4 * std::numbers::pi / 180;
  Animation a = keyframes("transform.rotation.z", {d, -d, d, -d, 0, 0}, 1.0);
  // Swings during the first 0.4 seconds and rests until 1.0. As the animation also plays
  // backwards, the rests meet, so 1.2 seconds of stillness separate the bursts.
  a.keyTimes = {0, 0.08, 0.16, 0.24, 0.4, 1.0};
  a.autoreverses = true;
  a.repeatCount = kInfinity;
  // A fixed key gives the endless animation a name by which it can be found and removed.
  v.layer().addAnimation(std::move(a), "wiggleAnimation");
}

void qm_startRandomPulsingAnimation(View& v) { qm_startRandomPulsingAnimationWithPulseDuration(v, 0.3, 0.94); }

void qm_startRandomPulsingAnimationWithPulseDuration(View& v, double duration, double minScale) {
  // Per thread: an engine is not safe to share, and one per thread draws without a lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<double> values;
  // The count must be odd so that the list ends on an even index with scale 1.0; the repeat then
  // joins up without a jump. Eleven values make ten moves, so a pulse duration of 0.3 gives a
  // 3-second loop.
  constexpr int kCount = 11;
  for (int i = 0; i < kCount; ++i) {
    // Even entries are full size and odd ones a random shrink. With minScale 0.94 the draw of 0 to
    // 99 gives scales from 1.0 down to 0.9406, so minScale itself is not reached.
    values.push_back(i % 2 == 0 ? 1.0 : 1 - (1 - minScale) * percent(generator) / 100.0);
  }
  Animation a = keyframes("transform.scale", std::move(values), (kCount - 1) * duration);
  a.repeatCount = kInfinity;
  a.calculationMode = "paced";
  v.layer().addAnimation(std::move(a), std::nullopt);
}

void qm_startPulsingAnimation(View& v) {
  // The completions may run after the view is gone, so they hold it weakly and do nothing in that
  // case.
  std::weak_ptr<View> weak = v.weak_from_this();
  auto setTransform = [weak](platform::AffineTransform t) {
    if (auto view = weak.lock()) view->setTransform(t);
  };
  // A step of zero duration first resets the transform to identity, and the pulse starts from its
  // completion. The pulse therefore scales from the reset state and not from an earlier pulse's.
  View::animate(0, 0, 0, [&] { v.setTransform({}); },
                [weak, setTransform](bool firstFinished) {
                  auto view = weak.lock();
                  if (!view) return;
                  const auto scaled = platform::ui::kit::scaleTransform(view->transform(), 0.96, 0.96);
                  // Half a second down to 0.96 and half a second back make a one-second cycle. The
                  // animations block captures locals by reference, so it has to run before this
                  // call returns.
                  View::animate(
                      0.5, 0,
                      platform::ui::kit::kAnimationBeginFromCurrentState | platform::ui::kit::kAnimationRepeat |
                          platform::ui::kit::kAnimationAutoreverse,
                      [&] { setTransform(scaled); },
                      [firstFinished, setTransform](bool) {
                        if (!firstFinished) setTransform({});
                      });
                });
}

void qm_addAnimationWithKeyPath(Layer& layer, const std::string& keyPath, const LayerValue& value) {
  // The action for backgroundColor serves as the template: its settings are copied to the new
  // animation and just the key path and end values are replaced. Without an action, the value
  // changes unanimated.
  const std::optional<Animation> templateAnimation = layer.actionForKey("backgroundColor");
  bool running = false;
  for (const auto& added : layer.animations()) running = running || added.animation.keyPath == keyPath;
  // While the key path is already animating, the start is the value on screen, so the new
  // animation takes over without a jump. This must be read before setValueForKeyPath replaces the
  // layer's value.
  const std::optional<LayerValue> from =
      running ? layer.presentationValueForKeyPath(keyPath) : layer.valueForKeyPath(keyPath);
  // If the key path has no current value, nothing is set; if the layer refuses the new one, no
  // animation is added.
  if (!from || !layer.setValueForKeyPath(keyPath, value)) return;
  if (!templateAnimation) return;
  Animation animation = *templateAnimation;
  animation.keyPath = keyPath;
  animation.fromValue = from;
  animation.toValue = value;
  layer.addAnimation(std::move(animation), keyPath);
}

// Scroll geometry.

bool nearEdgeInDirection(const ScrollView& v, QMScrollDirection direction, Point target, double pages) {
  const Rect b = v.bounds();
  if (pages <= 0 || b == Rect{} || direction == QMScrollDirection::none) return false;
  const bool vertical = direction == QMScrollDirection::towardTop || direction == QMScrollDirection::towardBottom;
  const double extent = vertical ? b.size.height : b.size.width;
  const double offset = vertical ? target.y : target.x;
  const double content = vertical ? v.contentSize.height : v.contentSize.width;
  const bool towardOrigin = direction == QMScrollDirection::towardTop || direction == QMScrollDirection::towardLeft;
  // This is the distance left to the end being approached. With height 800, content 3000 and
  // target y 1400, 800 remain toward the bottom: near for 1 page, not for 0.5. Overscrolling makes
  // it negative, which also counts as near.
  const double distance = towardOrigin ? offset : content - extent - offset;
  return distance <= pages * extent;
}

// A finger moving down has positive y velocity and pulls the content toward its top. At rest the
// answer is false.
bool isScrollingVerticallyTowardOrigin(const ScrollView& v) { return v.panVelocity.y > 0; }

// Strings.

Rect qm_boundingRectForWidth(const std::string& text, double width, platform::ui::Font font) {
  const Size size = platform::ui::sizeThatFits(platform::ui::View::text(text).font(font), {width, std::nullopt});
  // Rounding the size up to whole pixels keeps the last line or glyph from being cut off.
  return QMRectPixelAligned({{0, 0}, size});
}

// Measures the whole string in one font, the largest of its runs and the heavier on equal size. A
// 12-point bold run beside a 14-point regular one is measured entirely as 14-point regular.
Rect qm_boundingRectForWidth(const platform::AttributedString& text, double width) {
  constexpr double kDefaultFontSize = 12;  // an attributed string without a font attribute
  platform::ui::Font font = platform::ui::Font::system(kDefaultFontSize);
  bool first = true;
  for (const platform::AttributedString::Run& run : text.runs()) {
    const auto object = platform::cast<platform::ui::FontObject>(run.attributes->objectForKey(platform::ui::kFontAttributeName));
    const platform::ui::Font runFont = object ? object->font() : platform::ui::Font::system(kDefaultFontSize);
    // The first run is taken unconditionally; otherwise the 12-point default would win over text
    // set entirely in 10 points.
    if (first || runFont.size > font.size || (runFont.size == font.size && runFont.weight > font.weight)) font = runFont;
    first = false;
  }
  return qm_boundingRectForWidth(text.string()->utf8(), width, font);
}

Ref<platform::Image> qm_imageWithFont(const std::string& text, platform::ui::Font font) {
  const platform::ui::View view = platform::ui::View::text(text).font(font).fixedSize();
  // The empty proposal sets no width limit, so the image takes the text's natural size.
  const Size size = platform::ui::sizeThatFits(view, {});
  auto canvas = platform::ui::render(view, size, screenScale());
  return canvas ? canvas->image() : nullptr;
}

}  // namespace widgetsupport
