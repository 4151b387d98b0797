// Declarative views as a tree of values. A view is built from stacks, spacers, texts, images,
// shapes and colours, and each modifier wraps the view it is applied to in a new node, so a tree
// reads the way it was written: `text("42").font(Font::system(15, FontWeight::Semibold))` is a font
// node holding a text node. Views are immutable and cheap to copy (nodes are shared).
//
// Transitions, animations and the widget URL are recorded on the tree and never played or opened.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"

namespace platform::ui {

/// The spacing stacks put between their children unless told otherwise, and the minimum
/// length of a spacer that names none.
inline constexpr double kDefaultSpacing = 8;
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

enum class HorizontalAlignment { Leading, Center, Trailing };
enum class VerticalAlignment { Top, Center, Bottom };

struct Alignment {
  HorizontalAlignment horizontal = HorizontalAlignment::Center;
  VerticalAlignment vertical = VerticalAlignment::Center;
  static constexpr Alignment center() { return {}; }
  static constexpr Alignment bottomTrailing() { return {HorizontalAlignment::Trailing, VerticalAlignment::Bottom}; }
  static constexpr Alignment topLeading() { return {HorizontalAlignment::Leading, VerticalAlignment::Top}; }
};

enum class ColorScheme { Light, Dark };

enum class FontWeight { Regular, Semibold, Bold };
struct Font {
  double size = 17;
  FontWeight weight = FontWeight::Regular;
  [[nodiscard]] static Font system(double size, FontWeight weight = FontWeight::Regular) { return {size, weight}; }
  friend bool operator==(const Font&, const Font&) = default;
};

/// A font as an object (`UIFont`), e.g. the value of an attributed string's font attribute.
class FontObject final : public Object {
 public:
  explicit FontObject(Font font) : font_(font) {}
  [[nodiscard]] const Font& font() const { return font_; }
  [[nodiscard]] std::string className() const override { return "UIFont"; }
  [[nodiscard]] bool isEqual(const Object& other) const override {
    const auto* font = dynamic_cast<const FontObject*>(&other);
    return font != nullptr && font->font_ == font_;
  }

 private:
  Font font_;
};

/// The attribute key of an attributed string's font.
inline constexpr const char* kFontAttributeName = "NSFont";

/// A point in the unit square of a view's frame: (0, 0) top leading, (1, 1) bottom trailing.
struct UnitPoint {
  double x = 0, y = 0;
};

struct GradientStop {
  Ref<Color> color;
  double location = 0;
};

struct LinearGradient {
  std::vector<GradientStop> stops;
  UnitPoint startPoint, endPoint;
};

/// What a shape is filled or stroked with: the environment's foreground colour (monostate), a
/// colour, or a linear gradient over the shape's frame.
using ShapeStyle = std::variant<std::monostate, Ref<Color>, LinearGradient>;

enum class Edge : unsigned { Top = 1, Leading = 2, Bottom = 4, Trailing = 8, Horizontal = 10, Vertical = 5, All = 15 };

struct Insets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
};

enum class ContentMode { Fit, Fill };

struct Shape {
  enum class Kind { Circle, Rectangle, RoundedRectangle };
  Kind kind = Kind::Rectangle;
  double cornerRadius = 0;
  /// Continuous (smoothly curving) corners rather than circular ones.
  bool continuous = false;
  /// The part of the outline drawn, as fractions of its length from its start.
  double trimFrom = 0, trimTo = 1;

  [[nodiscard]] static Shape circle() { return {Kind::Circle}; }
  [[nodiscard]] static Shape rectangle() { return {Kind::Rectangle}; }
  [[nodiscard]] static Shape roundedRectangle(double radius, bool continuous = true) {
    return {Kind::RoundedRectangle, radius, continuous};
  }
  [[nodiscard]] Shape trim(double from, double to) const {
    Shape s = *this;
    s.trimFrom = from;
    s.trimTo = to;
    return s;
  }
};

struct Node;

class View {
 public:
  // Containers.
  [[nodiscard]] static View hstack(std::vector<View> children, VerticalAlignment alignment = VerticalAlignment::Center,
                                   std::optional<double> spacing = std::nullopt);
  [[nodiscard]] static View vstack(std::vector<View> children,
                                   HorizontalAlignment alignment = HorizontalAlignment::Center,
                                   std::optional<double> spacing = std::nullopt);
  [[nodiscard]] static View zstack(std::vector<View> children, Alignment alignment = Alignment::center());
  /// Takes the space a stack offers along its axis, at least `minLength` (default spacing when none).
  [[nodiscard]] static View spacer(std::optional<double> minLength = std::nullopt);

  // Leaves.
  [[nodiscard]] static View text(std::string text);
  /// An image at its own size in points until made resizable.
  [[nodiscard]] static View image(Ref<Image> image);
  /// A colour filling what it is offered.
  [[nodiscard]] static View color(Ref<Color> color);
  /// A shape filling what it is offered, filled with `style`.
  [[nodiscard]] static View fill(Shape shape, ShapeStyle style = {});
  /// A shape's outline stroked with `style`, centred on the outline.
  [[nodiscard]] static View stroke(Shape shape, ShapeStyle style, StrokeStyle strokeStyle);

  // Layout modifiers.
  /// A fixed width and/or height; the content is aligned inside.
  [[nodiscard]] View frame(std::optional<double> width, std::optional<double> height,
                           Alignment alignment = Alignment::center()) const;
  /// Minimum and maximum sizes (kInfinity to take all that is offered).
  [[nodiscard]] View frame(std::optional<double> minWidth, std::optional<double> maxWidth,
                           std::optional<double> minHeight, std::optional<double> maxHeight,
                           Alignment alignment) const;
  [[nodiscard]] View padding(Insets insets) const;
  [[nodiscard]] View padding(double all = 16) const { return padding(Insets{all, all, all, all}); }
  [[nodiscard]] View padding(Edge edges, double length) const;
  [[nodiscard]] View aspectRatio(std::optional<double> ratio, ContentMode mode) const;
  /// Proposes no size (the ideal one) along the fixed axes.
  [[nodiscard]] View fixedSize(bool horizontal = true, bool vertical = true) const;
  /// The order in which a stack offers its space: a child of higher priority is offered all that
  /// is left after the least sizes of the lower ones (default 0). Read on a stack's direct child.
  [[nodiscard]] View layoutPriority(double priority) const;

  // Drawing modifiers (layout unchanged).
  /// `background` drawn behind, laid out at this view's size; `ignoresSafeAreaEdges` is recorded.
  [[nodiscard]] View background(View background, Edge ignoresSafeAreaEdges = Edge::All) const;
  [[nodiscard]] View background(Ref<Color> color, Edge ignoresSafeAreaEdges = Edge::All) const;
  [[nodiscard]] View clipShape(Shape shape) const;
  [[nodiscard]] View offset(double x, double y) const;
  /// Turns the view about its centre (positive is clockwise on screen).
  [[nodiscard]] View rotationEffect(double radians) const;

  // Environment modifiers: they hold for the whole subtree.
  [[nodiscard]] View foregroundColor(Ref<Color> color) const;
  [[nodiscard]] View font(Font font) const;
  /// At most `lines` lines of text (none: no limit).
  [[nodiscard]] View lineLimit(std::optional<int> lines) const;
  [[nodiscard]] View colorScheme(ColorScheme scheme) const;

  // Image modifiers (on an image view only; others are returned unchanged).
  [[nodiscard]] View resizable() const;
  /// Draws the image's alpha filled with the foreground colour.
  [[nodiscard]] View renderingModeTemplate() const;

  // Recorded only.
  [[nodiscard]] View erased() const;  // type erasure
  [[nodiscard]] View contentTransition(std::string transition) const;
  [[nodiscard]] View animation(std::string animation, double value) const;
  [[nodiscard]] View widgetURL(std::string url) const;
  /// A name for the view's box, by which tools and tests find it in a layout.
  [[nodiscard]] View accessibilityIdentifier(std::string identifier) const;

  [[nodiscard]] const Node& node() const { return *node_; }

 private:
  explicit View(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  [[nodiscard]] View wrap(Node node) const;
  // This view wrapped in a modifier node of `kind` whose fields `set` fills.
  // (The kind is a template parameter since `Node` is not complete here.)
  template <typename Kind, typename Set>
  [[nodiscard]] View modified(Kind kind, Set set) const;
  std::shared_ptr<const Node> node_;
  friend struct Node;
};

/// One node of the tree. Which fields count depends on `kind`.
struct Node {
  enum class Kind {
    HStack, VStack, ZStack, Spacer, Text, Image, Color, Shape,
    Frame, FlexibleFrame, Padding, AspectRatio, FixedSize, LayoutPriority,
    Background, ClipShape, Offset, Rotation,
    ForegroundColor, Font, LineLimit, ColorScheme,
    AnyView, ContentTransition, Animation, WidgetURL, AccessibilityIdentifier,
  };
  Kind kind = Kind::AnyView;
  std::vector<View> children;  // a modifier's content first; a background's view second

  // Stacks, frames.
  double spacing = kDefaultSpacing;
  bool spacingGiven = false;  // a stack's own spacing; the default leaves no gap beside a spacer
  Alignment alignment;
  // Spacer: minimum length; frames: sizes; padding: insets; offset: x and y; aspect ratio.
  std::optional<double> width, height, minWidth, maxWidth, minHeight, maxHeight, ratio;
  double minLength = kDefaultSpacing;
  Insets insets;
  double x = 0, y = 0, radians = 0;
  ContentMode contentMode = ContentMode::Fit;
  bool fixedHorizontal = false, fixedVertical = false;
  Edge edges = Edge::All;
  // Leaves and environment.
  std::string text;  // a text, or what a recorded modifier records
  Ref<platform::Image> image;
  bool resizable = false, templateRendering = false;
  Ref<platform::Color> color;
  platform::ui::Shape shape;
  bool stroked = false;
  ShapeStyle style;
  StrokeStyle strokeStyle;
  platform::ui::Font font;
  std::optional<int> lineLimit;
  ColorScheme colorScheme = ColorScheme::Light;
  double value = 0;  // an animation's value, a layout priority
};

/// The name of a node kind as the layout dump writes it ("HStack", "Text", "padding", ...).
[[nodiscard]] const char* kindName(Node::Kind kind);

}  // namespace platform::ui
