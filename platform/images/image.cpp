// See image.h. One decoder per format, each checking the declared size against kMaxPixels before
// it allocates the bitmap.
#include "platform/images/image.h"

#include <png.h>
#include <webp/decode.h>

#include <cstring>

#include "platform/images/jpeg_support.h"
#include "platform/images/png_coding.h"

namespace platform {

namespace {

bool acceptableSize(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width * height <= Image::kMaxPixels;
}

bool startsWith(const std::vector<uint8_t>& bytes, const void* signature, size_t length) {
  return bytes.size() >= length && std::memcmp(bytes.data(), signature, length) == 0;
}

Ref<Image> decodePNG(const std::vector<uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return nullptr;
  if (!acceptableSize(image.width, image.height)) {
    png_image_free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  return std::make_shared<Image>(image.width, image.height, std::move(rgba));
}

/// Decodes into `rgba` (resized here, before any pixel is written); false on any failure.
bool decodeJPEGInto(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height) {
  jpeg_decompress_struct info;
  jpeg::ErrorManager errors;
  info.err = jpeg::install(errors);
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !acceptableSize(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;  // libjpeg-turbo converts grey, YCbCr and CMYK for us
  jpeg_start_decompress(&info);
  width = info.output_width;
  height = info.output_height;
  const size_t stride = static_cast<size_t>(width) * 4;
  rgba.resize(stride * height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgba.data() + stride * info.output_scanline;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;  // libjpeg pads a truncated file itself; never loop forever
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Ref<Image> decodeJPEG(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  if (!decodeJPEGInto(bytes, rgba, width, height)) return nullptr;
  return std::make_shared<Image>(width, height, std::move(rgba));
}

Ref<Image> decodeWebP(const std::vector<uint8_t>& bytes) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return nullptr;
  if (width <= 0 || height <= 0 || !acceptableSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    return nullptr;
  }
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> rgba(stride * static_cast<size_t>(height));
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), static_cast<int>(stride)) == nullptr) {
    return nullptr;
  }
  return std::make_shared<Image>(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(rgba));
}

}  // namespace

Ref<Image> Image::imageWithData(const Data& data) {
  static const uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const uint8_t kJPEG[] = {0xFF, 0xD8, 0xFF};
  const std::vector<uint8_t>& bytes = data.bytes();
  if (startsWith(bytes, kPNG, sizeof kPNG)) return decodePNG(bytes);
  if (startsWith(bytes, kJPEG, sizeof kJPEG)) return decodeJPEG(bytes);
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return decodeWebP(bytes);
  }
  return nullptr;
}

Ref<Data> Image::pngData() const { return encodePNG(*this); }

}  // namespace platform
