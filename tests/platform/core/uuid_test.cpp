/*
 * Checks the form and distinctness of generated UUID strings, and that malformed ones are refused.
 */
#include "platform/core/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

TEST(UUID, UpperCaseVersion4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = platform::newUUIDString();
    ASSERT_TRUE(platform::isUUIDString(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    // The variant digit: its top two bits are 10, which leaves 8 to B.
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, RejectsOtherShapes) {
  // Empty, one digit short, a plus for a hyphen, a G among the hex digits.
  for (const char* bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0+4F89-41D3-9A0C-0305E82C3301",
                          "3F2504E0-4F89-41D3-9A0C-0305E82C33G1"}) {
    EXPECT_FALSE(platform::isUUIDString(bad)) << bad;
  }
}
