// Building the view tree.
#include "platform/ui/view.h"

#include <utility>

namespace platform::ui {

namespace {
// Freezes a filled node behind a shared pointer to const. The factories and modifiers here fill a
// Node by value first and pass it through this function last, since nothing can change it
// afterwards. Views can therefore share subtrees, and a modifier leaves the view it is called on
// as it was.
std::shared_ptr<const Node> make(Node node) { return std::make_shared<const Node>(std::move(node)); }
// Fields the caller doesn't set keep the defaults from Node's declaration, so each builder assigns
// only what its kind uses.
Node nodeOf(Node::Kind kind, std::vector<View> children = {}) {
  Node n;
  n.kind = kind;
  n.children = std::move(children);
  return n;
}
// True when the two sets share a bit, so combined values work: Horizontal is 10, which is Leading
// (2) plus Trailing (8).
bool has(Edge set, Edge edge) { return (static_cast<unsigned>(set) & static_cast<unsigned>(edge)) != 0; }
}  // namespace

// Runs `set` once on a fresh node before returning. That is why callers can capture their
// parameters by reference and move out of them. The template is defined in this source file, so
// only code here can use it.
template <typename Kind, typename Set>
View View::modified(Kind kind, Set set) const {
  Node n = nodeOf(kind);
  set(n);
  return wrap(std::move(n));
}

// Puts this view in front of any children the node already has, keeping the rule that a modifier's
// content comes first. Copying `*this` copies a pointer, not the subtree.
View View::wrap(Node node) const {
  node.children.insert(node.children.begin(), *this);
  return View(make(std::move(node)));
}

View View::hstack(std::vector<View> children, VerticalAlignment alignment, std::optional<double> spacing) {
  Node n = nodeOf(Node::Kind::HStack, std::move(children));
  n.alignment.vertical = alignment;
  n.spacing = spacing.value_or(kDefaultSpacing);
  // Keeps an explicit 8 apart from the default 8. Both store the same spacing, but only the
  // default leaves no gap beside a spacer.
  n.spacingGiven = spacing.has_value();
  return View(make(std::move(n)));
}

View View::vstack(std::vector<View> children, HorizontalAlignment alignment, std::optional<double> spacing) {
  Node n = nodeOf(Node::Kind::VStack, std::move(children));
  n.alignment.horizontal = alignment;
  n.spacing = spacing.value_or(kDefaultSpacing);
  n.spacingGiven = spacing.has_value();
  return View(make(std::move(n)));
}

View View::zstack(std::vector<View> children, Alignment alignment) {
  Node n = nodeOf(Node::Kind::ZStack, std::move(children));
  n.alignment = alignment;
  return View(make(std::move(n)));
}

// An explicit 0 is kept and lets the spacer shrink to nothing; only a missing value becomes 8.
View View::spacer(std::optional<double> minLength) {
  Node n = nodeOf(Node::Kind::Spacer);
  n.minLength = minLength.value_or(kDefaultSpacing);
  return View(make(std::move(n)));
}

View View::text(std::string text) {
  Node n = nodeOf(Node::Kind::Text);
  n.text = std::move(text);
  return View(make(std::move(n)));
}

View View::image(Ref<Image> image) {
  Node n = nodeOf(Node::Kind::Image);
  n.image = std::move(image);
  return View(make(std::move(n)));
}

View View::color(Ref<Color> color) {
  Node n = nodeOf(Node::Kind::Color);
  n.color = std::move(color);
  return View(make(std::move(n)));
}

View View::fill(Shape shape, ShapeStyle style) {
  Node n = nodeOf(Node::Kind::Shape);
  n.shape = shape;
  n.style = std::move(style);
  return View(make(std::move(n)));
}

// Shares the Shape kind with `fill`; `stroked` tells the two apart, and `strokeStyle` counts only
// when it is set.
View View::stroke(Shape shape, ShapeStyle style, StrokeStyle strokeStyle) {
  Node n = nodeOf(Node::Kind::Shape);
  n.shape = shape;
  n.style = std::move(style);
  n.stroked = true;
  n.strokeStyle = strokeStyle;
  return View(make(std::move(n)));
}

// An empty width or height is stored as empty, leaving that axis unfixed.
View View::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) const {
  return modified(Node::Kind::Frame, [&](Node& n) {
    n.width = width;
    n.height = height;
    n.alignment = alignment;
  });
}

View View::frame(std::optional<double> minWidth, std::optional<double> maxWidth, std::optional<double> minHeight,
                 std::optional<double> maxHeight, Alignment alignment) const {
  return modified(Node::Kind::FlexibleFrame, [&](Node& n) {
    n.minWidth = minWidth;
    n.maxWidth = maxWidth;
    n.minHeight = minHeight;
    n.maxHeight = maxHeight;
    n.alignment = alignment;
  });
}

View View::padding(Insets insets) const {
  return modified(Node::Kind::Padding, [&](Node& n) { n.insets = insets; });
}

// Edges outside the set get 0. For Edge::Horizontal and 12, the insets are top 0, leading 12,
// bottom 0, trailing 12.
View View::padding(Edge edges, double length) const {
  return padding(Insets{has(edges, Edge::Top) ? length : 0, has(edges, Edge::Leading) ? length : 0,
                        has(edges, Edge::Bottom) ? length : 0, has(edges, Edge::Trailing) ? length : 0});
}

View View::aspectRatio(std::optional<double> ratio, ContentMode mode) const {
  return modified(Node::Kind::AspectRatio, [&](Node& n) { n.ratio = ratio; n.contentMode = mode; });
}

View View::fixedSize(bool horizontal, bool vertical) const {
  return modified(Node::Kind::FixedSize, [&](Node& n) {
    n.fixedHorizontal = horizontal;
    n.fixedVertical = vertical;
  });
}

// Builds its node directly instead of through `modified`, because it has two children. Their order
// matters: content first, background second.
View View::background(View background, Edge ignoresSafeAreaEdges) const {
  Node n = nodeOf(Node::Kind::Background, {*this, std::move(background)});
  n.edges = ignoresSafeAreaEdges;
  return View(make(std::move(n)));
}

View View::background(Ref<Color> color, Edge ignoresSafeAreaEdges) const {
  return background(View::color(std::move(color)), ignoresSafeAreaEdges);
}

View View::clipShape(Shape shape) const {
  return modified(Node::Kind::ClipShape, [&](Node& n) { n.shape = shape; });
}

// Stored in `value`, which animation nodes also use, so check the kind before reading it. A stack
// reads the priority on its direct child, so apply this last: with `layoutPriority(1).padding()`
// the stack's child is the padding node.
View View::layoutPriority(double priority) const {
  return modified(Node::Kind::LayoutPriority, [&](Node& n) { n.value = priority; });
}

View View::offset(double x, double y) const {
  return modified(Node::Kind::Offset, [&](Node& n) { n.x = x; n.y = y; });
}

View View::rotationEffect(double radians) const {
  return modified(Node::Kind::Rotation, [&](Node& n) { n.radians = radians; });
}

View View::foregroundColor(Ref<Color> color) const {
  return modified(Node::Kind::ForegroundColor, [&](Node& n) { n.color = std::move(color); });
}

View View::font(Font font) const {
  return modified(Node::Kind::Font, [&](Node& n) { n.font = font; });
}

View View::lineLimit(std::optional<int> lines) const {
  return modified(Node::Kind::LineLimit, [&](Node& n) { n.lineLimit = lines; });
}

View View::colorScheme(ColorScheme scheme) const {
  return modified(Node::Kind::ColorScheme, [&](Node& n) { n.colorScheme = scheme; });
}

// Copies the image node with the flag set instead of wrapping it. The result is still an Image, so
// this and `renderingModeTemplate` can be chained in either order. Both must come before other
// modifiers: after `padding()` the outer node is no longer an image and the call changes nothing.
View View::resizable() const {
  if (node_->kind != Node::Kind::Image) return *this;
  Node n = *node_;
  n.resizable = true;
  return View(make(std::move(n)));
}

View View::renderingModeTemplate() const {
  if (node_->kind != Node::Kind::Image) return *this;
  Node n = *node_;
  n.templateRendering = true;
  return View(make(std::move(n)));
}

View View::erased() const { return wrap(nodeOf(Node::Kind::AnyView)); }

// The name goes into `text`, the field that also holds a Text leaf's string, an animation, a URL
// or an identifier. Its meaning depends on the node's kind.
View View::contentTransition(std::string transition) const {
  return modified(Node::Kind::ContentTransition, [&](Node& n) { n.text = std::move(transition); });
}

View View::animation(std::string animation, double value) const {
  return modified(Node::Kind::Animation, [&](Node& n) { n.text = std::move(animation); n.value = value; });
}

View View::widgetURL(std::string url) const {
  return modified(Node::Kind::WidgetURL, [&](Node& n) { n.text = std::move(url); });
}

View View::accessibilityIdentifier(std::string identifier) const {
  return modified(Node::Kind::AccessibilityIdentifier, [&](Node& n) { n.text = std::move(identifier); });
}

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. The
// two `frame` overloads get different names, "frame" and "flexibleFrame".
const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::HStack: return "HStack";
    case Node::Kind::VStack: return "VStack";
    case Node::Kind::ZStack: return "ZStack";
    case Node::Kind::Spacer: return "Spacer";
    case Node::Kind::Text: return "Text";
    case Node::Kind::Image: return "Image";
    case Node::Kind::Color: return "Color";
    case Node::Kind::Shape: return "Shape";
    case Node::Kind::Frame: return "frame";
    case Node::Kind::FlexibleFrame: return "flexibleFrame";
    case Node::Kind::Padding: return "padding";
    case Node::Kind::AspectRatio: return "aspectRatio";
    case Node::Kind::FixedSize: return "fixedSize";
    case Node::Kind::LayoutPriority: return "layoutPriority";
    case Node::Kind::Background: return "background";
    case Node::Kind::ClipShape: return "clipShape";
    case Node::Kind::Offset: return "offset";
    case Node::Kind::Rotation: return "rotationEffect";
    case Node::Kind::ForegroundColor: return "foregroundColor";
    case Node::Kind::Font: return "font";
    case Node::Kind::LineLimit: return "lineLimit";
    case Node::Kind::ColorScheme: return "colorScheme";
    case Node::Kind::AnyView: return "AnyView";
    case Node::Kind::ContentTransition: return "contentTransition";
    case Node::Kind::Animation: return "animation";
    case Node::Kind::WidgetURL: return "widgetURL";
    case Node::Kind::AccessibilityIdentifier: return "accessibilityIdentifier";
  }
  // Reached only for a value with no case above, such as a newly added kind. Leaving out a
  // `default` label lets compilers warn about a missing one.
  return "?";
}

}  // namespace platform::ui
