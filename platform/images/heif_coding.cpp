// See heif_coding.h.
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/images/byte_order.h"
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
    // A grid's tiles are decoded one after another on the caller's thread: no thread of libheif's
    // holds a second tile at once (or fails to start under a thread limit).
    lib.setMaxDecodingThreads(context_, 0);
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

/// What the file's 'meta' box tells before anything is decoded.
struct MetaFacts {
  /// Twice the bytes a pixel of its HEVC pictures takes in planes of 8-bit samples: 2
  /// (monochrome), 3 (4:2:0), 4 (4:2:2) or 6 (4:4:4), the largest of any decoder configuration
  /// ('hvcC'); 6 when there is none to read.
  uint32_t planeHalves = 0;
  /// Whether an item of it is a grid of tiles.
  bool grid = false;
};

MetaFacts metaFacts(const uint8_t* bytes, size_t size) {
  // The top-level boxes, to the 'meta' one.
  size_t at = 0, end = 0;
  while (at + 8 <= size) {
    uint64_t length = bigEndian32(bytes + at);
    size_t header = 8;
    if (length == 1) {
      if (at + 16 > size) break;
      length = uint64_t{bigEndian32(bytes + at + 8)} << 32 | bigEndian32(bytes + at + 12);
      header = 16;
    } else if (length == 0) {
      length = size - at;
    }
    if (length < header || length > size - at) break;
    if (std::memcmp(bytes + at + 4, "meta", 4) == 0) {
      end = at + static_cast<size_t>(length);
      break;
    }
    at += static_cast<size_t>(length);
  }
  MetaFacts facts;
  static constexpr uint32_t kHalves[4] = {2, 3, 4, 6};  // by chroma_format_idc
  for (size_t i = at + 8; end != 0 && i + 4 <= end; ++i) {
    // A configuration's chroma format is its 17th byte.
    if (std::memcmp(bytes + i, "hvcC", 4) == 0 && i + 4 + 17 <= end) {
      facts.planeHalves = std::max(facts.planeHalves, kHalves[bytes[i + 4 + 16] & 3]);
    }
    // An item of type 'grid' ('infe' of version 2 or 3: its type after its ID and protection index).
    if (std::memcmp(bytes + i, "infe", 4) == 0 && i + 8 <= end && bytes[i + 4] >= 2) {
      const size_t type = i + 8 + (bytes[i + 4] == 2 ? 2 : 4) + 2;
      if (type + 4 <= end && std::memcmp(bytes + type, "grid", 4) == 0) facts.grid = true;
    }
  }
  if (facts.planeHalves == 0) facts.planeHalves = 6;
  return facts;
}

/// YCbCr to RGB by a matrix of ITU-T H.273 and the samples' range, as tables of 8-bit samples'
/// contributions in 1/65536.
struct YCbCrToRGB {
  int32_t luma[256], redCr[256], greenCb[256], greenCr[256], blueCb[256];

  /// False for matrices not known here (identity, YCgCo, those derived from the primaries).
  bool set(int matrix, bool fullRange) {
    double kr = 0, kb = 0;
    switch (matrix) {
      case 1: kr = 0.2126; kb = 0.0722; break;            // BT.709
      case 2: case 5: case 6: kr = 0.299; kb = 0.114; break;  // BT.601 (and unspecified)
      case 4: kr = 0.30; kb = 0.11; break;                 // FCC
      case 7: kr = 0.212; kb = 0.087; break;               // SMPTE 240M
      case 9: case 10: kr = 0.2627; kb = 0.0593; break;    // BT.2020
      default: return false;
    }
    const double kg = 1 - kr - kb;
    const double lumaScale = fullRange ? 1 : 255.0 / 219, chromaScale = fullRange ? 1 : 255.0 / 224;
    const double lumaOffset = fullRange ? 0 : 16;
    for (int v = 0; v < 256; ++v) {
      const double c = (v - 128) * chromaScale * 65536;
      luma[v] = static_cast<int32_t>(std::lround((v - lumaOffset) * lumaScale * 65536));
      redCr[v] = static_cast<int32_t>(std::lround(c * 2 * (1 - kr)));
      greenCb[v] = static_cast<int32_t>(std::lround(-c * 2 * kb * (1 - kb) / kg));
      greenCr[v] = static_cast<int32_t>(std::lround(-c * 2 * kr * (1 - kr) / kg));
      blueCb[v] = static_cast<int32_t>(std::lround(c * 2 * (1 - kb)));
    }
    return true;
  }

  static uint8_t clamped(int32_t value) {
    return static_cast<uint8_t>(std::clamp((value + 32768) >> 16, 0, 255));
  }
};

using HEIFImage = std::unique_ptr<heif_image, void (*)(const heif_image*)>;

/// Where the decoder below hands a picture's rows instead of making a picture of them: the
/// displayed size, the bitmap's, and the matrix; the scaler is made for the picture as it is
/// coded (turned or not).
struct RowSink {
  uint32_t width = 0, height = 0;              // the image as displayed
  uint32_t bitmapWidth = 0, bitmapHeight = 0;  // the bitmap wanted, as displayed
  bool described = false;  // the matrix is the file's own (its nclx); else the picture's
  YCbCrToRGB table;
  std::optional<ScaledBitmap> scaler;  // made when the rows went to it
};

/// The sink of the next decoder made on this thread (decodeHEIF sets it around one decode).
thread_local RowSink* nextSink = nullptr;

/// The most pixels a picture decoded on this thread may be coded at, by the size its file declares
/// (decodeHEIF sets it around a decode), and the size of one that was coded larger: libde265 takes
/// a picture's memory by the size its sequence parameter set gives, which the file's own size need
/// not match.
struct PictureCap {
  uint64_t maxPixels = UINT64_MAX;
  uint32_t codedWidth = 0, codedHeight = 0;  // set when a picture was refused for its size
};
thread_local PictureCap pictureCap;

/// Reads the bits of a NAL unit's payload, its emulation prevention bytes (00 00 03) left out.
class NALBits {
 public:
  NALBits(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  /// The next `count` (at most 32) bits; false past the end.
  bool bits(unsigned count, uint32_t& value) {
    value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (bit_ == 0 && !nextByte()) return false;
      value = (value << 1) | ((byte_ >> --bit_) & 1u);
    }
    return true;
  }
  bool skip(unsigned count) {
    uint32_t ignored = 0;
    for (; count > 32; count -= 32) {
      if (!bits(32, ignored)) return false;
    }
    return bits(count, ignored);
  }
  /// An unsigned Exp-Golomb number (ue(v)) of at most 32 bits.
  bool golomb(uint32_t& value) {
    unsigned zeros = 0;
    uint32_t bit = 0;
    while (bits(1, bit) && bit == 0) {
      if (++zeros > 31) return false;
    }
    if (bit != 1) return false;
    uint32_t rest = 0;
    if (!bits(zeros, rest)) return false;
    value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }

 private:
  bool nextByte() {
    if (at_ >= size_) return false;
    if (zeros_ >= 2 && bytes_[at_] == 3) {
      zeros_ = 0;
      if (++at_ >= size_) return false;
    }
    byte_ = bytes_[at_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    bit_ = 8;
    return true;
  }
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
  unsigned zeros_ = 0;  // zero bytes just read, for the emulation prevention byte
  uint8_t byte_ = 0;
  unsigned bit_ = 0;
};

/// The luma size an HEVC sequence parameter set (a NAL unit of type 33, its two header bytes
/// first) gives its pictures; false when it cannot be read.
bool sequencePictureSize(const uint8_t* nal, size_t size, uint32_t& width, uint32_t& height) {
  if (size < 2) return false;
  NALBits in(nal + 2, size - 2);
  uint32_t subLayers = 0;  // sps_max_sub_layers_minus1
  if (!in.skip(4) || !in.bits(3, subLayers) || !in.skip(1)) return false;
  // profile_tier_level: the general profile and level (96 bits), then each sub-layer's.
  if (!in.skip(96)) return false;
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    uint32_t profile = 0, level = 0;
    if (!in.bits(1, profile) || !in.bits(1, level)) return false;
    profilePresent[i] = profile != 0;
    levelPresent[i] = level != 0;
  }
  if (subLayers > 0 && !in.skip(2 * (8 - subLayers))) return false;
  for (uint32_t i = 0; i < subLayers; ++i) {
    if ((profilePresent[i] && !in.skip(88)) || (levelPresent[i] && !in.skip(8))) return false;
  }
  uint32_t id = 0, chroma = 0, separate = 0;
  if (!in.golomb(id) || !in.golomb(chroma) || (chroma == 3 && !in.bits(1, separate))) return false;
  return in.golomb(width) && in.golomb(height);
}

/// An HEVC decoder for libheif over libde265, holding one picture at a time: without worker
/// threads libde265 filters the picture in place (a second picture at once otherwise). With a
/// sink of the picture's size, its 8-bit rows go to the sink as RGBA and libheif gets a probe of
/// 3 x 2 pixels, numbered 1 to 6, whose place after libheif's transformations tells them.
struct HEVCDecoder {
  de265_decoder_context* context;
  RowSink* sink;

  static heif_error failure(const char* message) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
  }
  static const char* name() { return "platform HEVC"; }
  static int supports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }
  static heif_error make(void** out) {
    de265_decoder_context* context = codecs::de265()->newDecoder();
    if (context == nullptr) return failure("no decoder");
    *out = new HEVCDecoder{context, std::exchange(nextSink, nullptr)};
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
  static void release(void* decoder) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    codecs::de265()->freeDecoder(self->context);
    delete self;
  }
  /// NAL units, each after its length in 4 bytes. A sequence parameter set whose pictures are
  /// larger than the file declares (pictureCap), or that cannot be read, is refused before libde265
  /// takes their memory.
  static heif_error push(void* decoder, const void* data, size_t size) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t at = 0; at + 4 <= size;) {
      const uint32_t length = bigEndian32(bytes + at);
      at += 4;
      if (length > size - at) return failure("a NAL unit past its data");
      if (length >= 1 && ((bytes[at] >> 1) & 0x3f) == 33) {
        uint32_t width = 0, height = 0;
        if (!sequencePictureSize(bytes + at, length, width, height)) return failure("a sequence parameter set not read");
        if (uint64_t{width} * height > pictureCap.maxPixels) {
          pictureCap.codedWidth = width;
          pictureCap.codedHeight = height;
          return failure("a picture larger than the file declares");
        }
      }
      if (codecs::de265()->pushNAL(self->context, bytes + at, static_cast<int>(length), 0, nullptr) != DE265_OK) {
        return failure("a NAL unit not taken");
      }
      at += length;
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }
  static heif_error decode(void* decoder, heif_image** out) {
    auto* self = static_cast<HEVCDecoder*>(decoder);
    const codecs::DE265& de = *codecs::de265();
    const codecs::HEIF& lib = *codecs::heif();
    de.flushData(self->context);
    const de265_image* picture = nullptr;
    for (int more = 1; more != 0 && picture == nullptr;) {
      const de265_error error = de.decode(self->context, &more);
      if (error != DE265_OK && error != DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
      picture = de.nextPicture(self->context);
    }
    if (picture == nullptr) return failure("no picture decoded");
    const de265_chroma format = de.chromaFormat(picture);
    const int width = de.imageWidth(picture, 0), height = de.imageHeight(picture, 0);
    if (self->sink != nullptr && addRows(de, picture, format, *self->sink)) {
      de.releaseNextPicture(self->context);
      heif_image* probe = nullptr;
      if (lib.imageCreate(3, 2, heif_colorspace_monochrome, heif_chroma_monochrome, &probe).code != heif_error_Ok ||
          lib.imageAddPlane(probe, heif_channel_Y, 3, 2, 8).code != heif_error_Ok) {
        if (probe != nullptr) lib.imageRelease(probe);
        return failure("no probe");
      }
      int stride = 0;
      uint8_t* plane = lib.imageWritablePlane(probe, heif_channel_Y, &stride);
      for (int i = 0; i < 6; ++i) plane[(i / 3) * stride + i % 3] = static_cast<uint8_t>(i + 1);
      *out = probe;
      return {heif_error_Ok, heif_suberror_Unspecified, ""};
    }
    // The picture as it is, in planes of its own samples.
    const bool grey = format == de265_chroma_mono;
    const heif_chroma chroma = grey                         ? heif_chroma_monochrome
                               : format == de265_chroma_420 ? heif_chroma_420
                               : format == de265_chroma_422 ? heif_chroma_422
                                                            : heif_chroma_444;
    heif_image* image = nullptr;
    if (lib.imageCreate(width, height, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &image)
            .code != heif_error_Ok) {
      de.releaseNextPicture(self->context);
      return failure("no picture");
    }
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
      const int w = de.imageWidth(picture, c), h = de.imageHeight(picture, c), bits = de.bitsPerPixel(picture, c);
      int from = 0, to = 0;
      const uint8_t* source = de.imagePlane(picture, c, &from);
      if (source == nullptr || lib.imageAddPlane(image, channels[c], w, h, bits).code != heif_error_Ok) {
        de.releaseNextPicture(self->context);
        lib.imageRelease(image);
        return failure("no plane");
      }
      uint8_t* target = lib.imageWritablePlane(image, channels[c], &to);
      const size_t rowBytes = size_t(w) * (bits > 8 ? 2 : 1);
      for (int y = 0; y < h; ++y) std::memcpy(target + size_t(y) * to, source + size_t(y) * from, rowBytes);
    }
    // The picture's own description of its colours, as libheif's decoder gives it.
    heif_color_profile_nclx* nclx = lib.nclxProfileAlloc();
    if (nclx != nullptr) {
      nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(de.matrixCoefficients(picture));
      nclx->color_primaries = static_cast<heif_color_primaries>(de.colourPrimaries(picture));
      nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(de.transferCharacteristics(picture));
      nclx->full_range_flag = static_cast<uint8_t>(de.fullRangeFlag(picture));
      lib.imageSetNclxProfile(image, nclx);
      lib.nclxProfileFree(nclx);
    }
    de.releaseNextPicture(self->context);
    *out = image;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
  }

  /// The picture's rows as RGBA into the sink, when it is of 8-bit samples of the sink's size and
  /// of a matrix known here.
  static bool addRows(const codecs::DE265& de, const de265_image* picture, de265_chroma format, RowSink& sink) {
    // The picture as displayed, or turned a quarter.
    const uint32_t width = static_cast<uint32_t>(std::max(0, de.imageWidth(picture, 0)));
    const uint32_t height = static_cast<uint32_t>(std::max(0, de.imageHeight(picture, 0)));
    const bool turned = width == sink.height && height == sink.width;
    if (!turned && (width != sink.width || height != sink.height)) return false;
    const bool grey = format == de265_chroma_mono;
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
      if (de.bitsPerPixel(picture, c) != 8) return false;
    }
    if (!sink.described && !sink.table.set(grey ? 6 : de.matrixCoefficients(picture), de.fullRangeFlag(picture) != 0)) {
      return false;
    }
    const uint32_t shiftX = format == de265_chroma_420 || format == de265_chroma_422 ? 1 : 0;
    const uint32_t shiftY = format == de265_chroma_420 ? 1 : 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
      planes[c] = de.imagePlane(picture, c, &strides[c]);
      const int w = de.imageWidth(picture, c), h = de.imageHeight(picture, c);
      const int wanted = static_cast<int>(c == 0 ? width : (width + shiftX) >> shiftX);
      const int rows = static_cast<int>(c == 0 ? height : (height + shiftY) >> shiftY);
      if (planes[c] == nullptr || w < wanted || h < rows || strides[c] < wanted) return false;
    }
    const YCbCrToRGB& table = sink.table;
    ScaledBitmap& scaler = sink.scaler.emplace(width, height, turned ? sink.bitmapHeight : sink.bitmapWidth,
                                            turned ? sink.bitmapWidth : sink.bitmapHeight);
    std::vector<uint8_t> row(size_t{width} * 4);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* luma = planes[0] + size_t{y} * static_cast<size_t>(strides[0]);
      const uint8_t* cb = grey ? nullptr : planes[1] + size_t{y >> shiftY} * static_cast<size_t>(strides[1]);
      const uint8_t* cr = grey ? nullptr : planes[2] + size_t{y >> shiftY} * static_cast<size_t>(strides[2]);
      uint8_t* out = row.data();
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        const int32_t l = table.luma[luma[x]];
        if (grey) {
          out[0] = out[1] = out[2] = YCbCrToRGB::clamped(l);
        } else {
          const uint8_t u = cb[x >> shiftX], v = cr[x >> shiftX];
          out[0] = YCbCrToRGB::clamped(l + table.redCr[v]);
          out[1] = YCbCrToRGB::clamped(l + table.greenCb[u] + table.greenCr[v]);
          out[2] = YCbCrToRGB::clamped(l + table.blueCb[u]);
        }
        out[3] = 255;
      }
      scaler.addRow(row.data());
    }
    return true;
  }
};

/// Registers the decoder above with libheif, once: false when libde265 is missing.
bool registerHEVCDecoder(const codecs::HEIF& lib) {
  static const bool registered = [&lib] {
    if (codecs::de265() == nullptr) return false;
    static const heif_decoder_plugin plugin = {1,       HEVCDecoder::name,    nullptr,           nullptr,
                                               HEVCDecoder::supports, HEVCDecoder::make, HEVCDecoder::release,
                                               HEVCDecoder::push,     HEVCDecoder::decode, nullptr,
                                               nullptr};
    return lib.registerDecoderPlugin(&plugin).code == heif_error_Ok;
  }();
  return registered;
}

/// `bitmap`, of `width` x `height` RGBA pixels in the coded picture's orientation, turned as the
/// probe (HEVCDecoder) was: false when the probe is not the one made, turned and mirrored only.
bool orientAsProbe(const codecs::HEIF& lib, const heif_image* probe, std::vector<uint8_t>& bitmap, uint32_t& width,
                   uint32_t& height) {
  const int w = lib.imageWidth(probe, heif_channel_Y), h = lib.imageHeight(probe, heif_channel_Y);
  int stride = 0;
  const uint8_t* plane = lib.imagePlane(probe, heif_channel_Y, &stride);
  if (plane == nullptr || !((w == 3 && h == 2) || (w == 2 && h == 3))) return false;
  // Where the probe's pixels 1 (the top left), 3 (the top right) and 4 (below the first) went.
  int at[7][2] = {};
  int seen = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t v = plane[y * stride + x];
      if (v < 1 || v > 6 || (seen & 1 << v) != 0) return false;
      seen |= 1 << v;
      at[v][0] = x;
      at[v][1] = y;
    }
  }
  const int dx[2] = {(at[3][0] - at[1][0]) / 2, (at[3][1] - at[1][1]) / 2};  // a step along a coded row
  const int dy[2] = {at[4][0] - at[1][0], at[4][1] - at[1][1]};              // a step down a column
  if (std::abs(dx[0]) + std::abs(dx[1]) != 1 || std::abs(dy[0]) + std::abs(dy[1]) != 1 || dx[0] * dy[0] + dx[1] * dy[1] != 0) {
    return false;
  }
  if (dx[0] == 1 && dy[1] == 1) return true;  // as coded
  const uint32_t turnedWidth = dx[0] != 0 ? width : height, turnedHeight = dx[0] != 0 ? height : width;
  const int64_t x0 = at[1][0] == 0 ? 0 : int64_t{turnedWidth} - 1, y0 = at[1][1] == 0 ? 0 : int64_t{turnedHeight} - 1;
  std::vector<uint8_t> turned(bitmap.size());
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const int64_t tx = x0 + dx[0] * int64_t{x} + dy[0] * int64_t{y}, ty = y0 + dx[1] * int64_t{x} + dy[1] * int64_t{y};
      std::memcpy(&turned[(static_cast<size_t>(ty) * turnedWidth + static_cast<size_t>(tx)) * 4],
                  &bitmap[(size_t{y} * width + x) * 4], 4);
    }
  }
  bitmap = std::move(turned);
  width = turnedWidth;
  height = turnedHeight;
  return true;
}

/// The picture as libheif converts it to RGB (and alpha) planes, handed to `scaler` a row at a
/// time. False when it cannot.
bool addRGBRows(const codecs::HEIF& lib, const heif_image_handle* handle, const heif_decoding_options* options,
                uint32_t width, uint32_t height, bool alpha, ScaledBitmap& scaler) {
  heif_image* decoded = nullptr;
  if (lib.decodeImage(handle, &decoded, heif_colorspace_RGB, heif_chroma_444, options).code != heif_error_Ok ||
      decoded == nullptr) {
    return false;
  }
  HEIFImage image(decoded, lib.imageRelease);
  // The planes as libheif gives them: R, G and B (and alpha) of the displayed size, 8 bits each.
  const int planeWidth = lib.imageWidth(decoded, heif_channel_R);
  const int planeHeight = lib.imageHeight(decoded, heif_channel_R);
  if (planeWidth != static_cast<int>(width) || planeHeight != static_cast<int>(height)) return false;
  const heif_channel channels[4] = {heif_channel_R, heif_channel_G, heif_channel_B, heif_channel_Alpha};
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  const int count = alpha && lib.imageHasChannel(decoded, heif_channel_Alpha) ? 4 : 3;
  for (int c = 0; c < count; ++c) {
    if (lib.imageBitsRange(decoded, channels[c]) != 8 || lib.imageWidth(decoded, channels[c]) != planeWidth ||
        lib.imageHeight(decoded, channels[c]) != planeHeight) {
      return false;
    }
    planes[c] = lib.imagePlane(decoded, channels[c], &strides[c]);
    if (planes[c] == nullptr || strides[c] < planeWidth) return false;
  }
  std::vector<uint8_t> row(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = row.data();
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      for (int c = 0; c < 3; ++c) out[c] = planes[c][size_t{y} * static_cast<size_t>(strides[c]) + x];
      out[3] = count == 4 ? planes[3][size_t{y} * static_cast<size_t>(strides[3]) + x] : 255;
    }
    scaler.addRow(row.data());
  }
  return true;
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
  const bool deep = lib->handleLumaBits(file.handle()) > 8 || lib->handleChromaBits(file.handle()) > 8;
  const uint64_t rgbHeld = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * size +
                           pixels * (deep ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
                           (alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);

  // One HEVC picture of 8-bit samples, only turned or mirrored, without alpha, goes to the scaler
  // as it is decoded (HEVCDecoder); anything else is made whole by libheif and converted to RGB.
  const uint32_t codedWidth = static_cast<uint32_t>(std::max(0, lib->handleCodedWidth(file.handle())));
  const uint32_t codedHeight = static_cast<uint32_t>(std::max(0, lib->handleCodedHeight(file.handle())));
  const bool turnsOnly = (codedWidth == width && codedHeight == height) || (codedWidth == height && codedHeight == width);
  const MetaFacts facts = metaFacts(bytes, size);
  RowSink sink;
  // Every HEVC picture of this decode (a grid's tiles, an alpha plane) goes through the decoder
  // below, which refuses one coded larger than the image the file declares.
  if (!registerHEVCDecoder(*lib)) return nullptr;
  // HEVC codes a picture in whole coding blocks (of up to 64 pixels a side) and crops it to its
  // size: a picture, a grid's tile or an alpha plane is coded at no more than that of the image.
  struct CapScope {
    explicit CapScope(uint64_t pixels) { pictureCap = {pixels, 0, 0}; }
    ~CapScope() { pictureCap = {}; }
  } capScope((uint64_t{width} + 64) * (uint64_t{height} + 64));
  const auto codedLarger = [&] {
    if (pictureCap.codedWidth == 0 || refusal == nullptr) return;
    *refusal = imageOf("a HEIF image", width, height) + " whose picture is coded at " +
               std::to_string(pictureCap.codedWidth) + " x " + std::to_string(pictureCap.codedHeight);
  };
  bool streamed = !deep && !alpha && !facts.grid && turnsOnly;
  if (streamed) {
    heif_color_profile_nclx* nclx = nullptr;
    if (lib->handleNclxProfile(file.handle(), &nclx).code == heif_error_Ok && nclx != nullptr) {
      sink.described = true;
      streamed = sink.table.set(static_cast<int>(nclx->matrix_coefficients), nclx->full_range_flag != 0);
      lib->nclxProfileFree(nclx);
    }
  }
  // Streamed, the picture's planes and block data are held with two copies of the coded picture
  // (libheif's of the file's boxes, libde265's); the third (libheif's, as it hands the picture
  // over) is gone before the picture is made.
  const uint64_t held =
      streamed ? kHEIFDecoderFixedBytes + (kHEIFDecoderBytesPerFileByte - 1) * size +
                     std::max<uint64_t>(size, pixels * (facts.planeHalves + kHEIFBlockDataHalvesPerPixel) / 2)
               : rgbHeld;
  if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
  ColorProfile profile =
      heifColorProfile(*lib, file.handle(), bounds.maxBytes - held - ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height));

  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(lib->decodingOptionsAlloc(),
                                                                                   lib->decodingOptionsFree);
  if (!options) return nullptr;
  options->convert_hdr_to_8bit = 1;
  if (streamed) {
    sink.width = width;
    sink.height = height;
    sink.bitmapWidth = scaled.width;
    sink.bitmapHeight = scaled.height;
    nextSink = &sink;
    heif_image* decoded = nullptr;
    const heif_error error =
        lib->decodeImage(file.handle(), &decoded, heif_colorspace_monochrome, heif_chroma_monochrome, options.get());
    nextSink = nullptr;
    HEIFImage probe(decoded, lib->imageRelease);
    if (error.code != heif_error_Ok || decoded == nullptr) {
      codedLarger();
      return nullptr;
    }
    if (sink.scaler) {
      uint32_t bitmapWidth = sink.scaler->width(), bitmapHeight = sink.scaler->height();
      std::vector<uint8_t> bitmap = sink.scaler->take();
      sink.scaler.reset();
      if (!orientAsProbe(*lib, decoded, bitmap, bitmapWidth, bitmapHeight) || bitmapWidth != scaled.width ||
          bitmapHeight != scaled.height) {
        return nullptr;
      }
      return std::make_shared<DecodedImage>(bitmapWidth, bitmapHeight, std::move(bitmap), std::move(profile));
    }
    // The picture was not one the sink takes (its own description of a matrix not known here):
    // through libheif's RGB when that fits too.
    if (!scaledDecodeFits("a HEIF image", width, height, scaled, rgbHeld, bounds, refusal)) return nullptr;
  }
  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  if (!addRGBRows(*lib, file.handle(), options.get(), width, height, alpha, scaler)) {
    codedLarger();
    return nullptr;
  }
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), std::move(profile));
}

}  // namespace platform
