// Colour components, colour-space conversion and the current appearance.
#include "platform/graphics/color.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>

namespace platform {

namespace {

// Relaxed ordering is enough here: the enum value is all that threads share through it, and no
// other data is published with it.
std::atomic<Appearance> gAppearance{Appearance::Light};

// Decodes the sRGB curve on the magnitude and puts the sign back, so extended components below 0
// or above 1 pass through unclamped: 0.5 gives about 0.214, and -0.5 about -0.214.
double toLinear(double v) {
  const double a = std::fabs(v);
  const double l = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
  return std::copysign(l, v);
}

double fromLinear(double v) {
  const double a = std::fabs(v);
  const double e = a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1 / 2.4) - 0.055;
  return std::copysign(e, v);
}

}  // namespace

std::string colorSpaceName(ColorSpaceKind space) {
  switch (space) {
    case ColorSpaceKind::SRGB: return "kCGColorSpaceSRGB";
    case ColorSpaceKind::DisplayP3: return "kCGColorSpaceDisplayP3";
    // Not in the table `ColorSpace::withName` searches, so `colorSpace()` gets its device RGB
    // fallback, with `isNamed()` false.
    case ColorSpaceKind::DeviceRGB: return "kCGColorSpaceDeviceRGB";
    case ColorSpaceKind::White: return "kCGColorSpaceGenericGrayGamma2_2";
  }
  return "";
}

Appearance currentAppearance() { return gAppearance.load(std::memory_order_relaxed); }
void setCurrentAppearance(Appearance appearance) { gAppearance.store(appearance, std::memory_order_relaxed); }

Color::Color(ColorSpaceKind space, double c0, double c1, double c2, double alpha)
    : space_(space), c_{c0, c1, c2}, alpha_(alpha) {}

Ref<Color> Color::rgb(double red, double green, double blue, double alpha, ColorSpaceKind space) {
  return std::make_shared<Color>(space, red, green, blue, alpha);
}

Ref<Color> Color::white(double white, double alpha) {
  // The white fills all three components, so `getRed` reads a grey without a case of its own.
  return std::make_shared<Color>(ColorSpaceKind::White, white, white, white, alpha);
}

Ref<Color> Color::hsb(double hue, double saturation, double brightness, double alpha) {
  double h = std::fmod(hue, 1.0);
  // `fmod` keeps the sign of the hue, so a negative one is moved up a turn: -0.25 becomes 0.75.
  if (h < 0) h += 1;
  h *= 6;
  // The remainder matters for a tiny negative hue, which rounds to exactly 1 above and so to 6
  // here; it must land in sector 0.
  const int sector = static_cast<int>(std::floor(h)) % 6;
  const double f = h - std::floor(h);
  // Within a sector one channel stays at `v`, one at the low `p`, and the third falls (`q`) or
  // rises (`t`) with `f`. Hue 1/12 at full saturation and brightness gives sector 0 and f = 0.5,
  // so red 1, green 0.5, blue 0.
  const double v = brightness, p = v * (1 - saturation), q = v * (1 - saturation * f),
               t = v * (1 - saturation * (1 - f));
  double r = v, g = t, b = p;
  switch (sector) {
    case 0: r = v; g = t; b = p; break;
    case 1: r = q; g = v; b = p; break;
    case 2: r = p; g = v; b = t; break;
    case 3: r = p; g = q; b = v; break;
    case 4: r = t; g = p; b = v; break;
    default: r = v; g = p; b = q; break;
  }
  return rgb(r, g, b, alpha);
}

Ref<Color> Color::dynamic(Ref<Color> light, Ref<Color> dark) {
  // These components are read only when `light` is null: `resolved` then takes the colour for a
  // plain one, transparent black, whatever `dark` holds.
  auto c = std::make_shared<Color>(ColorSpaceKind::SRGB, 0, 0, 0, 0);
  c->light_ = std::move(light);
  c->dark_ = std::move(dark);
  return c;
}

// A set `light_` is what marks a dynamic colour. A missing dark variant falls back to the light
// one, and nested dynamic colours resolve with the same appearance. The reference lives only as
// long as this colour keeps its variants.
const Color& Color::resolved(Appearance appearance) const {
  if (!light_) return *this;
  const Ref<Color>& pick = appearance == Appearance::Dark && dark_ ? dark_ : light_;
  return pick->resolved(appearance);
}

bool Color::getRed(double* red, double* green, double* blue, double* alpha) const {
  const Color& c = resolvedColor();
  double r = c.c_[0], g = c.c_[1], b = c.c_[2];
  // The matrix holds for linear light only, hence the decoding before and encoding after. P3 red
  // (1, 0, 0) becomes about (1.093, -0.227, -0.150). Other spaces' components are returned as
  // stored.
  if (c.space_ == ColorSpaceKind::DisplayP3) {
    const double lr = toLinear(r), lg = toLinear(g), lb = toLinear(b);
    r = fromLinear(1.2249401 * lr - 0.2249404 * lg);
    g = fromLinear(-0.0420569 * lr + 1.0420571 * lg);
    b = fromLinear(-0.0196376 * lr - 0.0786361 * lg + 1.0982735 * lb);
  }
  if (red) *red = r;
  if (green) *green = g;
  if (blue) *blue = b;
  if (alpha) *alpha = c.alpha_;
  return true;
}

bool Color::getWhite(double* white, double* alpha) const {
  const Color& c = resolvedColor();
  if (c.space_ != ColorSpaceKind::White) return false;
  if (white) *white = c.c_[0];
  if (alpha) *alpha = c.alpha_;
  return true;
}

bool Color::getHue(double* hue, double* saturation, double* brightness, double* alpha) const {
  double r, g, b, a;
  getRed(&r, &g, &b, &a);
  const double max = std::max({r, g, b}), min = std::min({r, g, b}), d = max - min;
  double h = 0;
  if (d > 0) {
    // With red the largest, the hue is negative when blue exceeds green: (1, 0, 0.5) gives -0.5,
    // then -0.083, and the added turn makes it 0.917. Greys skip this and keep hue 0.
    if (max == r) h = std::fmod((g - b) / d, 6.0);
    else if (max == g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
    if (h < 0) h += 1;
  }
  if (hue) *hue = h;
  // Black would divide by zero. Extended colours with a negative component can give a saturation
  // above 1.
  if (saturation) *saturation = max > 0 ? d / max : 0;
  if (brightness) *brightness = max;
  if (alpha) *alpha = a;
  return true;
}

// Compares in the stored space without conversion, so `white(0, 1)` differs from sRGB black. A
// dynamic colour equals the plain one it currently resolves to.
bool Color::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const Color*>(&other);
  if (!o) return false;
  const Color& a = resolvedColor();
  const Color& b = o->resolvedColor();
  return a.space_ == b.space_ && a.c_[0] == b.c_[0] && a.c_[1] == b.c_[1] && a.c_[2] == b.c_[2] &&
         a.alpha_ == b.alpha_;
}

size_t Color::hash() const {
  const Color& c = resolvedColor();
  size_t h = static_cast<size_t>(c.space_);
  // Adding 0.0 turns -0.0 into +0.0: `isEqual` treats them as equal, so they must hash alike.
  for (double v : {c.c_[0], c.c_[1], c.c_[2], c.alpha_}) h = h * 31 + std::hash<double>{}(v + 0.0);
  return h;
}

std::string Color::descriptionWithIndent(unsigned) const {
  const Color& c = resolvedColor();
  char buffer[160];
  if (c.space_ == ColorSpaceKind::White) {
    std::snprintf(buffer, sizeof buffer, "UIExtendedGrayColorSpace %g %g", c.c_[0], c.alpha_);
  } else {
    std::snprintf(buffer, sizeof buffer, "%s %g %g %g %g",
                  c.space_ == ColorSpaceKind::DisplayP3 ? "UIDisplayP3ColorSpace" : "UIExtendedSRGBColorSpace",
                  c.c_[0], c.c_[1], c.c_[2], c.alpha_);
  }
  return buffer;
}

// The space isn't archived: a white or P3 colour comes back as an sRGB one, which `isEqual` tells
// apart from the original.
void Color::encodeWithCoder(Coder& coder) const {
  double r, g, b, a;
  getRed(&r, &g, &b, &a);
  coder.encodeDouble(r, "UIRed");
  coder.encodeDouble(g, "UIGreen");
  coder.encodeDouble(b, "UIBlue");
  coder.encodeDouble(a, "UIAlpha");
}

void Color::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    CodingRegistry::registerClass("UIColor", "NSObject", [](const Coder& coder) -> Id {
      return rgb(coder.decodeDouble("UIRed"), coder.decodeDouble("UIGreen"), coder.decodeDouble("UIBlue"),
                 coder.decodeDouble("UIAlpha"));
    });
  });
}

}  // namespace platform
