// The progress ring of an uploading activity, expanded (40 points) at scale 3: building the view
// tree, laying it out and drawing it on a fresh canvas, against the same picture drawn with
// hand-written cairo calls in the same binary (the same font through a Pango layout, same
// gradient, trimmed arc, round caps and quarter turn). Goal: BM_RingThroughViews at most 1.5 times
// BM_RingByHandWithCairo.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>

#include "liveactivity/progress_ring.h"
#include "platform/ui/layout.h"
#include "platform/ui/render.h"

namespace {

constexpr double kProgress = 0.42;

void BM_RingThroughViews(benchmark::State& state) {
  const GradientStyle style = GradientStyle::tamsin();
  for (auto _ : state) {
    auto canvas = platform::ui::render(uploadingTrailingContainer(style, kProgress, ContainerStyle::expanded), {40, 40}, 3);
    benchmark::DoNotOptimize(canvas.get());
  }
}
BENCHMARK(BM_RingThroughViews);

void BM_RingByHandWithCairo(benchmark::State& state) {
  // The same gradient in sRGB, worked out once, as a hand-written drawing would carry it.
  const auto gradient = ringGradient(*gradientLayerConfig(GradientStyle::tamsin()));
  std::vector<std::array<double, 5>> stops;
  for (const auto& s : gradient.stops) {
    double r, g, b, a;
    s.color->getRed(&r, &g, &b, &a);
    stops.push_back({s.location, std::clamp(r, 0.0, 1.0), std::clamp(g, 0.0, 1.0), std::clamp(b, 0.0, 1.0), a});
  }
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Semi-Bold");
  pango_font_description_set_absolute_size(font, 15 * PANGO_SCALE);
  for (auto _ : state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 120);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 3, 3);
    // Ring: padded 2, 36 × 36, turned a quarter counter-clockwise about its centre.
    cairo_save(cr);
    cairo_translate(cr, 20, 20);
    cairo_rotate(cr, -M_PI / 2);
    cairo_translate(cr, -20, -20);
    cairo_pattern_t* p = cairo_pattern_create_linear(2 + 36 * gradient.startPoint.x, 2 + 36 * gradient.startPoint.y,
                                                     2 + 36 * gradient.endPoint.x, 2 + 36 * gradient.endPoint.y);
    for (const auto& s : stops) cairo_pattern_add_color_stop_rgba(p, s[0], s[1], s[2], s[3], s[4]);
    cairo_set_source(cr, p);
    cairo_set_line_width(cr, 3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, 20, 20, 18, 0, 2 * M_PI * kProgress);
    cairo_stroke(cr);
    cairo_pattern_destroy(p);
    cairo_restore(cr);
    // The percentage, centred.
    char text[8];
    std::snprintf(text, sizeof text, "%.0f", kProgress * 100);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text, -1);
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 20 - width / 2.0 / PANGO_SCALE, 20 - height / 2.0 / PANGO_SCALE);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_surface_destroy(surface);
  }
  pango_font_description_free(font);
}
BENCHMARK(BM_RingByHandWithCairo);

}  // namespace
