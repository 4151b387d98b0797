// See heif_coding.h.
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"

namespace platform {

namespace {

/// A libheif context over the caller's bytes with its primary image's handle; empty when the
/// bytes are no HEIF file libheif reads.
class HEIFFile {
 public:
  HEIFFile(const codecs::HEIF& lib, const uint8_t* bytes, size_t size) : lib_(lib), context_(lib.contextAlloc()) {
    if (context_ == nullptr) return;
    lib.setMaximumImageSizeLimit(context_, static_cast<int>(kHEIFMaxSide));
    if (lib.readFromMemoryWithoutCopy(context_, bytes, size, nullptr).code != heif_error_Ok) return;
    if (lib.primaryImageHandle(context_, &handle_).code != heif_error_Ok) handle_ = nullptr;
  }
  ~HEIFFile() {
    if (handle_ != nullptr) lib_.handleRelease(handle_);
    if (context_ != nullptr) lib_.contextFree(context_);
  }
  HEIFFile(const HEIFFile&) = delete;
  HEIFFile& operator=(const HEIFFile&) = delete;

  [[nodiscard]] heif_image_handle* handle() const { return handle_; }
  [[nodiscard]] uint32_t width() const { return static_cast<uint32_t>(std::max(0, lib_.handleWidth(handle_))); }
  [[nodiscard]] uint32_t height() const { return static_cast<uint32_t>(std::max(0, lib_.handleHeight(handle_))); }

 private:
  const codecs::HEIF& lib_;
  heif_context* context_;
  heif_image_handle* handle_ = nullptr;
};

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

/// An ICC profile of the nclx description's primaries and transfer curve (gamma 2.2 or 2.8,
/// linear, else the sRGB curve, which also stands for BT.709's and the HDR curves); empty for
/// sRGB primaries or when littlecms is missing.
std::vector<uint8_t> nclxProfileBytes(const heif_color_profile_nclx& nclx) {
  cmsCIExyYTRIPLE primaries;
  cmsCIExyY white;
  if (!primariesOf(static_cast<uint16_t>(nclx.color_primaries), primaries, white)) return {};
  const codecs::LCMS* lcms = codecs::lcms();
  if (lcms == nullptr) return {};
  double gamma[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};  // the sRGB curve (type 4)
  int type = 4;
  switch (nclx.transfer_characteristics) {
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

/// The profile of the primary image: its ICC profile, or one made from its nclx description.
ColorProfile heifColorProfile(const codecs::HEIF& lib, const heif_image_handle* handle, uint64_t spare) {
  switch (lib.handleProfileType(handle)) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
      // Held in `spare`, what the decode can spare beside its own memory, with libheif's copy (the
      // handle's); dropped, told, when it does not fit.
      const uint64_t size = lib.handleRawProfileSize(handle);
      if (size == 0) return nullptr;
      if (size * 2 > spare) {
        reportDroppedColorProfile(colorProfileOverMemory(size * 2, spare));
        return nullptr;
      }
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      if (lib.handleRawProfile(handle, bytes.data()).code != heif_error_Ok) return nullptr;
      return usableColorProfile(std::move(bytes), ColorModel::rgb,
                                static_cast<size_t>(std::min<uint64_t>(spare - size * 2, kMaxColorTransformBytes)));
    }
    case heif_color_profile_type_nclx: {
      heif_color_profile_nclx* nclx = nullptr;
      if (lib.handleNclxProfile(handle, &nclx).code != heif_error_Ok || nclx == nullptr) return nullptr;
      std::vector<uint8_t> bytes = nclxProfileBytes(*nclx);
      lib.nclxProfileFree(nclx);
      return colorProfileWithin(bytes.data(), bytes.size(), ColorModel::rgb, spare);
    }
    default: return nullptr;
  }
}

}  // namespace

bool readHEIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height) {
  const codecs::HEIF* lib = codecs::heif();
  if (lib == nullptr) return false;
  HEIFFile file(*lib, bytes, size);
  if (file.handle() == nullptr) return false;
  width = file.width();
  height = file.height();
  return width > 0 && height > 0;
}

Ref<DecodedImage> decodeHEIF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, uint32_t minLongestSide,
                             std::string* refusal) {
  const codecs::HEIF* lib = codecs::heif();
  if (lib == nullptr) return nullptr;
  HEIFFile file(*lib, bytes, size);
  if (file.handle() == nullptr) return nullptr;
  const uint32_t width = file.width();
  const uint32_t height = file.height();
  if (width == 0 || height == 0) return nullptr;
  const bool alpha = lib->handleHasAlpha(file.handle()) != 0;
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t held = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * size +
                        pixels * (lib->handleLumaBits(file.handle()) > 8 ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
                        (alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);
  if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
  ColorProfile profile =
      heifColorProfile(*lib, file.handle(), bounds.maxBytes - held - ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height));

  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(lib->decodingOptionsAlloc(),
                                                                                   lib->decodingOptionsFree);
  if (!options) return nullptr;
  options->convert_hdr_to_8bit = 1;
  heif_image* decoded = nullptr;
  if (lib->decodeImage(file.handle(), &decoded, heif_colorspace_RGB, heif_chroma_444, options.get()).code !=
          heif_error_Ok ||
      decoded == nullptr) {
    return nullptr;
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(decoded, lib->imageRelease);
  // The planes as libheif gives them: R, G and B (and alpha) of the displayed size, 8 bits each.
  const int planeWidth = lib->imageWidth(decoded, heif_channel_R);
  const int planeHeight = lib->imageHeight(decoded, heif_channel_R);
  if (planeWidth != static_cast<int>(width) || planeHeight != static_cast<int>(height)) return nullptr;
  const heif_channel channels[4] = {heif_channel_R, heif_channel_G, heif_channel_B, heif_channel_Alpha};
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  const int count = alpha && lib->imageHasChannel(decoded, heif_channel_Alpha) ? 4 : 3;
  for (int c = 0; c < count; ++c) {
    if (lib->imageBitsRange(decoded, channels[c]) != 8 || lib->imageWidth(decoded, channels[c]) != planeWidth ||
        lib->imageHeight(decoded, channels[c]) != planeHeight) {
      return nullptr;
    }
    planes[c] = lib->imagePlane(decoded, channels[c], &strides[c]);
    if (planes[c] == nullptr || strides[c] < planeWidth) return nullptr;
  }
  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  std::vector<uint8_t> row(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = row.data();
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      for (int c = 0; c < 3; ++c) out[c] = planes[c][size_t{y} * static_cast<size_t>(strides[c]) + x];
      out[3] = count == 4 ? planes[3][size_t{y} * static_cast<size_t>(strides[3]) + x] : 255;
    }
    scaler.addRow(row.data());
  }
  image.reset();
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), std::move(profile));
}

}  // namespace platform
