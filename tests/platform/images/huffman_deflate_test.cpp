#include "platform/images/huffman_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::huffmanOnlyZlib;
using platform::huffmanOnlyZlibBound;

/// The stream written for `in`, checked by zlib's inflater (header, blocks, checksum): the bytes
/// it gives back; empty, with a failure, when it refuses the stream.
std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& in, size_t* written = nullptr) {
  std::vector<uint8_t> stream(huffmanOnlyZlibBound(in.size()));
  const size_t n = huffmanOnlyZlib(in.data(), in.size(), stream.data(), stream.size());
  EXPECT_GT(n, 0u);
  if (written != nullptr) *written = n;
  std::vector<uint8_t> back(in.size() + 16);
  uLongf length = back.size();
  const int result = ::uncompress(back.data(), &length, stream.data(), n);
  EXPECT_EQ(result, Z_OK);
  back.resize(result == Z_OK ? length : 0);
  return back;
}

// Every kind of block reads back byte for byte through zlib: empty input, one byte, one value
// throughout (a code of one symbol and the end), noise (stored, shorter than any code), sparse
// and skewed bytes, sizes on and about the 65,535-byte block edge, and counts in a Fibonacci
// sequence, whose Huffman code runs past 15 bits and must be cut to it.
TEST(HuffmanOnlyZlib, EveryKindOfBlockReadsBackThroughZlib) {
  std::mt19937 random(206);
  std::vector<uint8_t> fibonacci;
  for (uint64_t symbol = 0, a = 1, b = 1; symbol < 28; ++symbol, b += a, a = b - a) fibonacci.insert(fibonacci.end(), a, static_cast<uint8_t>(symbol));
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases{{"empty", {}}, {"one byte", {42}}, {"fibonacci counts", fibonacci}};
  for (const size_t size : {size_t{2}, size_t{3000}, size_t{65534}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    std::vector<uint8_t> same(size, 7), noise(size), sparse(size), skewed(size);
    std::exponential_distribution<> spread(0.08);
    for (size_t i = 0; i < size; ++i) {
      noise[i] = static_cast<uint8_t>(random());
      sparse[i] = random() % 50 == 0 ? static_cast<uint8_t>(random()) : 0;
      skewed[i] = static_cast<uint8_t>(std::min(255.0, spread(random)));
    }
    const std::string at = " of " + std::to_string(size);
    cases.push_back({"one value" + at, same});
    cases.push_back({"noise" + at, noise});
    cases.push_back({"sparse" + at, sparse});
    cases.push_back({"skewed" + at, skewed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t written = 0;
    EXPECT_TRUE(roundTrip(c.bytes, &written) == c.bytes);
    EXPECT_LE(written, huffmanOnlyZlibBound(c.bytes.size()));
    // The fastest compression named in the header, as a zlib header checks.
    std::vector<uint8_t> stream(huffmanOnlyZlibBound(c.bytes.size()));
    ASSERT_GT(huffmanOnlyZlib(c.bytes.data(), c.bytes.size(), stream.data(), stream.size()), 0u);
    EXPECT_EQ(stream[0], 0x78);
    EXPECT_EQ(stream[1] >> 6, 0);
    EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
  }
}

// Skewed bytes come out far smaller, noise no larger than stored; and a buffer short of the bound
// is refused, nothing written past it.
TEST(HuffmanOnlyZlib, CodesWhatPaysAndRefusesTooSmallABuffer) {
  std::mt19937 random(7);
  std::vector<uint8_t> skewed(100000), noise(100000);
  std::exponential_distribution<> spread(0.3);
  for (size_t i = 0; i < skewed.size(); ++i) {
    skewed[i] = static_cast<uint8_t>(std::min(255.0, spread(random)));
    noise[i] = static_cast<uint8_t>(random());
  }
  size_t skewedBytes = 0, noiseBytes = 0;
  ASSERT_TRUE(roundTrip(skewed, &skewedBytes) == skewed);
  ASSERT_TRUE(roundTrip(noise, &noiseBytes) == noise);
  EXPECT_LT(skewedBytes, skewed.size() / 2);
  EXPECT_LE(noiseBytes, noise.size() + 2 * 5 + 6);  // two stored blocks' heads, the header and checksum

  std::vector<uint8_t> small(huffmanOnlyZlibBound(skewed.size()) - 1 + 8, 0xAB);
  EXPECT_EQ(huffmanOnlyZlib(skewed.data(), skewed.size(), small.data(), small.size() - 8), 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0xAB));
}

}  // namespace
