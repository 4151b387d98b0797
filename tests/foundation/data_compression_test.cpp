// zlib and gzip round trips, and inflates that must refuse: truncated or corrupt streams and
// output beyond the cap.
#include "foundation/data_compression.h"

#include <gtest/gtest.h>
#include <lzma.h>

namespace {

using foundation::newDataByCompressingWithGZIP;
using foundation::newDataByCompressingWithZlib;
using foundation::newDataByDecompressingWithGZIP;
using foundation::newDataByDecompressingWithXZ;
using foundation::newDataByDecompressingWithZlib;

// The text repeats 37 short fragments, so it packs well: 5000 pieces of 8 or 9 characters come to
// 43,645 bytes, and the zlib form must stay under a quarter of that, 10,911.
TEST(DataCompression, RoundTripsAndWrappers) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "event " + std::to_string(i % 37) + ";";
  auto original = platform::dataOf(std::string_view(text));
  auto zlib = newDataByCompressingWithZlib(*original);
  auto gzip = newDataByCompressingWithGZIP(*original);
  // Both results are dereferenced below, so a null one has to end the test here.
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
  // Empty input still compresses to a real stream with a header and checksum, and inflating it
  // must give a non-null object of length 0. Null is kept for refusals.
  EXPECT_EQ(newDataByDecompressingWithZlib(*newDataByCompressingWithZlib(*empty))->length(), 0u);
}

TEST(DataCompression, InflateRefusesTruncatedCorruptAndOversizedStreams) {
  std::string zeros(1 << 20, '\0');
  auto zlib = newDataByCompressingWithZlib(*platform::dataOf(std::string_view(zeros)));
  ASSERT_TRUE(zlib);
  std::vector<uint8_t> bytes = zlib->bytes();
  // A zlib stream ends in a four-byte Adler-32 checksum. Dropping five bytes removes it and the
  // last byte of the deflate data, so the inflater runs out of input before the end.
  auto truncated = platform::dataOf(std::vector<uint8_t>(bytes.begin(), bytes.end() - 5));
  EXPECT_FALSE(newDataByDecompressingWithZlib(*truncated));
  std::vector<uint8_t> corrupt = bytes;
  // XOR with 0xFF flips all eight bits, so the byte is sure to change whatever it held.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  EXPECT_FALSE(newDataByDecompressingWithZlib(*platform::dataOf(corrupt)));
  // A megabyte of zeros from about a kilobyte: refused under a smaller cap, taken at its size.
  EXPECT_FALSE(newDataByDecompressingWithZlib(*zlib, zeros.size() - 1));
  // The cap is inclusive: 1,048,576 bytes pass under a cap of 1,048,576 and are refused under
  // 1,048,575.
  EXPECT_EQ(newDataByDecompressingWithZlib(*zlib, zeros.size())->length(), zeros.size());
  EXPECT_FALSE(newDataByDecompressingWithGZIP(*platform::dataOf(std::string_view("not gzip"))));
}

// XZ data as the xz tool writes it (preset 6, CRC-64), made here with the same library.
std::vector<uint8_t> xzOf(const std::string& text) {
  // The bound is the worst case for a single-call encode, so even text that grows when encoded,
  // such as the one-character "x" below, fits the buffer.
  std::vector<uint8_t> out(lzma_stream_buffer_bound(text.size()));
  size_t written = 0;
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size(), out.data(), &written, out.size()),
            LZMA_OK);
  // Cuts the buffer to the bytes really written; leftover zeros would otherwise follow the stream.
  out.resize(written);
  return out;
}

TEST(DataCompression, XZDecodesWholeStreamsOnlyAndEmptyDataAnswersItself) {
  // Far more than four times the input: the output grows chunk by chunk.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "marker " + std::to_string(i % 41) + ";";
  const std::vector<uint8_t> xz = xzOf(text);
  // Guards the premise: the text is 195,120 bytes, so the XZ form must stay below 48,780 for the
  // output to pass four times the input.
  ASSERT_LT(xz.size() * 4, text.size());
  auto decoded = newDataByDecompressingWithXZ(platform::dataOf(xz));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqual(*platform::dataOf(std::string_view(text))));
  EXPECT_TRUE(newDataByDecompressingWithXZ(platform::dataOf(xzOf("x")))->isEqual(*platform::dataOf(std::string_view("x"))));

  auto empty = platform::dataOf(std::string_view());
  // This compares pointers: empty input comes back as the very same object, not as an equal copy.
  EXPECT_EQ(newDataByDecompressingWithXZ(empty), empty);

  std::vector<uint8_t> corrupt = xz;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t cap;
  };
  // Rows that are not about the cap use the default one, so the bytes alone cause the refusal.
  // Cutting 7 bytes reaches only into XZ's 12-byte stream footer, which shows that a missing
  // ending is enough to refuse.
  const Case refused[] = {
      {"truncated", std::vector<uint8_t>(xz.begin(), xz.end() - 7), foundation::kDefaultInflateCapBytes},
      {"corrupt", corrupt, foundation::kDefaultInflateCapBytes},
      {"not xz", {'n', 'o', 't', ' ', 'x', 'z'}, foundation::kDefaultInflateCapBytes},
      {"beyond the cap", xz, text.size() - 1},
      {"zlib, not xz", newDataByCompressingWithZlib(*platform::dataOf(std::string_view(text)))->bytes(),
       foundation::kDefaultInflateCapBytes},
  };
  for (const Case& c : refused) EXPECT_FALSE(newDataByDecompressingWithXZ(platform::dataOf(c.bytes), c.cap)) << c.name;
  EXPECT_EQ(newDataByDecompressingWithXZ(platform::dataOf(xz), text.size())->length(), text.size());
}

}  // namespace
