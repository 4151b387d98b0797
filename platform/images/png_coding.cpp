// See png_coding.h.
#include "platform/images/png_coding.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/images/codec_libraries.h"
#include "platform/images/huffman_deflate.h"
#include "platform/images/row_scaler.h"

namespace platform {

namespace {

// The filter every row of a picture gets (PNG's filter types) and the deflate, chosen by
// measurement on the pictures the programs write (a 12 MP JPEG's and a 2000 x 2000 WebP's stored
// entries at 1440 pixels, a 1008 x 756 attachment of a photo, smooth gradients, a phone's
// screenshot, noise), each against libpng's adaptive choice of a filter for each row with zlib at
// level 3, whose choice alone took as long as the deflate:
// - deflated whole, Paeth with libdeflate at level 2: files 2-5 % smaller on the photos, a third of
//   the size on the screenshot, in a sixth of the time (libdeflate's level 1, whose matching is
//   weaker, gave files up to 18 % larger; Up lost 10 % on the WebP's picture, Sub 11 % on the JPEG's);
//   Quick (an attachment, shown once) codes the filtered bytes' literals alone, each 64 KB block by
//   a Huffman code of its own (huffman_deflate.h): on the attachment of a photo-like 12 MP JPEG
//   (1008 x 756) 1.434 MB against libdeflate's level 1 1.446 MB and level 2 1.443 MB, in a third
//   of level 1's time; a picture whose literals code to under half its bytes (runs and repeats: a
//   screenshot, where matching wins many times over) is deflated at level 1 too, the shorter kept;
// - deflated as the rows come (zlib, which holds its window and a row), Paeth at zlib's level 3:
//   files 2-3 % larger, in half the time (zlib's run matching, Z_RLE, was faster still but 23 %
//   larger on the JPEG's entry);
// - Fast: no filter, zlib at level 1.
enum Filter : uint8_t { kFilterNone = 0, kFilterPaeth = 4 };
constexpr Filter kWholeFilter = kFilterPaeth;
constexpr Filter kStreamedFilter = kFilterPaeth;
constexpr int kWholeLevel = 2;         // libdeflate's
constexpr int kQuickMatchingLevel = 1; // libdeflate's, Quick on a picture of runs and repeats
constexpr int kStreamedLevel = 3;      // zlib's
constexpr int kFastLevel = 1;          // zlib's, Fast
constexpr int kProfileLevel = 6;       // zlib's, a profile's iCCP chunk (small, written once)
// libdeflate's compressor at level 2 (672 KB measured; at level 1, 200 KB): the largest either takes.
constexpr uint64_t kCompressorBytes = 768 << 10;
constexpr size_t kPieceBytes = 64 * 1024;

// The filter's loop is made for the vector unit: gcc vectorizes it at -O2 only with its cost
// model set so (six times faster on a photo's rows); clang does at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#define KV_VECTORIZED __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define KV_VECTORIZED
#endif

// In 16-bit lanes (every difference of bytes fits): the vector unit does twice the bytes a step of
// what it does in int's 32-bit ones (a 1008 x 756 picture's rows: 1.0 ms against 2.5).
inline uint8_t paeth(int16_t a, int16_t b, int16_t c) {
  const int16_t p = static_cast<int16_t>(b - c);
  const int16_t q = static_cast<int16_t>(a - c);
  const int16_t r = static_cast<int16_t>(p + q);
  const int16_t pa = p < 0 ? static_cast<int16_t>(-p) : p;
  const int16_t pb = q < 0 ? static_cast<int16_t>(-q) : q;
  const int16_t pc = r < 0 ? static_cast<int16_t>(-r) : r;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

KV_VECTORIZED void filterPaeth(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t bytes,
                               size_t pixel, uint8_t* __restrict out) {
  for (size_t i = 0; i < pixel; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
  for (size_t i = pixel; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - pixel], above[i], above[i - pixel]));
  }
}

/// Filters `row` (`bytes` long, `pixel` bytes a pixel; `above` the row before it, null for the
/// first) into `out`: its filter type, then the filtered bytes.
void filterRow(Filter filter, const uint8_t* row, const uint8_t* above, size_t bytes, size_t pixel, uint8_t* out) {
  *out++ = filter;
  if (filter == kFilterNone) {
    std::memcpy(out, row, bytes);
  } else if (above == nullptr) {
    // Paeth over no row predicts from the left alone.
    std::memcpy(out, row, pixel);
    for (size_t i = pixel; i < bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - pixel]);
  } else {
    filterPaeth(row, above, bytes, pixel, out);
  }
}

/// What the encoder writes, gathered into pieces for a sink (a chunk's length, type, data and
/// checksum come one by one, and a piece for each would be a system call for each); a piece of
/// 64 KB or more goes as it is.
class PieceWriter {
 public:
  explicit PieceWriter(const fs::ByteSink& sink) : sink_(sink) { piece_.reserve(kPieceBytes); }
  bool write(const void* bytes, size_t length) {
    const std::string_view part(static_cast<const char*>(bytes), length);
    if (piece_.size() + length > kPieceBytes && !flush()) return false;
    if (length >= kPieceBytes) return sink_(part);
    piece_.append(part);
    return true;
  }
  /// Hands over what is gathered; false when the sink refused it.
  bool flush() {
    const bool taken = piece_.empty() || sink_(piece_);
    piece_.clear();
    return taken;
  }
  const fs::ByteSink& sink() const { return sink_; }

 private:
  const fs::ByteSink& sink_;
  std::string piece_;
};

void putBigEndian(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

/// PNG's chunks written through a PieceWriter, their checksums by zlib's crc32.
class ChunkWriter {
 public:
  ChunkWriter(PieceWriter& out, const codecs::ZLib& z) : out_(out), z_(z) {}
  bool start(const char (&type)[5], uint32_t length) {
    uint8_t head[8];
    putBigEndian(head, length);
    std::memcpy(head + 4, type, 4);
    crc_ = z_.crc(0, head + 4, 4);
    return out_.write(head, sizeof head);
  }
  bool data(const uint8_t* bytes, size_t length) {
    crc_ = z_.crc(crc_, bytes, length);
    return out_.write(bytes, length);
  }
  bool end() {
    uint8_t crc[4];
    putBigEndian(crc, static_cast<uint32_t>(crc_));
    return out_.write(crc, sizeof crc);
  }
  bool chunk(const char (&type)[5], const uint8_t* bytes, uint32_t length) {
    return start(type, length) && data(bytes, length) && end();
  }
  /// The checksum of a chunk whose type and data are given in one buffer.
  uLong crcOf(const uint8_t* typeAndData, size_t length) const { return z_.crc(0, typeAndData, length); }

 private:
  PieceWriter& out_;
  const codecs::ZLib& z_;
  uLong crc_ = 0;
};

/// zlib's deflate stream, ended whatever happens.
struct ZStream {
  explicit ZStream(const codecs::ZLib& lib) : z(lib) {}
  ~ZStream() {
    if (open) z.endDeflate(&stream);
  }
  bool init(int level, int strategy) {
    stream = z_stream{};
    open = z.initDeflate(&stream, level, Z_DEFLATED, 15, 8, strategy) == Z_OK;
    return open;
  }
  const codecs::ZLib& z;
  z_stream stream{};
  bool open = false;
};

/// Deflates the profile of `size` bytes read through `read`, a piece at a time, as an iCCP chunk
/// holds it, handing each piece of what comes out to `take` (false: stop); false when zlib, `read`
/// (`unread` then set) or `take` fails.
template <class Take>
bool deflateProfile(const codecs::ZLib& z, uint64_t size, const ColorProfileReader& read, const Take& take,
                    bool& unread) {
  ZStream deflater(z);
  if (!deflater.init(kProfileLevel, Z_DEFAULT_STRATEGY)) return false;
  auto in = std::make_unique<uint8_t[]>(kPieceBytes);
  auto out = std::make_unique<uint8_t[]>(kPieceBytes);
  z_stream& stream = deflater.stream;
  uint64_t at = 0;
  for (;;) {
    if (stream.avail_in == 0 && at < size) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - at));
      if (!read(at, n, in.get())) {
        unread = true;
        return false;
      }
      at += n;
      stream.next_in = in.get();
      stream.avail_in = static_cast<uInt>(n);
    }
    stream.next_out = out.get();
    stream.avail_out = kPieceBytes;
    const int result = z.runDeflate(&stream, at == size ? Z_FINISH : Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
    const size_t made = kPieceBytes - stream.avail_out;
    if (made != 0 && !take(out.get(), made)) return false;
    if (result == Z_STREAM_END) return true;
  }
}

/// Writes the profile of `size` bytes read through `read` (one littlecms can use, so one every
/// reader takes: color_profile.h) in an iCCP chunk, deflated a piece at a time as the chunk is
/// written, never held whole, deflated or not (a JPEG's is read from its file as it is written). A
/// chunk's length comes before its data, so the profile is deflated twice, the first time only to
/// count what comes out (zlib gives the same both times). A profile zlib cannot deflate is left
/// out; false when its bytes cannot be read, the sink refuses a piece or the second deflate fails.
bool writeICCP(ChunkWriter& chunks, const codecs::ZLib& z, uint64_t size, const ColorProfileReader& read) {
  static constexpr uint8_t kName[13] = {'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};  // and method 0
  uint64_t length = sizeof kName;
  bool unread = false;
  if (size > UINT32_MAX || !deflateProfile(z, size, read, [&](const uint8_t*, size_t n) {
        length += n;
        return true;
      }, unread) || length > 0x7FFFFFFFu) {
    return !unread;
  }
  return chunks.start("iCCP", static_cast<uint32_t>(length)) && chunks.data(kName, sizeof kName) &&
         deflateProfile(z, size, read, [&](const uint8_t* bytes, size_t n) { return chunks.data(bytes, n); }, unread) &&
         chunks.end();
}

bool isOpaque(const std::vector<uint8_t>& rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;
  }
  return true;
}

/// libdeflate's compressor, freed whatever happens.
struct Compressor {
  const codecs::Deflate* lib;
  libdeflate_compressor* compressor;
  ~Compressor() {
    if (compressor != nullptr) lib->freeCompressor(compressor);
  }
};

}  // namespace

uint64_t pngFilteredBytes(uint32_t width, uint32_t height, bool opaque) {
  return uint64_t{height} * (1 + uint64_t{width} * (opaque ? 3 : 4));
}

uint64_t pngSpareBeside(const DecodeBounds& bounds, uint64_t pictureBytes) {
  const uint64_t held = pictureBytes + kProfileRoomBytes;
  return bounds.maxBytes > held ? bounds.maxBytes - held : 0;
}

uint64_t pngFromBitmapBytes(const DecodeBounds& bounds, uint32_t width, uint32_t height, bool opaque) {
  const uint64_t picture = uint64_t{width} * height * 4;
  // Whole when the spare holds it for an opaque picture (the least it may need), counted, unless
  // known opaque, as one with alpha (the most).
  const uint64_t encoder = pngSpareBeside(bounds, picture) >= pngWholeDeflateBytes(width, height, true)
                               ? pngWholeDeflateBytes(width, height, opaque)
                               : PNGRowEncoder::heldBytes(std::max(width, height));
  return picture + encoder;
}

uint64_t pngWholeDeflateBytes(uint32_t width, uint32_t height, bool opaque) {
  const uint64_t filtered = pngFilteredBytes(width, height, opaque);
  // libdeflate's bound: the bytes and some 5 a block of 64 KB stored, and a few of its own.
  return filtered + (filtered + filtered / 8192 * 5 + 64) + kCompressorBytes;
}

struct PNGRowEncoder::State {
  State(const fs::ByteSink& sink, PNGEffort effort, uint64_t spare)
      : writer(sink), effort(effort), spareBytes(spare) {}
  PieceWriter writer;
  PNGEffort effort;
  uint64_t spareBytes;
  const codecs::ZLib* z = nullptr;
  std::unique_ptr<ChunkWriter> chunks;
  Filter filter = kFilterNone;
  size_t pixel = 3;
  std::vector<uint8_t> above;  // the row before, as it was filled in
  // Deflated as the rows come: zlib's stream, a row filtered and what comes out.
  std::unique_ptr<ZStream> stream;
  std::vector<uint8_t> filtered;
  std::unique_ptr<uint8_t[]> deflated;
  // Deflated whole: libdeflate, and every row filtered, in turn.
  const codecs::Deflate* deflate = nullptr;
  std::unique_ptr<uint8_t[]> picture;
  size_t pictureBytes = 0, pictureFilled = 0;

  /// Readies zlib's stream to deflate the rows as they come (or, its whole deflate's memory not to
  /// be had, the gathered picture); false, `shortOfMemory` set, when zlib or its piece cannot be had.
  bool startStream(int level) {
    stream.reset(new (std::nothrow) ZStream(*z));
    deflated.reset(new (std::nothrow) uint8_t[kPieceBytes]);
    if (!stream || !deflated || !stream->init(level, Z_DEFAULT_STRATEGY)) {
      shortOfMemory = true;
      return false;
    }
    stream->stream.next_out = deflated.get();
    stream->stream.avail_out = kPieceBytes;
    return true;
  }
  /// Whether what failed was memory that could not be had.
  bool shortOfMemory = false;

  /// Hands what zlib gave as an IDAT chunk; false when the sink refused it.
  bool writeDeflated() {
    const size_t length = kPieceBytes - stream->stream.avail_out;
    stream->stream.next_out = deflated.get();
    stream->stream.avail_out = kPieceBytes;
    return length == 0 || chunks->chunk("IDAT", deflated.get(), static_cast<uint32_t>(length));
  }
  /// Deflates `length` bytes (Z_NO_FLUSH, or Z_FINISH for the end) into IDAT chunks.
  bool deflateStreamed(const uint8_t* bytes, size_t length, int flush) {
    z_stream& s = stream->stream;
    s.next_in = const_cast<Bytef*>(bytes);
    s.avail_in = static_cast<uInt>(length);
    for (;;) {
      const int result = z->runDeflate(&s, flush);
      if (result == Z_STREAM_END) return writeDeflated();
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      if (s.avail_out == 0) {
        if (!writeDeflated()) return false;
        continue;
      }
      if (s.avail_in == 0 && flush == Z_NO_FLUSH) return true;
      if (result == Z_BUF_ERROR) return false;
    }
  }
  /// Deflates the gathered picture whole and writes it as one IDAT chunk, then the end.
  bool deflateWhole() {
    // Quick: its literals alone (huffman_deflate.h), which needs no compressor.
    const bool quick = effort == PNGEffort::Quick;
    Compressor c{deflate, quick ? nullptr : deflate->allocCompressor(kWholeLevel)};
    const size_t bound = quick                    ? huffmanOnlyZlibBound(pictureBytes)
                         : c.compressor != nullptr ? deflate->zlibCompressBound(c.compressor, pictureBytes)
                                                   : 0;
    // The chunk's length and type, the deflated bytes, its checksum and the end chunk, in one
    // buffer handed over in one piece (a PNG held in memory grows once, to its size).
    static constexpr uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::unique_ptr<uint8_t[]> out(quick || c.compressor != nullptr ? new (std::nothrow) uint8_t[8 + bound + 4 + sizeof kEnd]
                                                                    : nullptr);
    if (!out) {
      // libdeflate's memory not to be had: the gathered rows deflated by zlib as a stream, which
      // holds far less.
      static constexpr uint8_t kNone[1] = {0};
      const bool done = startStream(kStreamedLevel) && deflateStreamed(picture.get(), pictureBytes, Z_NO_FLUSH);
      picture.reset();
      return done && deflateStreamed(kNone, 0, Z_FINISH) && chunks->chunk("IEND", kNone, 0) && writer.flush();
    }
    size_t length = quick ? huffmanOnlyZlib(picture.get(), pictureBytes, out.get() + 8, bound)
                          : deflate->zlibCompress(c.compressor, picture.get(), pictureBytes, out.get() + 8, bound);
    if (quick && length != 0 && length < pictureBytes / 2) {
      // Literals that code to under half the rows' bytes come of runs and repeats (a screenshot, a
      // drawing), which matching codes far smaller, and fast: libdeflate's level 1 as well, into
      // the same buffer, kept when it is the shorter (else the literals are coded again).
      Compressor matching{deflate, deflate->allocCompressor(kQuickMatchingLevel)};
      const size_t matched = matching.compressor != nullptr
                                 ? deflate->zlibCompress(matching.compressor, picture.get(), pictureBytes, out.get() + 8, length - 1)
                                 : 0;
      length = matched != 0 ? matched : huffmanOnlyZlib(picture.get(), pictureBytes, out.get() + 8, bound);
    }
    picture.reset();
    if (length == 0 || length > 0x7FFFFFFFu) return false;
    putBigEndian(out.get(), static_cast<uint32_t>(length));
    std::memcpy(out.get() + 4, "IDAT", 4);
    putBigEndian(out.get() + 8 + length, static_cast<uint32_t>(chunks->crcOf(out.get() + 4, 4 + length)));
    std::memcpy(out.get() + 12 + length, kEnd, sizeof kEnd);
    const size_t total = 12 + length + sizeof kEnd;
    return writer.flush() && writer.sink()(std::string_view(reinterpret_cast<const char*>(out.get()), total));
  }
};

PNGRowEncoder::PNGRowEncoder(const fs::ByteSink& sink, PNGEffort effort, uint64_t spareBytes)
    : state_(new State(sink, effort, spareBytes)) {}

PNGRowEncoder::~PNGRowEncoder() { delete state_; }

bool PNGRowEncoder::deflatesWhole() const { return state_->picture != nullptr; }

bool PNGRowEncoder::shortOfMemory() const { return state_->shortOfMemory; }

bool PNGRowEncoder::begin(uint32_t width, uint32_t height, bool opaque, const ColorProfile& profile) {
  if (!profile) return begin(width, height, opaque, 0, nullptr);
  const std::vector<uint8_t>& bytes = *profile;
  return begin(width, height, opaque, bytes.size(), [&bytes](uint64_t offset, size_t count, uint8_t* out) {
    std::memcpy(out, bytes.data() + offset, count);
    return true;
  });
}

bool PNGRowEncoder::begin(uint32_t width, uint32_t height, bool opaque, uint64_t profileSize,
                          const ColorProfileReader& readProfile) {
  State& s = *state_;
  const auto fail = [&] {
    failed_ = true;
    return false;
  };
  if (failed_ || !row_.empty() || width == 0 || height == 0 ||
      uint64_t{width} * height > DecodedImage::kMaxPixels) {
    return fail();
  }
  s.z = codecs::zlib();
  if (s.z == nullptr) return fail();
  s.chunks = std::make_unique<ChunkWriter>(s.writer, *s.z);
  // The header and the profile first: the profile's deflater is let go before the picture's is had.
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t header[13];
  putBigEndian(header, width);
  putBigEndian(header + 4, height);
  header[8] = 8;                 // bits a sample
  header[9] = opaque ? 2 : 6;    // RGB, RGBA
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filtering, not interlaced
  if (!s.writer.write(kSignature, sizeof kSignature) || !s.chunks->chunk("IHDR", header, sizeof header) ||
      (profileSize != 0 && !writeICCP(*s.chunks, *s.z, profileSize, readProfile))) {
    return fail();
  }
  s.pixel = opaque ? 3 : 4;
  const size_t rowBytes = size_t{width} * s.pixel;
  if (s.effort != PNGEffort::Fast && s.spareBytes >= pngWholeDeflateBytes(width, height, opaque)) {
    s.deflate = codecs::deflate();  // null (no libdeflate): deflated as the rows come
  }
  if (s.deflate != nullptr) {
    s.filter = kWholeFilter;
    s.pictureBytes = size_t{height} * (1 + rowBytes);
    s.picture.reset(new (std::nothrow) uint8_t[s.pictureBytes]);
    if (!s.picture) s.deflate = nullptr;  // its memory not to be had: deflated as the rows come
    populatePages(s.picture.get(), s.pictureBytes);  // every byte of it written as the rows come
  }
  if (s.deflate == nullptr) {
    s.filter = s.effort == PNGEffort::Fast ? kFilterNone : kStreamedFilter;
    if (!s.startStream(s.effort == PNGEffort::Fast ? kFastLevel : kStreamedLevel)) return fail();
    s.filtered.resize(1 + rowBytes);
  }
  if (s.filter != kFilterNone) s.above.resize(rowBytes);
  width_ = width;
  height_ = height;
  opaque_ = opaque;
  row_.resize(rowBytes);
  return true;
}

bool PNGRowEncoder::writeRow() {
  State& s = *state_;
  if (failed_ || row_.empty() || rows_ >= height_) {
    failed_ = true;
    return false;
  }
  const uint8_t* above = rows_ == 0 ? nullptr : s.above.data();
  if (s.picture) {
    filterRow(s.filter, row_.data(), above, row_.size(), s.pixel, s.picture.get() + s.pictureFilled);
    s.pictureFilled += 1 + row_.size();
  } else {
    filterRow(s.filter, row_.data(), above, row_.size(), s.pixel, s.filtered.data());
    if (!s.deflateStreamed(s.filtered.data(), s.filtered.size(), Z_NO_FLUSH)) {
      failed_ = true;
      return false;
    }
  }
  if (!s.above.empty()) s.above.swap(row_);  // the row just written is the next one's above
  ++rows_;
  return true;
}

bool PNGRowEncoder::writeRGBA(const uint8_t* rgba) {
  if (failed_ || row_.empty()) return writeRow();
  if (opaque_) {
    uint8_t* out = row_.data();
    for (uint32_t x = 0; x < width_; ++x, rgba += 4, out += 3) std::memcpy(out, rgba, 3);
  } else {
    std::memcpy(row_.data(), rgba, row_.size());
  }
  return writeRow();
}

bool PNGRowEncoder::finish() {
  State& s = *state_;
  static constexpr uint8_t kNone[1] = {0};
  bool done = !failed_ && !row_.empty() && rows_ == height_;
  if (done && s.picture) {
    done = s.deflateWhole();
  } else if (done) {
    done = s.deflateStreamed(kNone, 0, Z_FINISH) && s.chunks->chunk("IEND", kNone, 0) && s.writer.flush();
  }
  failed_ = !done;
  return done;
}

namespace {

/// Encodes `image` through a PNGRowEncoder into `sink`; false on any failure.
bool encode(const DecodedImage& image, const fs::ByteSink& sink, PNGEffort effort, uint64_t spareBytes) {
  const uint32_t width = image.width();
  const std::vector<uint8_t>& rgba = image.rgba();
  if (rgba.size() != size_t{width} * image.height() * 4) return false;
  PNGRowEncoder encoder(sink, effort, spareBytes);
  if (!encoder.begin(width, image.height(), isOpaque(rgba), image.colorProfile())) return false;
  for (uint32_t y = 0; y < image.height(); ++y) {
    if (!encoder.writeRGBA(rgba.data() + size_t{y} * width * 4)) return false;
  }
  return encoder.finish();
}

}  // namespace

Ref<Data> encodePNG(const DecodedImage& image) {
  std::vector<uint8_t> out;
  // The header's chunks come in small pieces, then the deflated picture in one: the bytes grow once
  // to their size, no room beyond it kept (a share holds the PNG of every photo until it is saved).
  const bool encoded = encode(
      image,
      [&](std::string_view piece) {
        if (out.size() + piece.size() > out.capacity()) out.reserve(out.size() + piece.size());
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
      },
      PNGEffort::Small, kPNGSpareUnbounded);
  if (!encoded) return nullptr;
  if (out.capacity() > out.size() + out.size() / 16) out.shrink_to_fit();
  return std::make_shared<Data>(std::move(out));
}

bool encodePNGTo(const DecodedImage& image, const fs::ByteSink& sink, PNGEffort effort, uint64_t spareBytes) {
  return encode(image, sink, effort, spareBytes);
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
