// See png_coding.h.
#include "platform/images/png_coding.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace platform {

namespace {

constexpr int kCompressionLevel = 3;

void appendBytes(png_structp png, png_bytep bytes, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), bytes, bytes + length);
}

void writeBytes(png_structp png, png_bytep bytes, png_size_t length) {
  if (std::fwrite(bytes, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length) {
    png_error(png, "write failed");
  }
}

void noFlush(png_structp /*png*/) {}

bool isOpaque(const std::vector<uint8_t>& rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;
  }
  return true;
}

/// Encodes `image` through `write` (with `io` as its pointer); false on any failure.
bool encode(const Image& image, png_rw_ptr write, void* io) {
  const uint32_t width = image.width();
  const uint32_t height = image.height();
  const std::vector<uint8_t>& rgba = image.rgba();
  if (width == 0 || height == 0 || uint64_t{width} * height > Image::kMaxPixels ||
      rgba.size() != size_t{width} * height * 4) {
    return false;
  }
  const bool opaque = isOpaque(rgba);
  const size_t channels = opaque ? 3 : 4;
  // Heap only between setjmp and a possible jump (libpng's error path), released on both paths,
  // so that no destructor is skipped.
  auto* row = new std::vector<uint8_t>(size_t{width} * channels);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    delete row;
    return false;
  }
  png_set_write_fn(png, io, write, noFlush);
  png_set_compression_level(png, kCompressionLevel);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* source = rgba.data() + size_t{y} * width * 4;
    if (opaque) {
      uint8_t* dst = row->data();
      for (uint32_t x = 0; x < width; ++x, source += 4, dst += 3) std::memcpy(dst, source, 3);
      png_write_row(png, row->data());
    } else {
      png_write_row(png, const_cast<uint8_t*>(source));
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  delete row;
  return true;
}

}  // namespace

Ref<Data> encodePNG(const Image& image) {
  std::vector<uint8_t> out;
  out.reserve(size_t{image.width()} * image.height() * 2);
  if (!encode(image, appendBytes, &out)) return nullptr;
  return std::make_shared<Data>(std::move(out));
}

bool encodePNGToFile(const Image& image, std::FILE* file) {
  return file != nullptr && encode(image, writeBytes, file);
}

}  // namespace platform
