// The imperative interface kit as data: views (`UIView`, `UIScrollView`) over layers (`CALayer`,
// `CAShapeLayer`) with frame, bounds, position, anchor point, transform, mask and sublayers;
// bezier paths as lists of elements; layer and view animations recorded, never played. What
// the interface kit's geometry, decoration and animation helpers work on.
//
// Nothing is drawn and no time passes: an animation added to a layer stays "running" until it
// is removed, and the presentation value of a key path with a running animation is that
// animation's start value. A view animation applies its changes at once; a finite one completes
// (finished) before `animate` returns, a repeating one completes (not finished) only when
// `View::stopRepeatingAnimations` ends it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"
#include "platform/runtime/geometry.h"

namespace platform::ui::kit {

/// `CGRectGetMaxX` and friends, and `CGAffineTransform` arithmetic.
[[nodiscard]] inline double maxX(const Rect& r) { return r.origin.x + r.size.width; }
[[nodiscard]] inline double maxY(const Rect& r) { return r.origin.y + r.size.height; }
[[nodiscard]] Point applyTransform(const AffineTransform& t, Point p);
/// `CGAffineTransformConcat(a, b)`: a, then b.
[[nodiscard]] AffineTransform concat(const AffineTransform& a, const AffineTransform& b);
[[nodiscard]] AffineTransform scaleTransform(const AffineTransform& t, double sx, double sy);
[[nodiscard]] bool isIdentity(const AffineTransform& t);

/// A path as the list of its elements (`UIBezierPath`). Angles in radians, clockwise on screen.
struct BezierPath {
  struct Element {
    enum class Kind { Move, Line, Arc, Close };
    Kind kind = Kind::Move;
    Point point;  // move, line: the end; arc: the centre
    double radius = 0, startAngle = 0, endAngle = 0;
    bool clockwise = true;
    friend bool operator==(const Element&, const Element&) = default;
  };
  std::vector<Element> elements;

  void moveTo(Point p) { elements.push_back({Element::Kind::Move, p, 0, 0, 0, true}); }
  void lineTo(Point p) { elements.push_back({Element::Kind::Line, p, 0, 0, 0, true}); }
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
    elements.push_back({Element::Kind::Arc, center, radius, startAngle, endAngle, clockwise});
  }
  void close() { elements.push_back({Element::Kind::Close, {}, 0, 0, 0, true}); }
  /// `bezierPathWithRoundedRect:byRoundingCorners:cornerRadii:`: corners from `RectCorner`, each
  /// rounded with radius min(radii.width, half the shorter side).
  [[nodiscard]] static BezierPath roundedRect(Rect rect, unsigned corners, Size radii);
  friend bool operator==(const BezierPath&, const BezierPath&) = default;
};

enum RectCorner : unsigned { kTopLeft = 1, kTopRight = 2, kBottomLeft = 4, kBottomRight = 8, kAllCorners = 15 };

/// A value a layer's animatable key path holds: a number, a point, a size, a rectangle or a
/// colour (null is no colour).
using LayerValue = std::variant<double, Point, Size, Rect, Ref<Color>>;

/// `CABasicAnimation` and `CAKeyframeAnimation` as a record.
struct Animation {
  enum class Kind { Basic, Keyframe };
  Kind kind = Kind::Basic;
  std::string keyPath;
  std::optional<LayerValue> fromValue, toValue;  // basic
  std::vector<LayerValue> values;                // keyframe
  std::vector<double> keyTimes;
  std::string calculationMode = "linear";  // "linear", "cubic", "paced", ...
  std::string timingFunction = "default";
  double duration = 0;
  bool autoreverses = false;
  double repeatCount = 0;  // infinity: for ever
};

/// `CATransaction`: a per-thread stack of settings. Outside any transaction the defaults hold
/// (actions enabled, duration 0.25).
class Transaction {
 public:
  static void begin();
  static void commit();
  [[nodiscard]] static bool disableActions();
  static void setDisableActions(bool disable);
  [[nodiscard]] static double animationDuration();
  static void setAnimationDuration(double duration);
};

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  [[nodiscard]] static std::shared_ptr<Layer> make();
  virtual ~Layer() = default;

  Rect bounds;
  Point position;
  Point anchorPoint{0.5, 0.5};
  AffineTransform transform;  // the affine part of the layer's transform
  double opacity = 1, cornerRadius = 0, borderWidth = 0;
  Ref<Color> backgroundColor, borderColor;
  Ref<Color> shadowColor;
  Size shadowOffset{0, -3};
  double shadowRadius = 3;
  float shadowOpacity = 0;
  bool shouldRasterize = false;
  double rasterizationScale = 1;
  std::shared_ptr<Layer> mask;

  /// The bounds placed by position and anchor point; with a transform, the bounding box of the
  /// transformed bounds. Setting it
  /// sets the bounds' size and the position for the current anchor point (transform ignored).
  [[nodiscard]] Rect frame() const;
  void setFrame(const Rect& frame);

  [[nodiscard]] std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }
  [[nodiscard]] const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  void addSublayer(const std::shared_ptr<Layer>& layer);
  void removeFromSuperlayer();

  /// `convertPoint:toLayer:` (null: the root's space).
  [[nodiscard]] Point convertPointToLayer(Point point, const Layer* layer) const;

  /// The value of an animatable key path ("position", "bounds", "anchorPoint", "opacity",
  /// "cornerRadius", "borderWidth", "shadowOpacity", "shadowRadius", "backgroundColor",
  /// "borderColor", "shadowColor"); null for another one.
  [[nodiscard]] std::optional<LayerValue> valueForKeyPath(const std::string& keyPath) const;
  /// Sets it; false (nothing set) for another key path or a value of the wrong kind.
  bool setValueForKeyPath(const std::string& keyPath, const LayerValue& value);
  /// The presentation layer's value: the start of the running animation of that key path (the
  /// latest added), else the model value.
  [[nodiscard]] std::optional<LayerValue> presentationValueForKeyPath(const std::string& keyPath) const;
  /// `actionForKey:`: the implicit animation of an animatable key path, a basic animation with
  /// the current transaction's duration; null when the transaction disables actions or the key
  /// path is not animatable.
  [[nodiscard]] std::optional<Animation> actionForKey(const std::string& key) const;

  struct AddedAnimation {
    std::optional<std::string> key;
    Animation animation;
  };
  /// Adds a running animation; one under a key replaces the running one of that key.
  void addAnimation(Animation animation, std::optional<std::string> key);
  [[nodiscard]] const std::vector<AddedAnimation>& animations() const { return animations_; }
  [[nodiscard]] const Animation* animationForKey(const std::string& key) const;
  void removeAnimationForKey(const std::string& key);
  void removeAllAnimations() { animations_.clear(); }

 protected:
  Layer() = default;

 private:
  std::weak_ptr<Layer> superlayer_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::vector<AddedAnimation> animations_;
};

class ShapeLayer final : public Layer {
 public:
  [[nodiscard]] static std::shared_ptr<ShapeLayer> make();
  BezierPath path;
  Ref<Color> strokeColor, fillColor;  // the fill defaults to opaque black, as the platform's
  double lineWidth = 1;
  LineCap lineCap = LineCap::Butt;

 private:
  ShapeLayer() = default;
};

enum class SizeClass { Unspecified, Compact, Regular };

enum AutoresizingMask : unsigned {
  kFlexibleNone = 0,
  kFlexibleLeftMargin = 1,
  kFlexibleWidth = 2,
  kFlexibleRightMargin = 4,
  kFlexibleTopMargin = 8,
  kFlexibleHeight = 16,
  kFlexibleBottomMargin = 32,
};

enum ViewAnimationOptions : unsigned {
  kAnimationRepeat = 1 << 3,
  kAnimationAutoreverse = 1 << 4,
  kAnimationBeginFromCurrentState = 1 << 2,
};

/// The width of the readable content guide on a regular-width view (the platform's width for
/// the default text size).
inline constexpr double kReadableContentWidth = 672;

class View : public std::enable_shared_from_this<View> {
 public:
  [[nodiscard]] static std::shared_ptr<View> make(Rect frame = {});
  virtual ~View() = default;

  [[nodiscard]] Layer& layer() const { return *layer_; }
  [[nodiscard]] const std::shared_ptr<Layer>& layerPointer() const { return layer_; }

  [[nodiscard]] Rect frame() const { return layer_->frame(); }
  void setFrame(const Rect& frame) { layer_->setFrame(frame); }
  [[nodiscard]] Rect bounds() const { return layer_->bounds; }
  void setBounds(const Rect& bounds) { layer_->bounds = bounds; }
  [[nodiscard]] Point center() const { return layer_->position; }
  void setCenter(Point center) { layer_->position = center; }
  [[nodiscard]] AffineTransform transform() const { return layer_->transform; }
  void setTransform(const AffineTransform& transform) { layer_->transform = transform; }

  bool hidden = false;
  bool userInteractionEnabled = true;
  Ref<Color> backgroundColor;
  unsigned autoresizingMask = kFlexibleNone;
  EdgeInsets safeAreaInsets;
  EdgeInsets layoutMargins{8, 8, 8, 8};
  /// The horizontal size class of the view's traits; unspecified inherits the superview's, and
  /// compact at the root.
  SizeClass horizontalSizeClass = SizeClass::Unspecified;
  [[nodiscard]] SizeClass effectiveHorizontalSizeClass() const;
  /// The readable content guide's layout frame: the bounds inset by the layout margins, at most
  /// `kReadableContentWidth` wide on a regular-width view, centred.
  [[nodiscard]] Rect readableContentGuideLayoutFrame() const;

  /// `sizeThatFits:`: the current bounds size unless a function is set (a subclass's answer).
  [[nodiscard]] Size sizeThatFits(Size size) const { return sizeThatFits_ ? sizeThatFits_(size) : bounds().size; }
  void setSizeThatFits(std::function<Size(Size)> f) { sizeThatFits_ = std::move(f); }

  [[nodiscard]] std::shared_ptr<View> superview() const { return superview_.lock(); }
  [[nodiscard]] const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();

  /// `animateWithDuration:delay:options:animations:completion:` (see the file comment).
  static void animate(double duration, double delay, unsigned options, const std::function<void()>& animations,
                      std::function<void(bool)> completion);
  struct AnimationRecord {
    double duration = 0;
    unsigned options = 0;
  };
  /// The view animations started on this thread, oldest first.
  [[nodiscard]] static std::vector<AnimationRecord> recordedAnimations();
  static void clearRecordedAnimations();
  /// Ends the repeating view animations of this thread: their completions run, not finished.
  static void stopRepeatingAnimations();

 protected:
  View();

 private:
  std::shared_ptr<Layer> layer_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::function<Size(Size)> sizeThatFits_;
};

class ScrollView final : public View {
 public:
  [[nodiscard]] static std::shared_ptr<ScrollView> make(Rect frame = {});
  Point contentOffset;
  Size contentSize;
  /// The pan gesture's velocity (points per second).
  Point panVelocity;

 private:
  ScrollView() = default;
};

}  // namespace platform::ui::kit
