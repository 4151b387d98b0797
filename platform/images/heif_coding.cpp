// See heif_coding.h: the layer's own road (one picture, or a grid's tiles a band at a time through
// one decoder, their rows converted as they come and written turned) and the public entry points;
// the file's boxes are read by heif_boxes.h, its HEVC stream by heif_stream.h, its pictures
// decoded by heif_planes.h, their colours converted by heif_color.h, and the images the own road
// does not take made whole by libheif (heif_libheif.h).
#include "platform/images/heif_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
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
#include "platform/images/orientation.h"
#include "platform/images/row_scaler.h"
#include "platform/process/diagnostics.h"

namespace platform {

namespace heif {

namespace {

/// A bitmap made of a picture's rows as they come, scaled down (RowScaler) and turned by an EXIF
/// orientation as each scaled row is written (orientation.h's uprightIndex): the rows are those of
/// the picture as coded, `sourceWidth` x `sourceHeight`; the bitmap is `width` x `height` as
/// coded, turned.
class OrientedBitmap {
 public:
  OrientedBitmap(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, int orientation)
      : sourceHeight_(sourceHeight),
        width_(width),
        height_(height),
        orientation_(static_cast<uint32_t>(orientation)),
        scaler_(sourceWidth, sourceHeight, width, height),
        pixels_(size_t{width} * height * 4) {}

  void addRow(const uint8_t* rgba) {
    if (sourceRow_ >= sourceHeight_ || y_ >= height_) return;
    scaler_.add(rgba);
    if (++sourceRow_ < scaler_.endRow(y_)) return;
    // The row's first pixel, and the step to its next (modular: a step back is a negative one).
    const uint64_t first = uprightIndex(0, y_, width_, height_, orientation_);
    const uint64_t second = uprightIndex(1, y_, width_, height_, orientation_);
    scaler_.emit(pixels_.data() + first * 4, static_cast<std::ptrdiff_t>(static_cast<int64_t>(second - first)));
    ++y_;
  }

  [[nodiscard]] uint32_t shownWidth() const { return orientationSwapsSides(orientation_) ? height_ : width_; }
  [[nodiscard]] uint32_t shownHeight() const { return orientationSwapsSides(orientation_) ? width_ : height_; }
  [[nodiscard]] bool complete() const { return y_ == height_; }
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(pixels_); }

 private:
  uint32_t sourceHeight_, width_, height_;
  uint32_t orientation_;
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

/// The pictures of an image on the own road (its one picture, or its tiles by rows).
std::vector<const HEIFItem*> picturesOf(const HEIFLayout& layout) {
  return layout.tiles.empty() ? std::vector<const HEIFItem*>{layout.primary} : layout.tiles;
}

/// What the decoder is handed for the image's pictures, counted before any is handed over: each
/// picture's units read once (pictures that share their bytes counted once), and all the units
/// walked through for every picture.
struct ImageUnits {
  UnitCount largest;             // the units of the picture whose units libde265 holds most of
  UnitCount configuration;       // the parameter sets of the decoder configuration
  uint64_t walked = 0;           // the units read for every picture (skipped ones with them)
  bool multipleExtents = false;  // a picture in pieces, put together to be handed over
  const HEIFItem* over = nullptr;  // a picture over the bounds of its units (unitsWithin)
  UnitCount overCount;
};

/// The units of `layout`'s pictures counted (ImageUnits); false when a picture's units cannot be
/// read, worded into `refusal` (when given).
bool countUnits(const HEIFInput& input, const HEIFLayout& layout, ImageUnits& units, std::string* refusal) {
  const uint8_t* hvcC = layout.meta + layout.hvcC;
  const size_t hvcCSize = layout.hvcCEnd - layout.hvcC;
  if (!forEachConfigurationUnit(hvcC, hvcCSize, [&](const uint8_t* nal, size_t length) {
        units.configuration.add(nal[0], length);
        return true;
      })) {
    if (refusal != nullptr) *refusal = "a HEIF picture whose decoder configuration ('hvcC') cannot be read";
    return false;
  }
  const unsigned lengthSize = unitLengthSize(hvcC, hvcCSize);
  std::map<std::pair<uint8_t, std::vector<std::pair<uint64_t, uint64_t>>>, UnitCount> counted;
  for (const HEIFItem* picture : picturesOf(layout)) {
    units.multipleExtents = units.multipleExtents || picture->extents.size() > 1;
    auto found = counted.find({picture->method, picture->extents});
    if (found == counted.end()) {
      UnitCount count;
      if (!countItemUnits(input, layout, *picture, lengthSize, count)) {
        if (refusal != nullptr) {
          *refusal = "a HEIF picture (item " + std::to_string(picture->id) + ") whose NAL units cannot be read";
        }
        return false;
      }
      found = counted.emplace(std::make_pair(picture->method, picture->extents), count).first;
      if (units.over == nullptr && !unitsWithin(count, "picture", nullptr)) {
        units.over = picture;
        units.overCount = count;
      }
    }
    const UnitCount& count = found->second;
    units.walked += count.parameterSets + count.slices + count.skipped;
    if (count.heldBytes() > units.largest.heldBytes()) units.largest = count;
  }
  return true;
}

/// Hands the units of `picture` to `decoder`: its parameter sets and slice segments, each read
/// whole (a file's into `scratch`), the rest skipped unread. False when they cannot be read or
/// libde265 takes no more.
bool pushPicture(const HEIFInput& input, const HEIFLayout& layout, const HEIFItem& picture, HEVCPicture& decoder,
                 PictureCap& cap, std::vector<uint8_t>& scratch) {
  ItemReader reader(input, layout, picture);
  if (!reader.valid()) return false;
  ItemUnits units(reader, unitLengthSize(layout.meta + layout.hvcC, layout.hvcCEnd - layout.hvcC));
  uint8_t first = 0;
  size_t length = 0;
  while (units.next(first, length)) {
    if (unitUse(unitType(first)) == UnitUse::skipped) {
      if (!units.skip()) return false;
      continue;
    }
    const uint8_t* nal = units.take(scratch);
    if (nal == nullptr || !decoder.pushUnit(nal, length, cap)) return false;
  }
  return !units.malformed();
}

/// Why a picture of the own road did not decode.
enum class Failure { none, picture, memory };

/// The image decoded by the own road into `bitmap`, made at `scaled` (as displayed): its one
/// picture's rows converted as they leave the decoder, or a grid's tiles a band (a row of tiles)
/// at a time through one decoder, whose rows are converted once the band is in.
Failure decodeOwnRoad(const HEIFInput& input, const HEIFLayout& layout, const DecodeSize& scaled, bool offsetFilter,
                      bool deblocking, std::optional<OrientedBitmap>& bitmap, PictureCap& cap) {
  const bool turned = orientationSwapsSides(static_cast<uint32_t>(layout.orientation));
  const auto makeBitmap = [&](uint32_t sourceWidth, uint32_t sourceHeight) {
    bitmap.emplace(sourceWidth, sourceHeight, turned ? scaled.height : scaled.width, turned ? scaled.width : scaled.height,
                   layout.orientation);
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
  std::vector<uint8_t> scratch;
  HEVCPicture decoder(offsetFilter, deblocking);
  const auto failed = [&] { return decoder.lackedMemory() ? Failure::memory : Failure::picture; };
  if (!decoder.configure(hvcC, hvcCSize, cap)) return failed();

  if (layout.tiles.empty()) {
    if (!pushPicture(input, layout, *layout.primary, decoder, cap, scratch)) return failed();
    std::vector<uint8_t>().swap(scratch);
    if (!decoder.decode()) return failed();
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    unsigned bits[3] = {8, 8, 8};
    const uint32_t width = layout.codedWidth, height = layout.codedHeight;
    if (!picturePlanes(decoder.picture(), layout.chroma, width, height, planes, strides, bits)) return Failure::picture;
    makeBitmap(width, height);
    const unsigned deepest = grey ? bits[0] : std::max({bits[0], bits[1], bits[2]});
    if (!grey && (bits[1] != bits[0] || bits[2] != bits[0])) return Failure::picture;
    if (!matrixFor(decoder.picture(), deepest)) return Failure::picture;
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
    return bitmap->complete() ? Failure::none : Failure::picture;
  }

  // A grid: a band of tiles' samples at 8 bits (deeper ones rounded as they are copied in).
  makeBitmap(layout.codedWidth, layout.codedHeight);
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
      if (!pushPicture(input, layout, tile, decoder, cap, scratch) || !decoder.decode(false)) return failed();
      const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
      int strides[3] = {0, 0, 0};
      unsigned bits[3] = {8, 8, 8};
      if (!picturePlanes(decoder.picture(), layout.chroma, tileWidth, tileHeight, planes, strides, bits)) {
        return Failure::picture;
      }
      if (r == 0 && c == 0 && !matrixFor(decoder.picture(), 8)) return Failure::picture;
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
      decoder.next();
      if (decoder.lackedMemory()) return Failure::memory;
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
  return bitmap->complete() ? Failure::none : Failure::picture;
}

/// Whether `thumbnail` (the layout of a thumbnail item) covers what is asked of `layout`'s image:
/// a picture on the own road shown at the same proportions, its longer side at least
/// `minLongestSide`.
bool thumbnailCovers(const HEIFLayout& thumbnail, const HEIFLayout& layout, uint32_t minLongestSide) {
  if (minLongestSide == 0 || !ownRoad(thumbnail) || std::max(thumbnail.width, thumbnail.height) < minLongestSide) {
    return false;
  }
  // Its proportions within a pixel of its own: a thumbnail of the picture shown the same way.
  const uint64_t across = uint64_t{thumbnail.width} * layout.height, down = uint64_t{thumbnail.height} * layout.width;
  return std::max(across, down) - std::min(across, down) <= std::max(layout.width, layout.height);
}

/// The image of `layout` decoded by the own road or libheif's (decodeInput, its layout read).
Ref<DecodedImage> decodeLayout(const HEIFInput& input, const HEIFLayout& layout, const DecodeBounds& bounds,
                               uint32_t minLongestSide, std::string* refusal) {
  const uint32_t width = layout.width, height = layout.height;
  const uint64_t pixels = uint64_t{width} * height;
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);
  // HEVC codes a picture in whole coding blocks (of up to 64 pixels a side) and crops it to its
  // size: a picture is coded at no more than that of the image (or tile) it makes.
  PictureCap cap;
  cap.maxPixels = (uint64_t{layout.tileWidth} + 64) * (uint64_t{layout.tileHeight} + 64);
  const auto refuse = [&](const std::string& why) {
    if (refusal != nullptr) *refusal = why;
    return nullptr;
  };
  // The work: the pixels its pictures take to decode, a grid's tiles each counted (those that
  // share their bytes too), within what the program can decode in its time.
  const uint64_t work = layout.tiles.empty() ? uint64_t{layout.codedWidth} * layout.codedHeight
                                             : uint64_t{layout.tileWidth} * layout.tileHeight * layout.tiles.size();
  if (bounds.maxCodedPixels != 0 && work > bounds.maxCodedPixels) {
    return refuse(imageOf("a HEIF image", width, height) + " whose pictures take " + std::to_string(work) +
                  " pixels to decode, over the bound of " + std::to_string(bounds.maxCodedPixels));
  }
  const auto undecoded = [&](const HEIFItem& picture) {
    if (cap.codedWidth != 0) {
      return refuse(imageOf("a HEIF image", width, height) + " whose picture is coded at " +
                    std::to_string(cap.codedWidth) + " x " + std::to_string(cap.codedHeight));
    }
    return refuse(imageOf("a HEIF image", width, height) + " whose picture (item " + std::to_string(picture.id) +
                  ") does not decode");
  };

  if (ownRoad(layout)) {
    // The units the decoder is handed, counted and bounded before any is.
    ImageUnits units;
    if (!countUnits(input, layout, units, refusal)) return nullptr;
    if (!unitsWithin(units.configuration, "picture's decoder configuration", refusal)) return nullptr;
    if (units.over != nullptr) {
      (void)unitsWithin(units.overCount, "picture", refusal);
      return nullptr;
    }
    if (units.walked > kHEIFMaxUnitsRead) {
      return refuse(imageOf("a HEIF image", width, height) + " whose pictures hold " + std::to_string(units.walked) +
                    " NAL units in all, over the bound of " + std::to_string(kHEIFMaxUnitsRead));
    }
    UnitCount handed = units.largest;
    handed.parameterSets += units.configuration.parameterSets;
    handed.bytes += units.configuration.parameterSetBytes;
    const bool copies = input.file != nullptr || units.multipleExtents;
    const HandedOver handedOver{handed.heldBytes(),
                                copies ? units.largest.largest + (input.file != nullptr ? ItemReader::kBufferBytes : 0) : 0};
    // A picture drawn at a quarter of its size or less shows neither of libde265's in-loop filters
    // (they smooth its coding's block edges, ringing and banding by a level or two): both are left
    // out, and the copy of a plane the offset filter takes.
    const bool small = scaled.width != 0 && uint64_t{std::max(scaled.width, scaled.height)} * 4 <= std::max(width, height);
    // A picture whose offset filter's copy does not fit is decoded without that filter, told; one
    // that does not fit even so is refused for what it needs without it.
    const HEVCSequence sequence = sequenceOf(layout);
    const bool filtered = sequence.filtered && !small;
    // What is reckoned is what libde265 may take: a picture coded larger (by a sequence parameter
    // set in the item's own data) is refused.
    cap.maxPixels = std::min(cap.maxPixels, uint64_t{sequence.width} * sequence.height);
    const uint64_t bitmapBytes = uint64_t{scaled.width} * scaled.height * 4;
    // The bitmap's scaler, which OrientedBitmap holds whatever the scale.
    const uint32_t scaledSide = std::max(scaled.width, scaled.height);
    const uint64_t scalerBytes = scaledSide == 0 ? 0 : RowScaler::heldBytes(std::max(width, height), scaledSide);
    uint64_t held = layout.heldBytes() + scalerBytes + ownRoadBytes(layout, sequence, handedOver, filtered, bitmapBytes);
    bool offsetFilter = filtered;
    if (filtered && !scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, nullptr)) {
      held = layout.heldBytes() + scalerBytes + ownRoadBytes(layout, sequence, handedOver, false, bitmapBytes);
      offsetFilter = false;
    }
    if (!scaledDecodeFits("a HEIF image", width, height, scaled, held, bounds, refusal)) return nullptr;
    std::optional<OrientedBitmap> bitmap;
    const Failure failure = decodeOwnRoad(input, layout, scaled, offsetFilter, !small, bitmap, cap);
    if (failure == Failure::memory) {
      bitmap.reset();
      throw std::bad_alloc();  // told as any lack of memory is, by the caller
    }
    if (failure != Failure::none) return undecoded(*layout.primary);
    if (offsetFilter != filtered) {
      reportDiagnostic(imageOf("a HEIF image", width, height) + " is decoded without its sample-adaptive-offset "
                       "filter, whose copy of a plane does not fit within its bound of " + megabytes(bounds.maxBytes));
    }
    // The profile (its transform built, littlecms loaded) once the decoder has let its pictures
    // go: beside the bitmap only, not at the decode's peak.
    const uint32_t shownWidth = bitmap->shownWidth(), shownHeight = bitmap->shownHeight();
    std::vector<uint8_t> pixels = bitmap->take();
    bitmap.reset();
    const uint64_t kept = layout.heldBytes() + pixels.size();
    ColorProfile profile = layoutColorProfile(layout, ProfileRoom{bounds.maxBytes, kept, kept});
    return std::make_shared<DecodedImage>(shownWidth, shownHeight, std::move(pixels), std::move(profile));
  }

  // Made whole by libheif: its planes and their RGB, an alpha plane a second picture, and the
  // coded pictures as libheif gathers them for the decoder; from memory (a file read whole).
  const bool deep = layout.bits > 8;
  const uint64_t held = kHEIFDecoderFixedBytes + kHEIFDecoderBytesPerFileByte * input.size +
                        (input.file != nullptr ? input.size : 0) + layout.heldBytes() +
                        pixels * (deep ? kHEIFDeepDecoderBytesPerPixel : kHEIFDecoderBytesPerPixel) +
                        (layout.alpha ? pixels * kHEIFAlphaDecoderBytesPerPixel : 0);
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
    return refuse(imageOf("a HEIF image", width, height) + " that libheif does not read");
  }
  ColorProfile profile =
      layoutColorProfile(layout, ProfileRoom{bounds.maxBytes, held,
                                             held + ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height)});
  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  pluginCap = &cap;
  const bool decoded = addRGBRows(*lib, file.handle(), width, height, layout.alpha, scaler);
  pluginCap = nullptr;
  if (!decoded) return undecoded(*layout.primary);
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), std::move(profile));
}

/// The primary image of `input` decoded (decodeHEIF, decodeHEIFFile): its thumbnail item instead
/// where it covers the size asked.
Ref<DecodedImage> decodeInput(const HEIFInput& input, const DecodeBounds& bounds, uint32_t minLongestSide,
                              std::string* refusal) {
  // The file's layout, its items counted and a grid's tiles bounded, before libheif or libde265
  // is loaded or reads any of it.
  const std::optional<HEIFLayout> layout = readLayout(input, refusal);
  if (!layout || codecs::de265() == nullptr) return nullptr;
  if (minLongestSide != 0 && minLongestSide < std::max(layout->width, layout->height)) {
    if (const std::optional<HEIFLayout> thumbnail = thumbnailLayout(input, *layout);
        thumbnail && thumbnailCovers(*thumbnail, *layout, minLongestSide)) {
      std::string thumbnailRefusal;
      if (Ref<DecodedImage> image = decodeLayout(input, *thumbnail, bounds, minLongestSide, &thumbnailRefusal)) {
        return image;
      }
    }
  }
  return decodeLayout(input, *layout, bounds, minLongestSide, refusal);
}

/// The file `file`'s size, its position left anywhere; 0 when it cannot be told.
uint64_t fileSize(std::FILE* file) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(file);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

/// The Exif item of the primary image of `input` (readHEIFExif, readHEIFFileExif).
HEIFExif readExif(const HEIFInput& input) {
  HEIFExif out;
  // The 'meta' box alone: the Exif item may lie before the pictures in a head of the file.
  const std::optional<HEIFLayout> layout = readLayout(input, nullptr, Reading::meta);
  if (!layout) return out;
  for (uint16_t index : layout->primary->properties) {
    if (index > layout->properties.size()) continue;
    const uint32_t type = layout->propertyTypes[index - 1];
    if (type == fourCC("irot") || type == fourCC("imir")) out.oriented = true;
  }
  std::vector<uint8_t> copy;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (layout->exif == nullptr || !itemBytes(input, *layout, *layout->exif, kHEIFMaxExifBytes, copy, data, length)) {
    return out;
  }
  // The offset of its TIFF header, after which the block starts.
  if (length < 4) return out;
  const uint32_t offset = bigEndian32(data);
  if (offset > length - 4) return out;
  out.block.assign(data + 4 + offset, data + length);
  return out;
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

bool readHEIFIsOnePicture(const uint8_t* bytes, size_t size) {
  const std::optional<heif::HEIFLayout> layout =
      heif::readLayout(heif::HEIFInput{bytes, nullptr, size}, nullptr, heif::Reading::meta);
  return layout && layout->primary != nullptr && layout->tiles.empty() &&
         layout->primary->type == heif::fourCC("hvc1");
}

bool readHEIFFileSize(std::FILE* file, uint32_t& width, uint32_t& height, std::string* refusal) {
  const uint64_t size = heif::fileSize(file);
  if (size == 0) return false;
  const std::optional<heif::HEIFLayout> layout = heif::readLayout(heif::HEIFInput{nullptr, file, size}, refusal);
  if (!layout) return false;
  width = layout->width;
  height = layout->height;
  return true;
}

HEIFExif readHEIFExif(const uint8_t* bytes, size_t size) { return heif::readExif(heif::HEIFInput{bytes, nullptr, size}); }

HEIFExif readHEIFFileExif(std::FILE* file) {
  const uint64_t size = heif::fileSize(file);
  if (size == 0) return {};
  return heif::readExif(heif::HEIFInput{nullptr, file, size});
}

Ref<DecodedImage> decodeHEIF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, uint32_t minLongestSide,
                             std::string* refusal) {
  return heif::decodeInput(heif::HEIFInput{bytes, nullptr, size}, bounds, minLongestSide, refusal);
}

Ref<DecodedImage> decodeHEIFFile(std::FILE* file, const DecodeBounds& bounds, uint32_t minLongestSide,
                                 std::string* refusal) {
  const uint64_t size = heif::fileSize(file);
  if (size == 0) return nullptr;
  return heif::decodeInput(heif::HEIFInput{nullptr, file, size}, bounds, minLongestSide, refusal);
}

}  // namespace platform
