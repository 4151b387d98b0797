// A drawing canvas over a cairo ARGB32 image surface, transparent at first, measured in points
// and drawn at a scale (pixels per point): paths, fills and strokes with a colour or a linear
// gradient, clipping and images (optionally as a template tinted with one colour). What the
// declarative views of platform/ui draw with; their text is drawn by platform/ui/text_layout.cpp
// on the canvas's cairo context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/bitmap.h"
#include "platform/runtime/geometry.h"

struct _cairo;  // cairo_t

namespace platform {

/// sRGB red, green, blue and alpha, 0…1 (values outside are clamped when drawn).
struct RGBA {
  double red = 0, green = 0, blue = 0, alpha = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

struct StrokeStyle {
  double lineWidth = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miterLimit = 10;
};

struct ColorStop {
  RGBA color;
  double location = 0;
};

class Canvas {
 public:
  /// A transparent canvas of `size` points at `scale` (pixels: points × scale, rounded, at least
  /// one); null for an empty or too large size. Memory its pixels cannot have throws
  /// std::bad_alloc: the program's end for lack of memory, not a canvas it lacks.
  [[nodiscard]] static std::unique_ptr<Canvas> make(Size size, double scale);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void save();
  void restore();
  void translate(double x, double y);
  void rotate(double radians);

  // The current path, in points.
  void newPath();
  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3);
  /// An arc clockwise on screen (y grows downwards) from angle `from` to `to`, in radians.
  void arc(double cx, double cy, double radius, double from, double to);
  void closePath();

  /// Limits further drawing to the current path (until the matching `restore`); clears it.
  void clip();
  /// Fill or stroke the current path and clear it.
  void fill(RGBA color);
  void fill(const std::vector<ColorStop>& stops, Point start, Point end);
  void stroke(RGBA color, const StrokeStyle& style);
  void stroke(const std::vector<ColorStop>& stops, Point start, Point end, const StrokeStyle& style);

  /// Draws `image` stretched over `rect`; with `tint`, only its alpha counts, filled with the tint.
  void drawImage(const Image& image, const Rect& rect, const RGBA* tint = nullptr);
  /// The cairo context drawing on the canvas (user space in points), for the text engine.
  [[nodiscard]] _cairo* cairoContext() const;

  /// Width and height in pixels.
  [[nodiscard]] Size pixelSize() const;
  /// The pixels as an image of the canvas's scale.
  [[nodiscard]] Ref<Image> image() const;
  /// Writes the pixels as an 8-bit RGBA PNG (fs::writeFile: complete or not at all); false on
  /// failure, with `path` as it was and `error` (when given) naming it and the reason (none for a
  /// canvas without pixels).
  [[nodiscard]] bool writePNG(const std::string& path, Ref<Error>* error = nullptr) const;

 private:
  struct State;
  explicit Canvas(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
