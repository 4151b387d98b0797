// See jpeg_coding.h.
#include "platform/images/jpeg_coding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/images/jpeg_support.h"

namespace platform {

Ref<Image> decodeJPEGScaled(const uint8_t* bytes, size_t size, uint32_t minLongestSide) {
  jpeg_decompress_struct info;
  jpeg::ErrorManager errors;
  info.err = jpeg::install(errors);
  // Set before the jump target so that the error path frees what was taken.
  std::vector<uint8_t>* rgba = new std::vector<uint8_t>();
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    delete rgba;
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 || info.image_height == 0) {
    jpeg_destroy_decompress(&info);
    delete rgba;
    return nullptr;
  }
  // libjpeg-turbo scales in the inverse DCT by num/8 for num 1 to 8: the smallest scale whose
  // longer side still covers the wanted one does the least work and leaves the least to resample.
  const uint64_t longest = std::max(info.image_width, info.image_height);
  unsigned num = 8;
  for (unsigned candidate = 1; candidate < 8; ++candidate) {
    if ((longest * candidate + 7) / 8 >= minLongestSide) {
      num = candidate;
      break;
    }
  }
  info.scale_num = num;
  info.scale_denom = 8;
  info.out_color_space = JCS_EXT_RGBA;  // libjpeg-turbo converts grey, YCbCr and CMYK for us
  jpeg_calc_output_dimensions(&info);
  // The pixel memory is checked before it is taken.
  if (uint64_t{info.output_width} * info.output_height > Image::kMaxPixels) {
    jpeg_destroy_decompress(&info);
    delete rgba;
    return nullptr;
  }
  jpeg_start_decompress(&info);
  const uint32_t width = info.output_width;
  const uint32_t height = info.output_height;
  const size_t stride = size_t{width} * 4;
  rgba->resize(stride * height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgba->data() + stride * info.output_scanline;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;  // libjpeg pads a truncated file itself
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  auto image = std::make_shared<Image>(width, height, std::move(*rgba));
  delete rgba;
  return image;
}

Ref<Data> imageJPEGRepresentation(const Image& image, double quality) {
  if (image.width() == 0 || image.height() == 0 ||
      image.rgba().size() != size_t{image.width()} * image.height() * 4) {
    return nullptr;
  }
  const int percent = static_cast<int>(std::lround(std::clamp(std::isnan(quality) ? 0.0 : quality, 0.0, 1.0) * 100));
  jpeg_compress_struct info;
  jpeg::ErrorManager errors;
  info.err = jpeg::install(errors);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::free(out);
    return nullptr;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &out, &outSize);
  info.image_width = image.width();
  info.image_height = image.height();
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, percent, TRUE);
  jpeg_start_compress(&info, TRUE);
  const size_t stride = size_t{image.width()} * 4;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.rgba().data()) + stride * info.next_scanline;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  auto data = std::make_shared<Data>(out, static_cast<size_t>(outSize));
  std::free(out);
  return data;
}

}  // namespace platform
