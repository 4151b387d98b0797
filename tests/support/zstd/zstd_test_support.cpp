// Helpers for the decoder tests; see zstd_test_support.h.
#include "support/zstd/zstd_test_support.h"

#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_c_targetCBlockSize (an enum value only)
#include <zstd.h>

#include <cstdio>
#include <stdexcept>

namespace zstd::testing {

// Drives the streaming decoder over a byte buffer and produces buffers to feed it: hand-made
// frames, repeatable sample data and libzstd output. A frame is built front to back in one vector:
// a header first, then blocks appended to it. Literals and sequences sections are built separately
// beforehand, because the block header in front of them holds their combined size. The checksum
// argument of the header builders only sets a flag, so the caller appends the checksum bytes. The
// decode loop calls the decoder at least once, even for empty input, and continues past a zero
// result while input remains.
Decoded streamDecode(const Bytes& input, std::size_t outputChunk, std::size_t inputStep) {
  Decoded decoded;
  zstdDecompressionContext* context = zstdCreateDecompressionStream();
  // At least one byte is allocated so that data() points at real storage, while the descriptor
  // below still offers the decoder the requested capacity of zero.
  Bytes chunk(outputChunk == 0 ? 1 : outputChunk);
  std::size_t position = 0;
  std::size_t idle = 0;
  for (;;) {
    // Comparing the remaining length rather than position + inputStep keeps the default step, the
    // largest size_t, from wrapping around.
    const std::size_t end =
        input.size() - position < inputStep ? input.size() : position + inputStep;
    zstdInputDescriptor in{input.data(), end, position};
    zstdOutputDescriptor out{chunk.data(), outputChunk, 0};
    decoded.result = zstdDecompressStream(context, &out, &in);
    decoded.output.insert(decoded.output.end(), chunk.begin(), chunk.begin() + out.position);
    const bool progress = in.position != position || out.position != 0;
    position = in.position;
    if (zstdIsErrorCode(decoded.result)) break;
    if (position == input.size() && decoded.result == 0) break;
    // Only consecutive calls that neither consume nor produce count as idle; a single byte either
    // way resets the count.
    idle = progress ? 0 : idle + 1;
    if (idle > 20) break;  // the decoder reports a stall after 16; this only bounds a faulty one
  }
  zstdFreeDecompressionContext(context);
  return decoded;
}

// Bits are stored from the highest of the low `bits` bits downwards, and anything above them in
// value is ignored. add(5, 3) stores 1, 0, 1, and a width of 0 stores nothing.
void BackwardBitWriter::add(std::uint64_t value, unsigned bits) {
  for (unsigned i = bits; i-- > 0;) bits_.push_back(((value >> i) & 1) != 0);
}

// The marker sits just above the first value read, so a reader starting at the end of the stream
// can find where the data begins. After add(5, 3) the result is the single byte 0x0D: marker 1,
// then 101. Eight stored bits need a second byte holding only the marker, and an empty writer
// gives 0x01.
Bytes BackwardBitWriter::finish() const {
  // As a number, the stream is: marker bit, then the values in reading order from the top down.
  const std::size_t total = bits_.size() + 1;
  Bytes out((total + 7) / 8, 0);
  for (std::size_t i = 0; i < bits_.size(); ++i) {
    const std::size_t bit = bits_.size() - 1 - i;  // position from the least significant end
    if (bits_[i]) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  out[bits_.size() / 8] |= static_cast<std::uint8_t>(1u << (bits_.size() % 8));
  return out;
}

void appendLE32(Bytes* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Picks the shortest size field that fits. The flag goes into the top two bits of the descriptor,
// and 0x20 marks a single segment, which has no window descriptor byte.
Bytes frameHeader(std::uint64_t contentSize, bool checksum) {
  Bytes out;
  appendLE32(&out, 0xFD2FB528u);
  std::uint8_t flag;
  unsigned bytes;
  if (contentSize < 256) {
    flag = 0, bytes = 1;
  } else if (contentSize < 65536 + 256) {
    flag = 1, bytes = 2;
    // The two-byte form stores the size less 256, which stretches its range to 65791. A size of
    // 300 is stored as 44, bytes 2C 00.
    contentSize -= 256;
  } else if (contentSize <= 0xFFFFFFFFu) {
    flag = 2, bytes = 4;
  } else {
    flag = 3, bytes = 8;
  }
  out.push_back(static_cast<std::uint8_t>((flag << 6) | 0x20 | (checksum ? 0x04 : 0)));
  for (unsigned i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(contentSize >> (8 * i)));
  return out;
}

Bytes windowedFrameHeader(std::uint8_t windowDescriptor, bool checksum, bool declareContentSize,
                          std::uint64_t contentSize) {
  Bytes out;
  appendLE32(&out, 0xFD2FB528u);
  // 0x80 is size flag 2, a four-byte field, so only the low 32 bits of contentSize are written.
  // The single-segment bit stays clear because a window descriptor follows.
  out.push_back(static_cast<std::uint8_t>((declareContentSize ? 0x80 : 0) | (checksum ? 0x04 : 0)));
  out.push_back(windowDescriptor);
  if (declareContentSize) appendLE32(&out, static_cast<std::uint32_t>(contentSize));
  return out;
}

// Packs 24 bits, little-endian: the last flag in bit 0, the type in bits 1 and 2, the size above
// them. A last compressed block of 5 bytes gives 1 + 4 + 40 = 45, bytes 2D 00 00. The size must
// stay below 2^21, or its top bits are lost.
void appendBlockHeader(Bytes* frame, bool last, unsigned type, std::size_t size) {
  const std::uint32_t header =
      (last ? 1u : 0u) | (type << 1) | static_cast<std::uint32_t>(size << 3);
  frame->push_back(static_cast<std::uint8_t>(header));
  frame->push_back(static_cast<std::uint8_t>(header >> 8));
  frame->push_back(static_cast<std::uint8_t>(header >> 16));
}

namespace {
// Raw/RLE literals section header (type 0 or 1) for `n` literals.
Bytes literalsHeader(unsigned type, std::size_t n) {
  Bytes out;
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>((n << 3) | type));
  } else if (n < 4096) {
    // Twelve bits of size: the low four share the first byte with the format bits, the rest fill
    // the second. 100 raw literals give 44 06.
    out.push_back(static_cast<std::uint8_t>(((n & 15) << 4) | (1 << 2) | type));
    out.push_back(static_cast<std::uint8_t>(n >> 4));
  } else {
    // Twenty bits of size, so n must stay below 1048576. 5000 raw literals give 8C 38 01.
    out.push_back(static_cast<std::uint8_t>(((n & 15) << 4) | (3 << 2) | type));
    out.push_back(static_cast<std::uint8_t>(n >> 4));
    out.push_back(static_cast<std::uint8_t>(n >> 12));
  }
  return out;
}
}  // namespace

Bytes rawLiterals(const Bytes& literals) {
  Bytes out = literalsHeader(0, literals.size());
  out.insert(out.end(), literals.begin(), literals.end());
  return out;
}

Bytes rleLiterals(std::uint8_t value, std::size_t n) {
  Bytes out = literalsHeader(1, n);
  out.push_back(value);
  return out;
}

Bytes rleSequences(std::size_t count, unsigned llCode, unsigned ofCode, unsigned mlCode,
                   const Bytes& bitstream, unsigned modes) {
  Bytes out;
  if (count < 128) {
    out.push_back(static_cast<std::uint8_t>(count));
  } else if (count < 0x7F00) {
    // The first byte runs from 128 to 254 here, which leaves 255 free to announce the longer form.
    // A count of 300 gives 81 2C.
    out.push_back(static_cast<std::uint8_t>((count >> 8) + 128));
    out.push_back(static_cast<std::uint8_t>(count));
  } else {
    out.push_back(0xFF);
    // The count is stored less 0x7F00 in two bytes, low byte first, so the largest that fits is
    // 98047.
    out.push_back(static_cast<std::uint8_t>(count - 0x7F00));
    out.push_back(static_cast<std::uint8_t>((count - 0x7F00) >> 8));
  }
  // With no sequences the section ends after its count byte; modes, codes and bitstream are all
  // left out.
  if (count == 0) return out;
  const unsigned m = modes != 0 ? modes : 0x54;  // RLE, RLE, RLE
  out.push_back(static_cast<std::uint8_t>(m));
  // A code byte is written only for a field whose two mode bits are 1, in the order literal
  // length, offset, match length. With modes 0x10 only ofCode is written.
  if (((m >> 6) & 3) == 1) out.push_back(static_cast<std::uint8_t>(llCode));
  if (((m >> 4) & 3) == 1) out.push_back(static_cast<std::uint8_t>(ofCode));
  if (((m >> 2) & 3) == 1) out.push_back(static_cast<std::uint8_t>(mlCode));
  out.insert(out.end(), bitstream.begin(), bitstream.end());
  return out;
}

void appendCompressedBlock(Bytes* frame, bool last, const Bytes& literals, const Bytes& sequences) {
  appendBlockHeader(frame, last, 2, literals.size() + sequences.size());
  frame->insert(frame->end(), literals.begin(), literals.end());
  frame->insert(frame->end(), sequences.begin(), sequences.end());
}

namespace {
std::uint32_t next(std::uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  // The low bits of a generator modulo 2^32 repeat after short periods, so they are dropped and 24
  // bits are returned.
  return *state >> 8;
}
}  // namespace

Bytes textData(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {
      "the",   "decoder", "frame",   "block",    "window", "literal", "sequence", "offset", "match",
      "table", "stream",  "of",      "and",      "a",      "to",      "is",       "in",     "with",
      "zstd",  "bytes",   "huffman", "checksum", "output", "input",   "\n",       ", ",     ". "};
  Bytes out;
  out.reserve(size);
  std::uint32_t state = seed;
  while (out.size() < size) {
    const char* word = kWords[next(&state) % (sizeof kWords / sizeof kWords[0])];
    // The last word is cut where the size is reached, so the result has exactly `size` bytes.
    for (const char* p = word; *p != 0 && out.size() < size; ++p)
      out.push_back(static_cast<std::uint8_t>(*p));
    if (out.size() < size) out.push_back(' ');
  }
  return out;
}

Bytes randomData(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t state = seed;
  for (auto& b : out) b = static_cast<std::uint8_t>(next(&state));
  return out;
}

Bytes oracleCompress(const Bytes& input, const OracleParameters& p) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, p.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, p.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, p.contentSize ? 1 : 0);
  if (p.windowLog != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, p.windowLog);
  if (p.targetBlockSize != 0) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_targetCBlockSize, p.targetBlockSize);
  }
  // With room for the worst case, one call with ZSTD_e_end can finish the frame.
  Bytes out(ZSTD_compressBound(input.size()));
  // Streaming compression leaves the content size out when asked to.
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  const std::size_t r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  // A non-zero result that is no error means output is still waiting to be flushed, so the frame
  // would be incomplete. The context is already freed before the throw.
  if (ZSTD_isError(r) || r != 0) throw std::runtime_error("oracle compression failed");
  out.resize(o.pos);
  return out;
}

std::string hex(const Bytes& bytes) {
  std::string s;
  // Two digits and the terminator fit in the buffer.
  char buf[4];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

}  // namespace zstd::testing
