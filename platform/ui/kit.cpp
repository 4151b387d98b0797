// The interface kit's views and layers as data.
#include "platform/ui/kit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform::ui::kit {

// Keeps a tree of views and a parallel tree of layers as plain state, and answers geometry and
// animation queries from it. A point travels between layers by climbing to the root and descending
// again, with one anchor point, transform and position step per level. A view holds its own layer,
// and adding or removing a subview changes the layer tree along with the view tree. Transaction
// settings and recorded view animations are thread-local, so what one thread sets or records does
// not show on another.
Point applyTransform(const AffineTransform& t, Point p) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

// Points multiply as row vectors, so the order of the arguments matters. Moving by (10, 0) and
// then scaling by 2 gives tx = 10 * 2 = 20; scaling first and then moving leaves tx at 10.
AffineTransform concat(const AffineTransform& a, const AffineTransform& b) {
  return {a.a * b.a + a.b * b.c,         a.a * b.b + a.b * b.d,         a.c * b.a + a.d * b.c,
          a.c * b.b + a.d * b.d,         a.tx * b.a + a.ty * b.c + b.tx, a.tx * b.b + a.ty * b.d + b.ty};
}

// The scale is applied before t, so t's own translation is not scaled: with tx = 10 and a scale of
// 2, x = 1 goes to 2 and then to 12.
AffineTransform scaleTransform(const AffineTransform& t, double sx, double sy) {
  return concat(AffineTransform{sx, 0, 0, sy, 0, 0}, t);
}

// The comparison is exact. A rotation that returns to its start with a rounding residue still
// counts as a transform, and frame() then takes its bounding-box route.
bool isIdentity(const AffineTransform& t) { return t == AffineTransform{}; }

namespace {

/// The inverse, or the transform itself when it has none (a singular transform maps nothing back).
AffineTransform inverted(const AffineTransform& t) {
  const double det = t.a * t.d - t.b * t.c;
  // A scale of 0 on one axis makes the determinant 0, and dividing by it would put infinities or
  // NaN into the converted points.
  if (det == 0 || !std::isfinite(det)) return t;
  return {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.ty - t.d * t.tx) / det, (t.b * t.tx - t.a * t.ty) / det};
}

/// A point of the layer's own space in its superlayer's space.
Point toSuperlayer(const Layer& layer, Point p) {
  // The transform acts around the anchor point, so the point is first made relative to it. For
  // bounds of 100 x 50 at the origin, anchor (0.5, 0.5) and position (200, 100), the point (0, 0)
  // becomes (-50, -25) and, without a transform, lands on (150, 75).
  const Point local{p.x - layer.bounds.origin.x - layer.anchorPoint.x * layer.bounds.size.width,
                    p.y - layer.bounds.origin.y - layer.anchorPoint.y * layer.bounds.size.height};
  const Point moved = applyTransform(layer.transform, local);
  return {moved.x + layer.position.x, moved.y + layer.position.y};
}

// Undoes the steps of toSuperlayer in reverse order: position, transform, then anchor point and
// bounds origin. A change to one of the two needs the matching change in the other.
Point fromSuperlayer(const Layer& layer, Point p) {
  const Point local = applyTransform(inverted(layer.transform), {p.x - layer.position.x, p.y - layer.position.y});
  return {local.x + layer.bounds.origin.x + layer.anchorPoint.x * layer.bounds.size.width,
          local.y + layer.bounds.origin.y + layer.anchorPoint.y * layer.bounds.size.height};
}

Point toRoot(const Layer& layer, Point p) {
  for (const Layer* l = &layer; l; l = l->superlayer().get()) {
    // Stops at the root before converting, so the root's own position and transform are not
    // applied and the result is in the root's own space.
    if (!l->superlayer()) break;
    p = toSuperlayer(*l, p);
  }
  return p;
}

Point fromRoot(const Layer& layer, Point p) {
  // The links lead upwards but the conversion has to run downwards, so the path is collected first
  // and walked from its far end. The root is left out, which makes the chain empty and the point
  // unchanged when the layer is the root itself.
  std::vector<const Layer*> chain;
  for (auto l = layer.shared_from_this(); l && l->superlayer(); l = l->superlayer()) chain.push_back(l.get());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromSuperlayer(**it, p);
  return p;
}

struct TransactionSettings {
  bool disableActions = false;
  double duration = 0.25;
};

std::vector<TransactionSettings>& transactionStack() {
  // Per thread: transactions nest on the thread that begins them, as the kit's do.
  thread_local std::vector<TransactionSettings> stack;
  return stack;
}

// Returns a copy, so callers can't change the stack through it and the reference to the stack top
// does not outlive the call.
TransactionSettings currentTransaction() {
  const auto& stack = transactionStack();
  return stack.empty() ? TransactionSettings{} : stack.back();
}

}  // namespace

BezierPath BezierPath::roundedRect(Rect rect, unsigned corners, Size radii) {
  // Half the shorter side keeps two arcs on one side from overlapping: a 100 x 40 rectangle asked
  // for a radius of 30 gets 20. The absolute values keep the upper limit at or above 0, which the
  // clamp below requires.
  const double limit = std::min(std::fabs(rect.size.width), std::fabs(rect.size.height)) / 2;
  const double r = std::clamp(radii.width, 0.0, limit);
  auto radius = [&](unsigned corner) { return (corners & corner) ? r : 0.0; };
  const double x0 = rect.origin.x, y0 = rect.origin.y, x1 = maxX(rect), y1 = maxY(rect);
  constexpr double kHalfPi = std::numbers::pi / 2;
  BezierPath path;
  const double tl = radius(kTopLeft), tr = radius(kTopRight), br = radius(kBottomRight), bl = radius(kBottomLeft);
  path.moveTo({x0 + tl, y0});
  path.lineTo({x1 - tr, y0});
  // With y growing downwards, -pi/2 points up and 0 points right, so this arc starts where the top
  // line ended and ends where the right side begins. A square corner needs no arc, because the
  // line already ends on the corner.
  if (tr > 0) path.addArc({x1 - tr, y0 + tr}, tr, -kHalfPi, 0, true);
  path.lineTo({x1, y1 - br});
  if (br > 0) path.addArc({x1 - br, y1 - br}, br, 0, kHalfPi, true);
  path.lineTo({x0 + bl, y1});
  if (bl > 0) path.addArc({x0 + bl, y1 - bl}, bl, kHalfPi, std::numbers::pi, true);
  path.lineTo({x0, y0 + tl});
  if (tl > 0) path.addArc({x0 + tl, y0 + tl}, tl, std::numbers::pi, 3 * kHalfPi, true);
  path.close();
  return path;
}

// Pushes a copy of the settings in force, so a nested transaction inherits them. Changes made
// inside it vanish at commit, which uncovers the outer settings again.
void Transaction::begin() { transactionStack().push_back(currentTransaction()); }
void Transaction::commit() {
  if (!transactionStack().empty()) transactionStack().pop_back();
}
bool Transaction::disableActions() { return currentTransaction().disableActions; }
void Transaction::setDisableActions(bool disable) {
  // Outside a transaction there is no entry to write to, so the call has no effect and the
  // defaults stay in force.
  if (!transactionStack().empty()) transactionStack().back().disableActions = disable;
}
double Transaction::animationDuration() { return currentTransaction().duration; }
void Transaction::setAnimationDuration(double duration) {
  if (!transactionStack().empty()) transactionStack().back().duration = duration;
}

// The constructor is protected, so std::make_shared can't reach it. Shared ownership from the
// start is required by weak_from_this in addSublayer and shared_from_this in fromRoot.
std::shared_ptr<Layer> Layer::make() { return std::shared_ptr<Layer>(new Layer()); }
std::shared_ptr<ShapeLayer> ShapeLayer::make() {
  auto layer = std::shared_ptr<ShapeLayer>(new ShapeLayer());
  layer->fillColor = Color::rgb(0, 0, 0, 1);
  return layer;
}

Rect Layer::frame() const {
  const double w = bounds.size.width, h = bounds.size.height;
  const double ax = anchorPoint.x * w, ay = anchorPoint.y * h;
  // Without a transform the frame is the bounds placed as they are (a negative size included).
  if (isIdentity(transform)) return {{position.x - ax, position.y - ay}, bounds.size};
  // The corners are taken relative to the anchor point, because the transform turns around it. A
  // 100 x 50 layer at (200, 100), centred and turned by 90 degrees, has corners reaching 25 across
  // and 50 down from its position, so its frame is (175, 50) with size 50 x 100.
  const Point corners[] = {{-ax, -ay}, {w - ax, -ay}, {-ax, h - ay}, {w - ax, h - ay}};
  double minX = INFINITY, minY = INFINITY, maxXv = -INFINITY, maxYv = -INFINITY;
  for (Point c : corners) {
    const Point p = applyTransform(transform, c);
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxXv = std::max(maxXv, p.x);
    maxYv = std::max(maxYv, p.y);
  }
  if (std::isnan(minX) || std::isnan(minY)) return {{position.x - ax, position.y - ay}, bounds.size};
  return {{position.x + minX, position.y + minY}, {maxXv - minX, maxYv - minY}};
}

// The bounds origin is left alone. With the anchor at (0.5, 0.5), a frame of (10, 20) and 100 x 50
// gives the position (60, 45), and frame() reads the same rectangle back if there is no transform.
void Layer::setFrame(const Rect& frame) {
  bounds.size = frame.size;
  position = {frame.origin.x + anchorPoint.x * frame.size.width, frame.origin.y + anchorPoint.y * frame.size.height};
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer.get() == this) return;
  // Detaching first keeps a layer in one parent's list at a time. Adding it again to the same
  // parent moves it to the end of the list.
  layer->removeFromSuperlayer();
  layer->superlayer_ = weak_from_this();
  sublayers_.push_back(layer);
}

void Layer::removeFromSuperlayer() {
  auto parent = superlayer_.lock();
  superlayer_.reset();
  if (!parent) return;
  // Erasing comes last because the parent's list may hold the last reference to this layer; no
  // member is touched afterwards.
  std::erase_if(parent->sublayers_, [this](const std::shared_ptr<Layer>& l) { return l.get() == this; });
}

// Both layers are taken to hang under the same root. This is not checked: for separate trees the
// point is simply read as if the two roots shared one space.
Point Layer::convertPointToLayer(Point point, const Layer* layer) const {
  const Point root = toRoot(*this, point);
  return layer ? fromRoot(*layer, root) : root;
}

std::optional<LayerValue> Layer::valueForKeyPath(const std::string& keyPath) const {
  if (keyPath == "position") return position;
  if (keyPath == "bounds") return bounds;
  if (keyPath == "anchorPoint") return anchorPoint;
  if (keyPath == "opacity") return opacity;
  if (keyPath == "cornerRadius") return cornerRadius;
  if (keyPath == "borderWidth") return borderWidth;
  if (keyPath == "shadowOpacity") return static_cast<double>(shadowOpacity);
  if (keyPath == "shadowRadius") return shadowRadius;
  // A colour that is not set comes back as a value holding null, which differs from the empty
  // optional returned for an unknown key path.
  if (keyPath == "backgroundColor") return backgroundColor;
  if (keyPath == "borderColor") return borderColor;
  if (keyPath == "shadowColor") return shadowColor;
  return std::nullopt;
}

bool Layer::setValueForKeyPath(const std::string& keyPath, const LayerValue& value) {
  const auto* number = std::get_if<double>(&value);
  const auto* point = std::get_if<Point>(&value);
  const auto* color = std::get_if<Ref<Color>>(&value);
  // Name and value type have to match together. A number sent to "position" fails this test and
  // those below it, and ends in the false branch.
  if (keyPath == "position" && point) {
    position = *point;
  } else if (keyPath == "anchorPoint" && point) {
    anchorPoint = *point;
  } else if (keyPath == "bounds" && std::holds_alternative<Rect>(value)) {
    bounds = std::get<Rect>(value);
  } else if (keyPath == "opacity" && number) {
    opacity = *number;
  } else if (keyPath == "cornerRadius" && number) {
    cornerRadius = *number;
  } else if (keyPath == "borderWidth" && number) {
    borderWidth = *number;
  } else if (keyPath == "shadowOpacity" && number) {
    shadowOpacity = static_cast<float>(*number);
  } else if (keyPath == "shadowRadius" && number) {
    shadowRadius = *number;
  } else if (keyPath == "backgroundColor" && color) {
    backgroundColor = *color;
  } else if (keyPath == "borderColor" && color) {
    borderColor = *color;
  } else if (keyPath == "shadowColor" && color) {
    shadowColor = *color;
  } else {
    return false;
  }
  return true;
}

std::optional<LayerValue> Layer::presentationValueForKeyPath(const std::string& keyPath) const {
  // Newest first, so the latest animation of a key path wins. One without a start value is passed
  // over, and an older one, or in the end the model value, answers instead.
  for (auto it = animations_.rbegin(); it != animations_.rend(); ++it) {
    const Animation& a = it->animation;
    if (a.keyPath != keyPath) continue;
    if (a.kind == Animation::Kind::Basic && a.fromValue) return a.fromValue;
    if (a.kind == Animation::Kind::Keyframe && !a.values.empty()) return a.values.front();
  }
  return valueForKeyPath(keyPath);
}

std::optional<Animation> Layer::actionForKey(const std::string& key) const {
  if (Transaction::disableActions() || !valueForKeyPath(key)) return std::nullopt;
  // The animation is only built and returned, not added to the layer. Its start and end values
  // stay empty for the caller to fill in.
  Animation animation;
  animation.keyPath = key;
  animation.duration = Transaction::animationDuration();
  return animation;
}

void Layer::addAnimation(Animation animation, std::optional<std::string> key) {
  // Removing before appending moves a replaced animation to the end, so it counts as the latest
  // for the presentation value. Animations without a key do not replace one another and pile up.
  if (key) removeAnimationForKey(*key);
  animations_.push_back({std::move(key), std::move(animation)});
}

// The key is the name given when adding, not the key path, and an animation added without one
// never matches. The pointer leads into the vector, so adding or removing animations can
// invalidate it.
const Animation* Layer::animationForKey(const std::string& key) const {
  for (const auto& added : animations_)
    if (added.key == key) return &added.animation;
  return nullptr;
}

void Layer::removeAnimationForKey(const std::string& key) {
  std::erase_if(animations_, [&](const AddedAnimation& a) { return a.key == key; });
}

// Views.

namespace {

struct ViewAnimations {
  std::vector<View::AnimationRecord> records;
  std::vector<std::function<void(bool)>> repeating;
};

ViewAnimations& viewAnimations() {
  // Per thread: an animation block collects the changes made on its own thread.
  thread_local ViewAnimations animations;
  return animations;
}

}  // namespace

View::View() : layer_(Layer::make()) {}

std::shared_ptr<View> View::make(Rect frame) {
  auto view = std::shared_ptr<View>(new View());
  view->setFrame(frame);
  return view;
}

std::shared_ptr<ScrollView> ScrollView::make(Rect frame) {
  auto view = std::shared_ptr<ScrollView>(new ScrollView());
  view->setFrame(frame);
  return view;
}

// The nearest view with a class of its own decides, starting with this one. The fallback means
// callers never receive Unspecified.
SizeClass View::effectiveHorizontalSizeClass() const {
  for (auto view = shared_from_this(); view; view = view->superview()) {
    if (view->horizontalSizeClass != SizeClass::Unspecified) return view->horizontalSizeClass;
  }
  return SizeClass::Compact;
}

Rect View::readableContentGuideLayoutFrame() const {
  const Rect b = bounds();
  // At width 1000 with margins of 8, 984 is available. A regular-width view uses 672 of it and
  // starts at 8 + (984 - 672) / 2 = 164; a compact one keeps all 984 and starts at 8.
  const double available = std::max(0.0, b.size.width - layoutMargins.left - layoutMargins.right);
  const double width =
      effectiveHorizontalSizeClass() == SizeClass::Regular ? std::min(available, kReadableContentWidth) : available;
  return {{b.origin.x + layoutMargins.left + (available - width) / 2, b.origin.y + layoutMargins.top},
          {width, std::max(0.0, b.size.height - layoutMargins.top - layoutMargins.bottom)}};
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
  // The layer tree has to follow the view tree, since point conversion works on layers alone.
  layer_->addSublayer(view->layer_);
}

void View::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  std::erase_if(parent->subviews_, [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  layer_->removeFromSuperlayer();
}

void View::animate(double duration, double, unsigned options, const std::function<void()>& animations,
                   std::function<void(bool)> completion) {
  // Recorded before the block runs, so an animation started inside the block comes after the one
  // that encloses it.
  viewAnimations().records.push_back({duration, options});
  if (animations) animations();
  // The completion of a repeating animation is parked until stopRepeatingAnimations; any other is
  // called right here, after the block's changes are in place.
  if (options & kAnimationRepeat) {
    if (completion) viewAnimations().repeating.push_back(std::move(completion));
  } else if (completion) {
    completion(true);
  }
}

std::vector<View::AnimationRecord> View::recordedAnimations() { return viewAnimations().records; }
// Clears the records alone; parked completions of repeating animations stay and can still be
// ended.
void View::clearRecordedAnimations() { viewAnimations().records.clear(); }

void View::stopRepeatingAnimations() {
  // The list is taken out before the completions run, because one of them may start another
  // repeating animation and append to it. Such a new entry waits for the next call.
  auto repeating = std::move(viewAnimations().repeating);
  viewAnimations().repeating.clear();
  for (auto& completion : repeating) completion(false);
}

}  // namespace platform::ui::kit
