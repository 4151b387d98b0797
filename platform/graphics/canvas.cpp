// The canvas over cairo, and fonts read through FreeType.
#include "platform/graphics/canvas.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/diagnostics.h"
#include "platform/graphics/cairo_surface.h"

namespace platform {

namespace {

// Font faces and their scaled fonts live as long as the process: text is measured and drawn
// many times with a handful of fonts, and no exit-order problem can arise.
struct FontCache {
  std::mutex mutex;
  FT_Library library = nullptr;
  std::map<std::string, cairo_font_face_t*> faces;
  std::map<std::pair<cairo_font_face_t*, double>, cairo_scaled_font_t*> scaled;
};

FontCache& fontCache() {
  static auto* cache = new FontCache;
  return *cache;
}

cairo_font_options_t* fontOptions() {
  // Unhinted metrics: a text measures the same at every scale, so layout does not depend on it.
  static cairo_font_options_t* options = [] {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    return o;
  }();
  return options;
}

cairo_font_face_t* fontFace(const std::string& path) {
  FontCache& cache = fontCache();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.faces.find(path); it != cache.faces.end()) return it->second;
  cairo_font_face_t* face = nullptr;
  if (!cache.library && FT_Init_FreeType(&cache.library) != 0) cache.library = nullptr;
  FT_Face ft = nullptr;
  if (cache.library && FT_New_Face(cache.library, path.c_str(), 0, &ft) == 0) {
    face = cairo_ft_font_face_create_for_ft_face(ft, 0);
  } else {
    reportDiagnostic("graphics: the font " + path + " cannot be read; drawing with the system's sans-serif font");
    face = cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }
  cache.faces.emplace(path, face);
  return face;
}

cairo_scaled_font_t* scaledFont(const std::string& path, double size) {
  cairo_font_face_t* face = fontFace(path);
  FontCache& cache = fontCache();
  std::lock_guard lock(cache.mutex);
  auto key = std::make_pair(face, size);
  if (auto it = cache.scaled.find(key); it != cache.scaled.end()) return it->second;
  cairo_matrix_t fontMatrix, ctm;
  cairo_matrix_init_scale(&fontMatrix, size, size);
  cairo_matrix_init_identity(&ctm);
  cairo_scaled_font_t* font = cairo_scaled_font_create(face, &fontMatrix, &ctm, fontOptions());
  cache.scaled.emplace(key, font);
  return font;
}

double channel(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

cairo_pattern_t* linearPattern(const std::vector<ColorStop>& stops, Point start, Point end) {
  cairo_pattern_t* p = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  for (const ColorStop& s : stops) {
    cairo_pattern_add_color_stop_rgba(p, channel(s.location), channel(s.color.red), channel(s.color.green),
                                      channel(s.color.blue), channel(s.color.alpha));
  }
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  return p;
}

}  // namespace

FontMetrics fontMetrics(const std::string& path, double size) {
  cairo_font_extents_t e;
  cairo_scaled_font_extents(scaledFont(path, size), &e);
  return {e.ascent, e.descent, e.height};
}

double textAdvance(const std::string& path, double size, std::string_view utf8) {
  if (utf8.empty()) return 0;
  const std::string text(utf8);  // cairo takes NUL-terminated text
  cairo_text_extents_t e;
  cairo_scaled_font_text_extents(scaledFont(path, size), text.c_str(), &e);
  return e.x_advance;
}

struct Canvas::State {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double scale = 1;
};

Canvas::Canvas(std::unique_ptr<State> state) : state_(std::move(state)) {}

Canvas::~Canvas() {
  cairo_destroy(state_->cr);
  cairo_surface_destroy(state_->surface);
}

std::unique_ptr<Canvas> Canvas::make(Size size, double scale) {
  if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return nullptr;
  // Points × scale, rounded (52.33 points at 3× are 157 pixels); at least one pixel a side.
  const double pw = std::max(1.0, std::round(size.width * scale)), ph = std::max(1.0, std::round(size.height * scale));
  if (pw > 32767 || ph > 32767) return nullptr;  // cairo's own limit for image surfaces
  auto state = std::make_unique<State>();
  state->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pw), static_cast<int>(ph));
  if (cairo_surface_status(state->surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(state->surface);
    return nullptr;
  }
  state->cr = cairo_create(state->surface);
  state->scale = scale;
  cairo_scale(state->cr, scale, scale);
  return std::unique_ptr<Canvas>(new Canvas(std::move(state)));
}

Size Canvas::pixelSize() const {
  return {static_cast<double>(cairo_image_surface_get_width(state_->surface)),
          static_cast<double>(cairo_image_surface_get_height(state_->surface))};
}

void Canvas::save() { cairo_save(state_->cr); }
void Canvas::restore() { cairo_restore(state_->cr); }
void Canvas::translate(double x, double y) { cairo_translate(state_->cr, x, y); }
void Canvas::rotate(double radians) { cairo_rotate(state_->cr, radians); }
void Canvas::newPath() { cairo_new_path(state_->cr); }
void Canvas::moveTo(double x, double y) { cairo_move_to(state_->cr, x, y); }
void Canvas::lineTo(double x, double y) { cairo_line_to(state_->cr, x, y); }
void Canvas::curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
  cairo_curve_to(state_->cr, x1, y1, x2, y2, x3, y3);
}
void Canvas::arc(double cx, double cy, double radius, double from, double to) {
  cairo_arc(state_->cr, cx, cy, radius, from, to);
}
void Canvas::closePath() { cairo_close_path(state_->cr); }
void Canvas::clip() { cairo_clip(state_->cr); }

void Canvas::fill(RGBA c) {
  cairo_set_source_rgba(state_->cr, channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha));
  cairo_fill(state_->cr);
}

void Canvas::fill(const std::vector<ColorStop>& stops, Point start, Point end) {
  cairo_pattern_t* p = linearPattern(stops, start, end);
  cairo_set_source(state_->cr, p);
  cairo_fill(state_->cr);
  cairo_pattern_destroy(p);
}

namespace {
void applyStroke(cairo_t* cr, const StrokeStyle& style) {
  cairo_set_line_width(cr, style.lineWidth);
  cairo_set_line_cap(cr, style.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                         : style.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                        : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, style.join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                          : style.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                          : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, style.miterLimit);
}
}  // namespace

void Canvas::stroke(RGBA c, const StrokeStyle& style) {
  applyStroke(state_->cr, style);
  cairo_set_source_rgba(state_->cr, channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha));
  cairo_stroke(state_->cr);
}

void Canvas::stroke(const std::vector<ColorStop>& stops, Point start, Point end, const StrokeStyle& style) {
  applyStroke(state_->cr, style);
  cairo_pattern_t* p = linearPattern(stops, start, end);
  cairo_set_source(state_->cr, p);
  cairo_stroke(state_->cr);
  cairo_pattern_destroy(p);
}

void Canvas::drawImage(const Image& image, const Rect& rect, const RGBA* tint) {
  SurfaceCopy copy(image);
  if (!copy.surface || !(rect.size.width > 0) || !(rect.size.height > 0)) return;
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  cairo_translate(cr, rect.origin.x, rect.origin.y);
  cairo_scale(cr, rect.size.width / static_cast<double>(image.layout().width),
              rect.size.height / static_cast<double>(image.layout().height));
  // Stretched pixels at the edges are filtered against their own neighbours (padding), not
  // against transparency outside the image, and nothing is drawn beyond the rectangle.
  cairo_rectangle(cr, 0, 0, static_cast<double>(image.layout().width), static_cast<double>(image.layout().height));
  cairo_clip(cr);
  cairo_pattern_t* pixels = cairo_pattern_create_for_surface(copy.surface);
  cairo_pattern_set_extend(pixels, CAIRO_EXTEND_PAD);
  if (tint) {
    cairo_set_source_rgba(cr, channel(tint->red), channel(tint->green), channel(tint->blue), channel(tint->alpha));
    cairo_mask(cr, pixels);
  } else {
    cairo_set_source(cr, pixels);
    cairo_paint(cr);
  }
  cairo_pattern_destroy(pixels);
  cairo_restore(cr);
}

void Canvas::showText(const std::string& fontPath, double size, double x, double y, std::string_view utf8,
                      RGBA c) {
  if (utf8.empty()) return;
  cairo_t* cr = state_->cr;
  cairo_set_scaled_font(cr, scaledFont(fontPath, size));
  cairo_set_font_options(cr, fontOptions());
  cairo_set_source_rgba(cr, channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha));
  cairo_move_to(cr, x, y);
  const std::string text(utf8);
  cairo_show_text(cr, text.c_str());
  cairo_new_path(cr);
}

Ref<Image> Canvas::image() const {
  cairo_surface_flush(state_->surface);
  return imageFromSurface(state_->surface, state_->scale, AlphaInfo::PremultipliedFirst);
}

bool Canvas::writePNG(const std::string& path) const {
  cairo_surface_flush(state_->surface);
  return cairo_surface_write_to_png(state_->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace platform
