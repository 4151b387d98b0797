// Colours (`UIColor`, `CGColorSpace`): components in a colour space, read back as sRGB red,
// green, blue and alpha, as white and alpha, or as hue, saturation, brightness and alpha.
// Display P3 colours are converted to extended sRGB when read; white colours read as the grey
// of that white. A dynamic colour holds one colour per appearance and reads as the one of the
// current appearance.
#pragma once

#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/graphics/color_space.h"
#include "platform/objects/object.h"

namespace platform {

/// The colour spaces a colour can be made in.
enum class ColorSpaceKind { SRGB, DisplayP3, DeviceRGB, White };

/// The space's constant name ("kCGColorSpaceSRGB", ...), as `ColorSpace::withName` takes it.
[[nodiscard]] std::string colorSpaceName(ColorSpaceKind space);

enum class Appearance { Light, Dark };
/// The appearance dynamic colours resolve to (light unless set); any thread.
[[nodiscard]] Appearance currentAppearance();
void setCurrentAppearance(Appearance appearance);

/// Archived as "UIColor" with the sRGB components under "UIRed", "UIGreen", "UIBlue" and
/// "UIAlpha" (a dynamic colour as the colour of the current appearance).
class Color final : public Object, public Coding {
 public:
  Color(ColorSpaceKind space, double c0, double c1, double c2, double alpha);

  [[nodiscard]] static Ref<Color> rgb(double red, double green, double blue, double alpha,
                                      ColorSpaceKind space = ColorSpaceKind::SRGB);
  [[nodiscard]] static Ref<Color> white(double white, double alpha);
  /// From hue (0…1, a turn), saturation, brightness and alpha, in sRGB.
  [[nodiscard]] static Ref<Color> hsb(double hue, double saturation, double brightness, double alpha);
  /// A colour that reads as `light` or `dark` by the current appearance.
  [[nodiscard]] static Ref<Color> dynamic(Ref<Color> light, Ref<Color> dark);
  [[nodiscard]] static Ref<Color> clear() { return white(0, 0); }
  [[nodiscard]] static Ref<Color> black() { return white(0, 1); }

  [[nodiscard]] ColorSpaceKind space() const { return resolvedColor().space_; }
  /// The colour space object of `space()`.
  [[nodiscard]] ColorSpace colorSpace() const { return ColorSpace::withName(colorSpaceName(space())); }
  /// This colour, or for a dynamic colour the one of `appearance`.
  [[nodiscard]] const Color& resolved(Appearance appearance) const;

  /// sRGB components (extended range for P3 colours outside sRGB); always succeeds.
  bool getRed(double* red, double* green, double* blue, double* alpha) const;
  /// White and alpha; only for colours in the white space.
  bool getWhite(double* white, double* alpha) const;
  /// Hue (0…1), saturation, brightness and alpha of the sRGB components.
  bool getHue(double* hue, double* saturation, double* brightness, double* alpha) const;

  // Extended-dynamic-range bookkeeping: the colour an EDR variant was made from and its
  // brightness multiplier (null and 0 on plain colours).
  [[nodiscard]] const Ref<Color>& edrBaseColor() const { return edrBase_; }
  [[nodiscard]] double edrMultiplier() const { return edrMultiplier_; }
  void setEDR(Ref<Color> base, double multiplier) const {
    edrBase_ = std::move(base);
    edrMultiplier_ = multiplier;
  }

  [[nodiscard]] std::string className() const override { return "UIColor"; }
  [[nodiscard]] std::string classForCoder() const override { return "UIColor"; }
  void encodeWithCoder(Coder& coder) const override;
  /// Makes "UIColor" archives decodable; idempotent, any thread.
  static void registerForCoding();
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// e.g. "UIExtendedSRGBColorSpace 1 0 0 1".
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  [[nodiscard]] const Color& resolvedColor() const { return resolved(currentAppearance()); }

  ColorSpaceKind space_;
  double c_[3];
  double alpha_;
  Ref<Color> light_, dark_;  // set on dynamic colours only
  mutable Ref<Color> edrBase_;
  mutable double edrMultiplier_ = 0;
};

}  // namespace platform
