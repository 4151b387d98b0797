// See tiff_coding.h.
#include "platform/images/tiff_coding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/inks.h"
#include "platform/images/decode_bounds.h"

namespace platform {

namespace {

/// The bytes libtiff reads, in memory.
struct TIFFInput {
  const uint8_t* bytes;
  size_t size;
  uint64_t at = 0;
};

tmsize_t readTIFFInput(thandle_t handle, void* out, tmsize_t length) {
  auto* input = static_cast<TIFFInput*>(handle);
  if (length <= 0 || input->at >= input->size) return 0;
  const size_t n = std::min(static_cast<uint64_t>(length), input->size - input->at);
  std::memcpy(out, input->bytes + input->at, n);
  input->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t writeInput(thandle_t /*handle*/, void* /*bytes*/, tmsize_t /*length*/) { return -1; }
toff_t seekInput(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TIFFInput*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = input->at;
  if (whence == SEEK_END) base = input->size;
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  input->at = base + offset;
  return input->at;
}
int closeInput(thandle_t /*handle*/) { return 0; }
toff_t sizeOfInput(thandle_t handle) { return static_cast<TIFFInput*>(handle)->size; }
int mapInput(thandle_t handle, void** base, toff_t* size) {
  auto* input = static_cast<TIFFInput*>(handle);
  *base = const_cast<uint8_t*>(input->bytes);
  *size = input->size;
  return 1;
}
void unmapInput(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}
// libtiff's messages about a file from outside are no one's concern: a file it cannot read gives
// no image.
int quiet(::TIFF* /*tif*/, void* /*user*/, const char* /*module*/, const char* /*format*/, va_list /*args*/) { return 1; }

/// A TIFF file opened over `input` with every allocation capped at `maxAllocation` bytes; closed
/// with the object.
class TIFFFile {
 public:
  TIFFFile(const codecs::TIFF& lib, TIFFInput& input, uint64_t maxAllocation) : lib_(lib) {
    TIFFOpenOptions* options = lib.optionsAlloc();
    if (options == nullptr) return;
    lib.setMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<uint64_t>(maxAllocation, INT64_MAX)));
    lib.setErrorHandler(options, quiet, nullptr);
    lib.setWarningHandler(options, quiet, nullptr);
    tiff_ = lib.clientOpen("image", "r", &input, readTIFFInput, writeInput, seekInput, closeInput, sizeOfInput, mapInput,
                           unmapInput, options);
    lib.optionsFree(options);
  }
  ~TIFFFile() {
    if (tiff_ != nullptr) lib_.close(tiff_);
  }
  TIFFFile(const TIFFFile&) = delete;
  TIFFFile& operator=(const TIFFFile&) = delete;
  [[nodiscard]] ::TIFF* get() const { return tiff_; }

 private:
  const codecs::TIFF& lib_;
  ::TIFF* tiff_ = nullptr;
};

/// What the first directory says of its pixels.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t inkSet = INKSET_CMYK;
  int alphaSample = -1;  // the sample holding alpha, when one does
  bool premultiplied = false;
  uint16_t* palette[3] = {nullptr, nullptr, nullptr};
  bool tiled = false;
  uint32_t tileWidth = 0, tileHeight = 0;
};

/// The layout of `tif`'s directory; false for a kind of image this decoder does not read.
bool readLayout(const codecs::TIFF& lib, ::TIFF* tif, Layout& out) {
  if (lib.getField(tif, TIFFTAG_IMAGEWIDTH, &out.width) != 1 || lib.getField(tif, TIFFTAG_IMAGELENGTH, &out.height) != 1) {
    return false;
  }
  lib.getFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out.bits);
  lib.getFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out.samples);
  lib.getFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &out.planar);
  lib.getFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &out.sampleFormat);
  if (lib.getField(tif, TIFFTAG_PHOTOMETRIC, &out.photometric) != 1) return false;
  uint16_t extraCount = 0;
  uint16_t* extraKinds = nullptr;
  lib.getFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
  if (out.planar != PLANARCONFIG_CONTIG || out.sampleFormat != SAMPLEFORMAT_UINT) return false;
  if (out.bits != 1 && out.bits != 2 && out.bits != 4 && out.bits != 8 && out.bits != 16) return false;
  uint16_t colours = 0;
  switch (out.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: colours = 1; break;
    case PHOTOMETRIC_PALETTE:
      colours = 1;
      if (out.bits > 8 || lib.getField(tif, TIFFTAG_COLORMAP, &out.palette[0], &out.palette[1], &out.palette[2]) != 1) {
        return false;
      }
      break;
    case PHOTOMETRIC_RGB: colours = 3; break;
    case PHOTOMETRIC_SEPARATED:
      colours = 4;
      lib.getFieldDefaulted(tif, TIFFTAG_INKSET, &out.inkSet);
      if (out.inkSet != INKSET_CMYK) return false;
      break;
    default: return false;
  }
  if (out.samples < colours || (out.photometric != PHOTOMETRIC_RGB && out.photometric != PHOTOMETRIC_MINISBLACK &&
                                out.photometric != PHOTOMETRIC_MINISWHITE && out.samples != colours)) {
    return false;
  }
  if ((out.photometric == PHOTOMETRIC_RGB || out.photometric == PHOTOMETRIC_SEPARATED) && out.bits < 8) return false;
  // The first extra sample is alpha when the file says it is (associated: premultiplied).
  if (out.samples > colours && extraCount > 0 && extraKinds != nullptr &&
      (extraKinds[0] == EXTRASAMPLE_ASSOCALPHA || extraKinds[0] == EXTRASAMPLE_UNASSALPHA)) {
    out.alphaSample = colours;
    out.premultiplied = extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  out.tiled = lib.isTiled(tif) != 0;
  if (out.tiled && (lib.getField(tif, TIFFTAG_TILEWIDTH, &out.tileWidth) != 1 ||
                    lib.getField(tif, TIFFTAG_TILELENGTH, &out.tileHeight) != 1 || out.tileWidth == 0 ||
                    out.tileHeight == 0)) {
    return false;
  }
  return out.width > 0 && out.height > 0;
}

/// Sample `index` of a row of `bits`-bit samples, as 8 bits.
uint8_t sampleOf(const uint8_t* row, size_t index, uint16_t bits) {
  switch (bits) {
    case 16: {
      uint16_t value;
      std::memcpy(&value, row + index * 2, 2);  // libtiff gives them in the machine's order
      return static_cast<uint8_t>(value >> 8);
    }
    case 8: return row[index];
    default: {
      const size_t bit = index * bits;
      const unsigned value = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      return static_cast<uint8_t>(value * 255 / ((1u << bits) - 1));
    }
  }
}

/// Raw index `index` of a row of palette indices.
unsigned indexOf(const uint8_t* row, size_t index, uint16_t bits) {
  if (bits == 8) return row[index];
  const size_t bit = index * bits;
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

/// A row of the file's samples as RGBA (CMYK as inks in R, G, B, A; grey in R, G and B).
void toRGBA(const Layout& layout, const uint8_t* samples, uint8_t* out) {
  const size_t n = layout.samples;
  for (uint32_t x = 0; x < layout.width; ++x, out += 4) {
    const size_t first = size_t{x} * n;
    switch (layout.photometric) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE: {
        uint8_t grey = sampleOf(samples, first, layout.bits);
        if (layout.photometric == PHOTOMETRIC_MINISWHITE) grey = static_cast<uint8_t>(255 - grey);
        out[0] = out[1] = out[2] = grey;
        break;
      }
      case PHOTOMETRIC_PALETTE: {
        const unsigned index = indexOf(samples, first, layout.bits);
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(layout.palette[c][index] >> 8);
        break;
      }
      case PHOTOMETRIC_SEPARATED:
        for (int c = 0; c < 4; ++c) out[c] = sampleOf(samples, first + c, layout.bits);
        continue;
      default:
        for (int c = 0; c < 3; ++c) out[c] = sampleOf(samples, first + c, layout.bits);
        break;
    }
    out[3] = layout.alphaSample < 0 ? 255 : sampleOf(samples, first + static_cast<size_t>(layout.alphaSample), layout.bits);
    if (layout.premultiplied && out[3] != 0 && out[3] != 255) {
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::min(255u, (out[c] * 255u + out[3] / 2) / out[3]));
    }
  }
}

}  // namespace

bool readTIFFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height) {
  const codecs::TIFF* lib = codecs::tiff();
  if (lib == nullptr) return false;
  TIFFInput input{bytes, size};
  TIFFFile file(*lib, input, 1u << 20);
  if (file.get() == nullptr || lib->getField(file.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      lib->getField(file.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    return false;
  }
  return width > 0 && height > 0;
}

Ref<DecodedImage> decodeTIFF(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, uint32_t minLongestSide,
                             std::string* refusal) {
  const codecs::TIFF* lib = codecs::tiff();
  if (lib == nullptr) return nullptr;
  TIFFInput input{bytes, size};
  // Reading the directory takes little; what decoding takes is capped below, once it is known.
  TIFFFile file(*lib, input, bounds.maxBytes);
  ::TIFF* tif = file.get();
  Layout layout;
  if (tif == nullptr || !readLayout(*lib, tif, layout)) return nullptr;
  const uint32_t width = layout.width;
  const uint32_t height = layout.height;
  // libtiff's rows (a row of tiles for a tiled file) and its decoder's state; a row of RGBA.
  const uint64_t rowBytes = lib->scanlineSize(tif);
  const uint64_t band = layout.tiled ? lib->tileSize(tif) * ((uint64_t{width} + layout.tileWidth - 1) / layout.tileWidth) +
                                           lib->tileSize(tif)
                                     : rowBytes * 2;
  if (rowBytes == 0 || (layout.tiled && lib->tileSize(tif) == 0)) return nullptr;
  const uint64_t held = band + uint64_t{width} * 4 + 256 * 1024;
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);
  if (!scaledDecodeFits("a TIFF", width, height, scaled, held, bounds, refusal)) return nullptr;

  ColorProfile profile;
  uint32_t profileSize = 0;
  void* profileBytes = nullptr;
  const ColorModel model = layout.photometric == PHOTOMETRIC_SEPARATED ? ColorModel::cmyk
                           : layout.photometric == PHOTOMETRIC_RGB || layout.photometric == PHOTOMETRIC_PALETTE
                               ? ColorModel::rgb
                               : ColorModel::gray;
  if (lib->getField(tif, TIFFTAG_ICCPROFILE, &profileSize, &profileBytes) == 1 && profileBytes != nullptr && profileSize > 0) {
    // Held in what the decode can spare beside its rows, bitmap and decoder, with libtiff's copy,
    // which it keeps until the decode ends; dropped when it does not fit, never the image.
    const uint64_t used = held + ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height);
    profile = colorProfileWithin(static_cast<const uint8_t*>(profileBytes), profileSize, model, bounds.maxBytes - used,
                                 profileSize);
  }
  const bool convert = profile && model != ColorModel::rgb;

  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  std::vector<uint8_t> rgba(size_t{width} * 4);
  const auto addRow = [&](const uint8_t* samples) {
    toRGBA(layout, samples, rgba.data());
    if (convert) {
      (void)convertToSRGB(rgba.data(), width, model == ColorModel::cmyk ? PixelOrder::CMYK : PixelOrder::grayRGBA, *profile);
    } else if (model == ColorModel::cmyk) {
      inksToRGBA(rgba.data(), width, false);
    }
    scaler.addRow(rgba.data());
  };
  if (!layout.tiled) {
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < height; ++y) {
      if (lib->readScanline(tif, row.data(), y, 0) < 0) return nullptr;
      addRow(row.data());
    }
  } else {
    // A band of tile rows, each row of the image's width in the file's samples.
    const uint64_t tileBytes = lib->tileSize(tif);
    const uint64_t tileRowBytes = tileBytes / layout.tileHeight;
    const uint64_t tilePixelBytes = tileRowBytes / layout.tileWidth;
    if (tilePixelBytes == 0 || tileRowBytes * layout.tileHeight != tileBytes) return nullptr;
    std::vector<uint8_t> tile(tileBytes);
    std::vector<uint8_t> bandRows(rowBytes * layout.tileHeight + tileRowBytes);
    for (uint32_t top = 0; top < height; top += layout.tileHeight) {
      for (uint32_t left = 0; left < width; left += layout.tileWidth) {
        if (lib->readTile(tif, tile.data(), left, top, 0, 0) < 0) return nullptr;
        const uint32_t columns = std::min(layout.tileWidth, width - left);
        // Whole bytes of samples only: tiles of fewer than 8 bits a pixel start on a byte.
        const uint64_t offset = uint64_t{left} * tilePixelBytes;
        const uint64_t length = std::min<uint64_t>(uint64_t{columns} * tilePixelBytes, rowBytes - std::min(rowBytes, offset));
        for (uint32_t r = 0; r < layout.tileHeight; ++r) {
          std::memcpy(bandRows.data() + r * rowBytes + offset, tile.data() + r * tileRowBytes, length);
        }
      }
      for (uint32_t r = 0; r < layout.tileHeight && top + r < height; ++r) addRow(bandRows.data() + r * rowBytes);
    }
  }
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), convert ? nullptr : profile);
}

}  // namespace platform
