// PNG test files written chunk by chunk (tests that include this link zlib): any depth and colour
// type, with chunks of the test's choosing before and after the image data (colour chunks, text,
// an animation's frames).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace png_fixture {

using Chunks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

inline void appendBigEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

/// The chunk `name` holding `data`, appended to `out`.
inline void appendChunk(std::vector<uint8_t>& out, const std::string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body(name.begin(), name.end());
  body.insert(body.end(), data.begin(), data.end());
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), body.begin(), body.end());
  appendBigEndian(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

/// The signature and the header chunk of a PNG.
inline std::vector<uint8_t> pngStart(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
                                     uint8_t interlace = 0) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header.insert(header.end(), {depth, colourType, 0, 0, interlace});
  appendChunk(out, "IHDR", header);
  return out;
}

/// `filtered` (rows each behind its filter byte) as one image data chunk, appended to `out`.
inline void appendImageData(std::vector<uint8_t>& out, const std::vector<uint8_t>& filtered) {
  std::vector<uint8_t> compressed(compressBound(static_cast<uLong>(filtered.size())));
  uLongf length = compressed.size();
  compress(compressed.data(), &length, filtered.data(), static_cast<uLong>(filtered.size()));
  compressed.resize(length);
  appendChunk(out, "IDAT", compressed);
}

/// A PNG of `width` × `height` with `rows` as its (unfiltered) rows of `depth` bits and colour type
/// `colourType`, `before` (chunks: name, data) between its header and its image data, and `after`
/// between its image data and its end.
inline std::vector<uint8_t> pngFile(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
                                    const std::vector<uint8_t>& rows, const Chunks& before = {}, const Chunks& after = {}) {
  std::vector<uint8_t> out = pngStart(width, height, depth, colourType);
  for (const auto& [name, data] : before) appendChunk(out, name, data);
  const size_t rowBytes = rows.size() / height;
  std::vector<uint8_t> filtered;
  for (uint32_t y = 0; y < height; ++y) {
    filtered.push_back(0);  // no filter
    filtered.insert(filtered.end(), rows.begin() + static_cast<long>(y * rowBytes), rows.begin() + static_cast<long>((y + 1) * rowBytes));
  }
  appendImageData(out, filtered);
  for (const auto& [name, data] : after) appendChunk(out, name, data);
  appendChunk(out, "IEND", {});
  return out;
}

/// An interlaced (Adam7) 8-bit RGB PNG of `width` × `height` pixels of one colour, `rgb`.
inline std::vector<uint8_t> interlacedPNG(uint32_t width, uint32_t height, const uint8_t (&rgb)[3]) {
  std::vector<uint8_t> out = pngStart(width, height, 8, 2, 1);
  // Each pass's rows (its first column and row, its steps), unfiltered; an empty pass has none.
  static const uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::vector<uint8_t> filtered;
  for (const auto& pass : kPasses) {
    const uint32_t columns = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
    const uint32_t rows = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
    if (columns == 0) continue;
    for (uint32_t y = 0; y < rows; ++y) {
      filtered.push_back(0);
      for (uint32_t x = 0; x < columns; ++x) filtered.insert(filtered.end(), rgb, rgb + 3);
    }
  }
  appendImageData(out, filtered);
  appendChunk(out, "IEND", {});
  return out;
}

/// `count` pixels of the 16-bit samples `samples` (big-endian, as PNG stores them).
inline std::vector<uint8_t> samples16(std::initializer_list<uint16_t> samples, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    for (uint16_t sample : samples) {
      out.push_back(static_cast<uint8_t>(sample >> 8));
      out.push_back(static_cast<uint8_t>(sample));
    }
  }
  return out;
}

/// `count` pixels of the 8-bit samples `samples`.
inline std::vector<uint8_t> samples8(std::initializer_list<uint8_t> samples, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

/// A gAMA chunk's data for the file gamma `gamma` (1/2.2 for sRGB-like files, 1 for linear light).
inline std::vector<uint8_t> gAMA(double gamma) {
  std::vector<uint8_t> out;
  appendBigEndian(out, static_cast<uint32_t>(gamma * 100000 + 0.5));
  return out;
}

/// The animation chunks of an APNG of `frames` frames whose first is its default image (the image
/// data): {before the image data, after it}. The frames after the first are `width` × `height`
/// grey 8-bit RGB of one value each.
inline std::pair<Chunks, Chunks> animation(uint32_t frames, uint32_t width, uint32_t height) {
  uint32_t sequence = 0;
  const auto control = [&] {
    std::vector<uint8_t> fcTL;
    appendBigEndian(fcTL, sequence++);
    appendBigEndian(fcTL, width);
    appendBigEndian(fcTL, height);
    appendBigEndian(fcTL, 0);  // x
    appendBigEndian(fcTL, 0);  // y
    fcTL.insert(fcTL.end(), {0, 10, 0, 100, 0, 0});  // 10/100 s, no disposal, source blending
    return fcTL;
  };
  std::vector<uint8_t> acTL;
  appendBigEndian(acTL, frames);
  appendBigEndian(acTL, 0);  // loop forever
  Chunks before = {{"acTL", acTL}, {"fcTL", control()}};
  Chunks after;
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), size_t{width} * 3, 77);
  }
  std::vector<uint8_t> compressed(compressBound(static_cast<uLong>(rows.size())));
  uLongf length = compressed.size();
  compress(compressed.data(), &length, rows.data(), static_cast<uLong>(rows.size()));
  compressed.resize(length);
  for (uint32_t frame = 1; frame < frames; ++frame) {
    after.emplace_back("fcTL", control());
    std::vector<uint8_t> fdAT;
    appendBigEndian(fdAT, sequence++);
    fdAT.insert(fdAT.end(), compressed.begin(), compressed.end());
    after.emplace_back("fdAT", std::move(fdAT));
  }
  return {before, after};
}

}  // namespace png_fixture
