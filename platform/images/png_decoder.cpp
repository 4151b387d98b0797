// See png_decoder.h: the chunk walk, and libpng's reading as a header, a profile and rows (PNGRows).
#include "platform/images/png_decoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/images/byte_order.h"
#include "platform/images/codec_libraries.h"
#include "platform/images/decode_bounds.h"
#include "platform/images/decode_scale.h"
#include "platform/images/row_scaler.h"

namespace platform {

namespace {

/// What a PNG's chunk list says, walked (names and lengths only) before anything is decoded.
struct PNGChunkList {
  size_t chunks = 0;    // besides the image data and the frames; counted up to one over kPNGMaxChunks
  uint32_t frames = 0;  // an animation's frame controls; counted up to one over kMaxAnimationFrames
};

/// Walks the chunks `reader` reads from its signature to its end chunk. Image data (IDAT) is
/// bounded by the pixels; an animation's frame data (fdAT) is skipped unread as image data is, its
/// frame controls (fcTL) count as frames; every other chunk costs libpng a round of work whatever
/// its size, so it counts.
PNGChunkList walkPNGChunks(SourceReader& reader) {
  constexpr auto name = [](const char (&text)[5]) { return bigEndian32(reinterpret_cast<const uint8_t*>(text)); };
  PNGChunkList list;
  uint64_t offset = 8;
  uint8_t header[8];
  while (list.chunks <= kPNGMaxChunks && list.frames <= kMaxAnimationFrames &&
         reader.readAt(offset, sizeof header, header)) {
    const uint32_t length = bigEndian32(header);
    const uint32_t kind = bigEndian32(header + 4);
    if (kind == name("fcTL")) {
      ++list.frames;
    } else if (kind != name("IDAT") && kind != name("fdAT")) {
      ++list.chunks;
    }
    if (kind == name("IEND")) break;
    offset += 12 + uint64_t{length};
  }
  return list;
}

/// Where libpng's reading API takes its bytes from: the source, read as it goes.
struct PNGInput {
  SourceReader& reader;
  uint64_t at = 0;
};

// The callbacks run inside libpng, so its table is loaded by then.
void readPNGInput(png_structp png, png_bytep out, png_size_t length) {
  const codecs::PNG& lib = *codecs::png();
  auto* input = static_cast<PNGInput*>(lib.getIoPtr(png));
  if (!input->reader.readAt(input->at, length, out)) {
    lib.error(png, "the file ends early");  // jumps out: nothing with a destructor lives here
  }
  input->at += length;
}

/// libpng's last error on this thread, as it words it ("IDAT: CRC error"): where a file broke.
thread_local char pngError[128];

[[noreturn]] void pngFailed(png_structp png, png_const_charp message) {
  std::snprintf(pngError, sizeof pngError, "%s", message != nullptr ? message : "");
  codecs::png()->longjmp(png, 1);
  std::abort();  // png_longjmp does not return
}
void pngWarned(png_structp /*png*/, png_const_charp /*message*/) {}

/// The PNG `reader_` reads, through libpng set to give rows of 8-bit RGBA (any bit depth and colour
/// type, 16-bit values scaled, as image viewers show them: no gamma is assumed for a file that names
/// none). An iCCP profile littlecms can use is kept with the image and governs its colours (a grey
/// image's converts each row to sRGB instead, and the image carries none); otherwise a gAMA chunk
/// (unless an sRGB chunk overrides it) turns the values to the sRGB curve, as libpng's own
/// simplified reader does. Chunks no image needs are skipped unread; so are an animation's, whose
/// default image is the one decoded. Its structures go with it.
///
/// Its rows come at its own size, one at a time as libpng inflates them; an interlaced file's passes
/// are gathered whole first, in the driver's bitmap itself when that is at the picture's own size
/// (ScaledBitmap::wholePixels), else in a bitmap of its own its rows are then handed over from.
class PNGRows final : public PictureRows {
 public:
  explicit PNGRows(SourceReader& reader) : input_{reader} {}
  ~PNGRows() override {
    if (lib_ != nullptr && png_ != nullptr) lib_->destroyReadStruct(&png_, &info_, nullptr);
  }
  PNGRows(const PNGRows&) = delete;
  PNGRows& operator=(const PNGRows&) = delete;

  /// Walks the chunks (a reason naming the format over their bounds) and reads the file up to its
  /// image data (png_read_info): the header, and the profile libpng then holds, its length noted.
  bool readHeader(RowsHeader& out, std::string& reason) override {
    if (lib_ == nullptr) return false;
    pngError[0] = '\0';
    const PNGChunkList chunks = walkPNGChunks(input_.reader);
    if (chunks.chunks > kPNGMaxChunks || chunks.frames > kMaxAnimationFrames) {
      refusalKind = RefusalKind::bound;
      refusalNeeded = chunks.chunks > kPNGMaxChunks ? chunks.chunks : chunks.frames;
      refusalBound = chunks.chunks > kPNGMaxChunks ? kPNGMaxChunks : kMaxAnimationFrames;
      reasonNamesPicture = true;
      reason = chunks.chunks > kPNGMaxChunks
                   ? "a PNG of more than " + groupedCount(kPNGMaxChunks) + " chunks besides its image data"
                   : "an animated PNG of more than " + groupedCount(kMaxAnimationFrames) + " frames";
      return false;
    }
    png_ = lib_->createReadStruct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarned);
    info_ = png_ != nullptr ? lib_->createInfoStruct(png_) : nullptr;
    if (png_ == nullptr || info_ == nullptr || !readInfo()) return damaged(reason);
    out.width = width_;
    out.height = height_;
    // libpng's two rows of the file at their widest (16-bit RGBA, or what the transformations make
    // of them): all it holds when it meets the profile.
    libpngBytes_ = 2 * (uint64_t{width_} * 8 + 1);
    out.heldAtProfile = libpngBytes_;
    out.sizes = RowSizes::own;
    out.wholeOrNothing = true;
    out.opaque = opaque_;
    if (interlaced_) {
      // Its passes gathered in a bitmap of the whole picture through a pointer a row; the rows are
      // handed over from it.
      out.heldWhole = true;
      out.kind = "an interlaced PNG";
      out.heldBytes = libpngBytes_ + uint64_t{height_} * sizeof(png_bytep);
      out.wholeBytes = uint64_t{width_} * height_ * 4;
    } else {
      out.heldBytes = libpngBytes_ + uint64_t{width_} * 4;  // the row handed over
    }
    return true;
  }

  /// Copies the profile out of libpng's copy and builds it in `room` (dropped, told, when it does
  /// not fit: never the image), then lets libpng's copy go. A grey picture's converts its rows to
  /// sRGB: null then.
  ColorProfile readProfile(const ProfileRoom& room) override {
    png_charp profileName = nullptr;
    int compression = 0;
    png_bytep profileBytes = nullptr;
    png_uint_32 profileLength = 0;
    if (!hasProfile_ || lib_->getICCP(png_, info_, &profileName, &compression, &profileBytes, &profileLength) == 0) {
      return nullptr;
    }
    // Held in what the decode can spare beside its own memory (its bitmap or the rows it scales
    // through and what it makes), with what its transform keeps. It is copied out of libpng's copy
    // (both held while it is copied, beside libpng's structures only: no row nor bitmap is taken
    // yet), which is let go before the transform is built: the building may take all the decode may
    // hold but the profile and libpng's structures. No libpng call here can fail (and jump past the
    // copy's destructor).
    const uint64_t length = profileLength;
    const uint64_t spare = room.spare();
    const uint64_t whileCopied = room.whileBuilt(0);
    if (length > spare) {
      reportDroppedColorProfile(colorProfileOverMemory(length, spare));
    } else if (2 * length > whileCopied) {
      reportDroppedColorProfile(colorProfileOverMemory(2 * length, whileCopied));
    } else {
      std::vector<uint8_t> copy(profileBytes, profileBytes + length);
      lib_->freeData(png_, info_, PNG_FREE_ICCP, -1);
      (gray_ ? convertedFrom_ : profile_) =
          usableColorProfile(std::move(copy), gray_ ? ColorModel::gray : ColorModel::rgb,
                             static_cast<size_t>(std::min<uint64_t>(whileCopied - length, SIZE_MAX)), spare - length);
    }
    lib_->freeData(png_, info_, PNG_FREE_ICCP, -1);
    return profile_;
  }

  bool readRows(ScaledBitmap& bitmap, std::string& reason) override {
    if (!prepared()) return damaged(reason);
    if (interlaced_) {
      if (uint8_t* pixels = bitmap.wholePixels()) return readWhole(pixels) || damaged(reason);
    }
    for (uint32_t y = 0; y < height_; ++y) {
      const uint8_t* row = nextRow();
      if (row == nullptr) return damaged(reason);
      bitmap.addRow(row);
    }
    return true;
  }

 private:
  /// A file libpng failed on: false, with libpng's words for where it broke (a file cut short is
  /// told by the driver, where it ends).
  bool damaged(std::string& reason) const {
    if (!input_.reader.readPastEnd() && pngError[0] != '\0') reason = std::string("that is damaged: libpng says \"") + pngError + "\"";
    return false;
  }

  /// The next row, top to bottom (4 bytes a pixel, valid up to the next call: an interlaced
  /// picture's from its own bitmap, gathered whole first); null when the file is damaged or cannot
  /// be read.
  const uint8_t* nextRow() {
    if (!prepared()) return nullptr;
    if (interlaced_) {
      if (whole_.empty()) {
        whole_.resize(size_t{width_} * height_ * 4);
        if (!readWhole(whole_.data())) return nullptr;
      }
      return rowsGiven_ < height_ ? whole_.data() + size_t{width_} * 4 * rowsGiven_++ : nullptr;
    }
    row_.resize(size_t{width_} * 4);
    if (!readRow(row_.data())) return nullptr;
    if (convertedFrom_) {
      (void)convertToSRGB(row_.data(), width_, PixelOrder::grayRGBA, *convertedFrom_);  // unconverted: shown as sRGB
    }
    return row_.data();
  }

  /// Reads up to the image data and notes what the header says. Nothing with a destructor lives in
  /// this frame: libpng's errors jump back to it.
  bool readInfo() {
    const codecs::PNG* lib = lib_;
    png_structp png = png_;
    png_infop info = info_;
    if (setjmp(lib->jumpBuffer(png))) return false;
    lib->setReadFn(png, &input_, readPNGInput);
    static const png_byte kUnused[] =
        "tEXt\0zTXt\0iTXt\0sPLT\0pHYs\0tIME\0hIST\0bKGD\0oFFs\0pCAL\0sCAL\0sBIT\0eXIf\0acTL\0fcTL\0fdAT";
    lib->setKeepUnknownChunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    lib->setKeepUnknownChunks(png, PNG_HANDLE_CHUNK_NEVER, kUnused, static_cast<int>(sizeof kUnused / 5));
    lib->readInfo(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colourType = 0;
    int interlace = 0;
    lib->getIHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    width_ = width;
    height_ = height;
    interlaced_ = interlace != PNG_INTERLACE_NONE;
    opaque_ = (colourType & PNG_COLOR_MASK_ALPHA) == 0 && lib->getValid(png, info, PNG_INFO_tRNS) == 0;
    gray_ = (colourType & PNG_COLOR_MASK_COLOR) == 0;
    hasProfile_ = lib->getValid(png, info, PNG_INFO_iCCP) != 0;
    return true;
  }

  /// Sets the transformations, once, before the first row (the profile read by then: a file's gamma
  /// counts only without one). False when libpng fails.
  bool prepared() {
    if (state_ == State::unprepared) state_ = prepare() ? State::ready : State::failed;
    return state_ == State::ready;
  }
  bool prepare() {
    const codecs::PNG* lib = lib_;
    png_structp png = png_;
    png_infop info = info_;
    if (png == nullptr || setjmp(lib->jumpBuffer(png))) return false;
    png_fixed_point gamma = 0;
    if (!profile_ && !convertedFrom_ && lib->getValid(png, info, PNG_INFO_sRGB) == 0 &&
        lib->getGAMAFixed(png, info, &gamma) != 0) {
      lib->setGammaFixed(png, PNG_DEFAULT_sRGB, gamma);
    }
    lib->setExpand(png);  // palettes, grey of fewer than 8 bits, tRNS as alpha
    lib->setScale16(png);
    if (gray_) lib->setGrayToRGB(png);
    if (opaque_) lib->setAddAlpha(png, 0xFFFF, PNG_FILLER_AFTER);
    if (interlaced_) (void)lib->setInterlaceHandling(png);
    lib->readUpdateInfo(png, info);
    return true;
  }

  /// Reads the next row of a file that is not interlaced into `row`; false when libpng fails.
  bool readRow(uint8_t* row) {
    if (setjmp(lib_->jumpBuffer(png_))) return false;
    lib_->readRow(png_, row, nullptr);
    return true;
  }

  /// Gathers an interlaced file's passes into `pixels`, the whole picture; false when libpng fails.
  bool readWhole(uint8_t* pixels) {
    std::vector<png_bytep> rows(height_);
    for (size_t y = 0; y < height_; ++y) rows[y] = pixels + size_t{width_} * 4 * y;
    if (!readImage(rows.data())) return false;
    if (convertedFrom_) {
      (void)convertToSRGB(pixels, size_t{width_} * height_, PixelOrder::grayRGBA, *convertedFrom_);
    }
    return true;
  }
  bool readImage(png_bytepp rows) {
    if (setjmp(lib_->jumpBuffer(png_))) return false;
    lib_->readImage(png_, rows);
    return true;
  }

  enum class State { unprepared, ready, failed };

  const codecs::PNG* lib_ = codecs::png();
  PNGInput input_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  bool interlaced_ = false;  // its passes are gathered in a bitmap of the whole picture
  bool opaque_ = false;      // no alpha channel nor transparent colour
  bool gray_ = false;
  bool hasProfile_ = false;
  uint64_t libpngBytes_ = 0;
  State state_ = State::unprepared;
  ColorProfile profile_;        // of RGB pixels: kept with them
  ColorProfile convertedFrom_;  // of grey pixels: each row converted from it to sRGB
  std::vector<uint8_t> row_;    // the row handed over
  std::vector<uint8_t> whole_;  // an interlaced picture's own bitmap, when nextRow hands its rows over
  uint32_t rowsGiven_ = 0;      // of `whole_`
};

}  // namespace

std::unique_ptr<PictureRows> openPNGRows(SourceReader& reader, const DecodeBounds& /*bounds*/) {
  if (codecs::png() == nullptr) return nullptr;
  return std::make_unique<PNGRows>(reader);
}

}  // namespace platform
