/*
 * Turns a gradient style and a progress value into the trailing view shown during an upload. The
 * style becomes a gradient configuration, which the ring's body converts into drawable stops when
 * it is evaluated; the percentage is then laid over the ring and the whole is fixed to a square.
 * The functions keep no state between calls apart from one gradient configuration, built at its
 * first use and shared from then on.
 */
#include "liveactivity/progress_ring.h"

#include <cmath>
#include <cstdio>

#include "widgetsupport/ui/color_extensions.h"

namespace {

using platform::Color;
using platform::ColorSpaceKind;
using platform::Ref;
using platform::ui::View;

// Components are given on the 0 to 255 scale and divided down to 0 to 1, with alpha fixed at 1.
Ref<Color> p3(double r, double g, double b) { return Color::rgb(r / 255, g / 255, b / 255, 1, ColorSpaceKind::DisplayP3); }
Ref<Color> ringSRGB(double r, double g, double b) { return Color::rgb(r / 255, g / 255, b / 255, 1, ColorSpaceKind::SRGB); }

Ref<platform::Array> colors(std::initializer_list<Ref<Color>> list) {
  return std::make_shared<platform::Array>(std::vector<platform::Id>(list.begin(), list.end()));
}

Ref<platform::Array> numbers(std::initializer_list<double> list) {
  std::vector<platform::Id> objects;
  for (double v : list) objects.push_back(platform::num(v));
  return std::make_shared<platform::Array>(std::move(objects));
}

// The third brand colour differs by a hair with the design switch on.
Ref<Color> brandPink(bool prism) { return p3(255, prism ? 1 : 0, 105); }

ColorSpaceKind spaceNamed(const std::string& name) {
  if (name == "kCGColorSpaceSRGB" || name == "kCGColorSpaceExtendedSRGB") return ColorSpaceKind::SRGB;
  if (name == "kCGColorSpaceDisplayP3" || name == "kCGColorSpaceExtendedDisplayP3") return ColorSpaceKind::DisplayP3;
  return ColorSpaceKind::DeviceRGB;
}

}  // namespace

// The ring's padding of 2 leaves a circle 20 points across in the compact square and 36 in the
// expanded one; the 3-point stroke then leaves 17 and 33 points inside for the percentage.
double trailingSide(ContainerStyle style) { return style == ContainerStyle::compact ? 24 : 40; }

Ref<Color> colorFromCodableColor(const QMCodableColor& color) {
  const ColorSpaceKind space = spaceNamed(color.colorSpaceString);
  const auto& c = color.components;
  auto light = Color::rgb(c.red, c.green, c.blue, c.alpha, space);
  auto dark = Color::rgb(c.darkRed, c.darkGreen, c.darkBlue, c.darkAlpha, space);
  // Comparing the built colours rather than the raw components lets a colour without a separate
  // dark variant stay a plain one.
  if (light->isEqual(*dark)) return light;
  return Color::dynamic(light, dark);
}

Ref<widgetsupport::QMGradientLayerConfig> gradientLayerConfig(const GradientStyle& style) {
  using widgetsupport::QMGradientLayerConfig;
  switch (style.kind) {
    case GradientStyle::Case::corvane: {
      // The static is initialised once, even with concurrent first calls, so a later change of the
      // design switch does not reach this gradient. The tamsin case reads the switch on each call
      // instead.
      static const Ref<QMGradientLayerConfig> shared = [] {
        const bool prism = widgetsupport::QMDesignIsPrismColorsEnabled();
        return QMGradientLayerConfig::make(
            colors({p3(255, 214, 0), p3(255, 122, 0), brandPink(prism), p3(211, 0, 197)}),
            numbers({0.1435, 0.3779, 0.6071, 0.831}), 0, 1, 1, 0);
      }();
      return shared;
    }
    case GradientStyle::Case::tamsin: {
      const bool prism = widgetsupport::QMDesignIsPrismColorsEnabled();
      return QMGradientLayerConfig::make(colors({brandPink(prism), p3(118, 56, 250), ringSRGB(59, 82, 231)}),
                                         numbers({0, 0.5, 1}), 1, 0, 0, 1);
    }
    case GradientStyle::Case::mainColor: {
      // A decoded `mainColor` always carries its colour; a hand-made one without draws clear.
      Ref<Color> color = style.color ? colorFromCodableColor(*style.color) : Color::clear();
      // The colour is listed twice because ringGradient pairs colours with locations; equal stops
      // at 0 and 1 draw a solid ring.
      return QMGradientLayerConfig::make(colors({color, color}), numbers({0, 1}), 0, 1, 1, 0);
    }
  }
  // Reached only by a kind outside the three cases; CircularProgressView draws a clear ring for
  // the null.
  return nullptr;
}

platform::ui::LinearGradient ringGradient(const widgetsupport::QMGradientLayerConfig& config) {
  platform::ui::LinearGradient gradient;
  const size_t colorCount = config.gradientColors ? config.gradientColors->count() : 0;
  const size_t locationCount = config.gradientLocations ? config.gradientLocations->count() : 0;
  // Stopping at the shorter list keeps both index reads in range, and a missing list counts as
  // empty, giving no stops.
  for (size_t i = 0; i < std::min(colorCount, locationCount); ++i) {
    auto number = platform::cast<platform::Number>(config.gradientLocations->objectAtIndex(i));
    const float location = number ? number->floatValue() : 0.0f;
    gradient.stops.push_back({platform::cast<Color>(config.gradientColors->objectAtIndex(i)), location});
  }
  // The points allow for the quarter turn the ring gets after stroking, which turns the gradient
  // with it. Corvane's start (0, 1) gives (0, 0) to (1, 1) here; turned counter-clockwise, that
  // runs from (0, 1) to (1, 0), as configured. Change this and the rotation together.
  const platform::Point s = config.startPoint;
  gradient.startPoint = {s.x, 1 - s.y};
  gradient.endPoint = {1 - s.x, s.y};
  return gradient;
}

View CircularProgressView::body() const {
  using platform::LineCap;
  using platform::LineJoin;
  using platform::ui::Shape;
  View track = View::stroke(Shape::circle(), Color::clear(), {3, LineCap::Butt, LineJoin::Miter, 10});
  platform::ui::ShapeStyle gradient;
  if (gradientLayerConfig) gradient = ringGradient(*gradientLayerConfig);
  else gradient = Color::clear();
  // The rotation comes after the stroke, so it moves the trim's start and the gradient alike.
  // Passing progress to the animation ties it to changes of that value.
  View ring = View::stroke(Shape::circle().trim(0, progress), gradient, {3, LineCap::Round, LineJoin::Miter, 10})
                  .rotationEffect(-M_PI / 2)
                  .animation("easeInOut", progress);
  // The stroke is centred on the circle's edge and reaches 1.5 points beyond it, which the padding
  // of 2 takes in.
  return View::zstack({track, ring}).padding(2);
}

View UploadProgressView::body() const { return CircularProgressView{gradientLayerConfig, progress}.body(); }

std::optional<std::string> progressPercentageText(double progress) {
  // Written negated so that NaN gives no text, as 1.0 does. Rounding can still show "100" before
  // the end: 0.996 becomes 99.6 and prints as "100".
  if (!(progress < 1.0)) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", progress * 100);
  return std::string(buffer);
}

View uploadingTrailingContent(const GradientStyle& gradientStyle, double progress, ContainerStyle style) {
  // The ring goes in first so that the percentage is drawn over it; once there is no percentage,
  // the ring is the only layer.
  std::vector<View> layers{UploadProgressView{gradientLayerConfig(gradientStyle), progress}.body()};
  if (auto percentage = progressPercentageText(progress)) {
    const double size = style == ContainerStyle::compact ? 9 : 15;
    layers.push_back(View::text(*percentage)
                         .font(platform::ui::Font::system(size, platform::ui::FontWeight::Semibold))
                         .lineLimit(1)  // any number the host app sends stays inside the ring
                         .contentTransition("numericText(countsDown: false)"));
  }
  return View::zstack(std::move(layers));
}

View uploadingTrailingContainer(const GradientStyle& gradientStyle, double progress, ContainerStyle style) {
  const double side = trailingSide(style);
  // The frame comes last, so the side is fixed whatever size the ring and text would take.
  return View::hstack({uploadingTrailingContent(gradientStyle, progress, style)
                           .erased()
                           .aspectRatio(1, platform::ui::ContentMode::Fill)
                           .frame(side, side)});
}
