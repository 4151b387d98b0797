// Proposal-based layout, text wrapping and the layout dump.
#include "platform/ui/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <numeric>

#include "platform/formats/json.h"

namespace platform::ui {

namespace {

using Kind = Node::Kind;

// Lays out a view tree in two passes: measuring finds the size a view takes for a proposed width
// and height, and placing gives views their rectangles and returns a tree of boxes, which can be
// written as JSON. Both passes derive a child's proposal in the same way, so the size found while
// placing agrees with the one measured. A proposal side may be empty, which asks for the ideal
// size, or infinite, which asks how far a view can grow. The environment is copied at each node,
// so a change reaches that node and its descendants but not its siblings.
bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// Stacks record their axis here so that a spacer further down knows which way to grow. Other kinds
// leave the axis alone, so a spacer wrapped in padding still follows the stack around it.
Environment apply(const Node& n, Environment env) {
  switch (n.kind) {
    case Kind::ForegroundColor: env.foreground = n.color; break;
    case Kind::Font: env.font = n.font; break;
    case Kind::LineLimit: env.lineLimit = n.lineLimit; break;
    case Kind::ColorScheme: env.colorScheme = n.colorScheme; break;
    case Kind::HStack: env.stackAxis = Environment::Axis::Horizontal; break;
    case Kind::VStack: env.stackAxis = Environment::Axis::Vertical; break;
    case Kind::ZStack: env.stackAxis = Environment::Axis::None; break;
    default: break;
  }
  return env;
}

// --- Text --------------------------------------------------------------------------------------

// A text offered `p`: wrapped at the width offered (none: one line per paragraph), cut by the
// environment's line limit and by the height offered.
TextLayout layoutTextNode(const Node& n, Proposal p, const Environment& env) {
  TextConstraints constraints;
  if (p.width) constraints.width = std::max(0.0, *p.width);
  constraints.lineLimit = env.lineLimit;
  // An infinite height is treated like no height at all, while a width is passed on even when it
  // is infinite.
  if (finite(p.height)) constraints.height = *p.height;
  return layoutText(n.text, env.font, constraints);
}

// --- Measuring ---------------------------------------------------------------------------------

Size measure(const View& v, Proposal p, const Environment& env);

// Both lists are indexed by the child's place in the node, not by the order in which planStack
// serves the children.
struct StackPlan {
  std::vector<Proposal> proposals;
  std::vector<Size> sizes;
};

// The gap a stack leaves after child `i`: its spacing, except that with the default spacing a
// spacer and its neighbours touch (the spacer is the gap).
double gapAfter(const Node& n, size_t i) {
  // Nothing follows the last child, so it leaves no gap. For a default spacing of 8 and the
  // children text, text, spacer, the gaps are 8, 0 and 0.
  if (i + 1 >= n.children.size()) return 0;
  if (!n.spacingGiven &&
      (n.children[i].node().kind == Kind::Spacer || n.children[i + 1].node().kind == Kind::Spacer)) {
    return 0;
  }
  return n.spacing;
}

double totalGaps(const Node& n) {
  double total = 0;
  for (size_t i = 0; i + 1 < n.children.size(); ++i) total += gapAfter(n, i);
  return total;
}

// Shares the offered length among the children, least flexible first, so what a rigid child leaves
// over goes to the others. With 300 offered, a given spacing of 10, a fixed image 50 wide and two
// colours, 280 remain after the gaps; the image is offered 93.3 and takes 50, and each colour then
// gets 115.
StackPlan planStack(const Node& n, Proposal p, const Environment& env) {
  const bool horizontal = n.kind == Kind::HStack;
  const size_t count = n.children.size();
  auto along = [&](Size s) { return horizontal ? s.width : s.height; };
  auto make = [&](std::optional<double> a) {
    return horizontal ? Proposal{a, p.height} : Proposal{p.width, a};
  };
  const std::optional<double> offered = horizontal ? p.width : p.height;
  StackPlan plan{std::vector<Proposal>(count), std::vector<Size>(count)};
  // With no length or an infinite one there is nothing to divide, so each child receives the same
  // offer unchanged.
  if (!finite(offered)) {
    for (size_t i = 0; i < count; ++i) {
      plan.proposals[i] = make(offered);
      plan.sizes[i] = measure(n.children[i], plan.proposals[i], env);
    }
    return plan;
  }
  double remaining = *offered - totalGaps(n);
  struct Entry {
    double priority, flexibility, least;
    size_t index;
  };
  std::vector<Entry> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Node& c = n.children[i].node();
    // Offers of 0 and infinity show the range a child can cover. With the final offer further
    // down, a child is measured three times per plan, and nested stacks multiply that, so deep
    // nesting is costly.
    const double least = along(measure(n.children[i], make(0.0), env));
    const double most = along(measure(n.children[i], make(kInfinity), env));
    // The priority counts only when the stack's direct child is the priority node; one wrapped in
    // another modifier is treated as 0.
    order.push_back({c.kind == Kind::LayoutPriority ? c.value : 0.0, most - least, least, i});
  }
  const auto isSpacer = [&](const Entry& e) { return n.children[e.index].node().kind == Kind::Spacer; };
  // Higher priorities first; within one priority, the least flexible first and spacers last.
  std::stable_sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    // When exactly one of the two is a spacer, the other goes first. Children equal in all
    // respects keep their order, because the sort is stable.
    if (isSpacer(a) != isSpacer(b)) return isSpacer(b);
    return a.flexibility < b.flexibility;
  });
  for (size_t group = 0; group < count;) {
    size_t groupEnd = group;
    while (groupEnd < count && order[groupEnd].priority == order[group].priority) ++groupEnd;
    double reservedBelow = 0;  // the lower priorities keep at least their least sizes
    for (size_t j = groupEnd; j < count; ++j) reservedBelow += order[j].least;
    // If 100 remain and the children of lower priority need at least 30, this group shares 70.
    double available = remaining - reservedBelow;
    // Spacers only fill: the other children share what is left after the spacers' least lengths,
    // and the spacers (the most flexible, so proposed last) share the rest.
    size_t spacersLeft = 0, othersLeft = 0;
    double spacerReserve = 0;
    for (size_t k = group; k < groupEnd; ++k) {
      if (n.children[order[k].index].node().kind == Kind::Spacer) {
        ++spacersLeft;
        spacerReserve += order[k].least;
      } else {
        ++othersLeft;
      }
    }
    // Each child is offered an equal part of what is left at its turn, and the counts drop as
    // children are served. Neither divisor is 0, since the child being served is still counted.
    // With 200 offered, no gaps, a text that takes 60 and a spacer of at least 8, the text is
    // offered 192 and the spacer then gets 140.
    for (size_t k = group; k < groupEnd; ++k) {
      const size_t i = order[k].index;
      const bool spacer = n.children[i].node().kind == Kind::Spacer;
      const double share = spacer ? available / static_cast<double>(spacersLeft)
                                  : (available - spacerReserve) / static_cast<double>(othersLeft);
      // The reserved least lengths can exceed the offer, which would make the share negative.
      plan.proposals[i] = make(std::max(0.0, share));
      plan.sizes[i] = measure(n.children[i], plan.proposals[i], env);
      available -= along(plan.sizes[i]);
      // The first total serves the rest of this group; this one carries what is left over to the
      // groups of lower priority.
      remaining -= along(plan.sizes[i]);
      if (spacer) {
        --spacersLeft;
        spacerReserve -= order[k].least;
      } else {
        --othersLeft;
      }
    }
    group = groupEnd;
  }
  return plan;
}

// A side without an offer stays without one. An offer smaller than the insets becomes 0, not
// negative, so the padded view can end up larger than what it was offered: 10 wide with insets of
// 8 on both sides still measures at least 16.
Proposal inset(Proposal p, const Insets& in) {
  if (p.width) p.width = std::max(0.0, *p.width - in.leading - in.trailing);
  if (p.height) p.height = std::max(0.0, *p.height - in.top - in.bottom);
  return p;
}

Proposal frameProposal(const Node& n, Proposal p) {
  if (n.kind == Kind::Frame) return {n.width ? n.width : p.width, n.height ? n.height : p.height};
  auto clamp = [](std::optional<double> v, std::optional<double> lo, std::optional<double> hi) {
    if (!v) return v;
    double x = *v;
    if (hi) x = std::min(x, *hi);
    // The minimum is applied after the maximum, so it wins if the two conflict. An empty offer was
    // returned above and is not limited by either.
    if (lo) x = std::max(x, *lo);
    return std::optional<double>(x);
  };
  return {clamp(p.width, n.minWidth, n.maxWidth), clamp(p.height, n.minHeight, n.maxHeight)};
}

// A minimum lets the side shrink to the offer but not below the minimum; a maximum lets it grow to
// the offer but not beyond the maximum. A child of 50 offered 200 becomes 200 with a maximum of
// 300, and 100 with only a minimum of 100. Without an offer, the child's own length stands in for
// it.
double flexibleSide(double child, std::optional<double> offered, std::optional<double> lo, std::optional<double> hi) {
  double result = child;
  const double o = offered.value_or(child);
  if (lo) result = std::max(*lo, std::min(result, o));
  if (hi) result = std::min(*hi, std::max(result, o));
  return result;
}

Proposal aspectProposal(const Node& n, Proposal p, const Environment& env) {
  double ratio = n.ratio.value_or(0);
  // Written as a negation so that NaN is caught as well. A missing or unusable ratio is replaced
  // by that of the child's ideal size.
  if (!(ratio > 0)) {
    const Size ideal = measure(n.children[0], {}, env);
    ratio = ideal.height > 0 ? ideal.width / ideal.height : 1;
  }
  // The ideal size can itself give 0 or infinity, for instance for a child of no width, and the
  // divisions below need a positive, finite ratio.
  if (!(ratio > 0) || !std::isfinite(ratio)) ratio = 1;
  if (!p.width && !p.height) {
    const Size ideal = measure(n.children[0], {}, env);
    return {ideal.width, ideal.width / ratio};
  }
  const double w = p.width.value_or(*p.height * ratio);
  const double h = p.height.value_or(*p.width / ratio);
  // For an offer of 200 x 100 and a ratio of 1, fitting takes the smaller width and gives 100 x
  // 100, while filling takes the larger and gives 200 x 200.
  double width = n.contentMode == ContentMode::Fit ? std::min(w, h * ratio) : std::max(w, h * ratio);
  if (!std::isfinite(width)) width = std::min(w, h * ratio);  // filling an infinite offer: fit instead
  return {width, width / ratio};
}

// The result is the size the view chooses, which may exceed the proposal; callers align or
// overflow it and do not cut it. Wrapper kinds such as frame and padding read their first child
// directly and so need one.
Size measure(const View& v, Proposal p, const Environment& outer) {
  const Node& n = v.node();
  const Environment env = apply(n, outer);
  switch (n.kind) {
    case Kind::HStack:
    case Kind::VStack: {
      const StackPlan plan = planStack(n, p, env);
      Size s;
      // Lengths add up along the stack's axis, and the largest child decides across it. The gaps
      // are added once afterwards.
      for (const Size& c : plan.sizes) {
        if (n.kind == Kind::HStack) {
          s.width += c.width;
          s.height = std::max(s.height, c.height);
        } else {
          s.height += c.height;
          s.width = std::max(s.width, c.width);
        }
      }
      (n.kind == Kind::HStack ? s.width : s.height) += totalGaps(n);
      return s;
    }
    case Kind::ZStack: {
      Size s;
      // The children do not compete for space: each gets the full offer, and the largest width and
      // height count even if they come from different children.
      for (const View& c : n.children) {
        const Size cs = measure(c, p, env);
        s.width = std::max(s.width, cs.width);
        s.height = std::max(s.height, cs.height);
      }
      return s;
    }
    case Kind::Spacer: {
      // An infinite offer comes back as infinity, which is how planStack sees that a spacer can
      // stretch; no offer gives the minimum length.
      auto side = [&](std::optional<double> o) { return std::max(n.minLength, o.value_or(n.minLength)); };
      switch (outer.stackAxis) {
        case Environment::Axis::Horizontal: return {side(p.width), 0};
        case Environment::Axis::Vertical: return {0, side(p.height)};
        // Without a stack axis a spacer takes the whole offer in both directions and ignores its
        // minimum length.
        case Environment::Axis::None: return {p.width.value_or(0), p.height.value_or(0)};
      }
      return {};
    }
    case Kind::Text: {
      const TextLayout t = layoutTextNode(n, p, env);
      return {t.width, t.height};
    }
    case Kind::Image: {
      const Size own = n.image ? n.image->size() : Size{};
      if (!n.resizable) return own;
      // The two sides are filled independently, so a resizable image does not keep its proportions
      // unless an aspect ratio node shapes the offer.
      return {p.width.value_or(own.width), p.height.value_or(own.height)};
    }
    case Kind::Color:
    // These have no size of their own, so a side without an offer becomes 10. An aspect ratio
    // derived from such a child is therefore 1.
    case Kind::Shape: return {p.width.value_or(10), p.height.value_or(10)};
    case Kind::Frame: {
      const Size c = measure(n.children[0], frameProposal(n, p), env);
      // A given side holds whatever the child answers. A larger child keeps its size and sticks
      // out of the frame when it is placed.
      return {n.width.value_or(c.width), n.height.value_or(c.height)};
    }
    case Kind::FlexibleFrame: {
      const Size c = measure(n.children[0], frameProposal(n, p), env);
      return {flexibleSide(c.width, p.width, n.minWidth, n.maxWidth),
              flexibleSide(c.height, p.height, n.minHeight, n.maxHeight)};
    }
    case Kind::Padding: {
      const Size c = measure(n.children[0], inset(p, n.insets), env);
      return {c.width + n.insets.leading + n.insets.trailing, c.height + n.insets.top + n.insets.bottom};
    }
    case Kind::AspectRatio: return measure(n.children[0], aspectProposal(n, p, env), env);
    case Kind::FixedSize:
      // Withdrawing the offer on a fixed axis makes the child answer with its ideal length there;
      // a text fixed horizontally is then not wrapped to the width.
      return measure(n.children[0], {n.fixedHorizontal ? std::nullopt : p.width, n.fixedVertical ? std::nullopt : p.height},
                     env);
    // Only the first child counts, so a background's second child has no influence on the size,
    // and neither does an offset.
    default: return n.children.empty() ? Size{} : measure(n.children[0], p, env);
  }
}

// --- Placing -----------------------------------------------------------------------------------

Point align(const Rect& outer, Size inner, Alignment a) {
  // The differences turn negative when the inner size is larger. Centring 140 in 100 gives -20, so
  // the overflow is equal on both sides.
  const double dx = outer.size.width - inner.width, dy = outer.size.height - inner.height;
  const double x = a.horizontal == HorizontalAlignment::Leading ? 0 : a.horizontal == HorizontalAlignment::Center ? dx / 2 : dx;
  const double y = a.vertical == VerticalAlignment::Top ? 0 : a.vertical == VerticalAlignment::Center ? dy / 2 : dy;
  return {outer.origin.x + x, outer.origin.y + y};
}

// Takes the rectangle the caller has already settled and passes on smaller ones. The proposal has
// to be the one the view was measured with, or the children come out in sizes that do not fit the
// rectangle.
Box place(const View& v, Rect r, Proposal p, const Environment& outer) {
  const Node& n = v.node();
  const Environment env = apply(n, outer);
  Box box;
  // The box points to the node instead of copying it, so it is usable only as long as that node
  // lives.
  box.node = &n;
  box.frame = r;
  box.environment = env;
  auto child = [&](size_t i, Rect cr, Proposal cp) { box.children.push_back(place(n.children[i], cr, cp, env)); };
  auto aligned = [&](size_t i, Proposal cp, Alignment a) {
    // The child is measured again here, since sizes from the measuring pass are not kept.
    const Size s = measure(n.children[i], cp, env);
    child(i, Rect{align(r, s, a), s}, cp);
  };
  switch (n.kind) {
    case Kind::HStack:
    case Kind::VStack: {
      // The same proposal yields the same plan as in measure, so the children and gaps add up to
      // this rectangle's length.
      const StackPlan plan = planStack(n, p, env);
      double cursor = n.kind == Kind::HStack ? r.origin.x : r.origin.y;
      for (size_t i = 0; i < n.children.size(); ++i) {
        const Size s = plan.sizes[i];
        Rect cr{{}, s};
        if (n.kind == Kind::HStack) {
          // Alignment supplies the position across the stack, and the cursor the one along it.
          // Starting at 20 with a child 50 wide and a gap of 10, the next child begins at 80.
          cr.origin = {cursor, align(r, s, n.alignment).y};
          cursor += s.width + gapAfter(n, i);
        } else {
          cr.origin = {align(r, s, n.alignment).x, cursor};
          cursor += s.height + gapAfter(n, i);
        }
        child(i, cr, plan.proposals[i]);
      }
      break;
    }
    case Kind::ZStack:
      for (size_t i = 0; i < n.children.size(); ++i) aligned(i, p, n.alignment);
      break;
    case Kind::Text: box.text = layoutTextNode(n, p, env); break;
    case Kind::Frame:
    case Kind::FlexibleFrame: aligned(0, frameProposal(n, p), n.alignment); break;
    case Kind::Padding: {
      const Insets& in = n.insets;
      child(0,
            Rect{{r.origin.x + in.leading, r.origin.y + in.top},
                 {std::max(0.0, r.size.width - in.leading - in.trailing), std::max(0.0, r.size.height - in.top - in.bottom)}},
            inset(p, in));
      break;
    }
    case Kind::AspectRatio: aligned(0, aspectProposal(n, p, env), Alignment::center()); break;
    case Kind::FixedSize:
      aligned(0, {n.fixedHorizontal ? std::nullopt : p.width, n.fixedVertical ? std::nullopt : p.height},
              Alignment::center());
      break;
    case Kind::Background:
      // The content takes the whole rectangle. The second child is offered that final size instead
      // of the outer proposal, so it can match the content exactly.
      child(0, r, p);
      aligned(1, {r.size.width, r.size.height}, Alignment::center());
      break;
    // Only the child's rectangle moves; the space reserved for this node stays where it was, so
    // its siblings are unaffected.
    case Kind::Offset: child(0, Rect{{r.origin.x + n.x, r.origin.y + n.y}, r.size}, p); break;
    default:
      for (size_t i = 0; i < n.children.size(); ++i) child(i, r, p);
      break;
  }
  return box;
}

// --- Dump --------------------------------------------------------------------------------------

void appendNumber(std::string& out, double v) {
  // JSON has no infinity or NaN. The text 1e999 is a valid number too large for a double, and NaN
  // fails both comparisons and becomes null.
  if (!std::isfinite(v)) {
    out += v > 0 ? "1e999" : v < 0 ? "-1e999" : "null";
    return;
  }
  char buffer[32];
  // Six significant digits hide small rounding differences, and values very close to zero are
  // written as 0, which also avoids a negative zero. One third becomes 0.333333.
  std::snprintf(buffer, sizeof buffer, "%.6g", std::abs(v) < 1e-9 ? 0.0 : v);
  out += buffer;
}

// Writes the keys in a fixed order and recurses into the children, so equal box trees give the
// same text.
void appendBox(std::string& out, const Box& b) {
  const Node& n = *b.node;
  out += "{\"kind\":";
  JSONSerialization::appendStringLiteral(out, kindName(n.kind));
  // The order is x, y, width, height. The origin is in the space of the whole layout, not relative
  // to the parent box.
  out += ",\"frame\":[";
  appendNumber(out, b.frame.origin.x);
  out += ',';
  appendNumber(out, b.frame.origin.y);
  out += ',';
  appendNumber(out, b.frame.size.width);
  out += ',';
  appendNumber(out, b.frame.size.height);
  out += ']';
  if (n.kind == Kind::Text) {
    out += ",\"text\":";
    JSONSerialization::appendStringLiteral(out, n.text);
    out += ",\"lines\":[";
    size_t rightToLeft = 0;
    for (size_t i = 0; i < b.text.lines.size(); ++i) {
      if (i) out += ',';
      JSONSerialization::appendStringLiteral(out, b.text.lines[i].text);
      rightToLeft += b.text.lines[i].rightToLeft ? 1 : 0;
    }
    out += "],\"fontSize\":";
    appendNumber(out, b.environment.font.size);
    out += ",\"fontWeight\":";
    out += b.environment.font.weight == FontWeight::Regular ? "\"regular\"" : b.environment.font.weight == FontWeight::Semibold ? "\"semibold\"" : "\"bold\"";
    out += ",\"truncated\":";
    out += b.text.truncated ? "true" : "false";
    out += ",\"missingGlyphs\":" + std::to_string(b.text.missingGlyphs);
    out += ",\"alignment\":";
    // A text without lines counts as left, because the zero test comes first. One right-to-left
    // line out of three gives mixed.
    out += rightToLeft == 0 ? "\"left\"" : rightToLeft == b.text.lines.size() ? "\"right\"" : "\"mixed\"";
  } else if (n.kind == Kind::Shape || n.kind == Kind::ClipShape) {
    out += ",\"shape\":";
    out += n.shape.kind == Shape::Kind::Circle ? "\"circle\"" : n.shape.kind == Shape::Kind::Rectangle ? "\"rectangle\"" : "\"roundedRectangle\"";
    out += ",\"trim\":[";
    appendNumber(out, n.shape.trimFrom);
    out += ',';
    appendNumber(out, n.shape.trimTo);
    out += ']';
    if (n.stroked) {
      out += ",\"lineWidth\":";
      appendNumber(out, n.strokeStyle.lineWidth);
    }
  } else if (n.kind == Kind::Rotation) {
    out += ",\"radians\":";
    appendNumber(out, n.radians);
  } else if (n.kind == Kind::ContentTransition || n.kind == Kind::Animation || n.kind == Kind::WidgetURL ||
             n.kind == Kind::AccessibilityIdentifier) {
    // These kinds carry their value in the same field that a text node uses for its string.
    out += ",\"value\":";
    JSONSerialization::appendStringLiteral(out, n.text);
  }
  // A box without children has no such key at all, instead of an empty list.
  if (!b.children.empty()) {
    out += ",\"children\":[";
    for (size_t i = 0; i < b.children.size(); ++i) {
      if (i) out += ',';
      appendBox(out, b.children[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

Size sizeThatFits(const View& view, Proposal proposal, const Environment& environment) {
  return measure(view, proposal, environment);
}

// The root is offered the full size but keeps the size it chooses, and is aligned within the area.
// A view of 50 x 20 centred in 200 x 100 is placed at (75, 40).
Box layout(const View& view, Size size, ColorScheme scheme, Alignment alignment) {
  Environment env;
  env.colorScheme = scheme;
  const Proposal p{size.width, size.height};
  const Size s = measure(view, p, env);
  return place(view, Rect{align(Rect{{0, 0}, size}, s, alignment), s}, p, env);
}

// The boxes refer to their nodes, so the view tree must still exist when this is called.
std::string dumpJSON(const Box& box) {
  std::string out;
  appendBox(out, box);
  return out;
}

}  // namespace platform::ui
