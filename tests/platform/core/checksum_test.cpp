/*
 * Checks the CRC-32 of no bytes, nine digits and one zero byte against fixed values.
 */
#include <gtest/gtest.h>

#include "platform/core/checksum.h"

namespace {

TEST(Crc32, MatchesTheStandardCheckValues) {
  EXPECT_EQ(platform::crc32(""), 0u);
  EXPECT_EQ(platform::crc32("123456789"), 0xCBF43926u);
  // The length is explicit because a view of the bare literal would end at the NUL and be empty.
  EXPECT_EQ(platform::crc32(std::string_view("\0", 1)), 0xD202EF8Du);
}

}  // namespace
