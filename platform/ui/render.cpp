// Drawing boxes with the canvas.
#include "platform/ui/render.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

namespace {

using Kind = Node::Kind;

// A cubic Bézier from the start of a corner to its end, bulging towards `corner`. With k = 0.4477
// and the extent equal to the radius it follows a quarter circle; continuous corners start 1.28
// radii from the corner and bend more gently (k = 0.2769 keeps the curve's midpoint where the
// circle's is), approximating the smooth corners the platform draws.
void roundedRectPath(Canvas& c, const Rect& r, double radius, bool continuous) {
  const double w = r.size.width, h = r.size.height, x = r.origin.x, y = r.origin.y;
  double extent = continuous ? radius * 1.28 : radius;
  extent = std::clamp(extent, 0.0, std::min(w, h) / 2);
  const double k = continuous ? 0.2769 : 0.4477;
  const double e = extent, q = extent * k;
  c.moveTo(x + e, y);
  c.lineTo(x + w - e, y);
  c.curveTo(x + w - q, y, x + w, y + q, x + w, y + e);
  c.lineTo(x + w, y + h - e);
  c.curveTo(x + w, y + h - q, x + w - q, y + h, x + w - e, y + h);
  c.lineTo(x + e, y + h);
  c.curveTo(x + q, y + h, x, y + h - q, x, y + h - e);
  c.lineTo(x, y + e);
  c.curveTo(x, y + q, x + q, y, x + e, y);
  c.closePath();
}

// The shape's outline in `r`, trimmed; false when nothing of it is left to draw.
bool shapePath(Canvas& c, const Shape& s, const Rect& r) {
  const double from = std::clamp(std::isnan(s.trimFrom) ? 0.0 : s.trimFrom, 0.0, 1.0);
  const double to = std::clamp(std::isnan(s.trimTo) ? 0.0 : s.trimTo, 0.0, 1.0);
  if (to <= from) return false;  // an empty trim draws nothing, not even a round cap's dot
  c.newPath();
  if (s.kind == Shape::Kind::Circle) {
    // Starts at the rightmost point and runs clockwise on screen.
    const double radius = std::min(r.size.width, r.size.height) / 2;
    const double cx = r.origin.x + r.size.width / 2, cy = r.origin.y + r.size.height / 2;
    if (from == 0 && to == 1) {
      c.arc(cx, cy, radius, 0, 2 * M_PI);
      c.closePath();
    } else {
      c.arc(cx, cy, radius, 2 * M_PI * from, 2 * M_PI * to);
    }
    return true;
  }
  // Rectangles are drawn whole; their trims are not used by any view.
  if (s.kind == Shape::Kind::Rectangle || s.cornerRadius <= 0) {
    c.moveTo(r.origin.x, r.origin.y);
    c.lineTo(r.origin.x + r.size.width, r.origin.y);
    c.lineTo(r.origin.x + r.size.width, r.origin.y + r.size.height);
    c.lineTo(r.origin.x, r.origin.y + r.size.height);
    c.closePath();
  } else {
    roundedRectPath(c, r, s.cornerRadius, s.continuous);
  }
  return true;
}

RGBA foreground(const Environment& env) {
  return env.foreground ? resolve(*env.foreground, env.colorScheme) : primary(env.colorScheme);
}

void paint(Canvas& c, const Node& n, const Box& b) {
  if (const auto* gradient = std::get_if<LinearGradient>(&n.style)) {
    std::vector<ColorStop> stops;
    stops.reserve(gradient->stops.size());
    for (const GradientStop& s : gradient->stops) {
      stops.push_back({s.color ? resolve(*s.color, b.environment.colorScheme) : RGBA{}, s.location});
    }
    const Rect& r = b.frame;
    const Point start{r.origin.x + gradient->startPoint.x * r.size.width, r.origin.y + gradient->startPoint.y * r.size.height};
    const Point end{r.origin.x + gradient->endPoint.x * r.size.width, r.origin.y + gradient->endPoint.y * r.size.height};
    if (n.stroked) c.stroke(stops, start, end, n.strokeStyle);
    else c.fill(stops, start, end);
    return;
  }
  RGBA color = foreground(b.environment);
  if (const auto* fixed = std::get_if<Ref<Color>>(&n.style)) color = *fixed ? resolve(**fixed, b.environment.colorScheme) : RGBA{};
  if (color.alpha <= 0) {  // clear: nothing to see, but the path is still consumed
    c.newPath();
    return;
  }
  if (n.stroked) c.stroke(color, n.strokeStyle);
  else c.fill(color);
}

}  // namespace

RGBA resolve(const Color& color, ColorScheme scheme) {
  const Color& c = color.resolved(scheme == ColorScheme::Dark ? Appearance::Dark : Appearance::Light);
  RGBA out;
  c.getRed(&out.red, &out.green, &out.blue, &out.alpha);
  return out;
}

RGBA primary(ColorScheme scheme) { return scheme == ColorScheme::Dark ? RGBA{1, 1, 1, 1} : RGBA{0, 0, 0, 1}; }

void draw(const Box& b, Canvas& c) {
  const Node& n = *b.node;
  const Rect& r = b.frame;
  switch (n.kind) {
    case Kind::Shape:
      if (shapePath(c, n.shape, r)) paint(c, n, b);
      return;
    case Kind::Color:
      if (n.color) {
        c.newPath();
        c.moveTo(r.origin.x, r.origin.y);
        c.lineTo(r.origin.x + r.size.width, r.origin.y);
        c.lineTo(r.origin.x + r.size.width, r.origin.y + r.size.height);
        c.lineTo(r.origin.x, r.origin.y + r.size.height);
        c.closePath();
        c.fill(resolve(*n.color, b.environment.colorScheme));
      }
      return;
    case Kind::Text: {
      const RGBA color = foreground(b.environment);
      const std::vector<TextLine>& lines = b.text.lines;
      double y = r.origin.y;
      for (const TextLine& line : lines) {
        // A single line is centred in its frame; wrapped lines are flush with their paragraph's
        // leading side (the right for a right-to-left paragraph).
        const double x = lines.size() == 1 ? r.origin.x + (r.size.width - line.width) / 2
                         : line.rightToLeft ? r.origin.x + r.size.width - line.width
                                            : r.origin.x;
        drawTextLine(c, line, b.environment.font, x, y, color);
        y += line.height;
      }
      return;
    }
    case Kind::Image:
      if (n.image) {
        const RGBA tint = foreground(b.environment);
        c.drawImage(*n.image, r, n.templateRendering ? &tint : nullptr);
      }
      return;
    case Kind::ClipShape:
      c.save();
      if (shapePath(c, n.shape, r)) {
        c.clip();
        for (const Box& child : b.children) draw(child, c);
      }
      c.restore();
      return;
    case Kind::Rotation: {
      const double cx = r.origin.x + r.size.width / 2, cy = r.origin.y + r.size.height / 2;
      c.save();
      c.translate(cx, cy);
      c.rotate(n.radians);
      c.translate(-cx, -cy);
      for (const Box& child : b.children) draw(child, c);
      c.restore();
      return;
    }
    case Kind::Background:
      if (b.children.size() > 1) draw(b.children[1], c);
      if (!b.children.empty()) draw(b.children[0], c);
      return;
    default:
      for (const Box& child : b.children) draw(child, c);
      return;
  }
}

std::unique_ptr<Canvas> render(const View& view, Size size, double scale, ColorScheme scheme) {
  std::unique_ptr<Canvas> canvas = Canvas::make(size, scale);
  if (!canvas) return nullptr;
  draw(layout(view, size, scheme), *canvas);
  return canvas;
}

bool renderPNG(const View& view, Size size, double scale, ColorScheme scheme, const std::string& path,
               Ref<Error>* error) {
  std::unique_ptr<Canvas> canvas = render(view, size, scale, scheme);
  return canvas && canvas->writePNG(path, error);
}

}  // namespace platform::ui
