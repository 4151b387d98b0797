// Layout of a view tree by proposals: a parent proposes a size (a width and a height, each
// possibly unspecified, meaning "your ideal size", or infinite), the child answers the size it
// takes, and the parent places it. Stacks offer their space to the least flexible children first
// and share what is left evenly among the others. The result is a tree of boxes with frames in
// points, which the renderer draws and `dumpJSON` writes for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/text_layout.h"
#include "platform/ui/view.h"

namespace platform::ui {

struct Proposal {
  std::optional<double> width, height;
};

/// What a subtree inherits from the modifiers above it.
struct Environment {
  Font font;
  Ref<Color> foreground;  // none: the primary colour of the colour scheme
  std::optional<int> lineLimit;
  ColorScheme colorScheme = ColorScheme::Light;
  enum class Axis { None, Horizontal, Vertical } stackAxis = Axis::None;  // of the enclosing stack
};

/// One laid-out node.
struct Box {
  const Node* node = nullptr;
  Rect frame;
  Environment environment;
  TextLayout text;  // a text's lines after wrapping and cutting
  std::vector<Box> children;
};

/// The size `view` takes when offered `proposal`.
[[nodiscard]] Size sizeThatFits(const View& view, Proposal proposal, const Environment& environment = {});

/// Lays out `view` offered `size` and aligns it (centres it, by default) in a canvas of that size.
/// The root's view must outlive the boxes (they point into its nodes).
[[nodiscard]] Box layout(const View& view, Size size, ColorScheme scheme = ColorScheme::Light,
                         Alignment alignment = Alignment::center());

/// The boxes as JSON: {"kind", "frame": [x, y, width, height], "children": [...]} plus, by kind,
/// "text", "lines", "fontSize", "fontWeight", "truncated", "missingGlyphs" and "alignment" ("left",
/// "right" for right-to-left paragraphs, "mixed") (texts), "shape", "trim" and "lineWidth" (shapes), "radians" (rotations),
/// and "value" (recorded transitions, animations, widget URLs and accessibility identifiers).
[[nodiscard]] std::string dumpJSON(const Box& box);

}  // namespace platform::ui
