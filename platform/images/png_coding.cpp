// See png_coding.h.
#include "platform/images/png_coding.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/images/codec_libraries.h"

namespace platform {

namespace {

constexpr int kCompressionLevel = 3;
constexpr int kFastCompressionLevel = 1;

// The write callbacks run inside libpng, so its table is loaded by then.
void appendBytes(png_structp png, png_bytep bytes, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(codecs::png()->getIoPtr(png));
  out->insert(out->end(), bytes, bytes + length);
}

/// What libpng writes, gathered into pieces for a sink: libpng hands over each chunk's length,
/// type, data and checksum one by one, and a piece for each would be a system call for each.
struct SinkWriter {
  static constexpr size_t kPieceBytes = 64 * 1024;
  explicit SinkWriter(const fs::ByteSink& to) : sink(to) { piece.reserve(kPieceBytes); }
  /// Hands over what is gathered; false when the sink refused it.
  bool flush() {
    const bool taken = piece.empty() || sink(piece);
    piece.clear();
    return taken;
  }
  const fs::ByteSink& sink;
  std::string piece;
};

void writeToSink(png_structp png, png_bytep bytes, png_size_t length) {
  const codecs::PNG& lib = *codecs::png();
  auto* writer = static_cast<SinkWriter*>(lib.getIoPtr(png));
  const std::string_view part(reinterpret_cast<const char*>(bytes), length);
  bool taken = true;
  if (writer->piece.size() + length > SinkWriter::kPieceBytes) taken = writer->flush();
  if (taken && length >= SinkWriter::kPieceBytes) {
    taken = writer->sink(part);
  } else if (taken) {
    writer->piece.append(part);
  }
  if (!taken) lib.error(png, "write failed");  // jumps out: nothing with a destructor lives here
}

void noFlush(png_structp /*png*/) {}

// libpng's warnings while writing (a profile it leaves out, say) are no one's concern here.
void writeWarned(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng's errors while writing (a refused sink, memory it could not have) jump back to
// encodeRows, whose caller tells the failure on its own line: libpng's default would print a
// second one ("libpng error: ...") on standard error first.
[[noreturn]] void writeFailed(png_structp png, png_const_charp /*message*/) {
  codecs::png()->longjmp(png, 1);
  std::abort();  // png_longjmp does not return
}

/// The deflating of a profile for its iCCP chunk: zlib's stream and a piece of what it gives.
struct ProfileDeflater {
  z_stream stream{};
  bool open = false;  // deflateEnd is owed
  uint8_t out[64 * 1024];
};

/// Deflates `profile` as an iCCP chunk holds it (zlib at `level`), handing each piece of what comes
/// out to `take`; false when zlib fails. `take` may jump out (a libpng error): `deflater.open` then
/// tells the caller to end the stream.
template <class Take>
bool deflateProfile(const codecs::ZLib& z, ProfileDeflater& deflater, const std::vector<uint8_t>& profile, int level,
                    const Take& take) {
  deflater.stream = z_stream{};
  if (z.initDeflate(&deflater.stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  deflater.open = true;
  deflater.stream.next_in = const_cast<Bytef*>(profile.data());
  deflater.stream.avail_in = static_cast<uInt>(profile.size());
  int result = Z_OK;
  while (result == Z_OK) {
    deflater.stream.next_out = deflater.out;
    deflater.stream.avail_out = sizeof deflater.out;
    result = z.runDeflate(&deflater.stream, Z_FINISH);
    if (result == Z_OK || result == Z_STREAM_END) take(deflater.out, sizeof deflater.out - deflater.stream.avail_out);
  }
  z.endDeflate(&deflater.stream);
  deflater.open = false;
  return result == Z_STREAM_END;
}

/// Writes `profile` (one littlecms can use, so one every reader takes: color_profile.h) in an iCCP
/// chunk, deflated from its one buffer as the chunk is written: libpng's own writer would copy it
/// and hold it deflated whole first. A chunk's length comes before its data, so the profile is
/// deflated twice, the first time only to count what comes out (zlib gives the same both times).
/// A profile zlib cannot deflate is left out; a write that fails jumps out as libpng's errors do.
void writeICCP(const codecs::PNG& lib, png_structp png, ProfileDeflater& deflater, const std::vector<uint8_t>& profile,
               int level) {
  const codecs::ZLib* z = codecs::zlib();
  static constexpr uint8_t kName[13] = {'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};  // and method 0
  uint64_t length = sizeof kName;
  if (z == nullptr || profile.size() > UINT32_MAX ||
      !deflateProfile(*z, deflater, profile, level, [&](const uint8_t*, size_t n) { length += n; }) ||
      length > PNG_UINT_31_MAX) {
    return;
  }
  static constexpr png_byte kICCP[5] = {'i', 'C', 'C', 'P', 0};
  lib.writeChunkStart(png, kICCP, static_cast<png_uint_32>(length));
  lib.writeChunkData(png, kName, sizeof kName);
  if (!deflateProfile(*z, deflater, profile, level,
                      [&](const uint8_t* bytes, size_t n) { lib.writeChunkData(png, bytes, n); })) {
    lib.error(png, "the profile could not be deflated again");
  }
  lib.writeChunkEnd(png);
}

bool isOpaque(const std::vector<uint8_t>& rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;
  }
  return true;
}

/// The pieces of one encoding, the push form's (PNGRowEncoder) and the pulled ones' alike.
struct Encoding {
  const codecs::PNG* lib = codecs::png();
  png_structp png = nullptr;
  png_infop info = nullptr;
  ProfileDeflater* deflater = nullptr;  // while a profile is written
  ~Encoding() {
    if (png != nullptr) lib->destroyWriteStruct(&png, &info);
    if (deflater != nullptr && deflater->open) codecs::zlib()->endDeflate(&deflater->stream);
    delete deflater;
  }
};

/// Begins the PNG in `e` (its structures made, its header and profile written) through `write`
/// (with `io` as its pointer); false on any failure. Nothing with a destructor lives in this frame:
/// libpng's errors jump back to it.
bool beginEncoding(Encoding& e, uint32_t width, uint32_t height, bool opaque, const ColorProfile& profile,
                   png_rw_ptr write, void* io, PNGEffort effort) {
  const codecs::PNG* lib = e.lib;
  if (lib == nullptr) return false;
  if (width == 0 || height == 0 || uint64_t{width} * height > DecodedImage::kMaxPixels) return false;
  if (profile) e.deflater = new ProfileDeflater;
  e.png = lib->createWriteStruct(PNG_LIBPNG_VER_STRING, nullptr, writeFailed, writeWarned);
  e.info = e.png ? lib->createInfoStruct(e.png) : nullptr;
  if (!e.png || !e.info || setjmp(lib->jumpBuffer(e.png))) return false;
  lib->setWriteFn(e.png, io, write, noFlush);
  const int level = effort == PNGEffort::Fast ? kFastCompressionLevel : kCompressionLevel;
  lib->setCompressionLevel(e.png, level);
  if (effort == PNGEffort::Fast) lib->setFilter(e.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  lib->setIHDR(e.png, e.info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  lib->writeInfo(e.png, e.info);
  // The profile as the source had it, before the image data.
  if (profile) writeICCP(*lib, e.png, *e.deflater, *profile, level);
  return true;
}

/// Writes `row` in `e`; false when libpng fails.
bool encodeRow(Encoding& e, const uint8_t* row) {
  if (setjmp(e.lib->jumpBuffer(e.png))) return false;
  e.lib->writeRow(e.png, row);
  return true;
}

/// Ends the PNG in `e`; false when libpng fails.
bool endEncoding(Encoding& e) {
  if (setjmp(e.lib->jumpBuffer(e.png))) return false;
  e.lib->writeEnd(e.png, nullptr);
  return true;
}

/// Encodes `height` rows of `width` pixels, each filled in by `fillRow` (RGB when `opaque`, else
/// straight RGBA), in the colour space of `profile` (null: sRGB), through `write` (with `io` as its
/// pointer); false on any failure.
bool encodeRows(uint32_t width, uint32_t height, bool opaque, const PNGRowFiller& fillRow, const ColorProfile& profile,
                png_rw_ptr write, void* io, PNGEffort effort) {
  Encoding e;
  if (!beginEncoding(e, width, height, opaque, profile, write, io, effort)) return false;
  std::vector<uint8_t> row(size_t{width} * (opaque ? 3 : 4));
  for (uint32_t y = 0; y < height; ++y) {
    if (!fillRow(y, row.data()) || !encodeRow(e, row.data())) return false;
  }
  return endEncoding(e);
}

/// Encodes `image` through `write` (with `io` as its pointer); false on any failure.
bool encode(const DecodedImage& image, png_rw_ptr write, void* io, PNGEffort effort) {
  const uint32_t width = image.width();
  const std::vector<uint8_t>& rgba = image.rgba();
  if (rgba.size() != size_t{width} * image.height() * 4) return false;
  const bool opaque = isOpaque(rgba);
  return encodeRows(
      width, image.height(), opaque,
      [&](uint32_t y, uint8_t* out) {
        const uint8_t* source = rgba.data() + size_t{y} * width * 4;
        if (!opaque) {
          std::memcpy(out, source, size_t{width} * 4);
          return true;
        }
        for (uint32_t x = 0; x < width; ++x, source += 4, out += 3) std::memcpy(out, source, 3);
        return true;
      },
      image.colorProfile(), write, io, effort);
}

}  // namespace

struct PNGRowEncoder::State {
  explicit State(const fs::ByteSink& sink) : writer(sink) {}
  SinkWriter writer;
  Encoding encoding;
  PNGEffort effort = PNGEffort::Small;
};

PNGRowEncoder::PNGRowEncoder(const fs::ByteSink& sink, PNGEffort effort) : state_(new State(sink)) {
  state_->effort = effort;
}

PNGRowEncoder::~PNGRowEncoder() { delete state_; }

bool PNGRowEncoder::begin(uint32_t width, uint32_t height, bool opaque, const ColorProfile& profile) {
  if (failed_ || state_->encoding.png != nullptr ||
      !beginEncoding(state_->encoding, width, height, opaque, profile, writeToSink, &state_->writer, state_->effort)) {
    failed_ = true;
    return false;
  }
  width_ = width;
  height_ = height;
  opaque_ = opaque;
  row_.resize(size_t{width} * (opaque ? 3 : 4));
  return true;
}

bool PNGRowEncoder::writeRow() {
  if (failed_ || row_.empty() || rows_ >= height_ || !encodeRow(state_->encoding, row_.data())) {
    failed_ = true;
    return false;
  }
  ++rows_;
  return true;
}

bool PNGRowEncoder::writeRGBA(const uint8_t* rgba) {
  if (failed_ || row_.empty()) return writeRow();
  if (opaque_) {
    for (uint32_t x = 0; x < width_; ++x) std::memcpy(row_.data() + size_t{x} * 3, rgba + size_t{x} * 4, 3);
  } else {
    std::memcpy(row_.data(), rgba, row_.size());
  }
  return writeRow();
}

bool PNGRowEncoder::finish() {
  if (failed_ || row_.empty() || rows_ != height_ || !endEncoding(state_->encoding) || !state_->writer.flush()) {
    failed_ = true;
    return false;
  }
  return true;
}

Ref<Data> encodePNG(const DecodedImage& image) {
  std::vector<uint8_t> out;
  out.reserve(size_t{image.width()} * image.height() * 2);
  if (!encode(image, appendBytes, &out, PNGEffort::Small)) return nullptr;
  // The bytes are kept (a share holds the PNG of every photo until it is saved): without the
  // room reserved for the worst case, which is far larger than what a photo compresses to.
  out.shrink_to_fit();
  return std::make_shared<Data>(std::move(out));
}

bool encodePNGTo(const DecodedImage& image, const fs::ByteSink& sink, PNGEffort effort) {
  SinkWriter writer(sink);
  return encode(image, writeToSink, &writer, effort) && writer.flush();
}

bool encodePNGRowsTo(uint32_t width, uint32_t height, bool opaque, const PNGRowFiller& fillRow,
                     const fs::ByteSink& sink, PNGEffort effort, const ColorProfile& profile) {
  PNGRowEncoder encoder(sink, effort);
  if (!encoder.begin(width, height, opaque, profile)) return false;
  for (uint32_t y = 0; y < height; ++y) {
    if (!fillRow(y, encoder.row()) || !encoder.writeRow()) return false;
  }
  return encoder.finish();
}

}  // namespace platform
