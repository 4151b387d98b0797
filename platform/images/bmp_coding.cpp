// See bmp_coding.h.
#include "platform/images/bmp_coding.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/images/byte_order.h"
#include "platform/images/decode_bounds.h"

namespace platform {

namespace {

/// A channel's mask: where its bits lie and how many there are.
struct Mask {
  uint32_t bits = 0;
  int shift = 0;
  int width = 0;
  explicit Mask(uint32_t mask = 0) : bits(mask) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    width = std::bit_width(mask >> shift);  // its span: a mask with gaps reads its bits as they lie
  }
  /// The channel of `pixel` as 8 bits; `absent` when there is no mask.
  [[nodiscard]] uint8_t of(uint32_t pixel, uint8_t absent) const {
    if (bits == 0) return absent;
    const uint32_t value = (pixel & bits) >> shift;
    if (width >= 8) return static_cast<uint8_t>(value >> (width - 8));
    const uint32_t max = (1u << width) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
  }
};

/// What the headers say.
struct BMPHeader {
  uint32_t width = 0, height = 0;
  bool topDown = false;
  uint16_t bits = 0;
  uint32_t pixelsAt = 0;
  uint64_t rowBytes = 0;
  Mask red, green, blue, alpha;
  uint32_t paletteColours = 0;
  size_t paletteAt = 0;
  size_t paletteEntryBytes = 4;
  size_t profileAt = 0, profileSize = 0;  // an embedded profile (V5), when there is one
};

/// Reads and checks the headers; false for no BMP this reader reads.
bool readHeader(const uint8_t* bytes, size_t size, BMPHeader& out) {
  if (size < 26 || bytes[0] != 'B' || bytes[1] != 'M') return false;
  out.pixelsAt = littleEndian32(bytes + 10);
  const uint32_t infoSize = littleEndian32(bytes + 14);
  const uint8_t* info = bytes + 14;
  if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 64 && infoSize != 108 &&
      infoSize != 124) {
    return false;
  }
  if (size < 14 + uint64_t{infoSize}) return false;
  int64_t width = 0;
  int64_t height = 0;
  uint32_t compression = 0;
  if (infoSize == 12) {
    width = littleEndian16(info + 4);
    height = littleEndian16(info + 6);
    out.bits = littleEndian16(info + 10);
    out.paletteEntryBytes = 3;
  } else {
    width = static_cast<int32_t>(littleEndian32(info + 4));
    height = static_cast<int32_t>(littleEndian32(info + 8));
    out.bits = littleEndian16(info + 14);
    compression = littleEndian32(info + 16);
    out.paletteColours = littleEndian32(info + 32);
  }
  if (width <= 0 || height == 0 || height == INT32_MIN || width > 65535 || std::abs(height) > 65535) return false;
  out.width = static_cast<uint32_t>(width);
  out.topDown = height < 0;
  out.height = static_cast<uint32_t>(std::abs(height));
  size_t after = 14 + infoSize;
  if (compression == 3 || compression == 6) {
    if (out.bits != 16 && out.bits != 32) return false;
    const uint8_t* masks = info + 40;
    if (infoSize == 40) {  // the masks follow the header
      const size_t count = compression == 6 ? 4 : 3;
      if (size < after + count * 4) return false;
      masks = bytes + after;
      after += count * 4;
    }
    out.red = Mask(littleEndian32(masks));
    out.green = Mask(littleEndian32(masks + 4));
    out.blue = Mask(littleEndian32(masks + 8));
    if (compression == 6 || infoSize >= 56) out.alpha = Mask(littleEndian32(masks + 12));
  } else if (compression != 0) {
    return false;  // run-length, JPEG or PNG inside
  } else if (out.bits == 16) {
    out.red = Mask(0x7C00);
    out.green = Mask(0x03E0);
    out.blue = Mask(0x001F);
  } else if (out.bits == 32) {
    out.red = Mask(0x00FF0000);
    out.green = Mask(0x0000FF00);
    out.blue = Mask(0x000000FF);
  }
  switch (out.bits) {
    case 1: case 4: case 8: {
      const uint32_t most = 1u << out.bits;
      if (out.paletteColours == 0 || out.paletteColours > most) out.paletteColours = most;
      out.paletteAt = after;
      // The palette must lie before the rows; a file may give fewer colours than its bits allow.
      const uint64_t end = after + uint64_t{out.paletteColours} * out.paletteEntryBytes;
      if (end > size) return false;
      if (end > out.pixelsAt) out.paletteColours = static_cast<uint32_t>((out.pixelsAt - std::min<uint64_t>(after, out.pixelsAt)) / out.paletteEntryBytes);
      if (out.paletteColours == 0) return false;
      break;
    }
    case 16: case 24: case 32: out.paletteColours = 0; break;  // a palette listed is only a hint to the display
    default: return false;
  }
  out.rowBytes = (uint64_t{out.width} * out.bits + 31) / 32 * 4;
  if (infoSize == 124 && std::memcmp(info + 56, "DEBM", 4) == 0) {  // 'MBED', stored little-endian
    const uint64_t at = 14 + uint64_t{littleEndian32(info + 112)};
    const uint64_t length = littleEndian32(info + 116);
    if (at <= size && length <= size - at && length > 0) {
      out.profileAt = static_cast<size_t>(at);
      out.profileSize = static_cast<size_t>(length);
    }
  }
  return true;
}

}  // namespace

bool readBMPSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height) {
  BMPHeader header;
  if (!readHeader(bytes, size, header)) return false;
  width = header.width;
  height = header.height;
  return true;
}

Ref<DecodedImage> decodeBMP(const uint8_t* bytes, size_t size, const DecodeBounds& bounds, uint32_t minLongestSide,
                            std::string* refusal) {
  BMPHeader header;
  if (!readHeader(bytes, size, header)) return nullptr;
  const uint32_t width = header.width;
  const uint32_t height = header.height;
  const DecodeSize scaled = decodeSize(width, height, bounds.maxPixels, minLongestSide);
  // A row of RGBA besides the bitmap; the rows are read where they lie.
  if (!scaledDecodeFits("a BMP", width, height, scaled, uint64_t{width} * 4 + 1024, bounds, refusal)) return nullptr;
  const uint64_t used = uint64_t{width} * 4 + 1024 + ScaledBitmap::heldBytes(width, height, scaled.width, scaled.height);
  // Every row must be there: a file cut short gives nothing.
  if (header.pixelsAt > size || header.rowBytes * height > size - header.pixelsAt) return nullptr;
  uint8_t palette[256][4] = {};
  for (uint32_t i = 0; i < header.paletteColours && i < 256; ++i) {
    const uint8_t* entry = bytes + header.paletteAt + size_t{i} * header.paletteEntryBytes;
    palette[i][0] = entry[2];
    palette[i][1] = entry[1];
    palette[i][2] = entry[0];
    palette[i][3] = 255;
  }
  ColorProfile profile;
  // Held in what the decode can spare beside its rows and bitmap; dropped when it does not fit.
  if (header.profileSize > 0) {
    profile = colorProfileWithin(bytes + header.profileAt, header.profileSize, ColorModel::rgb, bounds.maxBytes - used);
  }
  ScaledBitmap scaler(width, height, scaled.width, scaled.height);
  std::vector<uint8_t> rgba(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t stored = header.topDown ? y : height - 1 - y;
    const uint8_t* row = bytes + header.pixelsAt + header.rowBytes * stored;
    uint8_t* out = rgba.data();
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      switch (header.bits) {
        case 1: case 4: case 8: {
          const size_t bit = size_t{x} * header.bits;
          unsigned index = (row[bit / 8] >> (8 - header.bits - bit % 8)) & ((1u << header.bits) - 1);
          if (index >= header.paletteColours) index = 0;
          std::memcpy(out, palette[index], 4);
          break;
        }
        case 24:
          out[0] = row[x * 3 + 2];
          out[1] = row[x * 3 + 1];
          out[2] = row[x * 3];
          out[3] = 255;
          break;
        default: {
          const uint32_t pixel = header.bits == 16 ? littleEndian16(row + size_t{x} * 2) : littleEndian32(row + size_t{x} * 4);
          out[0] = header.red.of(pixel, 0);
          out[1] = header.green.of(pixel, 0);
          out[2] = header.blue.of(pixel, 0);
          out[3] = header.alpha.of(pixel, 255);
          break;
        }
      }
    }
    scaler.addRow(rgba.data());
  }
  return std::make_shared<DecodedImage>(scaler.width(), scaler.height(), scaler.take(), std::move(profile));
}

}  // namespace platform
