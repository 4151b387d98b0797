// See heif_color.h.
#include "platform/images/heif_color.h"

#include <cmath>

#include "platform/images/codec_libraries.h"

namespace platform::heif {

namespace {

/// The chromaticities of an nclx description's colour primaries (ITU-T H.273), red, green, blue
/// and white as x, y; false for primaries of sRGB (BT.709, or unspecified) and for those not
/// known here, which count as sRGB.
bool primariesOf(uint16_t primaries, cmsCIExyYTRIPLE& rgb, cmsCIExyY& white) {
  const auto set = [&](double rx, double ry, double gx, double gy, double bx, double by, double wx, double wy) {
    rgb = {{rx, ry, 1}, {gx, gy, 1}, {bx, by, 1}};
    white = {wx, wy, 1};
    return true;
  };
  constexpr double d65x = 0.3127, d65y = 0.3290;
  switch (primaries) {
    case 5: return set(0.64, 0.33, 0.29, 0.60, 0.15, 0.06, d65x, d65y);                // BT.470 B/G
    case 6: case 7: return set(0.630, 0.340, 0.310, 0.595, 0.155, 0.070, d65x, d65y);  // BT.601, SMPTE 240M
    case 9: return set(0.708, 0.292, 0.170, 0.797, 0.131, 0.046, d65x, d65y);          // BT.2020
    case 11: return set(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351);       // DCI-P3
    case 12: return set(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, d65x, d65y);         // Display P3
    default: return false;
  }
}

/// An ICC profile of an nclx description's primaries and transfer curve (gamma 2.2 or 2.8,
/// linear, else the sRGB curve, which also stands for BT.709's and the HDR curves); empty for
/// sRGB primaries or when littlecms is missing.
std::vector<uint8_t> nclxProfileBytes(uint16_t primaryCode, uint16_t transfer) {
  cmsCIExyYTRIPLE primaries;
  cmsCIExyY white;
  if (!primariesOf(primaryCode, primaries, white)) return {};
  const codecs::LCMS* lcms = codecs::lcms();
  if (lcms == nullptr) return {};
  double gamma[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};  // the sRGB curve (type 4)
  int type = 4;
  switch (transfer) {
    case 4: type = 1; gamma[0] = 2.2; break;
    case 5: type = 1; gamma[0] = 2.8; break;
    case 8: type = 1; gamma[0] = 1.0; break;
    default: break;
  }
  cmsToneCurve* curve = lcms->buildParametricToneCurve(nullptr, type, gamma);
  if (curve == nullptr) return {};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = lcms->createRGBProfile(nullptr, &white, &primaries, curves);
  lcms->freeToneCurve(curve);
  if (profile == nullptr) return {};
  std::vector<uint8_t> bytes;
  cmsUInt32Number size = 0;
  if (lcms->saveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!lcms->saveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  lcms->closeProfile(profile);
  return bytes;
}

}  // namespace

bool YCbCrToRGB::set(int matrix, bool fullRange, unsigned bits) {
  double kr = 0, kb = 0;
  switch (matrix) {
    case 1: kr = 0.2126; kb = 0.0722; break;                // BT.709
    case 2: case 5: case 6: kr = 0.299; kb = 0.114; break;  // BT.601 (and unspecified)
    case 4: kr = 0.30; kb = 0.11; break;                    // FCC
    case 7: kr = 0.212; kb = 0.087; break;                  // SMPTE 240M
    case 9: case 10: kr = 0.2627; kb = 0.0593; break;       // BT.2020
    default: return false;
  }
  const double kg = 1 - kr - kb;
  const double step = static_cast<double>(1u << (bits - 8));
  const double lumaScale = fullRange ? 255.0 / ((1u << bits) - 1) : 255.0 / (219 * step);
  const double chromaScale = fullRange ? 255.0 / ((1u << bits) - 1) : 255.0 / (224 * step);
  const double lumaOffset = fullRange ? 0 : 16 * step, chromaMiddle = 128 * step;
  const size_t count = size_t{1} << bits;
  for (auto* table : {&luma, &redCr, &greenCb, &greenCr, &blueCb}) table->resize(count);
  for (size_t v = 0; v < count; ++v) {
    const double c = (static_cast<double>(v) - chromaMiddle) * chromaScale * 65536;
    luma[v] = static_cast<int32_t>(std::lround((static_cast<double>(v) - lumaOffset) * lumaScale * 65536));
    redCr[v] = static_cast<int32_t>(std::lround(c * 2 * (1 - kr)));
    greenCb[v] = static_cast<int32_t>(std::lround(-c * 2 * kb * (1 - kb) / kg));
    greenCr[v] = static_cast<int32_t>(std::lround(-c * 2 * kr * (1 - kr) / kg));
    blueCb[v] = static_cast<int32_t>(std::lround(c * 2 * (1 - kb)));
  }
  return true;
}

ColorProfile layoutColorProfile(const HEIFLayout& layout, const ProfileRoom& room) {
  if (layout.iccEnd > layout.icc) {
    return colorProfileWithin(layout.meta + layout.icc, layout.iccEnd - layout.icc, ColorModel::rgb, room);
  }
  if (!layout.nclx) return nullptr;
  std::vector<uint8_t> profile = nclxProfileBytes(layout.primaries, layout.transfer);
  return colorProfileWithin(profile.data(), profile.size(), ColorModel::rgb, room);
}

}  // namespace platform::heif
