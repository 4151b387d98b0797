// zlib and gzip round trips, and inflates that must refuse: truncated or corrupt streams and
// output beyond the cap.
#include "foundation/data_compression.h"

#include <gtest/gtest.h>

namespace {

using foundation::newDataByCompressingWithGZIP;
using foundation::newDataByCompressingWithZlib;
using foundation::newDataByDecompressingWithGZIP;
using foundation::newDataByDecompressingWithZlib;

TEST(DataCompression, RoundTripsAndWrappers) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "event " + std::to_string(i % 37) + ";";
  auto original = platform::dataOf(std::string_view(text));
  auto zlib = newDataByCompressingWithZlib(*original);
  auto gzip = newDataByCompressingWithGZIP(*original);
  ASSERT_TRUE(zlib && gzip);
  EXPECT_LT(zlib->length(), original->length() / 4);
  EXPECT_EQ(zlib->bytes()[0], 0x78);                                   // zlib header
  EXPECT_EQ(zlib->bytes()[1], 0xDA);                                   // ... at level 9
  EXPECT_EQ(gzip->bytes()[0], 0x1F);                                   // gzip magic
  EXPECT_TRUE(newDataByDecompressingWithZlib(*zlib)->isEqual(*original));
  EXPECT_TRUE(newDataByDecompressingWithGZIP(*gzip)->isEqual(*original));
  // The wrappers are not interchangeable.
  EXPECT_FALSE(newDataByDecompressingWithZlib(*gzip));
  EXPECT_FALSE(newDataByDecompressingWithGZIP(*zlib));
  auto empty = platform::dataOf(std::string_view());
  EXPECT_EQ(newDataByDecompressingWithZlib(*newDataByCompressingWithZlib(*empty))->length(), 0u);
}

TEST(DataCompression, InflateRefusesTruncatedCorruptAndOversizedStreams) {
  std::string zeros(1 << 20, '\0');
  auto zlib = newDataByCompressingWithZlib(*platform::dataOf(std::string_view(zeros)));
  ASSERT_TRUE(zlib);
  std::vector<uint8_t> bytes = zlib->bytes();
  auto truncated = platform::dataOf(std::vector<uint8_t>(bytes.begin(), bytes.end() - 5));
  EXPECT_FALSE(newDataByDecompressingWithZlib(*truncated));
  std::vector<uint8_t> corrupt = bytes;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  EXPECT_FALSE(newDataByDecompressingWithZlib(*platform::dataOf(corrupt)));
  // A megabyte of zeros from about a kilobyte: refused under a smaller cap, taken at its size.
  EXPECT_FALSE(newDataByDecompressingWithZlib(*zlib, zeros.size() - 1));
  EXPECT_EQ(newDataByDecompressingWithZlib(*zlib, zeros.size())->length(), zeros.size());
  EXPECT_FALSE(newDataByDecompressingWithGZIP(*platform::dataOf(std::string_view("not gzip"))));
}

}  // namespace
