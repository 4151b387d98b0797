// See color_profile.h.
#include "platform/images/color_profile.h"

#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"

namespace platform {

namespace {

/// An opened profile, closed when it goes.
class OpenProfile {
 public:
  OpenProfile(const codecs::LCMS& lib, cmsHPROFILE handle) : lib_(lib), handle_(handle) {}
  ~OpenProfile() {
    if (handle_ != nullptr) lib_.closeProfile(handle_);
  }
  OpenProfile(const OpenProfile&) = delete;
  OpenProfile& operator=(const OpenProfile&) = delete;
  [[nodiscard]] cmsHPROFILE get() const { return handle_; }

 private:
  const codecs::LCMS& lib_;
  cmsHPROFILE handle_;
};

/// A profile pixels can be converted from: RGB data, of a device or a colour space (an abstract
/// or link profile describes no image's colours).
bool convertibleRGB(const codecs::LCMS& lib, cmsHPROFILE profile) {
  if (lib.getColorSpace(profile) != cmsSigRgbData) return false;
  const cmsProfileClassSignature kind = lib.getDeviceClass(profile);
  return kind == cmsSigDisplayClass || kind == cmsSigInputClass || kind == cmsSigOutputClass ||
         kind == cmsSigColorSpaceClass;
}

/// Whether the profile's header and tag table hold together as every writer and reader of the
/// stored files checks them (libpng refuses an iCCP chunk that fails any of these; littlecms
/// opens a profile from its header alone and reads tags only when a conversion needs them):
///   offset  size  field
///   0       4     the profile's length, equal to its bytes (a multiple of 4 from version 4)
///   8       1     major version
///   20      4     PCS: 'XYZ ' or 'Lab '
///   36      4     'acsp'
///   64      4     rendering intent, under 0xFFFF
///   128     4     tag count n, then n entries of 12 bytes: signature, offset, length; each tag's
///                 bytes lie inside the profile
bool wellFormed(const uint8_t* bytes, size_t size) {
  if (size < 132 || bigEndian32(bytes) != size) return false;
  if (bytes[8] > 3 && size % 4 != 0) return false;
  const uint32_t pcs = bigEndian32(bytes + 20);
  if (pcs != cmsSigXYZData && pcs != cmsSigLabData) return false;
  if (bigEndian32(bytes + 36) != 0x61637370 || bigEndian32(bytes + 64) >= 0xFFFF) return false;  // 'acsp'
  const uint64_t tags = bigEndian32(bytes + 128);
  if (tags > (size - 132) / 12) return false;
  for (uint64_t i = 0; i < tags; ++i) {
    const uint8_t* entry = bytes + 132 + 12 * i;
    const uint64_t start = bigEndian32(entry + 4);
    const uint64_t length = bigEndian32(entry + 8);
    if (start > size || length > size - start) return false;
  }
  return true;
}

}  // namespace

ColorProfile usableColorProfile(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size == 0 || size > kMaxColorProfileBytes) return nullptr;
  const codecs::LCMS* lib = codecs::lcms();
  if (lib == nullptr) return nullptr;
  if (!wellFormed(bytes, size)) return nullptr;
  const OpenProfile profile(*lib, lib->openProfileFromMem(bytes, static_cast<cmsUInt32Number>(size)));
  const OpenProfile sRGB(*lib, lib->createSRGBProfile());
  if (profile.get() == nullptr || sRGB.get() == nullptr || !convertibleRGB(*lib, profile.get())) return nullptr;
  // The tags a conversion needs are read only as it is made.
  cmsHTRANSFORM transform =
      lib->createTransform(profile.get(), TYPE_RGBA_8, sRGB.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
  if (transform == nullptr) return nullptr;
  lib->deleteTransform(transform);
  return std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size);
}

bool convertToSRGB(uint8_t* pixels, size_t count, PixelOrder order, const std::vector<uint8_t>& profile) {
  if (pixels == nullptr || count == 0 || profile.empty()) return false;
  const codecs::LCMS* lib = codecs::lcms();
  if (lib == nullptr) return false;
  const OpenProfile source(*lib, lib->openProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  const OpenProfile sRGB(*lib, lib->createSRGBProfile());
  if (source.get() == nullptr || sRGB.get() == nullptr || !convertibleRGB(*lib, source.get())) return false;
  cmsUInt32Number intent = lib->getHeaderRenderingIntent(source.get());
  if (intent == INTENT_SATURATION) intent = INTENT_PERCEPTUAL;
  if (intent == INTENT_ABSOLUTE_COLORIMETRIC) intent = INTENT_RELATIVE_COLORIMETRIC;
  if (intent != INTENT_PERCEPTUAL && intent != INTENT_RELATIVE_COLORIMETRIC) intent = INTENT_PERCEPTUAL;
  const cmsUInt32Number format = order == PixelOrder::RGBA ? TYPE_RGBA_8 : TYPE_BGRA_8_PREMUL;
  cmsHTRANSFORM transform =
      lib->createTransform(source.get(), format, sRGB.get(), format, intent, cmsFLAGS_COPY_ALPHA);
  if (transform == nullptr) return false;
  // A pixel count past 32 bits is converted in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t done = 0; done < count; done += kPiece) {
    const size_t n = count - done < kPiece ? count - done : kPiece;
    lib->doTransform(transform, pixels + done * 4, pixels + done * 4, static_cast<cmsUInt32Number>(n));
  }
  lib->deleteTransform(transform);
  return true;
}

}  // namespace platform
