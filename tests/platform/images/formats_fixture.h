// HEIF, GIF, TIFF and BMP test files (tests that include this link libheif, giflib, libtiff and
// littlecms): made with the encoders of the same libraries (HEIF through libheif's x265 encoder),
// BMP byte by byte.
#pragma once

#include <gif_lib.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace formats_fixture {

/// A width x height picture of straight RGBA: red across, green down, blue 40, alpha 255.
inline std::vector<uint8_t> rgbaPicture(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = 40;
      p[3] = 255;
    }
  }
  return rgba;
}

/// The mean difference of two RGBA bitmaps' colour channels (their alpha must match exactly).
inline double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3 && a[i] != b[i]) return 1e9;
    sum += std::abs(int{a[i]} - int{b[i]});
  }
  return sum / (static_cast<double>(a.size()) * 3 / 4);
}

inline void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

/// A BMP of `rgba`: 24 bits bottom-up under a 40-byte header, or 32 bits top-down with bit-field
/// masks and alpha under a V5 header (embedding `profile` when given).
inline std::vector<uint8_t> bmpOf(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, bool alpha,
                                  const std::vector<uint8_t>& profile = {}) {
  const uint32_t infoSize = alpha ? 124 : 40;
  const uint32_t rowBytes = alpha ? width * 4 : (width * 3 + 3) / 4 * 4;
  const uint32_t pixelsAt = 14 + infoSize;
  const uint32_t profileAt = pixelsAt + rowBytes * height;
  std::vector<uint8_t> out = {'B', 'M'};
  put32(out, profileAt + static_cast<uint32_t>(profile.size()));
  put32(out, 0);
  put32(out, pixelsAt);
  put32(out, infoSize);
  put32(out, width);
  put32(out, alpha ? static_cast<uint32_t>(-static_cast<int32_t>(height)) : height);
  put16(out, 1);
  put16(out, alpha ? 32 : 24);
  put32(out, alpha ? 3 : 0);
  for (int i = 0; i < 5; ++i) put32(out, 0);
  if (alpha) {
    for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put32(out, mask);
    out.insert(out.end(), {'D', 'E', 'B', 'M'});  // 'MBED' or 'sRGB', little-endian
    if (profile.empty()) std::memcpy(&out[out.size() - 4], "BGRs", 4);
    out.resize(out.size() + 36 + 12 + 4);  // end points, gamma, intent
    put32(out, profileAt - 14);
    put32(out, static_cast<uint32_t>(profile.size()));
    put32(out, 0);
  }
  for (uint32_t row = 0; row < height; ++row) {
    const uint32_t y = alpha ? row : height - 1 - row;
    const size_t start = out.size();
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0]});
      if (alpha) out.push_back(p[3]);
    }
    out.resize(start + rowBytes);
  }
  out.insert(out.end(), profile.begin(), profile.end());
  return out;
}

/// A GIF of `frames` frames of width x height: colour index (x + y) % 4 of a four-colour palette
/// (red, green, blue, white), index 3 transparent when `transparent`.
inline std::vector<uint8_t> gifOf(uint32_t width, uint32_t height, int frames, bool transparent, bool interlaced = false) {
  struct Sink {
    static int write(GifFileType* gif, const GifByteType* bytes, int length) {
      auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
      out->insert(out->end(), bytes, bytes + length);
      return length;
    }
  };
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, Sink::write, &error);
  const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 2, 0, map);
  std::vector<GifPixelType> row(width);
  for (int f = 0; f < frames; ++f) {
    if (transparent) {
      const GifByteType control[4] = {1, 10, 0, 3};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlaced, nullptr);
    const auto put = [&](uint32_t y) {
      for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<GifPixelType>((x + y + f) % 4);
      EGifPutLine(gif, row.data(), static_cast<int>(width));
    };
    if (interlaced) {
      for (uint32_t start : {0u, 4u, 2u, 1u}) {
        for (uint32_t y = start; y < height; y += start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2) put(y);
      }
    } else {
      for (uint32_t y = 0; y < height; ++y) put(y);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

/// A TIFF of `rgba` (opaque pictures: RGB, or CMYK of the inks 255 - R, 255 - G, 255 - B and no
/// black) of `bits` bits a sample, LZW-coded in strips of 3 rows or in 16 x 16 tiles, embedding
/// `profile` when given, naming `orientation` when not 0; its directory after its rows, as libtiff
/// writes it.
inline std::vector<uint8_t> tiffOf(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint16_t bits,
                                   bool tiled, bool cmyk = false, const std::vector<uint8_t>& profile = {},
                                   uint16_t orientation = 0) {
  char path[] = "/tmp/formats-fixture-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  TIFF* tif = TIFFOpen(path, "w");
  const uint16_t samples = cmyk ? 4 : 3;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (!profile.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  if (orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  const size_t sampleBytes = bits / 8;
  const auto sampleRow = [&](uint32_t y, uint8_t* out) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      for (uint16_t c = 0; c < samples; ++c) {
        const uint8_t value = cmyk ? (c == 3 ? 0 : static_cast<uint8_t>(255 - p[c])) : p[c];
        uint8_t* at = out + (size_t{x} * samples + c) * sampleBytes;
        if (bits == 16) {
          const uint16_t wide = static_cast<uint16_t>(value * 257);
          std::memcpy(at, &wide, 2);
        } else {
          *at = value;
        }
      }
    }
  };
  const size_t rowBytes = size_t{width} * samples * sampleBytes;
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> rows(rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) sampleRow(y, &rows[rowBytes * y]);
    std::vector<uint8_t> tile(16 * 16 * samples * sampleBytes);
    for (uint32_t top = 0; top < height; top += 16) {
      for (uint32_t left = 0; left < width; left += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t r = 0; r < 16 && top + r < height; ++r) {
          const size_t columns = std::min<uint32_t>(16, width - left);
          std::memcpy(&tile[r * 16 * samples * sampleBytes], &rows[rowBytes * (top + r) + left * samples * sampleBytes],
                      columns * samples * sampleBytes);
        }
        TIFFWriteTile(tif, tile.data(), left, top, 0, 0);
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < height; ++y) {
      sampleRow(y, row.data());
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
  }
  TIFFClose(tif);
  std::vector<uint8_t> bytes;
  if (std::FILE* in = std::fopen(path, "rb")) {
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(in);
  }
  std::remove(path);
  return bytes;
}

/// `image` coded by libheif's HEVC encoder with `options`, losslessly or at `quality` (0:
/// lossless), as a file's bytes (the three released; `nclx` may be null).
inline std::vector<uint8_t> heifCoded(heif_image* image, heif_encoding_options* options, heif_color_profile_nclx* nclx,
                                      int quality = 0) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  if (quality == 0) {
    heif_encoder_set_lossless(encoder, 1);
  } else {
    heif_encoder_set_lossy_quality(encoder, quality);
  }
  heif_context_encode_image(context, image, encoder, options, nullptr);
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_encoder_release(encoder);
  heif_image_release(image);
  struct Sink {
    static heif_error write(heif_context* /*context*/, const void* data, size_t size, void* out) {
      auto* bytes = static_cast<std::vector<uint8_t>*>(out);
      bytes->insert(bytes->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      return {heif_error_Ok, heif_suberror_Unspecified, ""};
    }
  };
  heif_writer writer{1, Sink::write};
  std::vector<uint8_t> bytes;
  heif_context_write(context, &writer, &bytes);
  heif_context_free(context);
  return bytes;
}

/// A HEIF of `rgba` coded by libheif's HEVC encoder (lossless: its YCbCr conversion aside, the
/// pixels as they were; or at `quality`, as heif-enc -q codes a photo), with `alpha` as an alpha
/// plane; embedding the ICC `profile`, or an nclx description of `nclxPrimaries` when not 0.
inline std::vector<uint8_t> heifOf(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, bool alpha,
                                   const std::vector<uint8_t>& profile = {}, int nclxPrimaries = 0, int quality = 0) {
  heif_image* image = nullptr;
  heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_RGB,
                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(width), static_cast<int>(height), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      std::memcpy(plane + size_t{y} * stride + x * channels, &rgba[(size_t{y} * width + x) * 4], channels);
    }
  }
  if (!profile.empty()) heif_image_set_raw_color_profile(image, "prof", profile.data(), profile.size());
  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  if (nclxPrimaries != 0) {
    nclx->color_primaries = static_cast<heif_color_primaries>(nclxPrimaries);
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;
    options->output_nclx_profile = nclx;
    heif_image_set_nclx_color_profile(image, nclx);
    options->macOS_compatibility_workaround_no_nclx_profile = 0;  // write the colr box
  }
  return heifCoded(image, options, nclx, quality);
}

/// A HEIF of a YCbCr picture of `width` x `height` (4:2:0 when `subsampled`, else 4:4:4), its
/// samples a gradient with a pattern, coded losslessly by libheif's HEVC encoder and described
/// by an nclx box of `matrix` and `fullRange`, shown turned by `orientation` (EXIF's numbers).
inline std::vector<uint8_t> heifOfYCbCr(uint32_t width, uint32_t height, bool subsampled, int matrix, bool fullRange,
                                        int orientation = 1) {
  heif_image* image = nullptr;
  const heif_chroma chroma = subsampled ? heif_chroma_420 : heif_chroma_444;
  heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_YCbCr, chroma, &image);
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < 3; ++c) {
    const uint32_t w = c > 0 && subsampled ? (width + 1) / 2 : width, h = c > 0 && subsampled ? (height + 1) / 2 : height;
    heif_image_add_plane(image, channels[c], static_cast<int>(w), static_cast<int>(h), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, channels[c], &stride);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Luma over the whole range (limited files' too: their values past it are clipped);
        // chroma from one end to the other.
        const uint32_t v = c == 0 ? (x * 255 / (w - 1) + 37 * (y % 3)) : (c == 1 ? y * 255 / (h - 1) : (x * 7 + y * 5) % 256);
        plane[size_t{y} * stride + x] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
    }
  }
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
  nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
  nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(matrix);
  nclx->full_range_flag = fullRange ? 1 : 0;
  heif_image_set_nclx_color_profile(image, nclx);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->output_nclx_profile = nclx;
  options->macOS_compatibility_workaround_no_nclx_profile = 0;  // write the colr box
  options->image_orientation = static_cast<heif_orientation>(orientation);
  return heifCoded(image, options, nclx);
}

/// A HEIF of a `width` x `height` picture of `bits` (8, or 10 from 16-bit samples), with an alpha
/// plane of its own depth when `alpha`, as libheif's encoder writes it at `quality` (lossy; 0:
/// lossless) shown turned by `orientation` (EXIF's numbers): an odd-sized picture turned a quarter
/// is written as a grid of one tile, its 'ispe' the size shown. The picture is smooth gradients
/// with a pattern and a little noise; its alpha a ramp from opaque to clear.
inline std::vector<uint8_t> heifOfDepth(uint32_t width, uint32_t height, int bits, bool alpha, int orientation,
                                        int quality = 85) {
  heif_image* image = nullptr;
  const heif_chroma chroma = bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_RGB, chroma, &image);
  heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(width), static_cast<int>(height), bits);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const uint32_t channels = alpha ? 4 : 3, top = (1u << bits) - 1;
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        seed = seed * 1103515245u + 12345u;
        const int noise = c < 3 ? static_cast<int>((seed >> 16) % 9) - 4 : 0;
        const int v = c == 0 ? static_cast<int>(x * 255 / width) : c == 1 ? static_cast<int>(y * 255 / height)
                    : c == 2 ? static_cast<int>(((x / 16 + y / 16) % 2) * 160 + 48)
                             : 255 - static_cast<int>(x * 255 / width);
        const uint32_t level = static_cast<uint32_t>(std::clamp(v + noise, 0, 255)) * top / 255;
        if (bits > 8) {
          uint8_t* at = plane + size_t{y} * stride + (size_t{x} * channels + c) * 2;
          at[0] = static_cast<uint8_t>(level >> 8);
          at[1] = static_cast<uint8_t>(level);
        } else {
          plane[size_t{y} * stride + size_t{x} * channels + c] = static_cast<uint8_t>(level);
        }
      }
    }
  }
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = static_cast<heif_orientation>(orientation);
  return heifCoded(image, options, nullptr, quality);
}

/// libheif's own decode of the HEIF `bytes` to RGBA (deeper samples rounded to 8 bits), turned as
/// the file says, or as coded (`turned` false: its 'irot' and 'imir' boxes renamed to a property
/// libheif does not know, which it passes over).
inline std::vector<uint8_t> heifRGBA(const std::vector<uint8_t>& original, uint32_t& width, uint32_t& height,
                                     bool turned = true) {
  std::vector<uint8_t> bytes = original;
  for (size_t i = 0; !turned && i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], "irot", 4) == 0 || std::memcmp(&bytes[i], "imir", 4) == 0) std::memcpy(&bytes[i], "xtra", 4);
  }
  heif_context* context = heif_context_alloc();
  heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr);
  heif_image_handle* handle = nullptr;
  heif_context_get_primary_image_handle(context, &handle);
  heif_image* image = nullptr;
  std::vector<uint8_t> rgba;
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->convert_hdr_to_8bit = 1;
  if (handle != nullptr &&
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options).code == heif_error_Ok) {
    width = static_cast<uint32_t>(heif_image_get_width(image, heif_channel_interleaved));
    height = static_cast<uint32_t>(heif_image_get_height(image, heif_channel_interleaved));
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    for (uint32_t y = 0; y < height; ++y) rgba.insert(rgba.end(), plane + size_t{y} * stride, plane + size_t{y} * stride + width * 4);
    heif_image_release(image);
  }
  heif_decoding_options_free(options);
  if (handle != nullptr) heif_image_handle_release(handle);
  heif_context_free(context);
  return rgba;
}

}  // namespace formats_fixture
