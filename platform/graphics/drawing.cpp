// Image renderer and drawing context over cairo.
#include "platform/graphics/drawing.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/graphics/cairo_surface.h"

namespace platform {

namespace {

// Transforms go straight to cairo, while a mask is only remembered and applied when a gradient is
// drawn.
class CairoContext final : public GraphicsContext {
 public:
  explicit CairoContext(cairo_t* cr) : cr_(cr) {}

  void translate(double x, double y) override { cairo_translate(cr_, x, y); }
  void scale(double x, double y) override { cairo_scale(cr_, x, y); }

  void clipToMask(const Rect& rect, const Image& mask) override {
    // The context holds its own copy, so the caller's mask need not outlive this call.
    auto copy = std::make_shared<SurfaceCopy>(mask);
    if (!copy->surface) return;  // no pixels to clip to: drawing stays unclipped
    cairo_matrix_t m;
    // The rectangle is in the user space of this moment; keeping the matrix stops later transforms
    // from moving the mask.
    cairo_get_matrix(cr_, &m);
    mask_ = Mask{std::move(copy), rect, m};
  }

  void drawLinearGradient(const Gradient& gradient, Point start, Point end) override {
    cairo_pattern_t* p = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    for (size_t i = 0; i < gradient.colors.size(); ++i) {
      double r = 0, g = 0, b = 0, a = 0;
      if (gradient.colors[i]) gradient.colors[i]->getRed(&r, &g, &b, &a);
      // Colours without a location are spread evenly by index: three with none lie at 0, 0.5 and
      // 1, a single one at 0. A null colour makes a transparent stop.
      const double at = i < gradient.locations.size()
                            ? gradient.locations[i]
                            : (gradient.colors.size() > 1 ? static_cast<double>(i) / (gradient.colors.size() - 1) : 0);
      cairo_pattern_add_color_stop_rgba(p, at, r, g, b, a);
    }
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    if (!mask_) {
      cairo_set_source(cr_, p);
      cairo_paint(cr_);
    } else {
      // The gradient is drawn into a group under the current matrix first. Cairo fixes a source to
      // the user space in force when it is set, so switching to the mask's matrix below moves the
      // mask but not the gradient.
      cairo_push_group(cr_);
      cairo_set_source(cr_, p);
      cairo_paint(cr_);
      cairo_pop_group_to_source(cr_);
      cairo_save(cr_);
      cairo_set_matrix(cr_, &mask_->matrix);
      const double w = cairo_image_surface_get_width(mask_->surface->surface);
      const double h = cairo_image_surface_get_height(mask_->surface->surface);
      // As the platform's graphics contexts do, the image's first row lies at the rectangle's
      // maximum y (its coordinates grow upwards), so a flipped context shows it upright.
      cairo_translate(cr_, mask_->rect.origin.x, mask_->rect.origin.y + mask_->rect.size.height);
      // Maps mask pixels onto the rectangle: a 10×20 mask over 100×100 points is scaled by 10 and
      // -5, so row 0 starts at the maximum y and later rows go down from there.
      if (w > 0 && h > 0) cairo_scale(cr_, mask_->rect.size.width / w, -mask_->rect.size.height / h);
      cairo_mask_surface(cr_, mask_->surface->surface, 0, 0);
      cairo_restore(cr_);
    }
    cairo_pattern_destroy(p);
  }

 private:
  struct Mask {
    std::shared_ptr<SurfaceCopy> surface;
    Rect rect;
    cairo_matrix_t matrix;
  };
  // Borrowed: `renderImage` creates and destroys it.
  cairo_t* cr_;
  std::optional<Mask> mask_;
};

}  // namespace

SurfaceCopy::SurfaceCopy(const Image& image) {
  const auto& l = image.layout();
  // An early return makes no surface, which `clipToMask` checks for. The width limit keeps four
  // bytes a pixel within an int.
  if (l.width == 0 || l.height == 0 || l.width > INT32_MAX / 4 || l.height > INT32_MAX) return;
  const int width = static_cast<int>(l.width), height = static_cast<int>(l.height);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  if (stride <= 0 || static_cast<size_t>(stride) * l.height > (size_t{1} << 31)) return;
  if (image.isSurfaceLayout()) {
    bytes = image.bytes();
  } else {
    bytes.assign(static_cast<size_t>(stride) * l.height, 0);
    for (size_t y = 0; y < l.height; ++y) {
      for (size_t x = 0; x < l.width; ++x) {
        double c[4];
        // A pixel that can't be read stays zero, that is transparent.
        if (!image.readPixel(x, y, c)) continue;
        uint8_t* px = &bytes[y * static_cast<size_t>(stride) + 4 * x];
        auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        // Cairo wants colours premultiplied by alpha: (1, 0.5, 0) at alpha 0.5 is stored as B 0, G
        // 64, R 128, A 128.
        px[0] = byte(c[2] * c[3]);  // B, G, R, A in memory (ARGB32, little-endian)
        px[1] = byte(c[1] * c[3]);
        px[2] = byte(c[0] * c[3]);
        px[3] = byte(c[3]);
      }
    }
  }
  // Cairo draws from `bytes` without copying them, so they must not be resized or freed while the
  // surface is in use.
  surface = cairo_image_surface_create_for_data(bytes.data(), CAIRO_FORMAT_ARGB32, width, height, stride);
}

Ref<Image> renderImage(Size size, double scale, bool opaque, const std::function<void(GraphicsContext&)>& draw) {
  // Written as negations so that NaN is refused too.
  if (!(size.width > 0) || !(size.height > 0)) return nullptr;
  if (!(scale > 0)) scale = 1;
  // Partial pixels round up: 10.1 points at scale 2 take 21 pixels.
  const double pw = std::ceil(size.width * scale), ph = std::ceil(size.height * scale);
  if (pw > std::numeric_limits<int>::max() / 4 || ph > std::numeric_limits<int>::max() / 4) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pw), static_cast<int>(ph));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_t* cr = cairo_create(s);
  if (opaque) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  cairo_scale(cr, scale, scale);
  {
    CairoContext context(cr);
    if (draw) draw(context);
  }
  cairo_destroy(cr);
  // The image is taken while the surface still exists; its last reference here is dropped just
  // after.
  auto image = imageFromSurface(s, scale, opaque ? AlphaInfo::NoneSkipFirst : AlphaInfo::PremultipliedFirst);
  cairo_surface_destroy(s);
  return image;
}

}  // namespace platform
