// See image.h. One decoder per format, each checking the declared size against kMaxPixels before
// it allocates the bitmap. The codec libraries are reached through codec_libraries.h, so each is
// opened only when the first image of its format is met.
#include "platform/images/image.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/image_signature.h"
#include "platform/images/byte_counts.h"
#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/bmp_coding.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/image_metadata.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/orientation.h"
#include "platform/images/png_coding.h"
#include "platform/images/row_scaler.h"
#include "platform/images/tiff_coding.h"
#include "platform/images/webp_container.h"

namespace platform {

namespace {

/// `bounds` with its pixels at most DecodedImage::kMaxPixels.
DecodeBounds capped(DecodeBounds bounds) {
  bounds.maxPixels = std::min(bounds.maxPixels, DecodedImage::kMaxPixels);
  return bounds;
}

using Source = EncodedSource;

// Writes a PNG file as `encode` hands its bytes over, through the file layer's atomic write: the
// file is private to the user (0600, as every file of the container), gets its name only once
// complete (a link planted under the name is replaced, never written through), and an encoding
// or a write that fails leaves whatever `path` held. Not synced, as a file written in place was
// not: a reader never sees half a file all the same.
bool writePNGFile(const std::string& path, const fs::ByteProducer& encode) {
  return fs::writeFile(path, encode, nullptr, fs::kDefaultFileMode, fs::WriteSync::deferred);
}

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
    const uint64_t used = reading.held + besides(reading);
    const uint64_t length = profileLength;
    if (used <= bounds.maxBytes) {
      const uint64_t spare = bounds.maxBytes - used;
      const uint64_t whileCopied = bounds.maxBytes - std::min(bounds.maxBytes, reading.held);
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
    if (refusal != nullptr) {
      *refusal = imageOf("a PNG", reading.width, reading.height) + ", over the bound of " +
                 std::to_string(bounds.maxPixels) + " pixels even at 1/8";
    }
    return false;
  }
  const uint64_t needed = reading.held + ScaledRows::heldBytes(reading.width, reading.height, width, height) + output;
  return bytesWithin(imageOf("a PNG", reading.width, reading.height), needed, bounds, refusal);
}

/// A PNG decoded to `width` × `height` (never enlarged): by rows, each scaled down as it is read
/// (ScaledRows), into the bitmap it gives; an interlaced one whole, within the pixel bound, then
/// scaled.
Ref<DecodedImage> decodePNGScaled(const Source& source, uint32_t width, uint32_t height, const DecodeBounds& bounds,
                                  std::string* refusal) {
  PNGReading reading(source);
  const auto besides = [width, height](const PNGReading& opened) {
    if (opened.interlaced) return wholePNGBytes(opened);
    const uint32_t w = std::min(width, opened.width);
    const uint32_t h = std::min(height, opened.height);
    if (w == 0 || h == 0) return uint64_t{0};
    return ScaledRows::heldBytes(opened.width, opened.height, w, h) + uint64_t{w} * h * 4;
  };
  if (!openPNG(reading, source, bounds, besides, refusal)) return nullptr;
  width = std::min(width, reading.width);
  height = std::min(height, reading.height);
  if (width == 0 || height == 0) return nullptr;
  if (reading.interlaced) {
    Ref<DecodedImage> whole = readWholePNG(reading, bounds, refusal);
    if (!whole || (width == whole->width() && height == whole->height())) return whole;
    return resampleImage(*whole, width, height);
  }
  if (uint64_t{width} * height > bounds.maxPixels) {
    if (refusal != nullptr) *refusal = imageOf("a PNG", width, height) + ", over the bound of " + std::to_string(bounds.maxPixels) + " pixels";
    return nullptr;
  }
  if (!pngRowsWithin(reading, width, height, uint64_t{width} * height * 4, bounds, refusal)) return nullptr;
  ScaledRows rows(reading.width, reading.height, width, height, [&reading](uint8_t* row) { return readPNGRow(reading, row); });
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> rgba(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    if (!rows.next(rgba.data() + stride * y)) return nullptr;
  }
  return std::make_shared<DecodedImage>(width, height, std::move(rgba), reading.profile);
}

/// The PNG of `source` (an open file) handed to `sink` as PNG at the size decodeJPEG would choose
/// under `bounds` (the full size, or 1/2, 1/4 or 1/8 of it when that is over `bounds.maxPixels`),
/// row by row as it is read: no bitmap of it is held, but for an interlaced file, whose passes are
/// gathered whole within the pixel bound. False as transcodeJPEGToPNG.
bool transcodePNGToPNG(const Source& source, const DecodeBounds& bounds, const fs::ByteSink& sink, std::string* refusal) {
  PNGReading reading(source);
  const auto besides = [&bounds](const PNGReading& opened) {
    if (opened.interlaced) return wholePNGBytes(opened);
    const unsigned num = chooseScale(opened.width, opened.height, bounds.maxPixels, 0);
    if (num == 0) return uint64_t{0};
    const auto w = static_cast<uint32_t>(scaledSide(opened.width, num));
    const auto h = static_cast<uint32_t>(scaledSide(opened.height, num));
    return ScaledRows::heldBytes(opened.width, opened.height, w, h) + uint64_t{w} * 8;
  };
  if (!openPNG(reading, source, bounds, besides, refusal)) return false;
  if (reading.interlaced) {
    Ref<DecodedImage> whole = readWholePNG(reading, bounds, refusal);
    return whole && encodePNGTo(*whole, sink);
  }
  const unsigned num = chooseScale(reading.width, reading.height, bounds.maxPixels, 0);
  const auto width = static_cast<uint32_t>(scaledSide(reading.width, num));
  const auto height = static_cast<uint32_t>(scaledSide(reading.height, num));
  // Its output row, and the encoder's row (libpng's writing rows and zlib's state besides).
  if (!pngRowsWithin(reading, width, height, uint64_t{width} * 8, bounds, refusal)) return false;
  ScaledRows rows(reading.width, reading.height, width, height, [&reading](uint8_t* row) { return readPNGRow(reading, row); });
  std::vector<uint8_t> rgba(size_t{width} * 4);
  const bool opaque = reading.opaque;
  return encodePNGRowsTo(
      width, height, opaque,
      [&](uint32_t, uint8_t* out) {
        if (!opaque) return rows.next(out);
        if (!rows.next(rgba.data())) return false;
        for (uint32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, rgba.data() + 4 * x, 3);
        return true;
      },
      sink, PNGEffort::Small, reading.profile);
}

/// What libwebp holds while it decodes the bitstream `bytes` (a still image or one frame) at its own
/// size into a caller's buffer (webp::decoderBytes); 0 when it does not decode.
uint64_t webpDecoderBytes(const uint8_t* bytes, size_t size) {
  webp::Features features;
  return webp::readFeatures(bytes, size, features) ? webp::decoderBytes(features, features.width) : 0;
}

/// The profile of a WebP file's ICCP chunk, when it has one littlecms can use and it fits in
/// `spare` (Container::colorProfile). Only an extended file can carry one, and its VP8X flags say so
/// (bit 5 of the byte after the chunk's size).
ColorProfile webpColorProfile(const uint8_t* bytes, size_t size, uint64_t spare) {
  if (size < 21 || std::memcmp(bytes + 12, "VP8X", 4) != 0 || (bytes[20] & 0x20) == 0) return nullptr;
  std::unique_ptr<webp::Container> container = webp::Container::open(bytes, size);
  return container ? container->colorProfile(spare) : nullptr;
}

// Image 0 of an animated WebP: its first frame as the animation decoder composes it onto the
// canvas (the still-image decoder reads the canvas size of an animation but refuses to decode it).
Ref<DecodedImage> decodeWebPFirstFrame(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, std::string* refusal) {
  const codecs::WebPDemux* lib = codecs::webpDemux();
  if (lib == nullptr) return nullptr;
  const WebPData data{bytes, size};
  // The decoder allocates its canvases as it is made: their size is checked first.
  WebPDemuxer* demuxer = lib->demux(&data);
  if (demuxer == nullptr) return nullptr;
  const uint32_t width = lib->getI(demuxer, WEBP_FF_CANVAS_WIDTH);
  const uint32_t height = lib->getI(demuxer, WEBP_FF_CANVAS_HEIGHT);
  // The animation decoder holds two canvases of RGBA (the frame being composed and the previous
  // one after its disposal), whatever the frames' own sizes, and the first frame's decoder.
  uint64_t held = 2 * uint64_t{width} * height * 4;
  WebPIterator first{};
  if (lib->getFrame(demuxer, 1, &first)) {
    held += webpDecoderBytes(first.fragment.bytes, first.fragment.size);
    lib->releaseIterator(&first);
  }
  lib->demuxDelete(demuxer);
  if (!withinBounds("an animated WebP canvas", width, height, held, bounds, refusal)) return nullptr;
  WebPAnimDecoderOptions options;
  if (!lib->initAnimDecoderOptions(&options)) return nullptr;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = lib->animDecoder(&data, &options);
  if (decoder == nullptr) return nullptr;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  Ref<DecodedImage> image;
  if (lib->animDecoderGetNext(decoder, &canvas, &timestamp) && canvas != nullptr) {
    std::vector<uint8_t> rgba(canvas, canvas + size_t{width} * height * 4);
    image = std::make_shared<DecodedImage>(width, height, std::move(rgba),
                                           webpColorProfile(bytes, size, bounds.maxBytes - held - uint64_t{width} * height * 4));
  }
  lib->animDecoderDelete(decoder);
  return image;
}

/// A WebP decoded to `width` × `height` (0 × 0: its own size; never enlarged). A still image is
/// scaled by libwebp as it decodes, so a lossy one holds its rows (and its alpha plane) besides the
/// bitmap it gives; a lossless one holds its whole picture in its decoder, so the pixel bound applies
/// to it, as to an animation's canvases (its first frame composed on them, then scaled).
Ref<DecodedImage> decodeWebPScaled(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height,
                                   const DecodeBounds& bounds, std::string* refusal) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr) return nullptr;
  WebPBitstreamFeatures animation;
  if (lib->getFeatures(bytes, size, &animation) == VP8_STATUS_OK && animation.has_animation) {
    Ref<DecodedImage> first = decodeWebPFirstFrame(bytes, size, bounds, refusal);
    if (!first || width == 0 || height == 0 || (width >= first->width() && height >= first->height())) return first;
    return resampleImage(*first, std::min(width, first->width()), std::min(height, first->height()));
  }
  webp::Features features;
  if (!webp::readFeatures(bytes, size, features)) return nullptr;
  width = width == 0 ? features.width : std::min(width, features.width);
  height = height == 0 ? features.height : std::min(height, features.height);
  if (width == 0 || height == 0) return nullptr;
  const bool scaled = width != features.width || height != features.height;
  const uint64_t held = webp::decoderBytes(features, scaled ? width : 0);
  const char* kind = features.lossless ? "a lossless WebP" : "a WebP";
  if (!scaled) {
    if (!withinBounds(kind, width, height, held, bounds, refusal)) return nullptr;
  } else {
    // A lossless picture is held whole; a lossy one's rows are decoded at its full size.
    const bool whole = features.lossless;
    if ((whole ? uint64_t{features.width} * features.height : uint64_t{width} * height) > bounds.maxPixels ||
        chooseScale(features.width, features.height, bounds.maxPixels, 0) == 0) {
      if (refusal != nullptr) {
        *refusal = imageOf(kind, features.width, features.height) + ", over the bound of " +
                   std::to_string(bounds.maxPixels) + (whole ? " pixels" : " pixels even at 1/8");
      }
      return nullptr;
    }
    if (!bytesWithin(imageOf(kind, features.width, features.height), held + uint64_t{width} * height * 4, bounds, refusal)) {
      return nullptr;
    }
  }
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> rgba(stride * height);
  if (!webp::decodeScaled(bytes, size, webp::Order::RGBA, scaled ? width : 0, scaled ? height : 0, rgba.data(),
                          rgba.size(), stride)) {
    return nullptr;
  }
  ColorProfile profile = webpColorProfile(bytes, size, bounds.maxBytes - held - rgba.size());
  return std::make_shared<DecodedImage>(width, height, std::move(rgba), std::move(profile));
}

Ref<DecodedImage> decodeWebP(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, std::string* refusal) {
  return decodeWebPScaled(bytes, size, 0, 0, bounds, refusal);
}

/// The bytes of the file `file` (at its start) of a format decoded from memory (WebP, HEIF, GIF,
/// TIFF, BMP), read whole when no larger than the pixels it may give (a WebP), than its copies may
/// take (a HEIF's coded picture is copied as it decodes: kHEIFDecoderBytesPerFileByte) or than the
/// whole decode may hold (the others, whose bytes count against it); nullopt otherwise (worded into
/// `refusal` when it is larger) or when it cannot be read.
std::optional<std::vector<uint8_t>> readWholeFile(std::FILE* file, ImageSignature format, const DecodeBounds& bounds,
                                                  std::string* refusal) {
  const char* kind = format == ImageSignature::webp   ? "a WebP"
                     : format == ImageSignature::heif ? "a HEIF"
                     : format == ImageSignature::gif  ? "a GIF"
                     : format == ImageSignature::tiff ? "a TIFF"
                                                      : "a BMP";
  const uint64_t maxFileBytes = format == ImageSignature::webp   ? uint64_t{bounds.maxPixels} * 4
                                : format == ImageSignature::heif ? bounds.maxBytes / (1 + kHEIFDecoderBytesPerFileByte)
                                                                 : bounds.maxBytes;
  if (std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(file);
  if (size > 0 && static_cast<uint64_t>(size) > maxFileBytes) {
    if (refusal != nullptr) {
      *refusal = std::string(kind) + " file of " + megabytes(static_cast<uint64_t>(size)) + ", over the bound of " +
                 megabytes(maxFileBytes);
    }
    return std::nullopt;
  }
  if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return std::nullopt;
  return bytes;
}

/// `bounds` less the `held` bytes of the input, held while it decodes.
DecodeBounds besides(DecodeBounds bounds, uint64_t held) {
  bounds.maxBytes = bounds.maxBytes > held ? bounds.maxBytes - held : 0;
  return bounds;
}

/// The orientation (EXIF 1 to 8) the file of `bytes` names: its EXIF block's, or a TIFF's first
/// directory's tag; 1 when it names none, and for a HEIF, whose decoder turns its picture itself.
uint32_t namedOrientation(const uint8_t* bytes, size_t size) {
  const ImageSignature format = imageSignatureOf(bytes, size);
  if (format == ImageSignature::none || format == ImageSignature::heif) return 1;
  const std::optional<ImageMetadata> metadata = readImageMetadata(bytes, size);
  return metadata ? metadata->exif.orientation.value_or(1) : 1;
}

/// The bytes read from the start of a PNG file for its orientation: its eXIf chunk comes before its
/// image data.
constexpr size_t kPNGHeadBytes = 64 * 1024;

/// The same for the `format` file `file` (a JPEG's markers walked in the file, a PNG's chunks in
/// its first kPNGHeadBytes), left at its start; 0 when it cannot be read.
uint32_t namedOrientation(std::FILE* file, ImageSignature format) {
  uint32_t orientation = 1;
  if (format == ImageSignature::jpeg) {
    const std::optional<ImageMetadata> metadata = readJPEGMetadata(file);
    if (metadata) orientation = metadata->exif.orientation.value_or(1);
  } else if (format == ImageSignature::png && std::fseek(file, 0, SEEK_SET) == 0) {
    std::vector<uint8_t> head(kPNGHeadBytes);
    head.resize(std::fread(head.data(), 1, head.size(), file));
    orientation = namedOrientation(head.data(), head.size());
  }
  std::clearerr(file);
  return std::fseek(file, 0, SEEK_SET) == 0 ? orientation : 0;
}

/// `bounds` for a picture turned upright for `orientation`: less what turning it holds at most
/// (turnUprightBytes of the pixel bound), so the one account counts it.
DecodeBounds turning(DecodeBounds bounds, uint32_t orientation) {
  return orientationSwapsSides(orientation) ? besides(bounds, (uint64_t{bounds.maxPixels} + 7) / 8) : bounds;
}

}  // namespace

Ref<DecodedImage> DecodedImage::upright(Ref<DecodedImage> image, uint32_t orientation) {
  if (!image || orientation < 2 || orientation > 8) return image;
  std::vector<uint8_t> rgba = image.use_count() == 1 ? std::move(image->rgba_) : image->rgba_;
  uint32_t width = image->width_;
  uint32_t height = image->height_;
  turnUpright(rgba, width, height, orientation);
  return std::make_shared<DecodedImage>(width, height, std::move(rgba), image->profile_);
}

Ref<DecodedImage> DecodedImage::imageWithData(const Data& data) {
  return imageWithBytes(data.bytes().data(), data.bytes().size(), kMaxPixels);
}

Ref<DecodedImage> DecodedImage::imageWithBytes(const uint8_t* bytes, size_t size, const DecodeBounds& requested,
                                               std::string* refusal) {
  const uint32_t orientation = namedOrientation(bytes, size);
  const DecodeBounds bounds = turning(capped(requested), orientation);
  const Source source{bytes, size, nullptr};
  Ref<DecodedImage> image;
  switch (imageSignatureOf(bytes, size)) {
    case ImageSignature::png: image = decodePNG(source, bounds, refusal); break;
    case ImageSignature::jpeg: image = decodeJPEG(source, bounds, 0, refusal); break;
    case ImageSignature::webp: image = decodeWebP(bytes, size, bounds, refusal); break;
    case ImageSignature::heif: image = decodeHEIF(bytes, size, bounds, 0, refusal); break;
    case ImageSignature::gif: image = decodeGIF(bytes, size, bounds, 0, refusal); break;
    case ImageSignature::tiff: image = decodeTIFF(bytes, size, bounds, 0, refusal); break;
    case ImageSignature::bmp: image = decodeBMP(bytes, size, bounds, 0, refusal); break;
    case ImageSignature::none: break;
  }
  return upright(std::move(image), orientation);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                        std::string* refusal) {
  return imageWithContentsOfFile(path, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, const DecodeBounds& requested,
                                                        std::string* refusal) {
  const DecodeBounds bounds = capped(requested);
  // Regular files only, opened without waiting (a FIFO in the image's place).
  const int fd = fs::openReadOnly(path);
  if (fd < 0) return nullptr;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return nullptr;
  uint8_t head[kImageSignatureBytes] = {0};
  const size_t headSize = std::fread(head, 1, sizeof head, file);
  const ImageSignature format = imageSignatureOf(head, headSize);
  Ref<DecodedImage> image;
  if (format == ImageSignature::png || format == ImageSignature::jpeg) {
    const uint32_t orientation = namedOrientation(file, format);
    const Source source{nullptr, 0, file};
    const DecodeBounds turned = turning(bounds, orientation);
    if (orientation != 0) {
      image = upright(format == ImageSignature::png ? decodePNG(source, turned, refusal)
                                                    : decodeJPEG(source, turned, 0, refusal),
                      orientation);
    }
  } else if (format != ImageSignature::none) {
    // WebP, HEIF, GIF, TIFF and BMP are decoded from memory (readWholeFile), their bytes held while
    // they decode.
    if (std::optional<std::vector<uint8_t>> bytes = readWholeFile(file, format, bounds, refusal)) {
      image = imageWithBytes(bytes->data(), bytes->size(), besides(bounds, bytes->size()), refusal);
    }
  }
  std::fclose(file);
  return image;
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    size_t maxDecodedBytes, std::string* refusal) {
  return writePNGFromFile(source, destination, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

bool DecodedImage::writePNGFromFile(const std::string& source, const std::string& destination,
                                    const DecodeBounds& requested, std::string* refusal) {
  const DecodeBounds bounds = capped(requested);
  const int fd = fs::openReadOnly(source);
  if (fd < 0) return false;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return false;
  uint8_t head[kImageSignatureBytes] = {0};
  const size_t headSize = std::fread(head, 1, sizeof head, file);
  const ImageSignature format = imageSignatureOf(head, headSize);
  bool written = false;
  const uint32_t orientation =
      format == ImageSignature::jpeg || format == ImageSignature::png ? namedOrientation(file, format) : 1;
  if (orientation == 1 && (format == ImageSignature::jpeg || format == ImageSignature::png)) {
    // Row by row: no bitmap is held.
    written = writePNGFile(destination, [&](const fs::ByteSink& sink) {
      return format == ImageSignature::jpeg ? transcodeJPEGToPNG(file, bounds, sink, refusal)
                                            : transcodePNGToPNG(Source{nullptr, 0, file}, bounds, sink, refusal);
    });
  } else if (orientation > 1 && (format == ImageSignature::jpeg || format == ImageSignature::png)) {
    // Turned upright, so held as a bitmap at the size it would be written at row by row.
    const Source source{nullptr, 0, file};
    const DecodeBounds turned = turning(bounds, orientation);
    Ref<DecodedImage> image;
    if (format == ImageSignature::jpeg) {
      image = decodeJPEG(source, turned, 0, refusal);
    } else {
      // Its IHDR's sides, at 16 and 20, choose the scale.
      uint8_t header[24] = {0};
      if (std::fread(header, 1, sizeof header, file) == sizeof header && std::fseek(file, 0, SEEK_SET) == 0) {
        const uint32_t width = bigEndian32(header + 16);
        const uint32_t height = bigEndian32(header + 20);
        const unsigned num = std::max(1u, chooseScale(width, height, turned.maxPixels, 0));
        image = decodePNGScaled(source, static_cast<uint32_t>(scaledSide(width, num)),
                                static_cast<uint32_t>(scaledSide(height, num)), turned, refusal);
      }
    }
    image = upright(std::move(image), orientation);
    written = image && image->writePNGToFile(destination);
  } else if (format == ImageSignature::webp) {
    // Scaled by libwebp as it decodes, to the size a JPEG would have.
    if (std::optional<std::vector<uint8_t>> bytes = readWholeFile(file, format, bounds, refusal)) {
      webp::Features features;
      const unsigned num = webp::readFeatures(bytes->data(), bytes->size(), features)
                               ? std::max(1u, chooseScale(features.width, features.height, bounds.maxPixels, 0))
                               : 8;
      const uint32_t named = namedOrientation(bytes->data(), bytes->size());
      Ref<DecodedImage> image =
          decodeWebPScaled(bytes->data(), bytes->size(), static_cast<uint32_t>(scaledSide(features.width, num)),
                           static_cast<uint32_t>(scaledSide(features.height, num)),
                           turning(besides(bounds, bytes->size()), named), refusal);
      bytes.reset();
      image = upright(std::move(image), named);
      written = image && image->writePNGToFile(destination);
    }
  } else if (format != ImageSignature::none) {
    // HEIF, GIF, TIFF and BMP: decoded from memory (scaled as their rows come when over the
    // pixels), their bytes let go before the PNG is written.
    if (std::optional<std::vector<uint8_t>> bytes = readWholeFile(file, format, bounds, refusal)) {
      Ref<DecodedImage> image = imageWithBytes(bytes->data(), bytes->size(), besides(bounds, bytes->size()), refusal);
      bytes.reset();
      written = image && image->writePNGToFile(destination);
    }
  }
  std::fclose(file);
  return written;
}

Ref<DecodedImage> decodeImageScaledTo(const EncodedSource& source, uint32_t width, uint32_t height,
                                      const DecodeBounds& requested, std::string* refusal, Orientation orientation) {
  uint8_t head[kImageSignatureBytes] = {0};
  size_t headSize = 0;
  if (source.file != nullptr) {
    headSize = std::fread(head, 1, sizeof head, source.file);
    if (std::fseek(source.file, 0, SEEK_SET) != 0) return nullptr;
  } else {
    headSize = std::min(sizeof head, source.size);
    if (headSize > 0) std::memcpy(head, source.bytes, headSize);
  }
  const ImageSignature format = imageSignatureOf(head, headSize);
  uint32_t named = 1;
  if (orientation == Orientation::upright) {
    named = source.file != nullptr ? namedOrientation(source.file, format) : namedOrientation(source.bytes, source.size);
    if (named == 0) return nullptr;
  }
  const DecodeBounds bounds = turning(capped(requested), named);
  Ref<DecodedImage> decoded;
  const uint32_t longest = std::max(width, height);
  switch (format) {
    case ImageSignature::png: decoded = decodePNGScaled(source, width, height, bounds, refusal); break;
    case ImageSignature::jpeg: decoded = decodeJPEG(source, bounds, longest, refusal); break;
    case ImageSignature::webp:
      if (source.file == nullptr) decoded = decodeWebPScaled(source.bytes, source.size, width, height, bounds, refusal);
      break;
    // Decoded from memory at the least size covering the one wanted, as their rows come.
    case ImageSignature::heif:
      if (source.file == nullptr) decoded = decodeHEIF(source.bytes, source.size, bounds, longest, refusal);
      break;
    case ImageSignature::gif:
      if (source.file == nullptr) decoded = decodeGIF(source.bytes, source.size, bounds, longest, refusal);
      break;
    case ImageSignature::tiff:
      if (source.file == nullptr) decoded = decodeTIFF(source.bytes, source.size, bounds, longest, refusal);
      break;
    case ImageSignature::bmp:
      if (source.file == nullptr) decoded = decodeBMP(source.bytes, source.size, bounds, longest, refusal);
      break;
    case ImageSignature::none: break;
  }
  if (decoded && (decoded->width() > width || decoded->height() > height)) {
    decoded = resampleImage(*decoded, std::min(width, decoded->width()), std::min(height, decoded->height()));
  }
  return DecodedImage::upright(std::move(decoded), named);
}

bool DecodedImage::writePNGToFile(const std::string& path) const {
  return writePNGFile(path, [this](const fs::ByteSink& sink) { return encodePNGTo(*this, sink); });
}

Ref<Data> DecodedImage::pngData() const { return encodePNG(*this); }

Ref<DecodedImage> DecodedImage::inSRGB(const Ref<DecodedImage>& image) {
  if (!image || !image->profile_) return image;
  std::vector<uint8_t> rgba = image->rgba_;
  // Unconvertible pixels are shown as they are, as sRGB.
  (void)convertToSRGB(rgba.data(), rgba.size() / 4, PixelOrder::RGBA, *image->profile_);
  return std::make_shared<DecodedImage>(image->width_, image->height_, std::move(rgba));
}

}  // namespace platform
