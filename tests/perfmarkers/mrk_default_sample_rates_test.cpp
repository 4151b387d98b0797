/*
 * Checks that a default sample rate comes from the marker's own row, else from its module's row
 * (the id's upper 16 bits), else is 10000.
 */
#include "perfmarkers/mrk_default_sample_rates.h"

#include <gtest/gtest.h>

using namespace halvern::perflogger;

TEST(DefaultSampleRates, MarkerRowThenModuleRowThenTenThousand) {
  const struct {
    int32_t markerId;
    int32_t rate;
  } cases[] = {
      {0x00030001, 10},   {0x00030002, 1},    {0x0006002F, 0},  // a marker row beats its module's 50
      {0x01653625, 1},    {0x00030003, 250},  {0x00060001, 50}, {0x00070009, 20},
      {0x00180001, 1},    {0x002F0001, 1000}, {0x00840001, 25000}, {0x01E50001, 1000},
      {0x00010001, 10000}, {0x00020001, 10000}, {0x00040001, 10000},
      {-1, 10000},        {static_cast<int32_t>(0x80030001u), 10000},  // negative ids have no module
  };
  for (const auto& c : cases) EXPECT_EQ(mrkDefaultSampleRate(c.markerId), c.rate) << std::hex << c.markerId;
}

TEST(DefaultSampleRates, MinusOneOnlyMeansNoRow) {
  EXPECT_EQ(mrkDefaultMarkerSampleRate(0x00030003), -1);
  // Zero is a rate found in a row, so a caller must compare with -1 to detect a missing one.
  EXPECT_EQ(mrkDefaultMarkerSampleRate(0x0006002F), 0);
  EXPECT_EQ(mrkDefaultModuleSampleRate(4), -1);
  // Module 132 is 0x84, the upper half of 0x00840001 above.
  EXPECT_EQ(mrkDefaultModuleSampleRate(132), 25000);
}
