// See image.h. One decoder per format, each checking the declared size against kMaxPixels before
// it allocates the bitmap. The codec libraries are reached through codec_libraries.h, so each is
// opened only when the first image of its format is met.
#include "platform/images/image.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/file_system.h"
#include "platform/core/image_signature.h"
#include "platform/core/mapped_file.h"
#include "platform/images/byte_counts.h"
#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/bmp_coding.h"
#include "platform/images/gif_coding.h"
#include "platform/images/heif_coding.h"
#include "platform/images/jpeg_coding.h"
#include "platform/images/png_coding.h"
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

/// The PNG decoder: any bit depth and colour type read as RGBA, 8 bits a channel (16-bit values
/// scaled, as image viewers show them: no gamma is assumed for a file that names none). An iCCP
/// profile littlecms can use is kept with the image and governs its colours; otherwise a gAMA
/// chunk (unless an sRGB chunk overrides it) turns the values to the sRGB curve, as libpng's own
/// simplified reader does. Chunks no image needs are skipped unread; so are an animation's, whose
/// default image is the one decoded.
Ref<DecodedImage> decodePNG(const Source& source, const DecodeBounds& bounds, std::string* refusal) {
  const codecs::PNG* lib = codecs::png();
  if (lib == nullptr) return nullptr;
  const PNGChunkList chunks = walkPNGChunks(source);
  if (!chunks.readable) return nullptr;
  if (chunks.chunks > kPNGMaxChunks) {
    if (refusal != nullptr) *refusal = "a PNG of more than " + std::to_string(kPNGMaxChunks) + " chunks besides its image data";
    return nullptr;
  }
  if (chunks.frames > kMaxAnimationFrames) {
    if (refusal != nullptr) *refusal = "an animated PNG of more than " + std::to_string(kMaxAnimationFrames) + " frames";
    return nullptr;
  }
  PNGInput input{&source};
  png_structp png = lib->createReadStruct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarned);
  png_infop info = png ? lib->createInfoStruct(png) : nullptr;
  // Heap only between setjmp and a possible jump (libpng's error path), released on both paths.
  std::vector<uint8_t>* rgba = new std::vector<uint8_t>();
  std::vector<png_bytep>* rows = new std::vector<png_bytep>();
  ColorProfile* profile = new ColorProfile();
  const auto release = [&] {
    lib->destroyReadStruct(&png, &info, nullptr);
    delete rgba;
    delete rows;
    delete profile;
  };
  if (!png || !info || setjmp(lib->jumpBuffer(png))) {
    release();
    return nullptr;
  }
  lib->setReadFn(png, &input, readPNGInput);
  static const png_byte kUnused[] =
      "tEXt\0zTXt\0iTXt\0sPLT\0pHYs\0tIME\0hIST\0bKGD\0oFFs\0pCAL\0sCAL\0sBIT\0eXIf\0acTL\0fcTL\0fdAT";
  lib->setKeepUnknownChunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  lib->setKeepUnknownChunks(png, PNG_HANDLE_CHUNK_NEVER, kUnused, static_cast<int>(sizeof kUnused / 5));
  lib->readInfo(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colourType = 0;
  lib->getIHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
  // Two rows of the file at their widest (16-bit RGBA, or what the transformations make of
  // them), and a pointer a row; an interlaced file's passes are gathered in the bitmap itself.
  const uint64_t held = 2 * (uint64_t{width} * 8 + 1) + uint64_t{height} * sizeof(png_bytep);
  // Words are made here only, where libpng cannot jump out.
  if (!withinBounds("a PNG", width, height, held, bounds, refusal)) {
    release();
    return nullptr;
  }
  png_charp profileName = nullptr;
  int compression = 0;
  png_bytep profileBytes = nullptr;
  png_uint_32 profileLength = 0;
  // A grey image's profile is of grey values: they are converted from it once decoded, and the
  // image carries none.
  const bool gray = (colourType & PNG_COLOR_MASK_COLOR) == 0;
  if (lib->getICCP(png, info, &profileName, &compression, &profileBytes, &profileLength) != 0) {
    *profile = usableColorProfile(profileBytes, profileLength, gray ? ColorModel::gray : ColorModel::rgb);
  }
  png_fixed_point gamma = 0;
  if (!*profile && lib->getValid(png, info, PNG_INFO_sRGB) == 0 && lib->getGAMAFixed(png, info, &gamma) != 0) {
    lib->setGammaFixed(png, PNG_DEFAULT_sRGB, gamma);
  }
  lib->setExpand(png);  // palettes, grey of fewer than 8 bits, tRNS as alpha
  lib->setScale16(png);
  if (gray) lib->setGrayToRGB(png);
  if (lib->getValid(png, info, PNG_INFO_tRNS) == 0 && (colourType & PNG_COLOR_MASK_ALPHA) == 0) {
    lib->setAddAlpha(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  (void)lib->setInterlaceHandling(png);
  lib->readUpdateInfo(png, info);
  const size_t stride = size_t{width} * 4;
  rgba->resize(stride * height);
  rows->resize(height);
  for (size_t y = 0; y < height; ++y) (*rows)[y] = rgba->data() + stride * y;
  lib->readImage(png, rows->data());
  if (gray && *profile) {
    (void)convertToSRGB(rgba->data(), rgba->size() / 4, PixelOrder::grayRGBA, **profile);  // unconverted: shown as sRGB
    *profile = nullptr;
  }
  auto image = std::make_shared<DecodedImage>(width, height, std::move(*rgba), std::move(*profile));
  release();
  return image;
}

/// What libwebp holds, in proportion to the image, while it decodes the bitstream `bytes` (a still
/// image or one frame) into a caller's buffer: a lossless one its whole picture as 32-bit ARGB and
/// a few cached rows; a lossy one its macroblock rows, and its alpha plane whole when it has one.
uint64_t webpDecoderBytes(const uint8_t* bytes, size_t size) {
  const codecs::WebP* lib = codecs::webp();
  WebPBitstreamFeatures features;
  if (lib == nullptr || lib->getFeatures(bytes, size, &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0) {
    return 0;  // nothing is decoded
  }
  const uint64_t width = static_cast<uint64_t>(features.width);
  const uint64_t height = static_cast<uint64_t>(features.height);
  if (features.format == 2) return 4 * (width * height + 32 * width);  // lossless
  return 64 * width + (features.has_alpha ? width * height : 0);
}

/// The profile of a WebP file's ICCP chunk, when it has one littlecms can use. Only an extended
/// file can carry one, and its VP8X flags say so (bit 5 of the byte after the chunk's size).
ColorProfile webpColorProfile(const uint8_t* bytes, size_t size) {
  if (size < 21 || std::memcmp(bytes + 12, "VP8X", 4) != 0 || (bytes[20] & 0x20) == 0) return nullptr;
  std::unique_ptr<webp::Container> container = webp::Container::open(bytes, size);
  return container ? container->colorProfile() : nullptr;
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
    image = std::make_shared<DecodedImage>(width, height, std::move(rgba), webpColorProfile(bytes, size));
  }
  lib->animDecoderDelete(decoder);
  return image;
}

Ref<DecodedImage> decodeWebP(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, std::string* refusal) {
  const codecs::WebP* lib = codecs::webp();
  if (lib == nullptr) return nullptr;
  WebPBitstreamFeatures features;
  if (lib->getFeatures(bytes, size, &features) == VP8_STATUS_OK && features.has_animation) {
    return decodeWebPFirstFrame(bytes, size, bounds, refusal);
  }
  int width = 0;
  int height = 0;
  if (!lib->getInfo(bytes, size, &width, &height)) return nullptr;
  if (width <= 0 || height <= 0 ||
      !withinBounds("a WebP", static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                    webpDecoderBytes(bytes, size), bounds, refusal)) {
    return nullptr;
  }
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> rgba(stride * static_cast<size_t>(height));
  if (lib->decodeRGBAInto(bytes, size, rgba.data(), rgba.size(), static_cast<int>(stride)) == nullptr) {
    return nullptr;
  }
  return std::make_shared<DecodedImage>(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(rgba),
                                        webpColorProfile(bytes, size));
}

}  // namespace

Ref<DecodedImage> DecodedImage::imageWithData(const Data& data) {
  return imageWithBytes(data.bytes().data(), data.bytes().size(), kMaxPixels);
}

Ref<DecodedImage> DecodedImage::imageWithBytes(const uint8_t* bytes, size_t size, const DecodeBounds& requested,
                                               std::string* refusal) {
  const DecodeBounds bounds = capped(requested);
  const Source source{bytes, size, nullptr};
  switch (imageSignatureOf(bytes, size)) {
    case ImageSignature::png: return decodePNG(source, bounds, refusal);
    case ImageSignature::jpeg: return decodeJPEG(source, bounds, 0, refusal);
    case ImageSignature::webp: return decodeWebP(bytes, size, bounds, refusal);
    case ImageSignature::heif: return decodeHEIF(bytes, size, bounds, 0, refusal);
    case ImageSignature::gif: return decodeGIF(bytes, size, bounds, 0, refusal);
    case ImageSignature::tiff: return decodeTIFF(bytes, size, bounds, 0, refusal);
    case ImageSignature::bmp: return decodeBMP(bytes, size, bounds, 0, refusal);
    case ImageSignature::none: break;
  }
  return nullptr;
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes,
                                                        std::string* refusal) {
  return imageWithContentsOfFile(path, DecodeBounds::ofBitmap(maxDecodedBytes / 4), refusal);
}

Ref<DecodedImage> DecodedImage::imageWithContentsOfFile(const std::string& path, const DecodeBounds& requested,
                                                        std::string* refusal) {
  const DecodeBounds bounds = capped(requested);
  const uint64_t maxBitmapBytes = uint64_t{bounds.maxPixels} * 4;
  // Regular files only, opened without waiting (a FIFO in the image's place).
  const int fd = fs::openReadOnly(path);
  if (fd < 0) return nullptr;
  std::FILE* file = fs::readStreamOf(fd);
  if (file == nullptr) return nullptr;
  uint8_t head[kImageSignatureBytes] = {0};
  const size_t headSize = std::fread(head, 1, sizeof head, file);
  const ImageSignature format = imageSignatureOf(head, headSize);
  Ref<DecodedImage> image;
  if ((format == ImageSignature::png || format == ImageSignature::jpeg) && std::fseek(file, 0, SEEK_SET) == 0) {
    const Source source{nullptr, 0, file};
    image = format == ImageSignature::png ? decodePNG(source, bounds, refusal) : decodeJPEG(source, bounds, 0, refusal);
  } else if (format != ImageSignature::none && std::fseek(file, 0, SEEK_END) == 0) {
    // WebP, HEIF, GIF, TIFF and BMP are decoded from memory: only a file no larger than the
    // pixels it may give (a WebP), than its copies may take (a HEIF) or than the whole decode may
    // hold (the others, whose bytes count against it) is read.
    const char* kind = format == ImageSignature::webp   ? "a WebP"
                       : format == ImageSignature::heif ? "a HEIF"
                       : format == ImageSignature::gif  ? "a GIF"
                       : format == ImageSignature::tiff ? "a TIFF"
                                                        : "a BMP";
    // A HEIF's coded picture is copied as it decodes (kHEIFDecoderBytesPerFileByte): a file whose
    // copies alone are over the bound is not read.
    const uint64_t maxFileBytes = format == ImageSignature::webp   ? maxBitmapBytes
                                  : format == ImageSignature::heif ? bounds.maxBytes / (1 + kHEIFDecoderBytesPerFileByte)
                                                                   : bounds.maxBytes;
    const long size = std::ftell(file);
    if (size > 0 && static_cast<uint64_t>(size) <= maxFileBytes && std::fseek(file, 0, SEEK_SET) == 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      if (std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size()) {
        // The file's bytes are held while it decodes.
        DecodeBounds rest = bounds;
        rest.maxBytes = bounds.maxBytes > bytes.size() ? bounds.maxBytes - bytes.size() : 0;
        image = imageWithBytes(bytes.data(), bytes.size(), rest, refusal);
      }
    } else if (size > 0 && static_cast<uint64_t>(size) > maxFileBytes && refusal != nullptr) {
      *refusal = std::string(kind) + " file of " + megabytes(static_cast<uint64_t>(size)) + ", over the bound of " +
                 megabytes(maxFileBytes);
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
  if (imageSignatureOf(head, headSize) != ImageSignature::jpeg || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    Ref<DecodedImage> image = imageWithContentsOfFile(source, bounds, refusal);
    return image && image->writePNGToFile(destination);
  }
  const bool written = writePNGFile(
      destination, [&](const fs::ByteSink& sink) { return transcodeJPEGToPNG(file, bounds, sink, refusal); });
  std::fclose(file);
  return written;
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
