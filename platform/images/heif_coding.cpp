// See heif_coding.h: the layer's own road (one picture, or a grid's tiles a band at a time, their rows
// converted as they come and written turned) and the public entry points; the file's boxes are
// read by heif_boxes.h, its HEVC stream by heif_stream.h, its pictures decoded by heif_planes.h,
// their colours converted by heif_color.h, and the images the own road does not take made whole
// by libheif (heif_libheif.h).
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/heif_boxes.h"
#include "platform/images/heif_color.h"
#include "platform/images/heif_libheif.h"
#include "platform/images/heif_planes.h"
#include "platform/images/heif_stream.h"
#include "platform/images/row_scaler.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace heif {

namespace {

/// A bitmap made of a picture's rows as they come, scaled down (RowScaler) and turned by an EXIF
/// orientation as each scaled row is written: the rows are those of the picture as coded,
/// `sourceWidth` x `sourceHeight`; the bitmap is `width` x `height` as coded, turned.
class OrientedBitmap {
 public:
  OrientedBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, int orientation)
      : sourceHeight_(sourceHeight),
        width_(width),
        height_(height),
        orientation_(orientation),
        scaler_(sourceWidth, sourceHeight, width, height),
        pixels_(size_t{width} * height * 4) {}

  void addRow(const uint8_t* rgba) {
    if (sourceRow_ >= sourceHeight_ || y_ >= height_) return;
    scaler_.add(rgba);
    if (++sourceRow_ < scaler_.endRow(y_)) return;
    const auto [x0, y0] = place(0, y_);
    const auto [x1, y1] = place(1, y_);
    const int64_t shownWidth = orientation_ >= 5 ? height_ : width_;
    scaler_.emit(pixels_.data() + (y0 * shownWidth + x0) * 4, static_cast<std::ptrdiff_t>((x1 - x0) + (y1 - y0) * shownWidth));
    ++y_;
  }

  [[nodiscard]] uint32_t shownWidth() const { return orientation_ >= 5 ? height_ : width_; }
  [[nodiscard]] uint32_t shownHeight() const { return orientation_ >= 5 ? width_ : height_; }
  [[nodiscard]] bool complete() const { return y_ == height_; }
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(pixels_); }

 private:
  /// Where the pixel at (x, y) of the bitmap as coded is shown.
  [[nodiscard]] std::pair<int64_t, int64_t> place(int64_t x, int64_t y) const {
    const int64_t w = width_, h = height_;
    switch (orientation_) {
      case 2: return {w - 1 - x, y};
      case 3: return {w - 1 - x, h - 1 - y};
      case 4: return {x, h - 1 - y};
      case 5: return {y, x};
      case 6: return {h - 1 - y, x};
      case 7: return {h - 1 - y, w - 1 - x};
      case 8: return {y, w - 1 - x};
      default: return {x, y};
    }
  }

  uint32_t sourceHeight_, width_, height_;
  int orientation_;
  RowScaler scaler_;
  std::vector<uint8_t> pixels_;
  uint32_t sourceRow_ = 0, y_ = 0;
};

/// Whether the layer's own road (pictures and tiles decoded here, their rows converted as they
/// come) takes the image: one HEVC picture or a grid of them of one configuration, only turned or
/// mirrored, without alpha, of a matrix known here; the rest is libheif's to make whole.
bool ownRoad(const HEIFLayout& layout) {
  if (layout.alpha || !layout.transformsKnown || layout.primary->unknownEssential || layout.hvcCEnd == 0 ||
      !layout.sameConfiguration) {
    return false;
  }
  if (layout.primary->type == fourCC("grid")) {
    // A band's chroma lines up with its tiles'.
    if ((layout.chroma == 1 || layout.chroma == 2) && layout.tileWidth % 2 != 0) return false;
    if (layout.chroma == 1 && layout.tileHeight % 2 != 0) return false;
  } else if (layout.primary->type != fourCC("hvc1")) {
    return false;
  }
  YCbCrToRGB probe;
  return !layout.nclx || probe.set(layout.matrix, layout.fullRange, 8);
}

/// The image decoded by the own road into `bitmap`, made at `scaled` (as displayed): its one
/// picture's rows converted as they leave the decoder, or a grid's tiles a band (a row of tiles)
/// at a time, whose rows are converted once the band is in. False when a picture does not decode.
bool decodeOwnRoad(const HEIFInput& input, const HEIFLayout& layout, const DecodeSize& scaled, bool offsetFilter,
                   std::optional<OrientedBitmap>& bitmap, PictureCap& cap) {
  const bool turned = layout.orientation >= 5;
  const auto makeBitmap = [&](uint32_t sourceWidth, uint32_t sourceHeight, bool swapped) {
    const bool sideways = turned != swapped;
    bitmap.emplace(sourceWidth, sourceHeight, sideways ? scaled.height : scaled.width,
                   sideways ? scaled.width : scaled.height, layout.orientation);
  };
  const uint8_t* hvcC = layout.meta + layout.hvcC;
  const size_t hvcCSize = layout.hvcCEnd - layout.hvcC;
  const uint32_t shiftX = layout.chroma == 1 || layout.chroma == 2 ? 1 : 0, shiftY = layout.chroma == 1 ? 1 : 0;
  const bool grey = layout.chroma == 0;
  // The file's own matrix, else the first picture's.
  YCbCrToRGB table;
  unsigned tableBits = 0;
  const auto matrixFor = [&](const DecodedPlanes& picture, unsigned bits) {
    if (tableBits == bits) return true;
    tableBits = bits;
    if (layout.nclx) return table.set(grey ? 6 : layout.matrix, layout.fullRange, bits);
    return table.set(grey ? 6 : picture.matrix, picture.fullRange, bits);
  };
  std::vector<uint8_t> row(size_t{std::max(layout.codedWidth, layout.codedHeight)} * 4);
  std::vector<uint8_t> copy;
  const uint8_t* data = nullptr;
  size_t length = 0;

  if (layout.tiles.empty()) {
    HEVCPicture decoded(offsetFilter);
    if (!itemBytes(input, layout, *layout.primary, input.size, copy, data, length) ||
        !decoded.push(hvcC, hvcCSize, data, length, cap)) {
      return false;
    }
    std::vector<uint8_t>().swap(copy);
    if (!decoded.decode()) return false;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    unsigned bits[3] = {8, 8, 8};
    // The picture's size is the image's before its transformations; some writers give that size
    // turned, which the picture's own size then overrules.
    uint32_t width = layout.codedWidth, height = layout.codedHeight;
    const bool swapped = width != height && static_cast<uint32_t>(decoded.picture().width[0]) == height &&
                         static_cast<uint32_t>(decoded.picture().height[0]) == width;
    if (swapped) std::swap(width, height);
    if (!picturePlanes(decoded.picture(), layout.chroma, width, height, planes, strides, bits)) return false;
    makeBitmap(width, height, swapped);
    const unsigned deepest = grey ? bits[0] : std::max({bits[0], bits[1], bits[2]});
    if (!grey && (bits[1] != bits[0] || bits[2] != bits[0])) return false;
    if (!matrixFor(decoded.picture(), deepest)) return false;
    for (uint32_t y = 0; y < height; ++y) {
      const auto line = [&](int c, uint32_t at) { return planes[c] + size_t{at} * static_cast<size_t>(strides[c]); };
      if (deepest > 8) {
        const auto* l = reinterpret_cast<const uint16_t*>(line(0, y));
        const auto* cb = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(1, y >> shiftY));
        const auto* cr = grey ? nullptr : reinterpret_cast<const uint16_t*>(line(2, y >> shiftY));
        table.row(l, cb, cr, shiftX, width, row.data());
      } else {
        table.row(line(0, y), grey ? nullptr : line(1, y >> shiftY), grey ? nullptr : line(2, y >> shiftY), shiftX, width,
                  row.data());
      }
      bitmap->addRow(row.data());
    }
    return bitmap->complete();
  }

  // A grid: a band of tiles' samples at 8 bits (deeper ones rounded as they are copied in).
  makeBitmap(layout.codedWidth, layout.codedHeight, false);
  const uint32_t tileWidth = layout.tileWidth, tileHeight = layout.tileHeight;
  const size_t chromaWidth = (size_t{tileWidth} + shiftX) >> shiftX, chromaHeight = (size_t{tileHeight} + shiftY) >> shiftY;
  const size_t lumaStride = size_t{tileWidth} * layout.gridColumns, chromaStride = chromaWidth * layout.gridColumns;
  std::vector<uint8_t> band[3];
  band[0].resize(lumaStride * tileHeight);
  if (!grey) {
    band[1].resize(chromaStride * chromaHeight);
    band[2].resize(chromaStride * chromaHeight);
  }
  for (uint32_t r = 0; r < layout.gridRows; ++r) {
    for (uint32_t c = 0; c < layout.gridColumns; ++c) {
      const HEIFItem& tile = *layout.tiles[size_t{r} * layout.gridColumns + c];
      HEVCPicture decoded(offsetFilter);
      if (!itemBytes(input, layout, tile, input.size, copy, data, length) ||
          !decoded.push(hvcC, hvcCSize, data, length, cap) || !decoded.decode()) {
        return false;
      }
      const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
      int strides[3] = {0, 0, 0};
      unsigned bits[3] = {8, 8, 8};
      if (!picturePlanes(decoded.picture(), layout.chroma, tileWidth, tileHeight, planes, strides, bits)) return false;
      if (r == 0 && c == 0 && !matrixFor(decoded.picture(), 8)) return false;
      for (int p = 0; p < (grey ? 1 : 3); ++p) {
        const size_t w = p == 0 ? tileWidth : chromaWidth, h = p == 0 ? tileHeight : chromaHeight;
        const size_t stride = p == 0 ? lumaStride : chromaStride;
        for (size_t y = 0; y < h; ++y) {
          uint8_t* to = band[p].data() + y * stride + c * w;
          const uint8_t* from = planes[p] + y * static_cast<size_t>(strides[p]);
          if (bits[p] == 8) {
            std::memcpy(to, from, w);
          } else {
            const auto* samples = reinterpret_cast<const uint16_t*>(from);
            const unsigned shift = bits[p] - 8;
            for (size_t x = 0; x < w; ++x) {
              to[x] = static_cast<uint8_t>(std::min<uint32_t>(255, (samples[x] + (1u << (shift - 1))) >> shift));
            }
          }
        }
      }
    }
    const uint32_t rows = std::min(tileHeight, layout.codedHeight - r * tileHeight);
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* l = band[0].data() + size_t{y} * lumaStride;
      const uint8_t* cb = grey ? nullptr : band[1].data() + size_t{y >> shiftY} * chromaStride;
      const uint8_t* cr = grey ? nullptr : band[2].data() + size_t{y >> shiftY} * chromaStride;
      table.row(l, cb, cr, shiftX, layout.codedWidth, row.data());
      bitmap->addRow(row.data());
    }
  }
  return bitmap->complete();
}

/// The primary image of `input` decoded (decodeHEIF, decodeHEIFFile).
Ref<DecodedImage> decodeInput(const HEIFInput& input, const DecodeBounds& bounds, uint32_t minLongestSide,
                              std::string* refusal) {
  // The file's layout, its items counted and a grid's tiles bounded, before libheif or libde265
  // is loaded or reads any of it.
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(input, refusal);
  if (!layout || codecs::de265() == nullptr) return nullptr;
  const uint32_t width = layout->width, height = layout->height;
  const uint64_t pixels = uint64_t{width} * height;
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);
  // HEVC codes a picture in whole coding blocks (of up to 64 pixels a side) and crops it to its
  // size: a picture is coded at no more than that of the image (or tile) it makes.
  PictureCap cap;
  cap.maxPixels = (uint64_t{layout->tileWidth} + 64) * (uint64_t{layout->tileHeight} + 64);
  const auto codedLarger = [&] {
    if (cap.codedWidth == 0 || refusal == nullptr) return;
    *refusal = imageOf("a HEIF image", width, height) + " whose picture is coded at " + std::to_string(cap.codedWidth) +
               " x " + std::to_string(cap.codedHeight);
  };

  if (ownRoad(*layout)) {
    uint64_t largestItem = 0;
    for (const HEIFItem* item : layout->tiles.empty() ? std::vector<const HEIFItem*>{layout->primary} : layout->tiles) {
      uint64_t total = 0;
      for (const auto& extent : item->extents) total += extent.second;
      largestItem = std::max(largestItem, std::min<uint64_t>(total, input.size));
    }
    // A picture whose offset filter's copy does not fit is decoded without that filter, which
    // only smooths the coding's ringing and banding (a level or two), and told; one that does not
    // fit even so is refused for what it needs without it.
    const HEVCSequence sequence = sequenceOf(*layout);
    const bool filtered = sequence.filtered;
    // What is reckoned is what libde265 may take: a picture coded larger (by a sequence parameter
    // set in the item's own data) is refused.
    cap.maxPixels = std::min(cap.maxPixels, uint64_t{sequence.width} * sequence.height);
    const uint64_t bitmapBytes = uint64_t{scaled.width} * scaled.height * 4;
    // The bitmap's scaler, which OrientedBitmap holds whatever the scale.
    const uint32_t scaledSide = std::max(scaled.width, scaled.height);
    const uint64_t scalerBytes = scaledSide == 0 ? 0 : RowScaler::heldBytes(std::max(width, height), scaledSide);
    uint64_t held = layout->heldBytes() + scalerBytes +
                    ownRoadBytes(*layout, sequence, largestItem, input.file != nullptr, filtered, bitmapBytes);
    bool offsetFilter = filtered;
    if (filtered && !scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, nullptr)) {
      held = layout->heldBytes() + scalerBytes +
             ownRoadBytes(*layout, sequence, largestItem, input.file != nullptr, false, bitmapBytes);
      offsetFilter = false;
    }
    if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
    if (offsetFilter != filtered) {
      reportDiagnostic(imageOf("a HEIF image", width, height) + " is decoded without its sample-adaptive-offset "
                       "filter, whose copy of a plane does not fit within its bound of " + megabytes(bounds.maxBytes));
    }
    std::optional<OrientedBitmap> bitmap;
    if (!decodeOwnRoad(input, *layout, scaled, offsetFilter, bitmap, cap)) {
      codedLarger();
      return nullptr;
    }
    // The profile (its transform built, littlecms loaded) once the decoder has let its pictures
    // go: beside the bitmap only, not at the decode's peak.
    const uint32_t shownWidth = bitmap->shownWidth(), shownHeight = bitmap->shownHeight();
    std::vector<uint8_t> pixels = bitmap->take();
    bitmap.reset();
    const uint64_t kept = layout->heldBytes() + pixels.size();
    ColorProfile profile = layoutColorProfile(*layout, ProfileRoom{bounds.maxBytes, kept, kept});
    return std::make_shared<DecodedImage>(shownWidth, shownHeight, std::move(pixels), std::move(profile));
  }

  // Made whole by libheif: its planes and their RGB, an alpha plane a second picture, and the
  // coded pictures as libheif gathers them for the decoder; from memory (a file read whole).
  const bool deep = layout->bits > 8;
  const uint64_t held = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * input.size +
                        (input.file != nullptr ? input.size : 0) + layout->heldBytes() +
                        pixels * (deep ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
                        (layout->alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
  if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
  const codecs::HEIF* lib = codecs::heif();
  if (lib == nullptr || !registerHEVCDecoder(*lib)) return nullptr;
  std::vector<uint8_t> whole;
  const uint8_t* bytes = input.bytes;
  if (input.file != nullptr) {
    whole.resize(static_cast<size_t>(input.size));
    if (!input.read(0, whole.size(), whole.data())) return nullptr;
    bytes = whole.data();
  }
  HEIFFile file(*lib, bytes, static_cast<size_t>(input.size));
  if (file.handle() == nullptr || static_cast<uint32_t>(lib->handleWidth(file.handle())) != width ||
      static_cast<uint32_t>(lib->handleHeight(file.handle())) != height) {
    return nullptr;
  }
  ColorProfile profile =
      layoutColorProfile(*layout, ProfileRoom{bounds.maxBytes, held,
                                                held + ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height)});
  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  pluginCap = &cap;
  const bool decoded = addRGBRows(*lib, file.handle(), width, height, layout->alpha, scaler);
  pluginCap = nullptr;
  if (!decoded) {
    codedLarger();
    return nullptr;
  }
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), std::move(profile));
}

}  // namespace

}  // namespace heif

bool readHEIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height, std::string* refusal) {
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(heif::HEIFInput{bytes, nullptr, size}, refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

bool readHEIFFileSize(std::FILE* file, uint32_t& width, uint32_t& height, std::string* refusal) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file);
  if (size <= 0) return false;
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(heif::HEIFInput{nullptr, file, static_cast<uint64_t>(size)},
                                                                                refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

HEIFExif readHEIFExif(const uint8_t* bytes, size_t size) {
  HEIFExif out;
  const heif::HEIFInput input{bytes, nullptr, size};
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(input, nullptr);
  if (!layout) return out;
  for (uint16_t index : layout->primary->properties) {
    if (index > layout->properties.size()) continue;
    const uint32_t type = layout->propertyTypes[index - 1];
    if (type == heif::fourCC("irot") || type == heif::fourCC("imir")) out.oriented = true;
  }
  std::vector<uint8_t> copy;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (layout->exif == nullptr || !heif::itemBytes(input, *layout, *layout->exif, kHEIFMaxExifBytes, copy, data, length)) {
    return out;
  }
  // The offset of its TIFF header, after which the block starts.
  if (length < 4) return out;
  const uint32_t offset = bigEndian32(data);
  if (offset > length - 4) return out;
  out.block.assign(data + 4 + offset, data + length);
  return out;
}

Ref<DecodedImage> decodeHEIF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, uint32_t minLongestSide,
                             std::string* refusal) {
  return heif::decodeInput(heif::HEIFInput{bytes, nullptr, size}, bounds, minLongestSide, refusal);
}

Ref<DecodedImage> decodeHEIFFile(std::FILE* file, const DecodeBounds& bounds, uint32_t minLongestSide,
                                 std::string* refusal) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return nullptr;
  const long size = std::ftell(file);
  if (size <= 0) return nullptr;
  return heif::decodeInput(heif::HEIFInput{nullptr, file, static_cast<uint64_t>(size)}, bounds, minLongestSide, refusal);
}

}  // namespace platform
