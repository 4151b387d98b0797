// See gif_coding.h.
#include "platform/images/gif_coding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/images/codec_libraries.h"
#include "platform/images/picture_refusal.h"
#include "platform/images/source_reader.h"

namespace platform {

namespace {

/// What the walk of a GIF's blocks finds.
struct GIFBlocks {
  uint32_t frames = 0;  // counted up to one over kMaxAnimationFrames
  // The first frame's place on the screen, its size, whether it is interlaced and whether its
  // graphic control names a transparent index.
  uint32_t left = 0, top = 0, width = 0, height = 0;
  bool firstFrameInterlaced = false;
  bool firstFrameTransparent = false;
};

/// Walks the blocks of a GIF (the header, the logical screen and its colour table, then
/// extensions and images up to the trailer, each by its lengths, read where they lie); false when
/// the file is damaged before its first frame ends.
bool walkGIFBlocks(SourceReader& reader, GIFBlocks& out) {
  const uint64_t size = reader.size();
  uint8_t screen[13];
  if (!reader.readAt(0, sizeof screen, screen)) return false;
  uint64_t at = 13;
  if ((screen[10] & 0x80) != 0) at += 3u << ((screen[10] & 7) + 1);
  // A byte at `at` (then past it); false past the end.
  const auto next = [&](uint8_t& byte) { return reader.readAt(at++, 1, &byte); };
  // Sub-blocks: a length byte and its bytes, up to a zero length.
  const auto skipSubBlocks = [&]() {
    uint8_t length = 0;
    while (next(length)) {
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  uint8_t kind = 0;
  while (at < size && out.frames <= kMaxAnimationFrames && next(kind)) {
    if (kind == 0x3B) return true;  // the trailer
    if (kind == 0x21) {
      uint8_t label = 0;
      if (!next(label)) return out.frames > 0;
      // A graphic control extension: its flags' lowest bit names a transparent index.
      uint8_t control[2];
      if (label == 0xF9 && out.frames == 0 && reader.readAt(at, sizeof control, control) && control[0] >= 4 &&
          (control[1] & 1) != 0) {
        out.firstFrameTransparent = true;
      }
      if (!skipSubBlocks()) return out.frames > 0;
    } else if (kind == 0x2C) {
      uint8_t descriptor[9];
      if (!reader.readAt(at, sizeof descriptor, descriptor)) return out.frames > 0;
      const uint8_t flags = descriptor[8];
      if (out.frames == 0) {
        out.left = uint32_t{descriptor[0]} | uint32_t{descriptor[1]} << 8;
        out.top = uint32_t{descriptor[2]} | uint32_t{descriptor[3]} << 8;
        out.width = uint32_t{descriptor[4]} | uint32_t{descriptor[5]} << 8;
        out.height = uint32_t{descriptor[6]} | uint32_t{descriptor[7]} << 8;
        out.firstFrameInterlaced = (flags & 0x40) != 0;
      }
      at += 9;
      if ((flags & 0x80) != 0) at += 3u << ((flags & 7) + 1);
      ++at;  // the LZW code size
      ++out.frames;
      if (at > size || !skipSubBlocks()) return true;  // cut short: counted; its decode then fails
    } else {
      return out.frames > 0;
    }
  }
  return out.frames > 0;
}

/// Where giflib takes the file's bytes from: the source, read as it goes.
struct GIFInput {
  SourceReader& reader;
  uint64_t at = 0;
};

int readGIFInput(GifFileType* gif, GifByteType* out, int length) {
  auto* input = static_cast<GIFInput*>(gif->UserData);
  const size_t n = input->reader.readSome(input->at, static_cast<size_t>(std::max(0, length)), out);
  input->at += n;
  return static_cast<int>(n);
}

}  // namespace

bool readGIFSize(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height) {
  if (size < 10 || (std::memcmp(bytes, "GIF87a", 6) != 0 && std::memcmp(bytes, "GIF89a", 6) != 0)) return false;
  width = uint32_t{bytes[6]} | uint32_t{bytes[7]} << 8;
  height = uint32_t{bytes[8]} | uint32_t{bytes[9]} << 8;
  return width > 0 && height > 0;
}

namespace {

/// The first frame of the GIF `reader_` reads, on its screen.
class GIFRows final : public PictureRows {
 public:
  explicit GIFRows(SourceReader& reader) : reader_(reader) {}

  bool readHeader(RowsHeader& out, std::string& reason) override {
    uint8_t head[10];
    if (lib_ == nullptr || !reader_.readAt(0, sizeof head, head) || !readGIFSize(head, sizeof head, width_, height_)) {
      return false;
    }
    out.width = width_;
    out.height = height_;
    if (!walkGIFBlocks(reader_, blocks_)) return false;
    if (blocks_.frames > kMaxAnimationFrames) {
      refusalKind = RefusalKind::bound;
      refusalNeeded = blocks_.frames;
      refusalBound = kMaxAnimationFrames;
      reasonNamesPicture = true;
      reason = "an animated GIF of more than " + groupedCount(kMaxAnimationFrames) + " frames";
      return false;
    }
    // A frame larger than the screen is drawn cut to it (as browsers draw it): only the rows on the
    // screen are kept, and a frame's rows are decoded no further than the last of them, or (an
    // interlaced one, whose rows come in four passes) whole. That work is bounded by the screen.
    visibleRows_ = blocks_.top < height_ ? std::min(blocks_.height, height_ - blocks_.top) : 0;
    const uint64_t decodedPixels =
        uint64_t{blocks_.width} * (blocks_.firstFrameInterlaced ? blocks_.height : visibleRows_);
    if (decodedPixels > uint64_t{width_} * height_ * 4 + 65536) {
      refusalKind = RefusalKind::bound;
      refusalNeeded = decodedPixels;
      refusalBound = uint64_t{width_} * height_ * 4 + 65536;
      reason = "whose first frame of " + groupedCount(blocks_.width) + " x " + groupedCount(blocks_.height) +
               " pixels is over four times as large as its screen";
      return false;
    }
    // A row of RGBA at the screen's width; a row of indices at the frame's, or an interlaced frame's
    // rows on the screen whole; giflib's LZW tables and colour maps.
    indexBytes_ = uint64_t{blocks_.width} * (blocks_.firstFrameInterlaced ? visibleRows_ + 1 : 1);
    out.heldBytes = uint64_t{width_} * 4 + indexBytes_ + 64 * 1024;
    // Opaque: a first frame that covers the screen with no transparent index (an index past its
    // colours is then drawn black, as its palette padded with black draws it).
    opaque_ = !blocks_.firstFrameTransparent && blocks_.left == 0 && blocks_.top == 0 && blocks_.width >= width_ &&
              blocks_.height >= height_;
    out.opaque = opaque_;
    return true;
  }

  /// Opens giflib over the file and reads up to the first frame's rows (an interlaced frame's
  /// passes gathered), before the bitmap is taken.
  bool startRows(uint32_t width, uint32_t height, std::string& reason) override;
  bool readRows(ScaledBitmap& scaler, std::string& /*reason*/) override;

 private:
  static void closeGIF(GifFileType* file) {
    int ignored = 0;
    codecs::gif()->close(file, &ignored);
  }

  SourceReader& reader_;
  GIFInput input_{reader_};
  const codecs::GIF* lib_ = codecs::gif();
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif_{nullptr, closeGIF};
  int transparent_ = -1;
  bool opaque_ = false;
  std::vector<GifPixelType> indices_;
  uint32_t width_ = 0, height_ = 0;
  GIFBlocks blocks_;
  uint32_t visibleRows_ = 0;
  uint64_t indexBytes_ = 0;
};

bool GIFRows::startRows(uint32_t /*width*/, uint32_t /*height*/, std::string& /*reason*/) {
  const codecs::GIF* lib = lib_;
  const uint32_t visibleRows = visibleRows_;
  int error = 0;
  gif_.reset(lib->open(&input_, readGIFInput, &error));
  GifFileType* gif = gif_.get();
  if (gif == nullptr) return false;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  while (true) {
    if (lib->recordType(gif, &record) == GIF_ERROR || record == TERMINATE_RECORD_TYPE) return false;
    if (record == IMAGE_DESC_RECORD_TYPE) break;
    if (record != EXTENSION_RECORD_TYPE) return false;
    int code = 0;
    GifByteType* extension = nullptr;
    if (lib->extension(gif, &code, &extension) == GIF_ERROR) return false;
    // A graphic control extension: its flags' lowest bit names a transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr && extension[0] >= 4 && (extension[1] & 1) != 0) {
      transparent_ = extension[4];
    }
    while (extension != nullptr) {
      if (lib->extensionNext(gif, &extension) == GIF_ERROR) return false;
    }
  }
  if (lib->imageDesc(gif) == GIF_ERROR) return false;
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (frame.Width <= 0 || frame.Height <= 0 || colours == nullptr || colours->Colors == nullptr) return false;
  const auto frameWidth = static_cast<uint32_t>(frame.Width);
  const auto frameHeight = static_cast<uint32_t>(frame.Height);
  const bool interlaced = frame.Interlace;
  // The frame the walk reckoned with, or none.
  if (frameWidth != blocks_.width || frameHeight != blocks_.height || interlaced != blocks_.firstFrameInterlaced ||
      static_cast<uint32_t>(frame.Top) != blocks_.top) {
    return false;
  }
  // The frame's indices: a row at a time, or (interlaced) its rows on the screen, each row off it
  // decoded into the last.
  indices_.resize(static_cast<size_t>(indexBytes_));
  if (interlaced) {
    static constexpr uint32_t kStart[4] = {0, 4, 2, 1};
    static constexpr uint32_t kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (uint32_t y = kStart[pass]; y < frameHeight; y += kStep[pass]) {
        if (lib->line(gif, indices_.data() + size_t{std::min(y, visibleRows)} * frameWidth, frame.Width) == GIF_ERROR) {
          return false;
        }
      }
    }
  }
  return true;
}

bool GIFRows::readRows(ScaledBitmap& scaler, std::string& /*reason*/) {
  const codecs::GIF* lib = lib_;
  const uint32_t width = width_;
  const uint32_t height = height_;
  GifFileType* gif = gif_.get();
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  const auto frameWidth = static_cast<uint32_t>(frame.Width);
  const auto frameHeight = static_cast<uint32_t>(frame.Height);
  const bool interlaced = frame.Interlace;
  const int transparent = transparent_;
  std::vector<GifPixelType>& indices = indices_;
  std::vector<uint8_t> row(size_t{width} * 4);
  const auto left = static_cast<int64_t>(frame.Left);
  const auto top = static_cast<int64_t>(frame.Top);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const int64_t frameRow = int64_t{y} - top;
    if (frameRow >= 0 && frameRow < frameHeight) {
      const GifPixelType* line = indices.data();
      if (interlaced) {
        line += static_cast<size_t>(frameRow) * frameWidth;
      } else if (lib->line(gif, indices.data(), frame.Width) == GIF_ERROR) {
        return false;
      }
      for (uint32_t x = 0; x < frameWidth; ++x) {
        const int64_t column = left + x;
        if (column < 0 || column >= width) continue;
        const int index = line[x];
        uint8_t* out = row.data() + static_cast<size_t>(column) * 4;
        if (index >= colours->ColorCount && opaque_) out[3] = 255;
        if (index == transparent || index >= colours->ColorCount) continue;
        out[0] = colours->Colors[index].Red;
        out[1] = colours->Colors[index].Green;
        out[2] = colours->Colors[index].Blue;
        out[3] = 255;
      }
    }
    scaler.addRow(row.data());
  }
  return true;
}

}  // namespace

std::unique_ptr<PictureRows> openGIFRows(SourceReader& reader, const DecodeBounds& /*bounds*/) {
  return std::make_unique<GIFRows>(reader);
}

}  // namespace platform
