// See image.h. One decoder per format, each checking the declared size against kMaxPixels before
// it allocates the bitmap. Each codec library is opened when the first image of its format is
// decoded or written: a run without images never loads or relocates them.
#include "platform/images/image.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <memory>
#include <string>

#include "platform/core/diagnostics.h"
#include "platform/core/shared_library.h"

namespace platform {

namespace {

/// Opens a codec library once and binds its functions (`bindAll` takes the library and the
/// error text); a missing library or function is reported once and leaves the codec unusable,
/// so images of that format are refused as undecodable.
template <class Api, class Bind>
const Api* loadCodec(const char* soname, Bind bindAll) {
  auto* api = new Api;  // never destroyed: decoding may run on pool threads while the process ends
  std::string error;
  api->library = SharedLibrary::open(soname, error);
  if (api->library && bindAll(*api, error)) return api;
  reportDiagnostic("images: the codec library is missing (" + (error.empty() ? std::string(soname) : error) + ")");
  return nullptr;
}

struct PNGApi {
  std::unique_ptr<SharedLibrary> library;
  decltype(&png_image_begin_read_from_stdio) beginReadFromStdio = nullptr;
  decltype(&png_image_begin_read_from_memory) beginReadFromMemory = nullptr;
  decltype(&png_image_finish_read) finishRead = nullptr;
  decltype(&png_image_free) free = nullptr;
  decltype(&png_image_write_to_file) writeToFile = nullptr;
  decltype(&png_image_write_to_memory) writeToMemory = nullptr;
};

const PNGApi* png() {
  static const PNGApi* const api = loadCodec<PNGApi>("libpng16.so.16", [](PNGApi& a, std::string& e) {
    const SharedLibrary& l = *a.library;
    return l.bind(a.beginReadFromStdio, "png_image_begin_read_from_stdio", e) &&
           l.bind(a.beginReadFromMemory, "png_image_begin_read_from_memory", e) &&
           l.bind(a.finishRead, "png_image_finish_read", e) && l.bind(a.free, "png_image_free", e) &&
           l.bind(a.writeToFile, "png_image_write_to_file", e) &&
           l.bind(a.writeToMemory, "png_image_write_to_memory", e);
  });
  return api;
}

struct JPEGApi {
  std::unique_ptr<SharedLibrary> library;
  decltype(&jpeg_std_error) stdError = nullptr;
  decltype(&jpeg_CreateDecompress) createDecompress = nullptr;
  decltype(&jpeg_destroy_decompress) destroyDecompress = nullptr;
  decltype(&jpeg_stdio_src) stdioSource = nullptr;
  decltype(&jpeg_mem_src) memorySource = nullptr;
  decltype(&jpeg_read_header) readHeader = nullptr;
  decltype(&jpeg_calc_output_dimensions) calcOutputDimensions = nullptr;
  decltype(&jpeg_start_decompress) startDecompress = nullptr;
  decltype(&jpeg_read_scanlines) readScanlines = nullptr;
  decltype(&jpeg_finish_decompress) finishDecompress = nullptr;
};

const JPEGApi* jpeg() {
  static const JPEGApi* const api = loadCodec<JPEGApi>("libjpeg.so.62", [](JPEGApi& a, std::string& e) {
    const SharedLibrary& l = *a.library;
    return l.bind(a.stdError, "jpeg_std_error", e) && l.bind(a.createDecompress, "jpeg_CreateDecompress", e) &&
           l.bind(a.destroyDecompress, "jpeg_destroy_decompress", e) &&
           l.bind(a.stdioSource, "jpeg_stdio_src", e) && l.bind(a.memorySource, "jpeg_mem_src", e) &&
           l.bind(a.readHeader, "jpeg_read_header", e) &&
           l.bind(a.calcOutputDimensions, "jpeg_calc_output_dimensions", e) &&
           l.bind(a.startDecompress, "jpeg_start_decompress", e) &&
           l.bind(a.readScanlines, "jpeg_read_scanlines", e) &&
           l.bind(a.finishDecompress, "jpeg_finish_decompress", e);
  });
  return api;
}

struct WebPApi {
  std::unique_ptr<SharedLibrary> library;
  decltype(&WebPGetInfo) getInfo = nullptr;
  decltype(&WebPDecodeRGBAInto) decodeRGBAInto = nullptr;
};

const WebPApi* webp() {
  static const WebPApi* const api = loadCodec<WebPApi>("libwebp.so.7", [](WebPApi& a, std::string& e) {
    return a.library->bind(a.getInfo, "WebPGetInfo", e) && a.library->bind(a.decodeRGBAInto, "WebPDecodeRGBAInto", e);
  });
  return api;
}

bool acceptableSize(uint64_t width, uint64_t height, size_t maxPixels = Image::kMaxPixels) {
  return width > 0 && height > 0 && width * height <= maxPixels;
}

/// Where the encoded bytes are: in memory, or in an open file read as the decoder goes.
struct Source {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::FILE* file = nullptr;
};

Ref<Image> decodePNG(const Source& source, size_t maxPixels) {
  const PNGApi* lib = png();
  if (lib == nullptr) return nullptr;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  const int begun = source.file != nullptr ? lib->beginReadFromStdio(&image, source.file)
                                           : lib->beginReadFromMemory(&image, source.bytes, source.size);
  if (!begun) return nullptr;
  if (!acceptableSize(image.width, image.height, maxPixels)) {
    lib->free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!lib->finishRead(&image, nullptr, rgba.data(), 0, nullptr)) {
    lib->free(&image);
    return nullptr;
  }
  return std::make_shared<Image>(image.width, image.height, std::move(rgba));
}

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decoding function. Only plain C objects live between setjmp and the jump, so nothing is skipped
// that would need a destructor.
struct JPEGErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JPEGErrorManager*>(info->err)->jump, 1);
}

void jpegIgnoreMessage(j_common_ptr /*info*/) {}

/// Decodes into `rgba` (resized here, before any pixel is written); false on any failure. An
/// image above `maxPixels` is decoded scaled down by 1/2, 1/4 or 1/8 when that fits, and
/// refused when even 1/8 does not.
bool decodeJPEGInto(const Source& source, size_t maxPixels, std::vector<uint8_t>& rgba, uint32_t& width,
                    uint32_t& height) {
  const JPEGApi* lib = jpeg();
  if (lib == nullptr) return false;
  jpeg_decompress_struct info;
  JPEGErrorManager errors;
  info.err = lib->stdError(&errors.base);
  errors.base.error_exit = jpegErrorExit;
  errors.base.output_message = jpegIgnoreMessage;
  if (setjmp(errors.jump)) {
    lib->destroyDecompress(&info);
    return false;
  }
  lib->createDecompress(&info, JPEG_LIB_VERSION, sizeof info);
  if (source.file != nullptr) {
    lib->stdioSource(&info, source.file);
  } else {
    lib->memorySource(&info, source.bytes, static_cast<unsigned long>(source.size));
  }
  if (lib->readHeader(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 || info.image_height == 0) {
    lib->destroyDecompress(&info);
    return false;
  }
  unsigned denominator = 1;
  while (denominator <= 8) {
    const uint64_t w = (static_cast<uint64_t>(info.image_width) + denominator - 1) / denominator;
    const uint64_t h = (static_cast<uint64_t>(info.image_height) + denominator - 1) / denominator;
    if (acceptableSize(w, h, maxPixels)) break;
    denominator *= 2;
  }
  if (denominator > 8) {
    lib->destroyDecompress(&info);
    return false;
  }
  info.scale_num = 1;
  info.scale_denom = denominator;
  info.out_color_space = JCS_EXT_RGBA;  // libjpeg-turbo converts grey, YCbCr and CMYK for us
  lib->calcOutputDimensions(&info);
  if (!acceptableSize(info.output_width, info.output_height, maxPixels)) {
    lib->destroyDecompress(&info);
    return false;
  }
  lib->startDecompress(&info);
  width = info.output_width;
  height = info.output_height;
  const size_t stride = static_cast<size_t>(width) * 4;
  rgba.resize(stride * height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgba.data() + stride * info.output_scanline;
    if (lib->readScanlines(&info, &row, 1) != 1) break;  // libjpeg pads a truncated file itself; never loop forever
  }
  lib->finishDecompress(&info);
  lib->destroyDecompress(&info);
  return true;
}

Ref<Image> decodeJPEG(const Source& source, size_t maxPixels) {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  if (!decodeJPEGInto(source, maxPixels, rgba, width, height)) return nullptr;
  return std::make_shared<Image>(width, height, std::move(rgba));
}

Ref<Image> decodeWebP(const std::vector<uint8_t>& bytes, size_t maxPixels) {
  const WebPApi* lib = webp();
  if (lib == nullptr) return nullptr;
  int width = 0;
  int height = 0;
  if (!lib->getInfo(bytes.data(), bytes.size(), &width, &height)) return nullptr;
  if (width <= 0 || height <= 0 ||
      !acceptableSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height), maxPixels)) {
    return nullptr;
  }
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> rgba(stride * static_cast<size_t>(height));
  if (lib->decodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), static_cast<int>(stride)) == nullptr) {
    return nullptr;
  }
  return std::make_shared<Image>(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(rgba));
}


enum class Format { Unknown, PNG, JPEG, WebP };

Format formatOf(const uint8_t* bytes, size_t size) {
  static const uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const uint8_t kJPEG[] = {0xFF, 0xD8, 0xFF};
  if (size >= sizeof kPNG && std::memcmp(bytes, kPNG, sizeof kPNG) == 0) return Format::PNG;
  if (size >= sizeof kJPEG && std::memcmp(bytes, kJPEG, sizeof kJPEG) == 0) return Format::JPEG;
  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) return Format::WebP;
  return Format::Unknown;
}

/// The writer's description of a bitmap; false when the bitmap cannot be encoded.
bool describeForPNG(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, png_image& image) {
  if (!acceptableSize(width, height) || rgba.size() != static_cast<size_t>(width) * height * 4) return false;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  return true;
}

}  // namespace

Ref<Image> Image::imageWithData(const Data& data) {
  const std::vector<uint8_t>& bytes = data.bytes();
  const Source source{bytes.data(), bytes.size(), nullptr};
  switch (formatOf(bytes.data(), bytes.size())) {
    case Format::PNG: return decodePNG(source, kMaxPixels);
    case Format::JPEG: return decodeJPEG(source, kMaxPixels);
    case Format::WebP: return decodeWebP(bytes, kMaxPixels);
    case Format::Unknown: break;
  }
  return nullptr;
}

Ref<Image> Image::imageWithContentsOfFile(const std::string& path, size_t maxDecodedBytes) {
  const size_t maxPixels = std::min(maxDecodedBytes / 4, kMaxPixels);
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return nullptr;
  uint8_t head[12] = {0};
  const size_t headSize = std::fread(head, 1, sizeof head, file);
  const Format format = formatOf(head, headSize);
  Ref<Image> image;
  if ((format == Format::PNG || format == Format::JPEG) && std::fseek(file, 0, SEEK_SET) == 0) {
    const Source source{nullptr, 0, file};
    image = format == Format::PNG ? decodePNG(source, maxPixels) : decodeJPEG(source, maxPixels);
  } else if (format == Format::WebP && std::fseek(file, 0, SEEK_END) == 0) {
    // WebP is decoded from memory: only a file no larger than the pixels it may give is read.
    const long size = std::ftell(file);
    if (size > 0 && static_cast<size_t>(size) <= maxDecodedBytes && std::fseek(file, 0, SEEK_SET) == 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      if (std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size()) image = decodeWebP(bytes, maxPixels);
    }
  }
  std::fclose(file);
  return image;
}

bool Image::writePNGToFile(const std::string& path) const {
  const PNGApi* lib = png();
  png_image image;
  if (lib == nullptr || !describeForPNG(width_, height_, rgba_, image)) return false;
  if (lib->writeToFile(&image, path.c_str(), 0, rgba_.data(), 0, nullptr)) return true;
  std::remove(path.c_str());  // a half-written file is no image
  return false;
}

Ref<Data> Image::pngData() const {
  const PNGApi* lib = png();
  png_image image;
  if (lib == nullptr || !describeForPNG(width_, height_, rgba_, image)) return nullptr;
  png_alloc_size_t size = 0;
  if (!lib->writeToMemory(&image, nullptr, &size, 0, rgba_.data(), 0, nullptr)) return nullptr;
  std::vector<uint8_t> out(size);
  if (!lib->writeToMemory(&image, out.data(), &size, 0, rgba_.data(), 0, nullptr)) return nullptr;
  out.resize(size);
  return std::make_shared<Data>(std::move(out));
}

}  // namespace platform
