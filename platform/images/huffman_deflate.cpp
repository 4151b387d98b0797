// See huffman_deflate.h. The stream as RFC 1950 and 1951 lay it out: each block a dynamic-Huffman
// block of literals (or stored, where that is shorter), its code built from the block's own counts.
#include "platform/images/huffman_deflate.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// A block's bytes: the most a stored block holds, which a block falls back to.
constexpr size_t kBlockBytes = 65535;
constexpr int kLiterals = 257;  // the byte values and the end of the block (256)
constexpr int kEndOfBlock = 256;
constexpr int kDistances = 2;   // none is used; two of one bit make a complete code, as every inflater wants
constexpr int kLengthCodes = 19;
constexpr int kMostCodeBits = 15;
constexpr int kMostLengthCodeBits = 7;
// Where a block head's code lengths of the code lengths go (RFC 1951, 3.2.7).
constexpr uint8_t kLengthCodeOrder[kLengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/// The bits of the stream, least significant first, in a 64-bit accumulator written out 32 bits at
/// a time. The caller has room for all of them (huffmanOnlyZlibBound).
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  /// `count` bits (at most 31 past what is held, which is under 32 between calls).
  void put(uint64_t bits, int count) {
    held_ |= bits << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<uint8_t>(held_ >> (8 * i));
      held_ >>= 32;
      filled_ -= 32;
    }
  }
  /// Pads to a whole byte and writes what is held.
  void align() {
    while (filled_ > 0) {
      out_[at_++] = static_cast<uint8_t>(held_);
      held_ >>= 8;
      filled_ = std::max(0, filled_ - 8);
    }
  }
  void bytes(const uint8_t* from, size_t count) {
    std::memcpy(out_ + at_, from, count);
    at_ += count;
  }
  [[nodiscard]] size_t written() const { return at_; }
  [[nodiscard]] uint64_t bitsWritten() const { return uint64_t{at_} * 8 + static_cast<uint64_t>(filled_); }

 private:
  uint8_t* out_;
  size_t at_ = 0;
  uint64_t held_ = 0;
  int filled_ = 0;
};

/// Code lengths of at most `limit` bits for `count` symbols (at most kLiterals) of counts `freq`
/// (0: unused, length 0): a Huffman code built over the counts, which are halved (those in use kept
/// at least 1) until its longest code fits. Fewer than two symbols in use get two codes of one bit
/// (another symbol made up), as a code must be complete.
void codeLengths(const uint32_t* freq, int count, int limit, uint8_t* lengths) {
  uint32_t counts[kLiterals];
  std::copy(freq, freq + count, counts);
  std::fill(lengths, lengths + count, uint8_t{0});
  int symbols[kLiterals];
  int used = 0;
  for (int s = 0; s < count; ++s) {
    if (counts[s] != 0) symbols[used++] = s;
  }
  if (used < 2) {
    const int first = used == 1 ? symbols[0] : 0;
    lengths[first] = 1;
    lengths[first == 0 ? 1 : 0] = 1;
    return;
  }
  for (;;) {
    std::sort(symbols, symbols + used, [&](int a, int b) { return counts[a] != counts[b] ? counts[a] < counts[b] : a < b; });
    // The two queues: the leaves by count, then the joined nodes in the order made (their counts
    // never fall). Nodes 0..used-1 are the leaves, used.. the joined ones.
    uint64_t weight[2 * kLiterals];
    int parent[2 * kLiterals];
    for (int i = 0; i < used; ++i) weight[i] = counts[symbols[i]];
    int leaf = 0, joined = used, made = used;
    const auto smallest = [&] {
      if (leaf < used && (joined == made || weight[leaf] <= weight[joined])) return leaf++;
      return joined++;
    };
    while (made < 2 * used - 1) {
      const int a = smallest();
      const int b = smallest();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
      ++made;
    }
    int depth[2 * kLiterals];
    depth[made - 1] = 0;
    int longest = 0;
    for (int node = made - 2; node >= 0; --node) {
      depth[node] = depth[parent[node]] + 1;
      if (node < used) longest = std::max(longest, depth[node]);
    }
    if (longest <= limit) {
      for (int i = 0; i < used; ++i) lengths[symbols[i]] = static_cast<uint8_t>(depth[i]);
      return;
    }
    for (int i = 0; i < used; ++i) counts[symbols[i]] = std::max<uint32_t>(1, counts[symbols[i]] / 2);
  }
}

/// The canonical codes of `lengths`, their bits reversed (the stream takes a code's first bit first).
void canonicalCodes(const uint8_t* lengths, int count, uint16_t* codes) {
  int perLength[kMostCodeBits + 1] = {};
  for (int s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  int next[kMostCodeBits + 2] = {};
  for (int bits = 1, code = 0; bits <= kMostCodeBits; ++bits) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < count; ++s) {
    const int bits = lengths[s];
    if (bits == 0) {
      codes[s] = 0;
      continue;
    }
    const int code = next[bits]++;
    int reversed = 0;
    for (int i = 0; i < bits; ++i) reversed |= ((code >> i) & 1) << (bits - 1 - i);
    codes[s] = static_cast<uint16_t>(reversed);
  }
}

/// One symbol of the code lengths' run-length coding and its extra bits.
struct LengthSymbol {
  uint8_t symbol;
  uint8_t extra;
};

/// The run-length coding of `lengths` (RFC 1951's 16, 17 and 18 for runs); its symbols' count.
int runLengths(const uint8_t* lengths, int count, LengthSymbol* out) {
  int n = 0;
  for (int i = 0; i < count;) {
    const uint8_t length = lengths[i];
    int run = 1;
    while (i + run < count && lengths[i + run] == length) ++run;
    i += run;
    if (length == 0) {
      while (run >= 11) {
        const int r = std::min(run, 138);
        out[n++] = {18, static_cast<uint8_t>(r - 11)};
        run -= r;
      }
      if (run >= 3) {
        out[n++] = {17, static_cast<uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      out[n++] = {length, 0};
      --run;
      while (run >= 3) {
        const int r = std::min(run, 6);
        out[n++] = {16, static_cast<uint8_t>(r - 3)};
        run -= r;
      }
    }
    while (run-- > 0) out[n++] = {length, 0};
  }
  return n;
}

constexpr int extraBitsOf(uint8_t symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0; }

uint32_t adler32(const uint8_t* in, size_t bytes) {
  constexpr uint32_t kBase = 65521;
  constexpr size_t kMostBeforeReduce = 5552;  // the most bytes before the sums could overflow 32 bits
  uint32_t a = 1, b = 0;
  while (bytes > 0) {
    const size_t n = std::min(bytes, kMostBeforeReduce);
    for (size_t i = 0; i < n; ++i) {
      a += in[i];
      b += a;
    }
    a %= kBase;
    b %= kBase;
    in += n;
    bytes -= n;
  }
  return (b << 16) | a;
}

/// Writes one block of `bytes` bytes (the last when `last`): Huffman-coded, or stored when that is
/// no longer.
void writeBlock(BitWriter& w, const uint8_t* in, size_t bytes, bool last) {
  uint32_t freq[4][kLiterals] = {};
  size_t i = 0;
  for (; i + 4 <= bytes; i += 4) {
    ++freq[0][in[i]];
    ++freq[1][in[i + 1]];
    ++freq[2][in[i + 2]];
    ++freq[3][in[i + 3]];
  }
  for (; i < bytes; ++i) ++freq[0][in[i]];
  for (int s = 0; s < 256; ++s) freq[0][s] += freq[1][s] + freq[2][s] + freq[3][s];
  freq[0][kEndOfBlock] = 1;

  uint8_t lengths[kLiterals + kDistances];
  codeLengths(freq[0], kLiterals, kMostCodeBits, lengths);
  lengths[kLiterals] = lengths[kLiterals + 1] = 1;
  LengthSymbol runs[kLiterals + kDistances];
  const int runCount = runLengths(lengths, kLiterals + kDistances, runs);
  uint32_t lengthFreq[kLengthCodes] = {};
  for (int r = 0; r < runCount; ++r) ++lengthFreq[runs[r].symbol];
  uint8_t lengthLengths[kLengthCodes];
  codeLengths(lengthFreq, kLengthCodes, kMostLengthCodeBits, lengthLengths);
  int sent = kLengthCodes;
  while (sent > 4 && lengthLengths[kLengthCodeOrder[sent - 1]] == 0) --sent;

  uint64_t huffmanBits = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(sent);
  for (int r = 0; r < runCount; ++r) huffmanBits += lengthLengths[runs[r].symbol] + extraBitsOf(runs[r].symbol);
  for (int s = 0; s < kLiterals; ++s) huffmanBits += uint64_t{freq[0][s]} * lengths[s];
  const uint64_t padding = (8 - (w.bitsWritten() + 3) % 8) % 8;
  const uint64_t storedBits = 3 + padding + 32 + 8 * uint64_t{bytes};

  if (storedBits <= huffmanBits) {
    w.put(last ? 1 : 0, 3);  // BFINAL, stored
    w.align();
    const uint8_t head[4] = {static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(~bytes),
                             static_cast<uint8_t>(~bytes >> 8)};
    w.bytes(head, sizeof head);
    w.bytes(in, bytes);
    return;
  }
  w.put((last ? 1 : 0) | (2 << 1), 3);  // BFINAL, dynamic Huffman
  w.put(kLiterals - 257, 5);
  w.put(kDistances - 1, 5);
  w.put(static_cast<uint64_t>(sent - 4), 4);
  for (int k = 0; k < sent; ++k) w.put(lengthLengths[kLengthCodeOrder[k]], 3);
  uint16_t lengthCodes[kLengthCodes];
  canonicalCodes(lengthLengths, kLengthCodes, lengthCodes);
  for (int r = 0; r < runCount; ++r) {
    const uint8_t symbol = runs[r].symbol;
    w.put(lengthCodes[symbol], lengthLengths[symbol]);
    if (const int extra = extraBitsOf(symbol)) w.put(runs[r].extra, extra);
  }
  uint16_t codes[kLiterals];
  canonicalCodes(lengths, kLiterals, codes);
  // Two codes of at most 15 bits a step: under 32 held, the accumulator takes them.
  i = 0;
  for (; i + 2 <= bytes; i += 2) {
    const uint8_t a = in[i], b = in[i + 1];
    w.put(codes[a] | (uint64_t{codes[b]} << lengths[a]), lengths[a] + lengths[b]);
  }
  if (i < bytes) w.put(codes[in[i]], lengths[in[i]]);
  w.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
}

}  // namespace

size_t huffmanOnlyZlibBound(size_t bytes) {
  const size_t blocks = std::max<size_t>(1, (bytes + kBlockBytes - 1) / kBlockBytes);
  // The header, each block at most stored (its head of 3 bits, padding and 4 bytes), the checksum,
  // and the 32 bits the writer may hold.
  return 2 + bytes + blocks * 6 + 4 + 4;
}

size_t huffmanOnlyZlib(const uint8_t* in, size_t bytes, uint8_t* out, size_t capacity) {
  if (capacity < huffmanOnlyZlibBound(bytes)) return 0;
  // Deflate with a 32 KB window, "fastest" (FLEVEL 0); the header's check makes it a multiple of 31.
  out[0] = 0x78;
  out[1] = 0x01;
  BitWriter w(out + 2);
  if (bytes == 0) {
    w.put(1 | (1 << 1), 3);  // BFINAL, fixed Huffman: the end of the block alone, seven zero bits
    w.put(0, 7);
  }
  for (size_t at = 0; at < bytes; at += kBlockBytes) {
    const size_t n = std::min(kBlockBytes, bytes - at);
    writeBlock(w, in + at, n, at + n == bytes);
  }
  w.align();
  size_t length = 2 + w.written();
  const uint32_t check = adler32(in, bytes);
  for (int k = 3; k >= 0; --k) out[length++] = static_cast<uint8_t>(check >> (8 * k));
  return length;
}

}  // namespace platform
