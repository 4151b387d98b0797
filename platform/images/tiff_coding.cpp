// See tiff_coding.h.
#include "platform/images/tiff_coding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/inks.h"
#include "platform/images/source_reader.h"

namespace platform {

namespace {

/// The source libtiff reads, where it lies: bytes in memory (read in place, mapped) or a file read
/// as libtiff asks for its pieces.
struct TIFFInput {
  SourceReader& reader;
  uint64_t at = 0;
  std::string error;  // libtiff's first error about the file, as it words it
};

tmsize_t readTIFFInput(thandle_t handle, void* out, tmsize_t length) {
  auto* input = static_cast<TIFFInput*>(handle);
  if (length <= 0) return 0;
  const size_t n = input->reader.readSome(input->at, static_cast<size_t>(length), static_cast<uint8_t*>(out));
  input->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t writeInput(thandle_t /*handle*/, void* /*bytes*/, tmsize_t /*length*/) { return -1; }
toff_t seekInput(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TIFFInput*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = input->at;
  if (whence == SEEK_END) base = input->reader.size();
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  input->at = base + offset;
  return input->at;
}
int closeInput(thandle_t /*handle*/) { return 0; }
toff_t sizeOfInput(thandle_t handle) { return static_cast<TIFFInput*>(handle)->reader.size(); }
/// Bytes in memory are given to libtiff in place; a file is not mapped (0: libtiff reads it).
int mapInput(thandle_t handle, void** base, toff_t* size) {
  auto* input = static_cast<TIFFInput*>(handle);
  if (input->reader.bytes() == nullptr) return 0;
  *base = const_cast<uint8_t*>(input->reader.bytes());
  *size = input->reader.size();
  return 1;
}
void unmapInput(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}
// libtiff's warnings about a file from outside are no one's concern; its first error is kept, to
// say where a file it cannot read broke.
int quiet(::TIFF* /*tif*/, void* /*user*/, const char* /*module*/, const char* /*format*/, va_list /*args*/) { return 1; }
int keepError(::TIFF* /*tif*/, void* user, const char* module, const char* format, va_list args) {
  auto* input = static_cast<TIFFInput*>(user);
  if (input == nullptr || !input->error.empty()) return 1;
  char text[160];
  std::vsnprintf(text, sizeof text, format, args);
  input->error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  return 1;
}

/// A TIFF file opened over `input` with every allocation capped at `maxAllocation` bytes; closed
/// with the object.
class TIFFFile {
 public:
  TIFFFile(const codecs::TIFF& lib, TIFFInput& input, uint64_t maxAllocation) : lib_(lib) {
    TIFFOpenOptions* options = lib.optionsAlloc();
    if (options == nullptr) return;
    lib.setMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<uint64_t>(maxAllocation, INT64_MAX)));
    lib.setErrorHandler(options, keepError, &input);
    lib.setWarningHandler(options, quiet, nullptr);
    tiff_ = lib.clientOpen("image", "r", &input, readTIFFInput, writeInput, seekInput, closeInput, sizeOfInput, mapInput,
                           unmapInput, options);
    lib.optionsFree(options);
  }
  ~TIFFFile() {
    if (tiff_ != nullptr) lib_.close(tiff_);
  }
  TIFFFile(const TIFFFile&) = delete;
  TIFFFile& operator=(const TIFFFile&) = delete;
  [[nodiscard]] ::TIFF* get() const { return tiff_; }

 private:
  const codecs::TIFF& lib_;
  ::TIFF* tiff_ = nullptr;
};

/// What the first directory says of its pixels.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t inkSet = INKSET_CMYK;
  int alphaSample = -1;  // the sample holding alpha, when one does
  bool premultiplied = false;
  uint16_t* palette[3] = {nullptr, nullptr, nullptr};
  bool tiled = false;
  uint32_t tileWidth = 0, tileHeight = 0;
  uint32_t rowsPerStrip = 0;
  /// Planes read one after another: each sample's own, or one of every sample.
  [[nodiscard]] uint16_t planes() const { return planar == PLANARCONFIG_SEPARATE ? samples : 1; }
};

/// The layout of `tif`'s directory: empty, or why it is a kind of image this decoder does not
/// read (the end of a refusal's line; `kind` unread for a layout of the format not read here, left
/// as it is for one damaged). JPEG-compressed YCbCr is set to come out as RGB.
std::string readTIFFLayout(const codecs::TIFF& lib, ::TIFF* tif, Layout& out, RefusalKind& kind) {
  const auto notRead = [&kind](std::string why) {
    kind = RefusalKind::unread;
    return why;
  };
  if (lib.getField(tif, TIFFTAG_IMAGEWIDTH, &out.width) != 1 || lib.getField(tif, TIFFTAG_IMAGELENGTH, &out.height) != 1 ||
      lib.getField(tif, TIFFTAG_PHOTOMETRIC, &out.photometric) != 1) {
    return "whose headers are damaged";
  }
  lib.getFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out.bits);
  lib.getFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out.samples);
  lib.getFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &out.planar);
  lib.getFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &out.sampleFormat);
  lib.getFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &out.rowsPerStrip);
  uint16_t compression = COMPRESSION_NONE;
  lib.getFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  uint16_t extraCount = 0;
  uint16_t* extraKinds = nullptr;
  lib.getFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
  if (out.sampleFormat != SAMPLEFORMAT_UINT) {
    return notRead(out.sampleFormat == SAMPLEFORMAT_IEEEFP ? "of floating-point samples, which this reader does not read"
                                                           : "of signed samples, which this reader does not read");
  }
  if (out.bits != 1 && out.bits != 2 && out.bits != 4 && out.bits != 8 && out.bits != 16) {
    return notRead("of " + std::to_string(out.bits) + " bits a sample, which this reader does not read");
  }
  if (out.planar != PLANARCONFIG_CONTIG && out.planar != PLANARCONFIG_SEPARATE) return "whose headers are damaged";
  uint16_t colours = 0;
  switch (out.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: colours = 1; break;
    case PHOTOMETRIC_PALETTE:
      colours = 1;
      if (out.bits > 8 || lib.getField(tif, TIFFTAG_COLORMAP, &out.palette[0], &out.palette[1], &out.palette[2]) != 1) {
        return "whose palette is damaged";
      }
      break;
    case PHOTOMETRIC_RGB: colours = 3; break;
    case PHOTOMETRIC_YCBCR:
      // libtiff's JPEG codec gives YCbCr as RGB (its samples upsampled and converted as libjpeg does).
      if (compression != COMPRESSION_JPEG || out.planar != PLANARCONFIG_CONTIG) {
        return notRead("of YCbCr samples other than JPEG-compressed ones, which this reader does not read");
      }
      if (lib.setField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) return "whose JPEG cannot be read as RGB";
      out.photometric = PHOTOMETRIC_RGB;
      colours = 3;
      break;
    case PHOTOMETRIC_SEPARATED:
      colours = 4;
      lib.getFieldDefaulted(tif, TIFFTAG_INKSET, &out.inkSet);
      if (out.inkSet != INKSET_CMYK) return notRead("of inks other than CMYK, which this reader does not read");
      break;
    default: return notRead("of colours of a kind (" + std::to_string(out.photometric) + ") this reader does not read");
  }
  if (out.samples < colours || (out.photometric != PHOTOMETRIC_RGB && out.photometric != PHOTOMETRIC_MINISBLACK &&
                                out.photometric != PHOTOMETRIC_MINISWHITE && out.samples != colours)) {
    return "whose samples a pixel do not match its colours";
  }
  if ((out.photometric == PHOTOMETRIC_RGB || out.photometric == PHOTOMETRIC_SEPARATED) && out.bits < 8) {
    return notRead("of " + std::to_string(out.bits) + "-bit colour samples, which this reader does not read");
  }
  // Planes of their own are interleaved a sample at a time: whole bytes.
  if (out.planes() > 1 && out.bits < 8) {
    return notRead("of " + std::to_string(out.bits) + "-bit samples in planes of their own, which this reader does not read");
  }
  // The first extra sample is alpha when the file says it is (associated: premultiplied).
  if (out.samples > colours && extraCount > 0 && extraKinds != nullptr &&
      (extraKinds[0] == EXTRASAMPLE_ASSOCALPHA || extraKinds[0] == EXTRASAMPLE_UNASSALPHA)) {
    out.alphaSample = colours;
    out.premultiplied = extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  out.tiled = lib.isTiled(tif) != 0;
  if (out.tiled && (lib.getField(tif, TIFFTAG_TILEWIDTH, &out.tileWidth) != 1 ||
                    lib.getField(tif, TIFFTAG_TILELENGTH, &out.tileHeight) != 1 || out.tileWidth == 0 ||
                    out.tileHeight == 0)) {
    return "whose tiles have no size";
  }
  if (out.width == 0 || out.height == 0) return "whose headers give no size";
  return {};
}

/// The bytes the first directory lists for its ICC profile (tag 34675), read from the file as it
/// is (libtiff drops a profile over its allocation cap without a word): 0 when it lists none, or
/// its directory cannot be read.
uint64_t listedProfileBytes(SourceReader& reader) {
  uint8_t head[8] = {};
  const uint64_t size = reader.size();
  if (!reader.readAt(0, 8, head) || head[0] != head[1] || (head[0] != 'I' && head[0] != 'M')) return 0;
  const bool little = head[0] == 'I';
  uint8_t buffer[8] = {};
  bool readable = true;
  const auto number = [&](uint64_t at, unsigned length) {
    uint64_t value = 0;
    if (!reader.readAt(at, length, buffer)) {
      readable = false;
      return value;
    }
    for (unsigned i = 0; i < length; ++i) value |= uint64_t{buffer[little ? i : length - 1 - i]} << (8 * i);
    return value;
  };
  const uint64_t version = number(2, 2);
  const bool big = version == 43;  // BigTIFF: 8-byte offsets and counts
  if (version != 42 && !big) return 0;
  const uint64_t directory = big ? number(8, 8) : number(4, 4);
  const unsigned countBytes = big ? 8 : 2;
  const unsigned entryBytes = big ? 20 : 12;
  if (!readable || directory > size || size - directory < countBytes) return 0;
  const uint64_t entries = number(directory, countBytes);
  for (uint64_t i = 0; i < entries && readable; ++i) {
    const uint64_t at = directory + countBytes + i * entryBytes;
    if (at > size || size - at < entryBytes) return 0;
    if (number(at, 2) != TIFFTAG_ICCPROFILE) continue;
    const uint64_t type = number(at + 2, 2);
    return readable && (type == TIFF_UNDEFINED || type == TIFF_BYTE) ? number(at + 4, big ? 8 : 4) : 0;
  }
  return 0;
}

/// Sample `index` of a row of `bits`-bit samples, as 8 bits.
uint8_t sampleOf(const uint8_t* row, size_t index, uint16_t bits) {
  switch (bits) {
    case 16: {
      uint16_t value;
      std::memcpy(&value, row + index * 2, 2);  // libtiff gives them in the machine's order
      return static_cast<uint8_t>(value >> 8);
    }
    case 8: return row[index];
    default: {
      const size_t bit = index * bits;
      const unsigned value = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      return static_cast<uint8_t>(value * 255 / ((1u << bits) - 1));
    }
  }
}

/// Raw index `index` of a row of palette indices.
unsigned indexOf(const uint8_t* row, size_t index, uint16_t bits) {
  if (bits == 8) return row[index];
  const size_t bit = index * bits;
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

/// A row of the file's samples as RGBA (CMYK as inks in R, G, B, A; grey in R, G and B).
void toRGBA(const Layout& layout, const uint8_t* samples, uint8_t* out) {
  const size_t n = layout.samples;
  for (uint32_t x = 0; x < layout.width; ++x, out += 4) {
    const size_t first = size_t{x} * n;
    switch (layout.photometric) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE: {
        uint8_t grey = sampleOf(samples, first, layout.bits);
        if (layout.photometric == PHOTOMETRIC_MINISWHITE) grey = static_cast<uint8_t>(255 - grey);
        out[0] = out[1] = out[2] = grey;
        break;
      }
      case PHOTOMETRIC_PALETTE: {
        const unsigned index = indexOf(samples, first, layout.bits);
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(layout.palette[c][index] >> 8);
        break;
      }
      case PHOTOMETRIC_SEPARATED:
        for (int c = 0; c < 4; ++c) out[c] = sampleOf(samples, first + c, layout.bits);
        continue;
      default:
        for (int c = 0; c < 3; ++c) out[c] = sampleOf(samples, first + c, layout.bits);
        break;
    }
    out[3] = layout.alphaSample < 0 ? 255 : sampleOf(samples, first + static_cast<size_t>(layout.alphaSample), layout.bits);
    if (layout.premultiplied && out[3] != 0 && out[3] != 255) {
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::min(255u, (out[c] * 255u + out[3] / 2) / out[3]));
    }
  }
}

}  // namespace

namespace {

/// The largest piece of the file libtiff reads whole (a strip or a tile, as stored): its buffer
/// for them, which it holds while it decodes a file it does not have in memory.
uint64_t largestStoredPiece(const codecs::TIFF& lib, ::TIFF* tif, bool tiled) {
  const uint32_t pieces = tiled ? lib.numberOfTiles(tif) : lib.numberOfStrips(tif);
  uint64_t largest = 0;
  for (uint32_t i = 0; i < pieces; ++i) largest = std::max<uint64_t>(largest, lib.strileByteCount(tif, i));
  return largest;
}

/// The picture of the TIFF `reader_` reads, its first directory's.
class TIFFRows final : public PictureRows {
 public:
  // Reading the directory takes little; what decoding takes is capped by the driver once it is known.
  TIFFRows(const codecs::TIFF& lib, SourceReader& reader, uint64_t maxBytes)
      : lib_(lib), reader_(reader), input_{reader, 0, {}}, file_(lib, input_, maxBytes) {}

  bool readHeader(RowsHeader& out, std::string& reason) override {
    const codecs::TIFF* lib = &lib_;
    ::TIFF* tif = file_.get();
    if (tif == nullptr) {
      // Cut short before its directory (libtiff writes it last), or where the driver says the file
      // ends; damaged, libtiff says where.
      uint8_t head[8];
      if (reader_.readAt(0, sizeof head, head) && (head[0] == 'I' || head[0] == 'M')) {
        const bool little = head[0] == 'I';
        const uint64_t at = little ? uint64_t{head[4]} | uint64_t{head[5]} << 8 | uint64_t{head[6]} << 16 | uint64_t{head[7]} << 24
                                   : uint64_t{head[7]} | uint64_t{head[6]} << 8 | uint64_t{head[5]} << 16 | uint64_t{head[4]} << 24;
        if (at + 2 > reader_.size()) {
          reason = "cut short after " + byteWords(reader_.size()) + ": its directory lies at byte " + groupedCount(at) +
                   ", past the end";
          return false;
        }
      }
      if (!reader_.readPastEnd()) {
        reason = "whose headers are damaged" + (input_.error.empty() ? std::string() : ": libtiff says \"" + input_.error + "\"");
      }
      return false;
    }
    reason = readTIFFLayout(*lib, tif, layout_, refusalKind);
    out.width = layout_.width;
    out.height = layout_.height;
    if (!reason.empty()) return false;
    // Without an extra sample that holds alpha, every pixel is opaque.
    out.opaque = layout_.alphaSample < 0;
    const uint32_t width = layout_.width;
    const uint32_t height = layout_.height;
    // Rows are read a band at a time, every plane's: a row (strips of every sample together), a
    // strip's rows (strips a plane each: a plane's rows read one after another, as libtiff decodes
    // them) or a row of tiles.
    const uint16_t planes = layout_.planes();
    rowBytes_ = lib->scanlineSize(tif);  // of one plane
    tileBytes_ = layout_.tiled ? lib->tileSize(tif) : 0;
    bandHeight_ = layout_.tiled ? layout_.tileHeight
                  : planes > 1  ? std::clamp<uint32_t>(layout_.rowsPerStrip, 1, height)
                                : 1;
    if (rowBytes_ == 0 || (layout_.tiled && tileBytes_ == 0)) {
      reason = "whose rows have no size";
      return false;
    }
    // The band, a row of its planes interleaved, libtiff's strip (a row of it) or tile and ours, its
    // decoder's state; a row of RGBA.
    const uint64_t band = uint64_t{planes} * rowBytes_ * bandHeight_ + (planes > 1 ? rowBytes_ * planes : 0) +
                          (layout_.tiled ? tileBytes_ * 2 : rowBytes_);
    // A file not in memory: libtiff's buffer of the strip or tile it reads.
    const uint64_t stored = reader_.bytes() == nullptr ? largestStoredPiece(*lib, tif, layout_.tiled) : 0;
    out.heldBytes = band + stored + uint64_t{width} * 4 + 256 * 1024;
    out.heldAtProfile = 256 * 1024;
    return true;
  }

  ColorProfile readProfile(const ProfileRoom& room) override {
    ::TIFF* tif = file_.get();
    uint32_t profileSize = 0;
    void* profileBytes = nullptr;
    model_ = layout_.photometric == PHOTOMETRIC_SEPARATED ? ColorModel::cmyk
             : layout_.photometric == PHOTOMETRIC_RGB || layout_.photometric == PHOTOMETRIC_PALETTE
                 ? ColorModel::rgb
                 : ColorModel::gray;
    if (lib_.getField(tif, TIFFTAG_ICCPROFILE, &profileSize, &profileBytes) == 1 && profileBytes != nullptr &&
        profileSize > 0) {
      // Held in what the decode can spare beside its rows, bitmap and decoder, with libtiff's copy,
      // which it keeps until the decode ends; dropped when it does not fit, never the image.
      // Built while libtiff's structures are taken but no band, row or bitmap yet.
      profile_ = colorProfileWithin(static_cast<const uint8_t*>(profileBytes), profileSize, model_, room, profileSize);
    } else if (const uint64_t listed = listedProfileBytes(reader_); listed > 0) {
      // libtiff left it out: over its allocation cap (the decode's bound), or past the file.
      reportDroppedColorProfile(listed > room.maxBytes ? colorProfileOverMemory(listed * 2, room.spare())
                                                       : std::string("its tag is damaged or lies past the file"));
    }
    // A profile of other pixels than RGB is converted to sRGB as the rows come.
    return profile_ && model_ != ColorModel::rgb ? nullptr : profile_;
  }

  bool readRows(ScaledBitmap& scaler, std::string& reason) override;

 private:
  const codecs::TIFF& lib_;
  SourceReader& reader_;
  TIFFInput input_;
  TIFFFile file_;
  Layout layout_;
  uint64_t rowBytes_ = 0, tileBytes_ = 0;
  uint32_t bandHeight_ = 1;
  ColorModel model_ = ColorModel::rgb;
  ColorProfile profile_;
};

bool TIFFRows::readRows(ScaledBitmap& scaler, std::string& reason) {
  const codecs::TIFF* lib = &lib_;
  ::TIFF* tif = file_.get();
  const Layout& layout = layout_;
  const uint32_t width = layout.width;
  const uint32_t height = layout.height;
  const uint16_t planes = layout.planes();
  const uint64_t rowBytes = rowBytes_;
  const uint64_t tileBytes = tileBytes_;
  const uint32_t bandHeight = bandHeight_;
  const ColorModel model = model_;
  const ColorProfile& profile = profile_;
  const bool convert = profile && model != ColorModel::rgb;
  std::vector<uint8_t> rgba(size_t{width} * 4);
  const auto addRow = [&](const uint8_t* samples) {
    toRGBA(layout, samples, rgba.data());
    if (convert) {
      (void)convertToSRGB(rgba.data(), width, model == ColorModel::cmyk ? PixelOrder::CMYK : PixelOrder::grayRGBA, *profile);
    } else if (model == ColorModel::cmyk) {
      inksToRGBA(rgba.data(), width, false);
    }
    scaler.addRow(rgba.data());
  };
  const auto damaged = [&] {
    // Cut short, the driver says where the file ends; damaged, libtiff says where.
    if (!reader_.readPastEnd()) {
      reason = "whose rows do not decode (damaged" + (input_.error.empty() ? std::string(")") : ": libtiff says \"" + input_.error + "\")");
    }
    return false;
  };
  // A tile's rows, each of the tile's width in the plane's samples.
  const uint64_t tileRowBytes = layout.tiled ? tileBytes / layout.tileHeight : 0;
  const uint64_t tilePixelBytes = layout.tiled ? tileRowBytes / layout.tileWidth : 0;
  if (layout.tiled && (tilePixelBytes == 0 || tileRowBytes * layout.tileHeight != tileBytes)) return damaged();
  const uint64_t planeBytes = rowBytes * bandHeight;
  std::vector<uint8_t> bandRows(static_cast<size_t>(planeBytes * planes));
  std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
  std::vector<uint8_t> interleaved(planes > 1 ? static_cast<size_t>(rowBytes * planes) : 0);
  const size_t sampleBytes = layout.bits / 8;
  for (uint32_t top = 0; top < height; top += bandHeight) {
    const uint32_t rows = std::min(bandHeight, height - top);
    for (uint16_t p = 0; p < planes; ++p) {
      uint8_t* plane = bandRows.data() + planeBytes * p;
      if (!layout.tiled) {
        for (uint32_t r = 0; r < rows; ++r) {
          if (lib->readScanline(tif, plane + rowBytes * r, top + r, p) < 0) return damaged();
        }
        continue;
      }
      for (uint32_t left = 0; left < width; left += layout.tileWidth) {
        if (lib->readTile(tif, tile.data(), left, top, 0, p) < 0) return damaged();
        const uint32_t columns = std::min(layout.tileWidth, width - left);
        // Whole bytes of samples only: tiles of fewer than 8 bits a pixel start on a byte.
        const uint64_t offset = uint64_t{left} * tilePixelBytes;
        const uint64_t length = std::min<uint64_t>(uint64_t{columns} * tilePixelBytes, rowBytes - std::min(rowBytes, offset));
        for (uint32_t r = 0; r < rows; ++r) std::memcpy(plane + r * rowBytes + offset, tile.data() + r * tileRowBytes, length);
      }
    }
    for (uint32_t r = 0; r < rows; ++r) {
      if (planes == 1) {
        addRow(bandRows.data() + r * rowBytes);
        continue;
      }
      for (uint16_t p = 0; p < planes; ++p) {
        const uint8_t* from = bandRows.data() + planeBytes * p + r * rowBytes;
        for (uint32_t x = 0; x < width; ++x) {
          std::memcpy(interleaved.data() + (size_t{x} * planes + p) * sampleBytes, from + x * sampleBytes, sampleBytes);
        }
      }
      addRow(interleaved.data());
    }
  }
  return true;
}

}  // namespace

bool readTIFFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height) {
  const codecs::TIFF* lib = codecs::tiff();
  if (lib == nullptr) return false;
  SourceReader reader(EncodedSource{bytes, size, nullptr});
  TIFFInput input{reader, 0, {}};
  TIFFFile file(*lib, input, 1u << 20);
  if (file.get() == nullptr || lib->getField(file.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      lib->getField(file.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    return false;
  }
  return width > 0 && height > 0;
}

bool readTIFFFileMetadata(std::FILE* file, uint32_t& width, uint32_t& height, ExifFields& exif) {
  const codecs::TIFF* lib = codecs::tiff();
  if (lib == nullptr || file == nullptr) return false;
  SourceReader reader(EncodedSource{nullptr, 0, file});
  TIFFInput input{reader, 0, {}};
  TIFFFile opened(*lib, input, 1u << 20);
  ::TIFF* tif = opened.get();
  if (tif == nullptr || lib->getField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      lib->getField(tif, TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0) {
    return false;
  }
  uint16_t orientation = 0;
  if (lib->getField(tif, TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 && orientation <= 8) {
    exif.orientation = orientation;
  }
  const char* model = nullptr;
  if (lib->getField(tif, TIFFTAG_MODEL, &model) == 1 && model != nullptr) {
    exif.model = std::string(model, strnlen(model, kTIFFMaxModelBytes));
  }
  return true;
}

std::unique_ptr<PictureRows> openTIFFRows(SourceReader& reader, const DecodeBounds& bounds) {
  const codecs::TIFF* lib = codecs::tiff();
  if (lib == nullptr) return nullptr;
  return std::make_unique<TIFFRows>(*lib, reader, bounds.maxBytes);
}

}  // namespace platform
