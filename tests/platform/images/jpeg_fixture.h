// JPEG test files made with libjpeg's own encoder (tests that include this link libjpeg): a flat
// picture, baseline or progressive, with its chroma at half size (4:2:0) or full size (4:4:4);
// one of inks (CMYK or YCCK); and files of many scans. A progressive file's decoder holds the
// coefficients of the whole image whatever the scale, and passes over them once a scan, which is
// what the bounded decoders must reckon with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace jpeg_fixture {

/// What libjpeg's encoder wrote, once `setUp` has set the compressor up (defaults set), `started`
/// (when given) has written its markers after the compressor started, and every row came from
/// `row` (the compressor's input components a pixel), or from `rowAt` when given.
inline std::vector<uint8_t> encoded(uint32_t width, uint32_t height, int components, J_COLOR_SPACE space,
                                    const std::function<void(jpeg_compress_struct&)>& setUp,
                                    const std::vector<uint8_t>& row,
                                    const std::function<void(jpeg_compress_struct&)>& started = nullptr,
                                    const std::function<std::vector<uint8_t>(uint32_t)>& rowAt = nullptr) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  setUp(info);
  jpeg_start_compress(&info, TRUE);
  if (started) started(info);
  std::vector<uint8_t> current = row;
  while (info.next_scanline < height) {
    if (rowAt) current = rowAt(info.next_scanline);
    JSAMPROW pointer = current.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

/// A JPEG of `width` × `height` pixels, every one of them grey `value`; its chroma at full size
/// when `fullChroma` (4:4:4), else at half size both ways (4:2:0).
inline std::vector<uint8_t> jpegOf(uint32_t width, uint32_t height, bool progressive = false, uint8_t value = 200,
                                   bool fullChroma = false) {
  return encoded(width, height, 3, JCS_RGB,
                 [&](jpeg_compress_struct& info) {
                   if (fullChroma) info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;
                   if (progressive) jpeg_simple_progression(&info);
                 },
                 std::vector<uint8_t>(size_t{width} * 3, value));
}

/// A JPEG of inks, every pixel `inks` (C, M, Y, K: how much of each is laid down), as `space`
/// (JCS_CMYK or JCS_YCCK). With `adobe` it carries an Adobe marker and stores the inks inverted,
/// as Adobe's programs (and Pillow) write them; without, it stores them as they are. A `profile`
/// is embedded (APP2 markers).
inline std::vector<uint8_t> inksJPEG(uint32_t width, uint32_t height, const uint8_t (&inks)[4], J_COLOR_SPACE space,
                                     bool adobe, const std::vector<uint8_t>& profile = {}) {
  std::vector<uint8_t> row(size_t{width} * 4);
  for (size_t i = 0; i < row.size(); ++i) row[i] = adobe ? static_cast<uint8_t>(255 - inks[i % 4]) : inks[i % 4];
  return encoded(width, height, 4, JCS_CMYK,
                 [&](jpeg_compress_struct& info) {
                   jpeg_set_colorspace(&info, space);
                   info.write_Adobe_marker = adobe ? TRUE : FALSE;
                   jpeg_set_quality(&info, 95, TRUE);
                 },
                 row,
                 [&profile](jpeg_compress_struct& info) {
                   if (!profile.empty()) jpeg_write_icc_profile(&info, profile.data(), static_cast<unsigned int>(profile.size()));
                 });
}

/// Where the first scan of `jpeg` starts (its SOS marker) and where its entropy data ends (the
/// next marker that is neither a stuffed byte nor a restart); {0, 0} when it has none.
inline std::pair<size_t, size_t> firstScan(const std::vector<uint8_t>& jpeg) {
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
  if (at + 4 > jpeg.size() || jpeg[at + 1] != 0xDA) return {0, 0};
  size_t end = at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
  while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
    ++end;
  }
  return {at, end};
}

/// A progressive grey JPEG of `side` × `side` whose first scan is repeated `count` times, then
/// the end of the image: with `withData` the scan keeps its entropy data (the DC coefficients, sent
/// again and again: a scan libjpeg takes without a word), without it only the scan's header (a
/// scan that ends before its data).
inline std::vector<uint8_t> repeatedFirstScan(uint32_t side, size_t count, bool withData) {
  const std::vector<uint8_t> jpeg = encoded(side, side, 1, JCS_GRAYSCALE,
                                            [](jpeg_compress_struct& info) {
                                              static const jpeg_scan_info script[] = {{1, {0}, 0, 0, 0, 0},
                                                                                      {1, {0}, 1, 63, 0, 0}};
                                              info.scan_info = script;
                                              info.num_scans = 2;
                                            },
                                            std::vector<uint8_t>(side, 120));
  const auto [start, end] = firstScan(jpeg);
  const size_t headerEnd = start + 2 + (jpeg[start + 2] << 8 | jpeg[start + 3]);
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<long>(start));
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), jpeg.begin() + static_cast<long>(start), jpeg.begin() + static_cast<long>(withData ? end : headerEnd));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

/// A progressive JPEG of `width` × `height` of busy detail (each pixel its own pseudo-random
/// colour), so that every scan has entropy data of some length.
inline std::vector<uint8_t> detailedProgressiveJPEG(uint32_t width, uint32_t height) {
  return encoded(width, height, 3, JCS_RGB, [](jpeg_compress_struct& info) { jpeg_simple_progression(&info); }, {},
                 nullptr, [width](uint32_t y) {
                   std::vector<uint8_t> row(size_t{width} * 3);
                   uint32_t state = y * 2654435761u + 1;
                   for (uint8_t& sample : row) {
                     state = state * 1103515245u + 12345u;
                     sample = static_cast<uint8_t>(state >> 16);
                   }
                   return row;
                 });
}

/// `jpeg` with `count` bytes taken out of the middle of the entropy data of its middle scan (the
/// scans counted by their SOS markers; a 0xFF in entropy data is always followed by 0x00 or a
/// restart marker, so a 0xFF 0xDA is a scan's start).
inline std::vector<uint8_t> withBytesLostInMiddleScan(const std::vector<uint8_t>& jpeg, size_t count) {
  std::vector<size_t> scans;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scans.push_back(i);
  }
  if (scans.size() < 3) return jpeg;
  const size_t start = scans[scans.size() / 2];
  const size_t dataStart = start + 2 + (jpeg[start + 2] << 8 | jpeg[start + 3]);
  size_t dataEnd = dataStart;
  while (dataEnd + 1 < jpeg.size() &&
         !(jpeg[dataEnd] == 0xFF && jpeg[dataEnd + 1] != 0 && (jpeg[dataEnd + 1] < 0xD0 || jpeg[dataEnd + 1] > 0xD7))) {
    ++dataEnd;
  }
  std::vector<uint8_t> out = jpeg;
  const size_t middle = (dataStart + dataEnd) / 2;
  out.erase(out.begin() + static_cast<long>(middle), out.begin() + static_cast<long>(middle + count));
  return out;
}

}  // namespace jpeg_fixture
