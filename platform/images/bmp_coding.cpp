// See bmp_coding.h.
#include "platform/images/bmp_coding.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/images/byte_order.h"
#include "platform/images/source_reader.h"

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
  uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 or 6 bit fields
  uint32_t pixelsAt = 0;
  uint64_t rowBytes = 0;
  Mask red, green, blue, alpha;
  uint32_t paletteColours = 0;
  size_t paletteAt = 0;
  size_t paletteEntryBytes = 4;
  size_t profileAt = 0, profileSize = 0;  // an embedded profile (V5), when there is one
  [[nodiscard]] bool runLengths() const { return compression == 1 || compression == 2; }
};

constexpr uint32_t kRLE8 = 1, kRLE4 = 2, kBitFields = 3, kJPEG = 4, kPNG = 5, kAlphaBitFields = 6;

/// Reads the size: false for no BMP (or an info header of no kind known, whose fields cannot be
/// placed).
bool readSize(const uint8_t* bytes, size_t size, BMPHeader& out, uint32_t& infoSize) {
  if (size < 18 || bytes[0] != 'B' || bytes[1] != 'M') return false;
  infoSize = littleEndian32(bytes + 14);
  if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 64 && infoSize != 108 &&
      infoSize != 124) {
    return false;
  }
  if (size < 14 + uint64_t{infoSize}) return false;
  const uint8_t* info = bytes + 14;
  const int64_t width = infoSize == 12 ? littleEndian16(info + 4) : static_cast<int32_t>(littleEndian32(info + 4));
  const int64_t height = infoSize == 12 ? littleEndian16(info + 6) : static_cast<int32_t>(littleEndian32(info + 8));
  if (width <= 0 || height == 0 || height == INT32_MIN || width > 65535 || std::abs(height) > 65535) return false;
  out.width = static_cast<uint32_t>(width);
  out.topDown = height < 0;
  out.height = static_cast<uint32_t>(std::abs(height));
  return true;
}

/// The most bytes of the file's start its headers and palette lie in: the file header, the largest
/// info header, masks after it and 256 colours.
constexpr size_t kHeadBytes = 14 + 124 + 16 + 256 * 4;

/// Reads and checks the headers in `bytes`, the first `size` bytes of the file of `fileSize` bytes
/// (all of them, or at least kHeadBytes), every field within the info header's size and the file:
/// empty when they are of a BMP this reader reads, else why not (the end of a refusal's line).
std::string readHeader(const uint8_t* bytes, size_t size, uint64_t fileSize, BMPHeader& out) {
  uint32_t infoSize = 0;
  if (!readSize(bytes, size, out, infoSize)) return "whose headers are damaged";
  const uint8_t* info = bytes + 14;
  out.pixelsAt = littleEndian32(bytes + 10);
  if (infoSize == 12) {
    out.bits = littleEndian16(info + 10);
    out.paletteEntryBytes = 3;
  } else {
    out.bits = littleEndian16(info + 14);
    out.compression = littleEndian32(info + 16);
    out.paletteColours = littleEndian32(info + 32);
  }
  size_t after = 14 + infoSize;
  const uint32_t compression = out.compression;
  if (compression == kBitFields || compression == kAlphaBitFields) {
    if (out.bits != 16 && out.bits != 32) return "of " + std::to_string(out.bits) + " bits a pixel with bit-field masks";
    // The masks lie in the info header from 52 bytes on (alpha's from 56), else right after a
    // 40-byte one; a header too short for alpha's mask has none.
    const uint8_t* masks = info + 40;
    size_t count = infoSize >= 56 ? 4 : infoSize == 52 ? 3 : compression == kAlphaBitFields ? 4 : 3;
    if (infoSize == 40) {
      if (size < after + count * 4) return "whose bit-field masks end past the file";
      masks = bytes + after;
      after += count * 4;
    }
    out.red = Mask(littleEndian32(masks));
    out.green = Mask(littleEndian32(masks + 4));
    out.blue = Mask(littleEndian32(masks + 8));
    if (count == 4) out.alpha = Mask(littleEndian32(masks + 12));
  } else if (compression == kRLE8 || compression == kRLE4) {
    if (out.bits != (compression == kRLE8 ? 8 : 4)) {
      return "of " + std::to_string(out.bits) + " bits a pixel run-length coded as " + (compression == kRLE8 ? "RLE8" : "RLE4");
    }
  } else if (compression == kJPEG || compression == kPNG) {
    return compression == kJPEG ? "holding a JPEG, which this reader does not read" : "holding a PNG, which this reader does not read";
  } else if (compression != 0) {
    return "compressed in a way of no kind known (" + std::to_string(compression) + ")";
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
      if (end > size) return "whose palette ends past the file";
      if (end > out.pixelsAt) out.paletteColours = static_cast<uint32_t>((out.pixelsAt - std::min<uint64_t>(after, out.pixelsAt)) / out.paletteEntryBytes);
      if (out.paletteColours == 0) return "whose palette has no colour before its rows";
      break;
    }
    case 16: case 24: case 32: out.paletteColours = 0; break;  // a palette listed is only a hint to the display
    default: return "of " + std::to_string(out.bits) + " bits a pixel";
  }
  out.rowBytes = (uint64_t{out.width} * out.bits + 31) / 32 * 4;
  if (infoSize == 124 && std::memcmp(info + 56, "DEBM", 4) == 0) {  // 'MBED', stored little-endian
    const uint64_t at = 14 + uint64_t{littleEndian32(info + 112)};
    const uint64_t length = littleEndian32(info + 116);
    if (at <= fileSize && length <= fileSize - at && length > 0) {
      out.profileAt = static_cast<size_t>(at);
      out.profileSize = static_cast<size_t>(length);
    }
  }
  return {};
}

/// Decodes the run-length coded rows that `reader` holds from `at` on (RLE8, or RLE4 for 4 bits a
/// pixel) into `indices`, a palette index a pixel, top row first; a pixel the runs leave out (a row
/// ended early, a move, the picture ended early) keeps index 0. Empty, or why the rows cannot be
/// read: a run or move past its row or the picture, or the data ending before every row is given.
std::string decodeRunLengths(SourceReader& reader, uint64_t at, const BMPHeader& header, std::vector<uint8_t>& indices) {
  const uint32_t width = header.width;
  const bool nibbles = header.bits == 4;
  const char* const cutShort = "whose run-length rows end before its picture does";
  uint8_t pair[2];
  uint8_t bytes[256];  // an absolute run's indices: at most 255 (two a byte for RLE4)
  uint32_t x = 0, row = 0;  // in the order the rows are stored
  while (row < header.height) {
    if (!reader.readAt(at, 2, pair)) return cutShort;
    at += 2;
    const uint8_t count = pair[0];
    const uint8_t value = pair[1];
    uint8_t* line = indices.data() + size_t{header.topDown ? row : header.height - 1 - row} * width;
    if (count > 0) {  // a run: `count` pixels of one index (of two alternating ones, for RLE4)
      if (count > width - x) return "with a run-length run past the end of its row";
      for (uint32_t i = 0; i < count; ++i) line[x + i] = nibbles ? (i % 2 == 0 ? value >> 4 : value & 15) : value;
      x += count;
    } else if (value == 0) {  // the end of a row
      ++row;
      x = 0;
    } else if (value == 1) {  // the end of the picture
      return {};
    } else if (value == 2) {  // a move right and up
      if (!reader.readAt(at, 2, pair)) return cutShort;
      at += 2;
      const uint8_t right = pair[0];
      const uint8_t up = pair[1];
      if (right > width - x || up > header.height - row || (up == header.height - row && right > 0)) {
        return "with a run-length move past its picture";
      }
      x += right;
      row += up;
    } else {  // `value` indices as they are, padded to a whole 16-bit word
      const size_t length = nibbles ? (size_t{value} + 1) / 2 : value;
      if (value > width - x) return "with a run-length run past the end of its row";
      if (!reader.readAt(at, length, bytes)) return cutShort;
      for (uint32_t i = 0; i < value; ++i) {
        line[x + i] = nibbles ? static_cast<uint8_t>((bytes[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15) : bytes[i];
      }
      x += value;
      at += (length + 1) / 2 * 2;
    }
  }
  return {};
}

}  // namespace

bool readBMPSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height) {
  BMPHeader header;
  uint32_t infoSize = 0;
  if (!readSize(bytes, size, header, infoSize)) return false;
  width = header.width;
  height = header.height;
  return true;
}

namespace {

/// The BMP `reader_` reads: its headers and palette from its first bytes, its rows where they lie,
/// one at a time.
class BMPRows final : public PictureRows {
 public:
  explicit BMPRows(SourceReader& reader) : reader_(reader) {}

  bool readHeader(RowsHeader& out, std::string& reason) override {
    const uint64_t size = reader_.size();
    head_.resize(static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)));
    reason = reader_.readAt(0, head_.size(), head_.data()) ? platform::readHeader(head_.data(), head_.size(), size, header_)
                                                           : std::string("whose headers are damaged");
    out.width = header_.width;
    out.height = header_.height;
    if (!reason.empty()) {
      // A BMP holding a JPEG or a PNG is a form of it this reader does not read.
      if (header_.compression == kJPEG || header_.compression == kPNG) refusalKind = RefusalKind::unread;
      return false;
    }
    // A row of the file and a row of RGBA besides the bitmap, its headers; run-length coded rows go
    // into a plane of palette indices first (their moves and ends skip about the picture).
    out.heldBytes = header_.rowBytes + uint64_t{header_.width} * 4 + kHeadBytes + 1024 +
                    (header_.runLengths() ? uint64_t{header_.width} * header_.height : 0);
    out.heldAtProfile = (header_.runLengths() ? uint64_t{header_.width} * header_.height : 0) + 1024;
    // Every pixel opaque without an alpha mask (a palette's colours, a run-length picture's skipped
    // pixels included, are drawn opaque).
    out.opaque = header_.alpha.bits == 0;
    return true;
  }

  ColorProfile readProfile(const ProfileRoom& room) override {
    if (header_.profileSize == 0) return nullptr;
    return colorProfileWithin(
        header_.profileSize,
        [&](uint64_t offset, size_t count, uint8_t* out) { return reader_.readAt(header_.profileAt + offset, count, out); },
        ColorModel::rgb, room);
  }

  /// Checks that every row is there and gathers a run-length coded picture's indices and the
  /// palette, before the profile and the bitmap are taken.
  bool startRows(uint32_t width, uint32_t height, std::string& reason) override;
  bool readRows(ScaledBitmap& scaler, std::string& reason) override;

 private:
  SourceReader& reader_;
  std::vector<uint8_t> head_;
  BMPHeader header_;
  std::vector<uint8_t> indices_;
  uint8_t palette_[256][4] = {};
};

bool BMPRows::startRows(uint32_t /*width*/, uint32_t /*height*/, std::string& reason) {
  SourceReader& reader = reader_;
  const BMPHeader& header = header_;
  const uint64_t size = reader.size();
  const uint32_t width = header.width;
  const uint32_t height = header.height;
  const auto refused = [&](const std::string& why) {
    reason = why;
    return false;
  };
  // Every row must be there: a file cut short gives nothing.
  if (header.pixelsAt > size) return refused("whose rows start past the file");
  if (header.runLengths()) {
    indices_.resize(size_t{width} * height);
    const std::string damage = decodeRunLengths(reader, header.pixelsAt, header, indices_);
    if (!damage.empty()) return refused(damage);
  } else if (header.rowBytes * height > size - header.pixelsAt) {
    return refused("whose rows end past the file (cut short)");
  }
  uint8_t (&palette)[256][4] = palette_;
  for (uint32_t i = 0; i < header.paletteColours && i < 256; ++i) {
    const uint8_t* entry = head_.data() + header.paletteAt + size_t{i} * header.paletteEntryBytes;
    palette[i][0] = entry[2];
    palette[i][1] = entry[1];
    palette[i][2] = entry[0];
    palette[i][3] = 255;
  }
  head_ = {};
  return true;
}

bool BMPRows::readRows(ScaledBitmap& scaler, std::string& reason) {
  SourceReader& reader = reader_;
  const BMPHeader& header = header_;
  const uint32_t width = header.width;
  const uint32_t height = header.height;
  const std::vector<uint8_t>& indices = indices_;
  const uint8_t (&palette)[256][4] = palette_;
  std::vector<uint8_t> rgba(size_t{width} * 4);
  std::vector<uint8_t> stored(header.runLengths() ? 0 : static_cast<size_t>(header.rowBytes));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = rgba.data();
    if (header.runLengths()) {
      const uint8_t* line = indices.data() + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x, out += 4) std::memcpy(out, palette[line[x] < header.paletteColours ? line[x] : 0], 4);
      scaler.addRow(rgba.data());
      continue;
    }
    const uint32_t storedRow = header.topDown ? y : height - 1 - y;
    if (!reader.readAt(header.pixelsAt + header.rowBytes * storedRow, stored.size(), stored.data())) {
      reason = "whose rows end past the file (cut short)";
      return false;
    }
    const uint8_t* row = stored.data();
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
  return true;
}

}  // namespace

std::unique_ptr<PictureRows> openBMPRows(SourceReader& reader, const DecodeBounds& /*bounds*/) {
  return std::make_unique<BMPRows>(reader);
}

}  // namespace platform
