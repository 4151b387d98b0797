// HSL, EDR, distance and mean colours.
#include "widgetsupport/ui/color_extensions.h"

#include <algorithm>
#include <cmath>

#include "registry/socket_records.h"

namespace widgetsupport {

namespace {
constexpr double kSectorTolerance = 1.1920928955078125e-07;  // single-precision epsilon
}

void qm_HSLGetHue(const Color& color, double* hue, double* saturation, double* luminosity, double* alpha) {
  double r = 0, g = 0, b = 0;
  // The caller's alpha pointer goes straight to getRed, so for ordinary colours it holds the real
  // alpha. The black and white branches below then overwrite it with 1.
  color.getRed(&r, &g, &b, alpha);
  auto put = [](double* out, double v) {
    if (out) *out = v;
  };
  if (r == 0 && g == 0 && b == 0) {
    put(hue, 360), put(saturation, 0), put(luminosity, 0), put(alpha, 1);
    return;
  }
  if (r == 1 && g == 1 && b == 1) {
    put(hue, 0), put(saturation, 0), put(luminosity, 1), put(alpha, 1);
    return;
  }
  // Saturation divides by max + min up to luminosity 0.5 and by 2 - max - min above it. For (1,
  // 0.5, 0.5), d is 0.5 and luminosity 0.75, so saturation is 0.5 / 0.5 = 1.
  const double max = std::max({r, g, b}), min = std::min({r, g, b}), d = max - min;
  const double l = (max + min) / 2;
  put(luminosity, l);
  // A grey has no hue or saturation: d is 0 and both quotients would be 0/0.
  put(saturation, d == 0 ? 0 : (l <= 0.5 ? d / (max + min) : d / (2 - max - min)));
  // Hue is counted in sixths of the circle, offset by 0, 2 or 4 for a red, green or blue maximum.
  // For (0, 0.5, 1) blue leads: (0 - 0.5) / 1 + 4 = 3.5, which is 210 degrees.
  double h = 0;
  if (d != 0) {
    if (std::fabs(max - r) < kSectorTolerance) h = (g - b) / d;
    else if (std::fabs(max - g) < kSectorTolerance) h = (b - r) / d + 2;
    else if (std::fabs(max - b) < kSectorTolerance) h = (r - g) / d + 4;
  }
  // A red maximum with more blue than green gives a negative sixth: (1, 0, 0.5) gives -0.5, or -30
  // degrees, which wraps to 330.
  put(hue, h < 0 ? h * 60 + 360 : h * 60);
}

Ref<Color> qm_UIColorFromHSL(double hue, double saturation, double luminosity, double alpha) {
  const double s = saturation, l = luminosity;
  if (s == 0) return Color::rgb(l, l, l, alpha);
  // q is the highest and p the lowest channel level; the hue decides where each channel lies
  // between them. Hue 30, saturation 1 and luminosity 0.5 give q 1, p 0 and k 1/12, so red (t =
  // 5/12) is 1, green (t = 1/12) is 0.5 and blue (t wraps to 0.75) is 0.
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  const double k = hue / 360;
  auto channel = [p, q](double t) {
    if (!std::isfinite(t)) return p;
    t = std::fmod(t, 1.0);  // the same as adding or subtracting 1 repeatedly
    if (t < 0) t += 1;
    if (6 * t < 1) return p + (q - p) * 6 * t;
    if (2 * t < 1) return q;
    if (3 * t < 2) return p + (q - p) * (0.666 - t) * 6;
    return p;
  };
  // fmod maps exactly 1 to 0 where the repeated subtraction keeps 1: both give p there.
  return Color::rgb(channel(k + 1.0 / 3), channel(k), channel(k - 1.0 / 3), alpha);
}

double qm_defaultEDRMultiplier() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x07E3C9E9);
  if (records.empty() || records.front().function == -1) return 1.5;
  return XPluginsInvokeFunctionIndex<double()>(records.front().function);
}

Ref<Color> qm_EDR(const Ref<Color>& color, bool make) { return _qm_EDR(color, make, qm_defaultEDRMultiplier()); }

Ref<Color> qm_EDRWithMultiplier(const Ref<Color>& color, double multiplier, bool assumed) {
  if (assumed) return qm_assumedEDRWithMultiplier(color, multiplier);
  return _qm_EDR(color, multiplier > 1.0, multiplier);
}

Ref<Color> _qm_EDR(const Ref<Color>& color, bool make, double multiplier) {
  if (!color) return nullptr;
  // A colour with a base is already a variant. Asking for a variant returns it as it is, with its
  // own multiplier even if another is passed, so brightening never stacks.
  const Ref<Color>& base = color->edrBaseColor();
  if (make) return base ? color : _qm_asEDR(color, multiplier);
  return base ? base : color;
}

Ref<Color> _qm_asEDR(const Ref<Color>& color, double multiplier) {
  if (!color) return nullptr;
  double h, s, v, a;
  color->getHue(&h, &s, &v, &a);
  // A grey reads as hue 0 and saturation 0. Double epsilon keeps the saturation passed on above
  // zero without a visible tint.
  if (h == 0 && s == 0) s = 2.220446049250313e-16;
  // The product is not clamped here: brightness 0.8 at multiplier 1.5 is passed on as 1.2.
  auto variant = Color::hsb(h, s, v * multiplier, a);
  variant->setEDR(color, multiplier);
  return variant;
}

Ref<Color> qm_assumedEDRWithMultiplier(const Ref<Color>& color, double multiplier) {
  // Written as a negation so that a NaN multiplier also returns the colour unmarked.
  if (!color || !(multiplier > 1)) return color;
  double h, s, v, a;
  color->getHue(&h, &s, &v, &a);
  // Unlike _qm_asEDR, this marks the object passed in, so other holders of the same colour see the
  // change. Brightness 1.2 at multiplier 1.5 gets a base of brightness 0.8.
  color->setEDR(Color::hsb(h, s, v / multiplier, a), multiplier);
  return color;
}

double qm_EDRMultiplier(const Color& color) { return color.edrBaseColor() ? color.edrMultiplier() : 0; }

// Tries the RGB, white and hue readings in turn and takes alpha from the first that succeeds. If
// none does, the result is 0 and qm_isOpaque answers false.
double qm_alphaComponent(const Color& color) {
  double a = 0;
  if (color.getRed(nullptr, nullptr, nullptr, &a)) return a;
  if (color.getWhite(nullptr, &a)) return a;
  if (color.getHue(nullptr, nullptr, nullptr, &a)) return a;
  return 0;
}

bool qm_isOpaque(const Color& color) { return qm_alphaComponent(color) >= 1.0; }

double qm_distanceToColor(const Color& a, const Color& b) {
  double r1, g1, b1, a1, r2, g2, b2, a2;
  a.getRed(&r1, &g1, &b1, &a1);
  b.getRed(&r2, &g2, &b2, &a2);
  // No square root is taken, so this is a scaled squared distance. Opaque black to opaque white
  // gives 100; if the alphas also differ by 1, the sum is 4 and the result about 133.
  const double sum = (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2) + (a1 - a2) * (a1 - a2);
  return 100 * sum / 3;
}

Ref<Color> avgColorFromArray(const std::vector<Ref<Color>>& colors) {
  // No colours: the clear colour rather than a division by zero.
  if (colors.empty()) return Color::clear();
  double sr = 0, sg = 0, sb = 0, sa = 0;
  for (const auto& c : colors) {
    double r = 0, g = 0, b = 0, a = 0;
    // A null entry adds zeros but still counts in the divisor: opaque red and a null average to
    // red 0.5, alpha 0.5. Components are not weighted by alpha.
    if (c) c->getRed(&r, &g, &b, &a);
    sr += r, sg += g, sb += b, sa += a;
  }
  const double n = static_cast<double>(colors.size());
  return Color::rgb(sr / n, sg / n, sb / n, sa / n);
}

namespace {

/// The design object of socket 542539D8; null when no plug-in is registered.
Ref<QMDesign> registeredDesign() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x542539D8);
  // An index of -1 is treated like an absent record. The null result makes both design switches
  // below read as off.
  if (records.empty() || records.front().function == -1) return nullptr;
  return platform::cast<QMDesign>(XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function));
}

}  // namespace

bool QMDesignIsPrismColorsEnabled() {
  auto design = registeredDesign();
  return design && design->isPrismColorsEnabled();
}

bool QMDesignIsPrismAXBaseColorsEnabled() {
  auto design = registeredDesign();
  return design && design->isPrismAXBaseColorsEnabled();
}

Ref<Color> QMShadowColor() {
  if (QMDesignIsPrismColorsEnabled()) return Color::rgb(12 / 255.0, 16 / 255.0, 20 / 255.0, 1);
  return Color::rgb(0, 0, 0, 1);
}

}  // namespace widgetsupport
