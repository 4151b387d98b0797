// Sequence execution and repeat offsets, on hand-made frames whose sequence tables are RLE (one
// code per table), so the sequences bitstream holds only the additional bits of each sequence.
#include <gtest/gtest.h>

#include <string>

#include "support/zstd/zstd_sequences.h"
#include "support/zstd/zstd_test_support.h"

namespace zstd::testing {
namespace {

Bytes sequenceText(const std::string& s) { return Bytes(s.begin(), s.end()); }

void appendRaw(Bytes* frame, bool last, const std::string& content) {
  appendBlockHeader(frame, last, 0, content.size());
  frame->insert(frame->end(), content.begin(), content.end());
}

// Offset code and additional bits for a new offset (offset value = offset + 3 = 2^code + bits).
unsigned offsetCode(unsigned offset) {
  return 31u - static_cast<unsigned>(__builtin_clz(offset + 3));
}
unsigned offsetBits(unsigned offset) { return offset + 3 - (1u << offsetCode(offset)); }

// One-sequence block: `literals`, codes, and the additional bits in reading order.
void appendSequence(Bytes* frame, bool last, const std::string& literals, unsigned llCode,
                    unsigned ofCode, unsigned mlCode, const BackwardBitWriter& bits) {
  appendCompressedBlock(frame, last, rawLiterals(sequenceText(literals)),
                        rleSequences(1, llCode, ofCode, mlCode, bits.finish()));
}

BackwardBitWriter newOffset(unsigned offset) {
  BackwardBitWriter w;
  w.add(offsetBits(offset), offsetCode(offset));
  return w;
}

// Decodes in the single-pass shortcut (large output) and streamed (7-byte chunks); both must agree.
Decoded decodeBothWays(const Bytes& frame) {
  const Decoded whole = streamDecode(frame, 1 << 20);
  const Decoded streamed = streamDecode(frame, 7);
  EXPECT_EQ(whole.result, streamed.result);
  if (whole.complete()) {  // after an error the two may have produced different partial output
    EXPECT_EQ(whole.output, streamed.output);
  }
  return whole;
}

TEST(ZstdSequences, RepeatCodeZeroWithoutLiteralsTakesTheSecondOffsetAndSwaps) {
  Bytes frame = frameHeader(14);
  appendRaw(&frame, false, "ABCDEFGH");
  appendSequence(&frame, false, "", 0, 0, 0, {});  // offset = second (4); now {4, 1, 8}
  appendSequence(&frame, true, "", 0, 0, 0, {});   // offset = second (1)
  const Decoded d = decodeBothWays(frame);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, sequenceText("ABCDEFGHEFGGGG"));
}

TEST(ZstdSequences, RepeatCodeZeroWithLiteralsTakesTheFirstOffsetAndKeepsThem) {
  Bytes frame = frameHeader(12 + 8 + 4 + 3);
  appendRaw(&frame, false, "ABCDEFGHIJKL");
  appendSequence(&frame, false, "vwxyz", 5, 0, 0, {});  // offset = first (1); unchanged {1, 4, 8}
  appendRaw(&frame, false, "1234");
  appendSequence(&frame, true, "", 0, 0, 0, {});  // second is still 4
  const Decoded d = decodeBothWays(frame);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, sequenceText("ABCDEFGHIJKLvwxyzzzz1234123"));
}

TEST(ZstdSequences, RepeatCodeOneIndexThreeIsTheFirstOffsetMinusOne) {
  BackwardBitWriter one;
  one.add(1, 1);
  {
    Bytes frame = frameHeader(16);
    appendRaw(&frame, false, "ABCDEFGHIJ");
    appendSequence(&frame, false, "", 0, offsetCode(5), 0, newOffset(5));  // {5, 1, 4}
    appendSequence(&frame, true, "", 0, 1, 0, one);                        // 5 - 1 = 4
    const Decoded d = decodeBothWays(frame);
    ASSERT_TRUE(d.complete()) << d.error();
    EXPECT_EQ(d.output, sequenceText("ABCDEFGHIJFGHJFG"));
  }
  {
    // With the first repeat offset at 1 the result is 0, which is no offset.
    Bytes frame = frameHeader(13);
    appendRaw(&frame, false, "ABCDEFGHIJ");
    appendSequence(&frame, true, "", 0, 1, 0, one);
    EXPECT_EQ(decodeBothWays(frame).error(), zstdErrorCorruption);
  }
}

TEST(ZstdSequences, OverlappingMatchesRepeatTheirPattern) {
  BackwardBitWriter offset3 = newOffset(3);
  BackwardBitWriter offset1 = newOffset(1);
  Bytes frame = frameHeader(3 + 10 + 20);
  appendRaw(&frame, false, "xyz");
  appendSequence(&frame, false, "", 0, offsetCode(3), 7, offset3);  // length 10
  appendSequence(&frame, true, "", 0, offsetCode(1), 17, offset1);  // length 20
  const Decoded d = decodeBothWays(frame);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, sequenceText("xyz"
                           "xyzxyzxyzx"
                           "xxxxxxxxxxxxxxxxxxxx"));
}

TEST(ZstdSequences, LongOverlappingAndDistantMatches) {
  // Offsets 1 to 40 with long matches exercise every short-distance copy and the wide copies.
  const Bytes seed = randomData(64, 5);
  Bytes frame = frameHeader(64 + 40 * 200);
  appendBlockHeader(&frame, false, 0, seed.size());
  frame.insert(frame.end(), seed.begin(), seed.end());
  Bytes expected = seed;
  for (unsigned offset = 1; offset <= 40; ++offset) {
    BackwardBitWriter bits = newOffset(offset);
    bits.add(200 - 131, 7);  // match length 200: code 43 (base 131, 7 bits)
    appendSequence(&frame, offset == 40, "", 0, offsetCode(offset), 43, bits);
    for (int i = 0; i < 200; ++i) expected.push_back(expected[expected.size() - offset]);
  }
  const Decoded d = decodeBothWays(frame);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, expected);
}

TEST(ZstdSequences, MatchesReachAcrossTheWindowBufferWrap) {
  // 1 KiB window, no declared size: the window buffer holds 1,024 + 2 x 1,024 + 64 bytes, so after
  // three 1,000-byte blocks decoding wraps to its start. The next match begins in the output before
  // the wrap and continues in the bytes it has just written after it.
  const Bytes data = randomData(3000, 9);
  Bytes frame = windowedFrameHeader(0);
  for (int block = 0; block < 3; ++block) {
    appendBlockHeader(&frame, false, 0, 1000);
    frame.insert(frame.end(), data.begin() + block * 1000, data.begin() + (block + 1) * 1000);
  }
  BackwardBitWriter bits = newOffset(500);
  bits.add(600 - 515, 9);  // match length 600: code 45 (base 515, 9 bits)
  appendSequence(&frame, true, "", 0, offsetCode(500), 45, bits);
  Bytes expected = data;
  for (int i = 0; i < 600; ++i) expected.push_back(expected[expected.size() - 500]);
  for (const std::size_t chunk : {std::size_t{4096}, std::size_t{100}}) {
    const Decoded d = streamDecode(frame, chunk);
    ASSERT_TRUE(d.complete()) << d.error();
    EXPECT_TRUE(d.output == expected) << chunk;
  }
}

TEST(ZstdSequences, OverlapSafeCopyRepeatsThePatternAndStopsAtTheLimit) {
  Bytes buffer = sequenceText("abc.............");
  zstdOverlapSafeCopy(buffer.data() + 3, buffer.data() + 12, buffer.data(), 8);
  EXPECT_EQ(buffer, sequenceText("abcabcabcab....."));
  zstdOverlapSafeCopy(buffer.data() + 11, buffer.data() + 13, buffer.data() + 10, 5);
  EXPECT_EQ(buffer, sequenceText("abcabcabcabbb..."));  // cut at the limit
  zstdOverlapSafeCopy(buffer.data() + 14, buffer.data() + 13, buffer.data(), 2);
  EXPECT_EQ(buffer, sequenceText("abcabcabcabbb..."));  // destination already past the limit
}

TEST(ZstdSequences, ExecutionErrors) {
  struct Case {
    const char* name;
    Bytes frame;
    std::size_t error;
  };
  std::vector<Case> cases;
  {
    Bytes f = frameHeader(16);
    appendRaw(&f, false, "ABC");
    appendSequence(&f, true, "", 0, offsetCode(10), 0, newOffset(10));
    cases.push_back({"offset beyond everything decoded", f, zstdErrorCorruption});
  }
  {
    // "xyz" and a 10-byte match: 13 bytes, as declared, so the spare bit is the only fault.
    BackwardBitWriter bits = newOffset(3);
    Bytes sound = frameHeader(13);
    appendRaw(&sound, false, "xyz");
    appendSequence(&sound, true, "", 0, offsetCode(3), 7, bits);
    const Decoded control = decodeBothWays(sound);
    EXPECT_TRUE(control.complete()) << control.error();
    EXPECT_EQ(control.output, sequenceText("xyzxyzxyzxyzx"));

    bits.add(0, 1);  // one spare bit after the last sequence
    Bytes f = frameHeader(13);
    appendRaw(&f, false, "xyz");
    appendSequence(&f, true, "", 0, offsetCode(3), 7, bits);
    cases.push_back({"spare bit in the sequences bitstream", f, zstdErrorCorruption});
  }
  {
    Bytes f = frameHeader(16);
    appendRaw(&f, false, "xyz");
    appendSequence(&f, true, "ab", 5, 0, 0, {});
    cases.push_back({"literal length beyond the literals", f, zstdErrorCorruption});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(decodeBothWays(c.frame).error(), c.error) << c.name;
  }
}

TEST(ZstdSequences, PrefetchingDecoderAlsoRequiresTheBitstreamConsumedExactly) {
  // 16 MiB of history, then nine sequences whose offsets all need 23 additional bits: the
  // decoder that prefetches distant matches takes such a block.
  constexpr std::size_t kBlock = 131072;
  constexpr std::size_t kHistory = 128 * kBlock;
  constexpr std::size_t kSequences = 9;
  const Bytes history = randomData(kHistory, 5);
  Bytes expected = history;
  BackwardBitWriter bits;
  for (std::size_t i = 0; i < kSequences; ++i) {
    const unsigned extra = 1000 + 7 * static_cast<unsigned>(i);  // offset = 2^23 + extra - 3
    bits.add(extra, 23);
    const std::size_t offset = (std::size_t{1} << 23) + extra - 3;
    for (int k = 0; k < 3; ++k) expected.push_back(expected[expected.size() - offset]);
  }
  const auto frame = [&](const BackwardBitWriter& sequenceBits) {
    Bytes f = frameHeader(expected.size());
    for (std::size_t at = 0; at < kHistory; at += kBlock) {
      appendBlockHeader(&f, false, 0, kBlock);
      f.insert(f.end(), history.begin() + static_cast<long>(at),
               history.begin() + static_cast<long>(at + kBlock));
    }
    // Literal length code 0, offset code 23, match length code 0 (3 bytes) for every sequence.
    appendCompressedBlock(&f, true, rawLiterals({}),
                          rleSequences(kSequences, 0, 23, 0, sequenceBits.finish()));
    return f;
  };
  const Decoded sound = streamDecode(frame(bits), 1 << 20);
  ASSERT_TRUE(sound.complete()) << sound.error();
  EXPECT_TRUE(sound.output == expected);

  bits.add(0, 1);  // one spare bit after the last sequence; every size still agrees
  EXPECT_EQ(streamDecode(frame(bits), 1 << 20).error(), zstdErrorCorruption);
}

TEST(ZstdSequences, SequenceLongerThanTheOutputRoom) {
  Bytes frame = frameHeader(16);
  appendRaw(&frame, false, "ABC");
  appendSequence(&frame, true, "", 0, offsetCode(1), 17, newOffset(1));  // 20 bytes
  // Streamed, the window buffer holds the declared 16 bytes: the sequence does not fit.
  EXPECT_EQ(streamDecode(frame, 2).error(), zstdErrorOutputTooSmall);
  // Decoded straight into a large output it fits, and then contradicts the declared size.
  EXPECT_EQ(streamDecode(frame, 1 << 20).error(), zstdErrorCorruption);
}

TEST(ZstdSequences, RepeatOffsetsCarryAcrossBlocksAndRestartInEachFrame) {
  Bytes first = frameHeader(8 + 3 + 2 + 4);
  appendRaw(&first, false, "ABCDEFGH");
  appendSequence(&first, false, "", 0, offsetCode(6), 0, newOffset(6));  // {6, 1, 4}
  appendRaw(&first, false, "12");
  appendSequence(&first, true, "Q", 1, 0, 0, {});  // first repeat offset: still 6
  Bytes second = frameHeader(12);
  appendRaw(&second, false, "ABCDEFGH");
  appendSequence(&second, true, "Q", 1, 0, 0, {});  // restarted: 1
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  const Decoded d = decodeBothWays(both);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, sequenceText("ABCDEFGHCDE12QCDE"
                           "ABCDEFGHQQQQ"));
}

}  // namespace
}  // namespace zstd::testing
