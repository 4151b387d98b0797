// See png_decoder.h. Moved here whole from the driver: the chunk walk, libpng's reading, and the
// roads of a whole picture, of one scaled by rows, and of one written as PNG by rows.
#include "platform/images/png_decoder.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/png_coding.h"
#include "platform/images/row_scaler.h"

namespace platform {

namespace {

using Source = EncodedSource;

/// What a PNG's chunk list says, walked (names and lengths only) before anything is decoded.
struct PNGChunkList {
  size_t chunks = 0;    // besides the image data and the frames; counted up to one over kPNGMaxChunks
  uint32_t frames = 0;  // an animation's frame controls; counted up to one over kMaxAnimationFrames
  bool readable = true;  // false: a read of the file failed (not its end)
};

/// `count` bytes at `offset` of `source`; false when they are not all there.
bool readAt(const Source& source, uint64_t offset, uint8_t* out, size_t count) {
  if (source.file == nullptr) {
    if (offset > source.size || count > source.size - offset) return false;
    std::memcpy(out, source.bytes + offset, count);
    return true;
  }
  return offset <= static_cast<uint64_t>(LONG_MAX) && std::fseek(source.file, static_cast<long>(offset), SEEK_SET) == 0 &&
         std::fread(out, 1, count, source.file) == count;
}

/// Walks the chunks of `source` from its signature to its end chunk (a file source is left at its
/// start again, for the decoder). Image data (IDAT) is bounded by the pixels; an animation's frame
/// data (fdAT) is skipped unread as image data is, its frame controls (fcTL) count as frames; every
/// other chunk costs libpng a round of work whatever its size, so it counts.
PNGChunkList walkPNGChunks(const Source& source) {
  constexpr auto name = [](const char (&text)[5]) { return bigEndian32(reinterpret_cast<const uint8_t*>(text)); };
  PNGChunkList list;
  uint64_t offset = 8;
  uint8_t header[8];
  while (list.chunks <= kPNGMaxChunks && list.frames <= kMaxAnimationFrames &&
         readAt(source, offset, header, sizeof header)) {
    const uint32_t length = bigEndian32(header);
    const uint32_t kind = bigEndian32(header + 4);
    if (kind == name("fcTL")) {
      ++list.frames;
    } else if (kind != name("IDAT") && kind != name("fdAT")) {
      ++list.chunks;
    }
    if (kind == name("IEND")) break;
    offset += 12 + uint64_t{length};
  }
  if (source.file != nullptr) {
    list.readable = std::ferror(source.file) == 0;
    std::rewind(source.file);
  }
  return list;
}

/// Where libpng's reading API takes its bytes from.
struct PNGInput {
  const Source* source;
  size_t at = 0;
};

// The callbacks run inside libpng, so its table is loaded by then.
void readPNGInput(png_structp png, png_bytep out, png_size_t length) {
  const codecs::PNG& lib = *codecs::png();
  auto* input = static_cast<PNGInput*>(lib.getIoPtr(png));
  const Source& source = *input->source;
  bool read = false;
  if (source.file != nullptr) {
    read = std::fread(out, 1, length, source.file) == length;
  } else if (input->at <= source.size && length <= source.size - input->at) {
    std::memcpy(out, source.bytes + input->at, length);
    input->at += length;
    read = true;
  }
  if (!read) lib.error(png, "the file ends early");  // jumps out: nothing with a destructor lives here
}

[[noreturn]] void pngFailed(png_structp png, png_const_charp /*message*/) {
  codecs::png()->longjmp(png, 1);
  std::abort();  // png_longjmp does not return
}
void pngWarned(png_structp /*png*/, png_const_charp /*message*/) {}

/// A PNG opened for decoding: its header read and libpng set to give rows of 8-bit RGBA (any bit
/// depth and colour type, 16-bit values scaled, as image viewers show them: no gamma is assumed for
/// a file that names none). An iCCP profile littlecms can use is kept with the image and governs
/// its colours (a grey image's converts each row to sRGB instead, and the image carries none);
/// otherwise a gAMA chunk (unless an sRGB chunk overrides it) turns the values to the sRGB curve,
/// as libpng's own simplified reader does. Chunks no image needs are skipped unread; so are an
/// animation's, whose default image is the one decoded. Its structures go with it.
struct PNGReading {
  explicit PNGReading(const Source& source) : input{&source} {}
  ~PNGReading() {
    if (lib != nullptr) lib->destroyReadStruct(&png, &info, nullptr);
  }
  PNGReading(const PNGReading&) = delete;
  PNGReading& operator=(const PNGReading&) = delete;

  const codecs::PNG* lib = nullptr;
  PNGInput input;
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint32_t width = 0, height = 0;
  bool interlaced = false;  // its passes are gathered in a bitmap of the whole image
  bool opaque = false;      // no alpha channel nor transparent colour
  /// What libpng holds while it decodes, besides a bitmap: two rows of the file at their widest
  /// (16-bit RGBA, or what the transformations make of them), and a kept profile (libpng's copy is
  /// let go once it is read).
  uint64_t held = 0;
  ColorProfile profile;        // of RGB pixels: kept with them
  ColorProfile convertedFrom;  // of grey pixels: each row converted from it to sRGB
};

/// Opens the PNG of `source` into `reading`: the chunks walked (over their bounds: false, worded
/// into `refusal` when given), the header read, its profile kept where it fits in `bounds` beside
/// `reading.held` and what `besides` says the decode holds besides, the transformations set. False
/// for a file that cannot be read or is damaged.
bool openPNG(PNGReading& reading, const Source& source, const DecodeBounds& bounds,
             const std::function<uint64_t(const PNGReading&)>& besides, std::string* refusal) {
  const codecs::PNG* lib = codecs::png();
  if (lib == nullptr) return false;
  const PNGChunkList chunks = walkPNGChunks(source);
  if (!chunks.readable) return false;
  if (chunks.chunks > kPNGMaxChunks) {
    if (refusal != nullptr) *refusal = "a PNG of more than " + std::to_string(kPNGMaxChunks) + " chunks besides its image data";
    return false;
  }
  if (chunks.frames > kMaxAnimationFrames) {
    if (refusal != nullptr) *refusal = "an animated PNG of more than " + std::to_string(kMaxAnimationFrames) + " frames";
    return false;
  }
  reading.lib = lib;
  reading.png = lib->createReadStruct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarned);
  reading.info = reading.png ? lib->createInfoStruct(reading.png) : nullptr;
  // Nothing with a destructor lives in this frame past here: libpng's errors jump back to it.
  if (!reading.png || !reading.info || setjmp(lib->jumpBuffer(reading.png))) return false;
  png_structp png = reading.png;
  png_infop info = reading.info;
  lib->setReadFn(png, &reading.input, readPNGInput);
  static const png_byte kUnused[] =
      "tEXt\0zTXt\0iTXt\0sPLT\0pHYs\0tIME\0hIST\0bKGD\0oFFs\0pCAL\0sCAL\0sBIT\0eXIf\0acTL\0fcTL\0fdAT";
  lib->setKeepUnknownChunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  lib->setKeepUnknownChunks(png, PNG_HANDLE_CHUNK_NEVER, kUnused, static_cast<int>(sizeof kUnused / 5));
  lib->readInfo(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colourType = 0;
  int interlace = 0;
  lib->getIHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
  reading.width = width;
  reading.height = height;
  reading.interlaced = interlace != PNG_INTERLACE_NONE;
  reading.opaque = (colourType & PNG_COLOR_MASK_ALPHA) == 0 && lib->getValid(png, info, PNG_INFO_tRNS) == 0;
  reading.held = 2 * (uint64_t{width} * 8 + 1);
  png_charp profileName = nullptr;
  int compression = 0;
  png_bytep profileBytes = nullptr;
  png_uint_32 profileLength = 0;
  const bool gray = (colourType & PNG_COLOR_MASK_COLOR) == 0;
  if (lib->getICCP(png, info, &profileName, &compression, &profileBytes, &profileLength) != 0) {
    // Held in what the decode can spare beside its own memory (`besides`: its bitmap or the rows it
    // scales through and what it makes), with what its transform keeps; dropped when it does not
    // fit, never the image. It is copied out of libpng's copy (both held while it is copied, beside
    // libpng's structures only: no row nor bitmap is taken yet), which is let go before the
    // transform is built: the building may take all the decode may hold but the profile and
    // libpng's structures. A decode over its bounds without it is refused once opened, its profile
    // unread.
    const ProfileRoom room{bounds.maxBytes, reading.held, reading.held + besides(reading)};
    const uint64_t length = profileLength;
    if (room.heldAtMost <= bounds.maxBytes) {
      const uint64_t spare = room.spare();
      const uint64_t whileCopied = room.whileBuilt(0);
      if (length > spare) {
        reportDroppedColorProfile(colorProfileOverMemory(length, spare));
      } else if (2 * length > whileCopied) {
        reportDroppedColorProfile(colorProfileOverMemory(2 * length, whileCopied));
      } else {
        // No libpng call here can fail (and jump past the copy's destructor).
        std::vector<uint8_t> copy(profileBytes, profileBytes + length);
        lib->freeData(png, info, PNG_FREE_ICCP, -1);
        reading.held += length;
        (gray ? reading.convertedFrom : reading.profile) =
            usableColorProfile(std::move(copy), gray ? ColorModel::gray : ColorModel::rgb,
                               static_cast<size_t>(std::min<uint64_t>(whileCopied - length, SIZE_MAX)), spare - length);
      }
    }
    lib->freeData(png, info, PNG_FREE_ICCP, -1);
  }
  png_fixed_point gamma = 0;
  if (!reading.profile && !reading.convertedFrom && lib->getValid(png, info, PNG_INFO_sRGB) == 0 &&
      lib->getGAMAFixed(png, info, &gamma) != 0) {
    lib->setGammaFixed(png, PNG_DEFAULT_sRGB, gamma);
  }
  lib->setExpand(png);  // palettes, grey of fewer than 8 bits, tRNS as alpha
  lib->setScale16(png);
  if (gray) lib->setGrayToRGB(png);
  if (reading.opaque) lib->setAddAlpha(png, 0xFFFF, PNG_FILLER_AFTER);
  if (reading.interlaced) (void)lib->setInterlaceHandling(png);
  lib->readUpdateInfo(png, info);
  return true;
}

/// Reads the next row of a PNG that is not interlaced into `row` (4 bytes a pixel); false when the
/// file is damaged or cannot be read.
bool readPNGRow(PNGReading& reading, uint8_t* row) {
  if (setjmp(reading.lib->jumpBuffer(reading.png))) return false;
  reading.lib->readRow(reading.png, row, nullptr);
  if (reading.convertedFrom) {
    (void)convertToSRGB(row, reading.width, PixelOrder::grayRGBA, *reading.convertedFrom);  // unconverted: shown as sRGB
  }
  return true;
}

/// Reads the whole picture into `rgba` (4 bytes a pixel), through the row pointers `rows`; false
/// when the file is damaged or cannot be read.
bool readPNGImage(PNGReading& reading, std::vector<uint8_t>& rgba, std::vector<png_bytep>& rows) {
  if (setjmp(reading.lib->jumpBuffer(reading.png))) return false;
  reading.lib->readImage(reading.png, rows.data());
  if (reading.convertedFrom) {
    (void)convertToSRGB(rgba.data(), rgba.size() / 4, PixelOrder::grayRGBA, *reading.convertedFrom);
  }
  return true;
}

/// What a PNG decoded whole holds besides `reading.held`: its bitmap and a pointer a row.
uint64_t wholePNGBytes(const PNGReading& reading) {
  return uint64_t{reading.width} * reading.height * 4 + uint64_t{reading.height} * sizeof(png_bytep);
}

/// The whole picture of an opened PNG as a bitmap: the pixel bound applies to it (an interlaced
/// file gathers its passes in it). Null when it is over a bound (worded into `refusal`) or the file
/// fails.
Ref<DecodedImage> readWholePNG(PNGReading& reading, const DecodeBounds& bounds, std::string* refusal) {
  const uint32_t width = reading.width;
  const uint32_t height = reading.height;
  if (!withinBounds(reading.interlaced ? "an interlaced PNG" : "a PNG", width, height,
                    reading.held + uint64_t{height} * sizeof(png_bytep), bounds, refusal)) {
    return nullptr;
  }
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> rgba(stride * height);
  std::vector<png_bytep> rows(height);
  for (size_t y = 0; y < height; ++y) rows[y] = rgba.data() + stride * y;
  if (!readPNGImage(reading, rgba, rows)) return nullptr;
  return std::make_shared<DecodedImage>(width, height, std::move(rgba), reading.profile);
}

/// The decoder of PNGs decoded whole (imageWithBytes, imageWithContentsOfFile).
Ref<DecodedImage> decodePNG(const Source& source, const DecodeBounds& bounds, std::string* refusal) {
  PNGReading reading(source);
  if (!openPNG(reading, source, bounds, wholePNGBytes, refusal)) return nullptr;
  return readWholePNG(reading, bounds, refusal);
}

/// Whether a PNG decoded by rows, `reading`, is within the bounds of its work and memory: its
/// pixels at 1/8 within `bounds.maxPixels`, as a JPEG's (libpng inflates every row, whatever the
/// scale), and what it holds, the rows it scales through and `output` bytes of what it makes, within
/// `bounds.maxBytes`. The refusal is worded into `refusal` when given.
bool pngRowsWithin(const PNGReading& reading, uint32_t width, uint32_t height, uint64_t output,
                   const DecodeBounds& bounds, std::string* refusal) {
  if (chooseScale(reading.width, reading.height, bounds.maxPixels, 0) == 0) {
    if (refusal != nullptr) *refusal = overPixelBound(imageOf("a PNG", reading.width, reading.height), bounds, true);
    return false;
  }
  const uint64_t needed = reading.held + ScaledBitmap::rowsHeldBytes(reading.width, reading.height, width, height) + output;
  return bytesWithin(imageOf("a PNG", reading.width, reading.height), needed, bounds, refusal);
}

/// A PNG decoded to `width` × `height` (never enlarged): by rows, each scaled down as it is read
/// (ScaledBitmap), into the bitmap it gives; an interlaced one whole, within the pixel bound (the
/// driver scales a picture over the size asked).
Ref<DecodedImage> decodePNGScaled(const Source& source, uint32_t width, uint32_t height, const DecodeBounds& bounds,
                                  std::string* refusal) {
  PNGReading reading(source);
  const auto besides = [width, height](const PNGReading& opened) {
    if (opened.interlaced) return wholePNGBytes(opened);
    const uint32_t w = std::min(width, opened.width);
    const uint32_t h = std::min(height, opened.height);
    if (w == 0 || h == 0) return uint64_t{0};
    return ScaledBitmap::rowsHeldBytes(opened.width, opened.height, w, h) + uint64_t{w} * h * 4;
  };
  if (!openPNG(reading, source, bounds, besides, refusal)) return nullptr;
  width = std::min(width, reading.width);
  height = std::min(height, reading.height);
  if (width == 0 || height == 0) return nullptr;
  if (reading.interlaced) return readWholePNG(reading, bounds, refusal);
  if (uint64_t{width} * height > bounds.maxPixels) {
    if (refusal != nullptr) *refusal = overPixelBound(imageOf("a PNG", width, height), bounds);
    return nullptr;
  }
  if (!pngRowsWithin(reading, width, height, uint64_t{width} * height * 4, bounds, refusal)) return nullptr;
  ScaledBitmap bitmap(reading.width, reading.height, width, height);
  std::vector<uint8_t> row(size_t{reading.width} * 4);
  for (uint32_t y = 0; y < reading.height; ++y) {
    if (!readPNGRow(reading, row.data())) return nullptr;
    bitmap.addRow(row.data());
  }
  return std::make_shared<DecodedImage>(bitmap.width(), bitmap.height(), bitmap.take(), reading.profile);
}

/// transcodePNGToPNG's work over `source`.
bool transcodeRows(const Source& source, const DecodeBounds& bounds, const fs::ByteSink& sink, std::string* refusal) {
  PNGReading reading(source);
  const auto besides = [&bounds](const PNGReading& opened) {
    if (opened.interlaced) return wholePNGBytes(opened);
    const unsigned num = chooseScale(opened.width, opened.height, bounds.maxPixels, 0);
    if (num == 0) return uint64_t{0};
    const auto w = static_cast<uint32_t>(scaledSide(opened.width, num));
    const auto h = static_cast<uint32_t>(scaledSide(opened.height, num));
    return ScaledBitmap::rowsHeldBytes(opened.width, opened.height, w, h) + uint64_t{w} * 4;
  };
  if (!openPNG(reading, source, bounds, besides, refusal)) return false;
  if (reading.interlaced) {
    Ref<DecodedImage> whole = readWholePNG(reading, bounds, refusal);
    return whole && encodePNGTo(*whole, sink);
  }
  const unsigned num = chooseScale(reading.width, reading.height, bounds.maxPixels, 0);
  const auto width = static_cast<uint32_t>(scaledSide(reading.width, num));
  const auto height = static_cast<uint32_t>(scaledSide(reading.height, num));
  // The encoder's row (libpng's writing rows and zlib's state besides).
  if (!pngRowsWithin(reading, width, height, uint64_t{width} * 4, bounds, refusal)) return false;
  // Each row the encoder asks for is made from the source rows of its box, read as it is asked for.
  const bool opaque = reading.opaque;
  uint8_t* target = nullptr;
  ScaledBitmap rows(reading.width, reading.height, width, height, [&](uint32_t, const uint8_t* made) {
    if (!opaque) {
      std::memcpy(target, made, size_t{width} * 4);
      return;
    }
    for (uint32_t x = 0; x < width; ++x) std::memcpy(target + 3 * x, made + 4 * x, 3);
  });
  std::vector<uint8_t> row(size_t{reading.width} * 4);
  return encodePNGRowsTo(
      width, height, opaque,
      [&](uint32_t y, uint8_t* out) {
        target = out;
        while (rows.rowsMade() <= y) {
          if (!readPNGRow(reading, row.data())) return false;
          rows.addRow(row.data());
        }
        return true;
      },
      sink, PNGEffort::Small, reading.profile);
}

}  // namespace

Ref<DecodedImage> decodePNGPicture(const EncodedSource& source, const DecodeBounds& bounds, const DecodeRequest& request,
                                   std::string* refusal) {
  switch (request.size) {
    case DecodeRequest::Size::whole: return decodePNG(source, bounds, refusal);
    case DecodeRequest::Size::covering:
      return decodePNGScaled(source, request.width, request.height, bounds, refusal);
    case DecodeRequest::Size::withinBound: break;
  }
  // Its IHDR's sides, at 16 and 20, choose the scale.
  uint8_t sides[8] = {0};
  if (!readAt(source, 16, sides, sizeof sides)) return nullptr;
  if (source.file != nullptr) std::rewind(source.file);
  const uint32_t width = bigEndian32(sides);
  const uint32_t height = bigEndian32(sides + 4);
  const unsigned num = std::max(1u, chooseScale(width, height, bounds.maxPixels, 0));
  return decodePNGScaled(source, static_cast<uint32_t>(scaledSide(width, num)),
                         static_cast<uint32_t>(scaledSide(height, num)), bounds, refusal);
}

bool transcodePNGToPNG(std::FILE* file, const DecodeBounds& bounds, const fs::ByteSink& sink, std::string* refusal) {
  return transcodeRows(Source{nullptr, 0, file}, bounds, sink, refusal);
}

}  // namespace platform
