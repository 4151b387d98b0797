// Frames, blocks and literals sections on hand-made frames: block types, empty and partial blocks,
// literals errors, sequences-section header checks, declared sizes and the split literal buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zstd/zstd_block.h"
#include "support/zstd/zstd_context.h"
#include "support/zstd/zstd_test_support.h"
#include "support/zstd/zstd_xxhash.h"

namespace zstd::testing {
namespace {

// Decodes frames put together by hand and checks either the output or the exact error. The tests
// append a frame header, then block headers with their bodies and at times a checksum, and pass
// the bytes to streamDecode with an output chunk size and sometimes an input step. Varying these
// sends one frame through one-pass and streamed decoding, which must agree. Two tests work closer
// in: one drives zstdDecompressStream itself a byte at a time, the other calls
// zstdDecodeLiteralsSection on a context that it prepares first.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ZstdFrame, RawRleAndCompressedBlocks) {
  Bytes frame = frameHeader(5 + 300 + 4, true);
  appendBlockHeader(&frame, false, 0, 5);
  frame.insert(frame.end(), {'h', 'e', 'l', 'l', 'o'});
  appendBlockHeader(&frame, false, 1, 300);  // RLE: 300 copies of one byte
  // This one byte is the whole body: the size in an RLE block header counts the output, not the
  // bytes in the frame.
  frame.push_back('-');
  // With zero sequences the block's output is just its literals.
  appendCompressedBlock(&frame, true, rawLiterals(text("done")), rleSequences(0, 0, 0, 0, {}));
  Bytes expected = text("hello");
  expected.insert(expected.end(), 300, '-');
  expected.insert(expected.end(), {'d', 'o', 'n', 'e'});
  // The frame stores only the low 32 bits of the XXH64, taken over the output of all three blocks
  // and not over the compressed bytes.
  appendLE32(&frame, static_cast<std::uint32_t>(zstdXXH64(expected.data(), expected.size(), 0)));
  // The 309 bytes fit into 4,096 but not into 1 or 100, so the decoder also has to stop and resume
  // inside a block.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    const Decoded d = streamDecode(frame, chunk);
    ASSERT_TRUE(d.complete()) << chunk << ": " << d.error();
    EXPECT_EQ(d.output, expected);
  }
}

TEST(ZstdFrame, EmptyLastBlockWithoutChecksumEndsTheFrame) {
  Bytes input = frameHeader(0);
  // Neither a body nor a checksum follows, so the frame has to end on this header. A decoder that
  // waited for more would take the start of the next frame for it.
  appendBlockHeader(&input, true, 0, 0);
  Bytes next = frameHeader(2);
  appendBlockHeader(&next, true, 0, 2);
  next.insert(next.end(), {'h', 'i'});
  input.insert(input.end(), next.begin(), next.end());
  for (const std::size_t step : {std::size_t{1}, ~std::size_t{0}}) {
    const Decoded d = streamDecode(input, 16, step);
    ASSERT_TRUE(d.complete()) << d.error();
    EXPECT_EQ(d.output, text("hi"));
  }
}

TEST(ZstdFrame, RawBlockArrivingByteByByteIsProducedByteByByte) {
  const Bytes content = textData(50, 3);
  Bytes frame = windowedFrameHeader(0);
  appendBlockHeader(&frame, true, 0, content.size());
  // Bytes before this point are headers and yield no output, so their calls are left out of
  // produced.
  const std::size_t bodyStart = frame.size();
  frame.insert(frame.end(), content.begin(), content.end());

  zstdDecompressionContext* context = zstdCreateDecompressionStream();
  Bytes out(64);
  std::vector<std::size_t> produced;
  for (std::size_t end = 1; end <= frame.size(); ++end) {
    // A size of end with a position of end - 1 offers exactly one new byte per call. The output
    // descriptor starts at 0 each time, so o.position is what this call alone produced.
    zstdInputDescriptor in{frame.data(), end, end - 1};
    zstdOutputDescriptor o{out.data(), out.size(), 0};
    ASSERT_FALSE(zstdIsErrorCode(zstdDecompressStream(context, &o, &in)));
    ASSERT_EQ(in.position, end);
    if (end > bodyStart) produced.push_back(o.position);
  }
  zstdFreeDecompressionContext(context);
  // Fifty body bytes give fifty calls with one byte each: nothing is held back until the block is
  // complete.
  EXPECT_EQ(produced, std::vector<std::size_t>(content.size(), 1));
}

TEST(ZstdFrame, BlockAndLiteralsErrors) {
  struct Case {
    const char* name;
    Bytes frame;
    std::size_t error;
  };
  std::vector<Case> cases;
  const auto windowed = [] { return windowedFrameHeader(0); };
  {
    // Treeless literals (type 3) with no earlier table in the frame.
    Bytes f = windowed();
    // Both sizes are 10-bit fields behind four bits of type and format. The regenerated size is 10
    // from the upper half of byte 0; the compressed size takes its low two bits from 0x40 (1) and
    // the rest from 0x01 (1 << 2), giving 5.
    const Bytes literals{0x03 | (10 << 4), 0x40, 0x01, 1, 2, 3, 4, 5};  // 10 from 5 bytes
    appendCompressedBlock(&f, true, literals, rleSequences(0, 0, 0, 0, {}));
    cases.push_back({"treeless literals first", f, zstdErrorMissingHuffmanTable});
  }
  {
    // Four-stream Huffman literals regenerating 5 bytes.
    Bytes f = windowed();
    // Type 2 with format 1 means four streams. The sizes read as 5 regenerated and, from 0x80 and
    // 0x02, 2 + (2 << 2) = 10 compressed bytes, which matches the body; only the literal count is
    // too low for four streams.
    const Bytes literals{0x02 | 0x04 | (5 << 4), 0x80, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    appendCompressedBlock(&f, true, literals, rleSequences(0, 0, 0, 0, {}));
    cases.push_back({"four streams, 5 literals", f, zstdErrorLiteralsHeader});
  }
  {
    Bytes f = windowed();
    appendCompressedBlock(&f, true, rawLiterals(text("abc")), Bytes{0x00, 0x99});
    cases.push_back({"bytes after a zero sequence count", f, zstdErrorCorruption});
  }
  {
    Bytes f = windowed();
    // RLE for all three tables makes the modes byte 0x54; 0x55 also sets one of its two reserved
    // low bits.
    appendCompressedBlock(&f, true, rawLiterals(text("abc")),
                          rleSequences(1, 0, 0, 0, Bytes{0x01}, 0x55));
    cases.push_back({"reserved bits of the modes byte", f, zstdErrorCorruption});
  }
  {
    Bytes f = windowed();
    // The byte announces one sequence, and the block ends where the modes byte belongs. That
    // counts as a wrong input size, not as corruption.
    appendCompressedBlock(&f, true, rawLiterals(text("abc")), Bytes{0x01});
    cases.push_back({"sequences without a modes byte", f, zstdErrorInputSizeWrong});
  }
  {
    Bytes f = windowed();
    appendCompressedBlock(&f, true, rawLiterals(text("abc")),
                          rleSequences(1, 36, 0, 0, Bytes{0x01}));
    cases.push_back({"RLE literal-length code 36", f, zstdErrorCorruption});
  }
  {
    Bytes f = windowed();
    // 0xD4 is binary 11 01 01 00: repeat for literal lengths, RLE for offsets and match lengths.
    // The first block has no earlier table to repeat.
    appendCompressedBlock(&f, true, rawLiterals(text("abc")),
                          rleSequences(1, 0, 0, 0, Bytes{0x01}, 0xD4));  // literal lengths: repeat
    cases.push_back({"repeat mode in the first block", f, zstdErrorCorruption});
  }
  {
    Bytes f = frameHeader(10);
    // The block is well-formed by itself; only the total at the end of the frame shows that a byte
    // is missing.
    appendBlockHeader(&f, true, 0, 9);
    f.insert(f.end(), 9, 'n');
    cases.push_back({"content size 10, 9 decoded", f, zstdErrorCorruption});
  }
  {
    Bytes f = windowed();  // 1 KiB window: blocks of at most 1,024 bytes
    appendBlockHeader(&f, true, 0, 1025);
    f.insert(f.end(), 1025, 'b');
    cases.push_back({"block above the block maximum", f, zstdErrorCorruption});
  }
  {
    Bytes f = windowed();
    appendBlockHeader(&f, true, 3, 5);
    f.insert(f.end(), 5, 0);
    cases.push_back({"reserved block type", f, zstdErrorCorruption});
  }
  {
    Bytes f = frameHeader(3, true);
    appendBlockHeader(&f, true, 0, 3);
    f.insert(f.end(), {1, 2, 3});
    appendLE32(&f, 0x12345678);
    cases.push_back({"wrong checksum", f, zstdErrorChecksumMismatch});
  }
  for (const Case& c : cases) {
    // An output chunk of 4,096 bytes leaves room for the one-pass shortcut, while 3 bytes force
    // streaming. Both paths must report the same error.
    EXPECT_EQ(streamDecode(c.frame, 4096).error(), c.error) << c.name << " (shortcut)";
    EXPECT_EQ(streamDecode(c.frame, 3).error(), c.error) << c.name << " (streamed)";
  }
}

TEST(ZstdFrame, TreelessLiteralsCannotReuseThePreviousFramesTable) {
  // This frame is complete and decodes with a Huffman table of its own. The second frame then asks
  // for an earlier table at once, but a table may be reused only within its own frame.
  Bytes input = oracleCompress(textData(20000, 4), {});  // Huffman-compressed literals
  Bytes f = windowedFrameHeader(0);
  const Bytes literals{0x03 | (10 << 4), 0x40, 0x01, 1, 2, 3, 4, 5};
  appendCompressedBlock(&f, true, literals, rleSequences(0, 0, 0, 0, {}));
  input.insert(input.end(), f.begin(), f.end());
  const Decoded d = streamDecode(input, 4096);
  EXPECT_EQ(d.error(), zstdErrorMissingHuffmanTable);
  // The error in the second frame does not take back the output of the first.
  EXPECT_EQ(d.output, textData(20000, 4));
}

TEST(ZstdFrame, ThreeByteSequenceCountMeans32512Sequences) {
  // 56 is 7 << 3, an exponent of 7 on top of 10: 2^17 = 131,072 bytes. The block regenerates
  // 32,512 * 4 = 130,048 bytes and so stays within it. RLE tables read no state bits and the three
  // codes no extra bits, so the bit stream is its end mark alone, 0x01.
  Bytes frame = windowedFrameHeader(56);  // 128 KiB window
  // Each sequence: one literal 'q', then 3 bytes at offset 1 (first repeat offset).
  appendCompressedBlock(&frame, true, rleLiterals('q', 32512),
                        rleSequences(32512, 1, 0, 0, Bytes{0x01}));
  // The section ends with 3 count bytes, 1 modes byte, 3 RLE codes and 1 byte of bit stream, 8 in
  // all. After 0xFF the count is the 16-bit value plus 0x7F00, here 0 + 32,512.
  ASSERT_EQ(frame[frame.size() - 8], 0xFF);  // the count bytes 0xFF 0x00 0x00
  const Decoded d = streamDecode(frame, 131072);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, Bytes(32512 * 4, 'q'));
}

TEST(ZstdFrame, RleLiteralsAbove64KiBAreSplitWhenStreaming) {
  zstdDecompressionContext* context = zstdCreateDecompressionStream();
  // No frame header is read in this test, so the block maximum has to be set before the literals
  // are decoded.
  context->frame.blockSizeMax = 131072;
  const Bytes section = rleLiterals('x', 100000);
  Bytes area(131072 + 64);
  const std::size_t used = zstdDecodeLiteralsSection(context, section.data(), section.size(),
                                                     area.data(), area.size(), true);
  ASSERT_EQ(used, section.size());
  EXPECT_EQ(context->literalLocation, kLiteralsSplit);
  // First 34,464 literals end 32 bytes before the write limit; the last 65,536 are in the side
  // buffer.
  EXPECT_EQ(context->literalBufferEnd, area.data() + 131072 - 32);
  // 100,000 - 65,536 = 34,464, so the first part starts at offset 131,040 - 34,464 = 96,576 of
  // area.
  EXPECT_EQ(context->literalBufferEnd - context->literalBuffer, 34464);
  EXPECT_EQ(Bytes(context->literalBuffer, context->literalBuffer + 34464), Bytes(34464, 'x'));
  EXPECT_EQ(Bytes(context->literalSideBuffer, context->literalSideBuffer + 65536),
            Bytes(65536, 'x'));
  zstdFreeDecompressionContext(context);
}

TEST(ZstdFrame, SplitLiteralsDecodeLikeUnsplitOnes) {
  // 100,000 raw literals and one sequence (70,000 literals, then 1,000 bytes from 5,000 back).
  const Bytes literals = randomData(100000, 8);
  BackwardBitWriter bits;
  // Extra bits are added in the order the decoder reads them: offset, match length, literal
  // length. An offset value is the distance plus 3, since 1 to 3 name repeat offsets: 5,003 -
  // 4,096 = 907.
  bits.add(5000 + 3 - 4096, 12);  // offset code 12
  bits.add(1000 - 515, 9);        // match length code 45
  bits.add(70000 - 65536, 16);    // literal length code 35
  // If the literals are split, their first part holds 34,464 bytes, so this sequence's run of
  // 70,000 crosses into the side buffer.
  const Bytes sequences = rleSequences(1, 35, 12, 45, bits.finish());
  Bytes expected(literals.begin(), literals.begin() + 70000);
  // The vector grows with each byte, so the source moves along with it, from position 65,000 to
  // 65,999.
  for (int i = 0; i < 1000; ++i) expected.push_back(expected[expected.size() - 5000]);
  expected.insert(expected.end(), literals.begin() + 70000, literals.end());

  for (const bool declared : {false, true}) {
    Bytes frame = windowedFrameHeader(56, false, declared, expected.size());
    appendCompressedBlock(&frame, true, rawLiterals(literals), sequences);
    // Streamed (split buffer), one-pass into an exact output (split), one-pass with room to spare
    // (literals behind the block's output).
    for (const std::size_t chunk : {std::size_t{4096}, expected.size(), std::size_t{1} << 20}) {
      const Decoded d = streamDecode(frame, chunk);
      ASSERT_TRUE(d.complete()) << declared << " " << chunk << ": " << d.error();
      EXPECT_TRUE(d.output == expected) << declared << " " << chunk;
    }
  }
}

// A frame that declares more content than its blocks produce is corrupt, also when its last block
// is an empty one (which has no body whose end would be checked).
TEST(ZstdFrame, DeclaredSizeIsCheckedWhenTheLastBlockIsEmpty) {
  const Bytes content = textData(50, 3);
  // 50 matches the content and serves as the control; 100 is the size that must be refused.
  for (const std::uint64_t declared : {std::uint64_t{50}, std::uint64_t{100}}) {
    Bytes frame = frameHeader(declared);
    appendBlockHeader(&frame, false, 0, content.size());
    frame.insert(frame.end(), content.begin(), content.end());
    // All 50 bytes are out by now, so this header is where the total has to be compared with the
    // declared size.
    appendBlockHeader(&frame, true, 0, 0);
    for (const std::size_t step : {std::size_t{1}, ~std::size_t{0}}) {
      const Decoded d = streamDecode(frame, 131072, step);
      if (declared == content.size()) {
        ASSERT_TRUE(d.complete()) << step << ": " << d.error();
        EXPECT_TRUE(d.output == content);
      } else {
        EXPECT_FALSE(d.complete()) << step;
        EXPECT_EQ(d.error(), zstdErrorNumber(zstdErrorResult(zstdErrorCorruption))) << step;
      }
    }
  }
}

}  // namespace
}  // namespace zstd::testing
