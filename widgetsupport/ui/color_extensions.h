// Colour operations of the interface kit: HSL both ways, extended-dynamic-range (EDR) variants,
// alpha, distance, mean colour, and the colour for view shadows.
#pragma once

#include <vector>

#include "platform/graphics/color.h"

namespace widgetsupport {

using platform::Color;
using platform::Ref;

/// Hue in degrees, saturation, luminosity and alpha; each out-pointer may be null. Pure black
/// gives hue 360, luminosity 0 and alpha 1 (whatever its alpha); pure white hue 0, luminosity 1,
/// alpha 1; other greys hue 0.
void qm_HSLGetHue(const Color& color, double* hue, double* saturation, double* luminosity, double* alpha);
/// A colour from hue (degrees), saturation, luminosity and alpha.
[[nodiscard]] Ref<Color> qm_UIColorFromHSL(double hue, double saturation, double luminosity, double alpha);

/// The EDR variant (`make`) or the base colour, with the default multiplier (registry socket,
/// else 1.5).
[[nodiscard]] Ref<Color> qm_EDR(const Ref<Color>& color, bool make);
/// The default EDR multiplier: the plug-in's double, else 1.5.
[[nodiscard]] double qm_defaultEDRMultiplier();
/// With `assumed`, `qm_assumedEDRWithMultiplier`; else a variant for a multiplier above 1 and
/// the base colour for 1 or less.
[[nodiscard]] Ref<Color> qm_EDRWithMultiplier(const Ref<Color>& color, double multiplier, bool assumed = false);
[[nodiscard]] Ref<Color> _qm_EDR(const Ref<Color>& color, bool make, double multiplier);
/// The colour with brightness × multiplier, remembering `color` as its base.
[[nodiscard]] Ref<Color> _qm_asEDR(const Ref<Color>& color, double multiplier);
/// For a multiplier above 1: marks `color` as an already brightened variant (its base has
/// brightness / multiplier) and returns it.
[[nodiscard]] Ref<Color> qm_assumedEDRWithMultiplier(const Ref<Color>& color, double multiplier);
/// The variant's multiplier; 0 for a plain colour.
[[nodiscard]] double qm_EDRMultiplier(const Color& color);

[[nodiscard]] double qm_alphaComponent(const Color& color);
[[nodiscard]] bool qm_isOpaque(const Color& color);
/// 100 × (Δred² + Δgreen² + Δblue² + Δalpha²) / 3.
[[nodiscard]] double qm_distanceToColor(const Color& a, const Color& b);
/// The component-wise mean; the clear colour for no colours.
[[nodiscard]] Ref<Color> avgColorFromArray(const std::vector<Ref<Color>>& colors);

/// The design switch: what the design object (registry socket 1411725784) answers to
/// `isPrismColorsEnabled`; off when no plug-in is registered. Read anew on every call.
[[nodiscard]] bool QMDesignIsPrismColorsEnabled();
/// The second design switch: the same object's `isPrismAXBaseColorsEnabled`; off when no plug-in
/// is registered. Read anew on every call.
[[nodiscard]] bool QMDesignIsPrismAXBaseColorsEnabled();

/// The shadow colour: 0x0C1014 when the design object (registry socket) has prism colours on,
/// else black.
[[nodiscard]] Ref<Color> QMShadowColor();

/// What the design socket's plug-in returns.
class QMDesign : public platform::Object {
 public:
  [[nodiscard]] virtual bool isPrismColorsEnabled() const = 0;
  [[nodiscard]] virtual bool isPrismAXBaseColorsEnabled() const { return false; }
  [[nodiscard]] std::string className() const override { return "QMDesign"; }
};

}  // namespace widgetsupport
