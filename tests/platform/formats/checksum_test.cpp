/*
 * Checks CRC-32 against fixed values, and that combining two runs' checksums with the second run's
 * length gives the joined run's checksum.
 */
#include <gtest/gtest.h>

#include "platform/formats/checksum.h"

namespace {

TEST(Crc32, MatchesTheStandardCheckValues) {
  EXPECT_EQ(platform::crc32(""), 0u);
  EXPECT_EQ(platform::crc32("123456789"), 0xCBF43926u);
  // The explicit length keeps the zero byte, where a bare literal would convert to an empty view.
  EXPECT_EQ(platform::crc32(std::string_view("\0", 1)), 0xD202EF8Du);
}

TEST(Crc32, CombineJoinsTwoRuns) {
  EXPECT_EQ(platform::crc32Combine(platform::crc32("1234"), platform::crc32("56789"), 5), 0xCBF43926u);
  EXPECT_EQ(platform::crc32Combine(0xCBF43926u, 0, 0), 0xCBF43926u) << "nothing to shift over";
  // Lengths past zlib's signed 64-bit offsets: 2^64 - 1 is twice 2^63 - 1, and one more.
  const uint64_t most = (uint64_t{1} << 63) - 1;
  // The first two steps pass 0 and so only shift 7 along; 9 joins in the last, over the one byte
  // left.
  EXPECT_EQ(platform::crc32Combine(7, 9, ~uint64_t{0}),
            platform::crc32Combine(platform::crc32Combine(platform::crc32Combine(7, 0, most), 0, most), 9, 1));
}

}  // namespace
