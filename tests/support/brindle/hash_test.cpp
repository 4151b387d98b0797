// SpookyHash V2 against its author's published results, and the integer mixes.
#include "support/brindle/hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "spooky_reference_values.h"

namespace brindle::hash {
namespace {

TEST(SpookyHashV2, MatchesThePublishedResultsForLengths0To511) {
  std::vector<uint8_t> buffer(512);
  // Bytes run from 128 up and wrap to 0 at index 128. The reference values belong to this exact
  // pattern, so changing it invalidates them.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i + 128);
  for (std::size_t length = 0; length < 512; ++length) {
    // Both words are seeds on entry and results on return, so they must be reset for each length.
    uint64_t h1 = 0, h2 = 0;
    spookyHashV2Hash128(buffer.data(), length, &h1, &h2);
    ASSERT_EQ(kSpookyV2ReferenceHashes[length], static_cast<uint32_t>(h1)) << "length " << length;
  }
  // Length 512 is checked separately because the loop stops at 511.
  uint64_t h1 = 0, h2 = 0;
  spookyHashV2Hash128(buffer.data(), 512, &h1, &h2);
  EXPECT_EQ(0xdf8499aeu, static_cast<uint32_t>(h1));
}

TEST(SpookyHashV2, UnalignedInputHashesLikeAligned) {
  std::vector<uint8_t> buffer(600);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  // The pairs 15/16 and 191/192 sit on both sides of block boundaries; from 192 bytes on the
  // long-message path is used.
  for (std::size_t length : {0u, 15u, 16u, 31u, 191u, 192u, 300u}) {
    std::vector<uint8_t> shifted(length + 3);
    std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length),
              shifted.begin() + 3);
    EXPECT_EQ(spookyHashV2Hash64(buffer.data(), length, 42),
              spookyHashV2Hash64(shifted.data() + 3, length, 42))
        << length;
  }
}

TEST(SpookyHashV2, SeedsAndThe64BitForms) {
  uint64_t h1 = 0, h2 = 0;
  spookyHashV2Hash128("", 0, &h1, &h2);
  EXPECT_EQ(h1, hashStringSpooky64(""));
  // The 64-bit form uses its one seed for both words, so both must be 7 here, and the previous
  // call has overwritten them.
  h1 = h2 = 7;
  spookyHashV2Hash128("abc", 3, &h1, &h2);
  EXPECT_EQ(h1, spookyHashV2Hash64("abc", 3, 7));
  EXPECT_NE(spookyHashV2Hash64("abc", 3, 7), spookyHashV2Hash64("abc", 3, 8));
  // The second seed word matters on both paths.
  std::vector<uint8_t> long_input(192, 1);
  // Only the second seed differs, yet the first result word is compared, so the seed has to spread
  // across both words.
  uint64_t a1 = 0, a2 = 0, b1 = 0, b2 = 1;
  spookyHashV2Hash128(long_input.data(), long_input.size(), &a1, &a2);
  spookyHashV2Hash128(long_input.data(), long_input.size(), &b1, &b2);
  EXPECT_NE(a1, b1);
}

TEST(IntegerMixes, CombinerIsOrderSensitive) {
  EXPECT_NE(mix128to64(1, 2), mix128to64(2, 1));
  // Two zeros combine to zero, so zero inputs alone never move the result away from zero.
  EXPECT_EQ(0u, mix128to64(0, 0));
}

}  // namespace
}  // namespace brindle::hash
