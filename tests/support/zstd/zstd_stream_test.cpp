// The streaming step: hints, magic and header errors, the window limit, the single-pass shortcut,
// the withheld last byte, stall detection, descriptor checks, error codes and allocator hooks.
#include "support/zstd/zstd_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/zstd/zstd_test_support.h"
#include "support/zstd/zstd_xxhash.h"

namespace zstd::testing {
namespace {

// Owns one context for the length of a test. The destructor frees it even when an ASSERT returns
// from the test early, and copying is deleted because two owners would free the same context
// twice.
struct Context {
  Context() : context(zstdCreateDecompressionStream()) {}
  ~Context() { zstdFreeDecompressionContext(context); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  zstdDecompressionContext* context;
};

// A frame of `content` as one raw block.
Bytes rawFrame(const Bytes& content, bool declareSize, bool checksum = false) {
  // Without a declared size the header carries only a 1 KiB window. The format limits a block to
  // the window size, so content passed with declareSize false must stay within 1,024 bytes; the
  // callers here use 100.
  Bytes frame = declareSize ? frameHeader(content.size(), checksum)
                            : windowedFrameHeader(0 /* 1 KiB */, checksum);
  appendBlockHeader(&frame, true, 0, content.size());
  frame.insert(frame.end(), content.begin(), content.end());
  // The format's checksum field is the low 32 bits of the content's XXH64 with seed 0,
  // little-endian, placed after the last block. The cast drops the upper half.
  if (checksum)
    appendLE32(&frame, static_cast<std::uint32_t>(zstdXXH64(content.data(), content.size(), 0)));
  return frame;
}

TEST(ZstdStream, EmptyInputAsksForTheHeaderAndNeverStalls) {
  Context c;
  std::uint8_t out[16];
  // 40 calls go well past the 16 calls without progress that the stall tests below need for an
  // error, so waiting for a first byte must not count as a stall.
  for (int i = 0; i < 40; ++i) {
    zstdInputDescriptor in{nullptr, 0, 0};
    zstdOutputDescriptor o{out, sizeof out, 0};
    // 5 header bytes still wanted, made up to the 6-byte minimum header, plus a block header.
    ASSERT_EQ(zstdDecompressStream(c.context, &o, &in), 9u) << "call " << i;
    EXPECT_EQ(in.position, 0u);
  }
}

// 0x28 is the first stored byte of the little-endian frame magic 0xFD2FB528, and 0x50 to 0x5F are
// the first bytes of the skippable magics 0x184D2A50 to 0x184D2A5F. The refused values include the
// direct neighbours 0x27, 0x4F and 0x60, so a range check that is off by one shows up.
TEST(ZstdStream, FirstByteOfAWrongMagicFailsAtOnce) {
  const struct {
    std::uint8_t byte;
    bool accepted;
  } kCases[] = {{0x28, true},  {0x50, true},  {0x5A, true},  {0x5F, true}, {0x00, false},
                {0x27, false}, {0x4F, false}, {0x60, false}, {0xFF, false}};
  for (const auto& k : kCases) {
    Context c;
    std::uint8_t out[16];
    zstdInputDescriptor in{&k.byte, 1, 0};
    zstdOutputDescriptor o{out, sizeof out, 0};
    const std::size_t r = zstdDecompressStream(c.context, &o, &in);
    EXPECT_EQ(zstdIsErrorCode(r), !k.accepted) << int(k.byte);
    if (!k.accepted) {
      EXPECT_EQ(zstdErrorNumber(r), zstdErrorUnknownMagic);
    }
  }
}

TEST(ZstdStream, FrameHeaderErrors) {
  Bytes reserved = rawFrame(Bytes{1, 2, 3}, true);
  // Byte 4 is the frame header descriptor, right after the 4-byte magic. Its bit 3 is reserved and
  // must be 0.
  reserved[4] |= 0x08;
  EXPECT_EQ(streamDecode(reserved).error(), zstdErrorFrameParameterUnsupported);

  Bytes dictionary;
  appendLE32(&dictionary, 0xFD2FB528u);
  dictionary.push_back(0x20 | 0x01);  // single segment, 1-byte dictionary id
  dictionary.push_back(1);            // dictionary 1
  dictionary.push_back(3);            // content size 3
  appendBlockHeader(&dictionary, true, 0, 3);
  dictionary.insert(dictionary.end(), {1, 2, 3});
  EXPECT_EQ(streamDecode(dictionary).error(), zstdErrorDictionaryMismatch);
  // With room for 1 byte the 3-byte content cannot take the single-pass shortcut, so the streamed
  // header check has to refuse the dictionary as well.
  EXPECT_EQ(streamDecode(dictionary, 1).error(), zstdErrorDictionaryMismatch);
}

TEST(ZstdStream, WindowLimits) {
  const Bytes content{'w', 'i', 'n', 'd', 'o'};
  // The descriptor's upper five bits are an exponent e and its lower three a fraction; with
  // fraction 0 the window is 2^(10 + e) bytes. So 136 gives e = 17 and 2^27 (128 MiB), 144 gives e
  // = 18 and 2^28 (256 MiB), and 176 gives e = 22 and 2^32. The content stays 5 bytes, so only the
  // announced window differs between the cases.
  const auto frameWith = [&](std::uint8_t descriptor) {
    Bytes frame = windowedFrameHeader(descriptor, false, true, content.size());
    appendBlockHeader(&frame, true, 0, content.size());
    frame.insert(frame.end(), content.begin(), content.end());
    return frame;
  };
  // Exponent above 31 is refused in every path.
  EXPECT_EQ(streamDecode(frameWith(176)).error(), zstdErrorWindowTooLarge);
  EXPECT_EQ(streamDecode(frameWith(255), 1).error(), zstdErrorWindowTooLarge);
  // Streamed (output room below the content size): 256 MiB is above 2^27 + 1, 128 MiB is not.
  EXPECT_EQ(streamDecode(frameWith(144), 1).error(), zstdErrorWindowTooLarge);
  // The highest window accepted when streaming. The declared window, not the 5 bytes of content,
  // is what the limit is compared with.
  const Decoded exact = streamDecode(frameWith(136), 1);
  ASSERT_TRUE(exact.complete()) << exact.error();
  EXPECT_EQ(exact.output, content);
  // The single-pass shortcut does not apply the context's window limit.
  const Decoded shortcut = streamDecode(frameWith(144), 64);
  ASSERT_TRUE(shortcut.complete()) << shortcut.error();
  EXPECT_EQ(shortcut.output, content);
}

TEST(ZstdStream, WholeFrameThatFitsIsDecodedInOneCall) {
  const Bytes first = textData(5000, 3);
  Bytes input = oracleCompress(first, {});
  const std::size_t frameSize = input.size();
  const Bytes second = oracleCompress(textData(100, 4), {});
  // A second frame follows directly, so the call below has to stop at the first frame's end
  // instead of taking all the input it was given.
  input.insert(input.end(), second.begin(), second.end());

  Context c;
  Bytes out(first.size());
  zstdInputDescriptor in{input.data(), input.size(), 0};
  zstdOutputDescriptor o{out.data(), out.size(), 0};
  // The room is exactly the content size, the tightest fit for one call. A result of 0 means the
  // frame is finished and flushed, even though input remains.
  EXPECT_EQ(zstdDecompressStream(c.context, &o, &in), 0u);
  EXPECT_EQ(in.position, frameSize);
  EXPECT_EQ(o.position, first.size());
  EXPECT_EQ(out, first);
}

TEST(ZstdStream, LastInputByteIsWithheldUntilEverythingIsFlushed) {
  const Bytes content = textData(100, 5);
  const Bytes frame = rawFrame(content, false);  // no declared size: always streamed
  Context c;
  zstdInputDescriptor in{frame.data(), frame.size(), 0};
  Bytes out;
  std::uint8_t chunk[30];
  zstdOutputDescriptor o{chunk, sizeof chunk, 0};
  // The 1 KiB window holds all 100 bytes, so this call decodes the whole frame but can hand out
  // only 30 of them.
  EXPECT_EQ(zstdDecompressStream(c.context, &o, &in), 1u);
  EXPECT_EQ(in.position, frame.size() - 1);  // whole frame consumed, one byte handed back
  out.insert(out.end(), chunk, chunk + o.position);
  std::size_t r = 1;
  int calls = 0;
  // The loop looks only at the input position. It works because the withheld byte keeps position
  // below size while 70 bytes are still to be flushed; without it the loop would end with 30 bytes
  // of output.
  while (in.position < in.size) {  // the caller loop of the localisation loader
    zstdOutputDescriptor next{chunk, sizeof chunk, 0};
    r = zstdDecompressStream(c.context, &next, &in);
    ASSERT_FALSE(zstdIsErrorCode(r));
    out.insert(out.end(), chunk, chunk + next.position);
    // The remaining 70 bytes need three calls (30, 30 and 10). The bound turns a decoder that
    // never finishes into a failure instead of a hang.
    ASSERT_LT(++calls, 10);
  }
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(in.position, frame.size());
  EXPECT_EQ(out, content);
}

// A skippable frame, a raw frame of 300 bytes with checksum and a libzstd frame of `secondSize`
// bytes (several blocks when large); `*content` is what they decode to.
Bytes threeFrames(Bytes* content, std::size_t secondSize) {
  // The skippable frame takes 11 bytes: a 4-byte magic, a 4-byte length and 3 bytes of payload.
  // The tests that cut the input rely on that number. The payload adds nothing to the expected
  // content.
  Bytes input;
  appendLE32(&input, 0x184D2A50u);
  appendLE32(&input, 3);
  input.insert(input.end(), {9, 9, 9});
  const Bytes a = textData(300, 1);
  const Bytes b = textData(secondSize, 2);
  const Bytes fa = rawFrame(a, true, true);
  const Bytes fb = oracleCompress(b, {});
  input.insert(input.end(), fa.begin(), fa.end());
  input.insert(input.end(), fb.begin(), fb.end());
  *content = a;
  content->insert(content->end(), b.begin(), b.end());
  return input;
}

TEST(ZstdStream, SkippableAndConcatenatedFramesDecodeToTheConcatenation) {
  Bytes expected;
  const Bytes input = threeFrames(&expected, 200);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{64}, std::size_t{131072}}) {
    const Decoded d = streamDecode(input, chunk);
    ASSERT_TRUE(d.complete()) << d.error();
    EXPECT_EQ(d.output, expected) << chunk;
    // The same input again, given one byte at a time, so headers, blocks and the checksum are
    // split at every position.
    const Decoded byteWise = streamDecode(input, chunk, 1);
    ASSERT_TRUE(byteWise.complete()) << byteWise.error();
    EXPECT_EQ(byteWise.output, expected) << chunk;
  }
}

// Sink callback for zstdOutputSink. The userData pointer must be the Bytes to append to; returning
// true lets decoding go on, while false ends it with an error.
bool appendTo(void* userData, const void* bytes, std::size_t size) {
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  static_cast<Bytes*>(userData)->insert(static_cast<Bytes*>(userData)->end(), first, first + size);
  return true;
}

TEST(ZstdStream, DecompressAllReportsATruncatedLastFrame) {
  Bytes content;
  const Bytes input = threeFrames(&content, 400000);
  // Starts with old bytes in it to show that the output is replaced, not appended to.
  Bytes output{1, 2, 3};
  ASSERT_EQ(zstdDecompressAll(input.data(), input.size(), &output), 0u);
  EXPECT_TRUE(output == content);

  // Cuts inside the skippable frame, inside a header, inside blocks after output has been
  // produced, and inside the checksum: the bytes decoded so far never pass for the whole.
  const std::size_t cuts[] = {0,  5,  13, 16, 20, input.size() / 2, input.size() - 4,
                              input.size() - 1};
  // Keeping 0 bytes is included: an empty input also counts as incomplete, not as an empty
  // success.
  for (const std::size_t keep : cuts) {
    // Filled again before each cut, so the empty result checked below comes from the failing call
    // and not from the one before.
    output.assign(3, 1);
    EXPECT_EQ(zstdDecompressAll(input.data(), keep, &output),
              zstdErrorResult(zstdErrorInputSizeWrong))
        << "kept " << keep;
    EXPECT_TRUE(output.empty()) << "kept " << keep;
  }
  Bytes damaged = input;
  // The last byte belongs to the checksum of the final frame. All the content decodes correctly
  // and only the closing comparison fails, yet the output must still be emptied.
  damaged.back() ^= 1;
  EXPECT_EQ(zstdDecompressAll(damaged.data(), damaged.size(), &output),
            zstdErrorResult(zstdErrorChecksumMismatch));
  EXPECT_TRUE(output.empty());
}

// The input of a reader that hands over what each read gave: pieces of one size (down to one
// byte), and pieces cut on each frame's boundary and a byte either side of it, skippable frames
// (first and last) and a frame header included. Each gives the output of the whole, and an input
// cut short is told at the end, never passed for complete.
TEST(ZstdStream, StreamDecoderTakesPiecesOfAnySize) {
  Bytes content;
  Bytes input = threeFrames(&content, 400000);
  // Must be computed before the next frame is appended, since input.size() stands for the end of
  // the third frame here. The 11 is the leading skippable frame, and the raw frame is rebuilt with
  // the arguments threeFrames uses, just to measure it.
  std::vector<std::size_t> frameEnds = {11, 11 + rawFrame(textData(300, 1), true, true).size(), input.size()};
  // A skippable frame at the very end, with the highest skippable magic and five payload bytes of
  // value 7: 13 bytes in all. It yields no output but must be complete for finish() to succeed.
  appendLE32(&input, 0x184D2A5Fu);
  appendLE32(&input, 5);
  input.insert(input.end(), 5, 7);
  frameEnds.push_back(input.size());

  std::vector<std::vector<std::size_t>> splits;  // where each piece ends
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{11}, std::size_t{4096}, std::size_t{131072},
                                  std::size_t{131075}, input.size()}) {
    std::vector<std::size_t> cuts;
    // Only inner cuts are listed. The end of the input is added when a split is run, so a piece as
    // large as the input gives an empty list and a single decode call.
    for (std::size_t at = piece; at < input.size(); at += piece) cuts.push_back(at);
    splits.push_back(cuts);
  }
  for (const int shift : {-1, 0, 1}) {
    std::vector<std::size_t> cuts = {2, 6, 9};  // inside the first skippable frame's header
    // The last end plus 1 lies beyond the input; the loop that feeds the pieces clamps it.
    for (const std::size_t end : frameEnds) cuts.push_back(end + shift);
    splits.push_back(cuts);
  }
  for (std::size_t split = 0; split < splits.size(); ++split) {
    for (const bool truncate : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "split " << split << (truncate ? ", cut short" : ""));
      // Cutting 100 bytes removes the 13-byte trailing skippable frame and the last 87 bytes of
      // the frame before it, so the input ends inside a frame with content.
      const std::size_t size = truncate ? input.size() - 100 : input.size();
      zstdStreamDecoder decoder;
      Bytes output;
      const zstdOutputSink sink{appendTo, &output};
      std::size_t result = 0;
      std::size_t at = 0;
      std::vector<std::size_t> cuts = splits[split];
      cuts.push_back(size);
      for (const std::size_t cut : cuts) {
        const std::size_t end = std::min(cut, size);
        // Clamping can make several cuts fall on the same end, above all in the shortened input.
        // Skipping them keeps empty pieces away from the decoder and keeps at moving forward.
        if (end <= at) continue;
        result = decoder.decode(input.data() + at, end - at, sink);
        // Unlike the result of zstdDecompressStream, 0 here only says that the piece was taken,
        // even if it ends in the middle of a frame.
        ASSERT_EQ(result, 0u) << "piece " << at << ".." << end;
        at = end;
      }
      ASSERT_EQ(at, size);
      if (truncate) {
        // Each piece of the shortened input was accepted above, so finish() is the one place where
        // the truncation is reported. A caller that leaves it out would take partial output for
        // the whole.
        EXPECT_EQ(decoder.finish(), zstdErrorResult(zstdErrorInputSizeWrong));
      } else {
        EXPECT_EQ(decoder.finish(), 0u);
        EXPECT_TRUE(output == content);
      }
    }
  }
}

TEST(ZstdStream, StreamDecoderStopsWhenTheSinkRefuses) {
  // 300,000 bytes are more than two blocks of at most 131,072, so the output reaches the sink in
  // more than one call.
  const Bytes content = textData(300000, 4);
  const Bytes input = oracleCompress(content, {});
  int calls = 0;
  const zstdOutputSink refuseSecond{[](void* count, const void*, std::size_t) {
                                      // Counts the call first, then compares: call 1 gives 1 < 2
                                      // and accepts, call 2 gives 2 < 2 and refuses.
                                      return ++*static_cast<int*>(count) < 2;
                                    },
                                    &calls};
  zstdStreamDecoder decoder;
  const std::size_t refused = zstdErrorResult(zstdErrorOutputTooSmall);
  EXPECT_EQ(decoder.decode(input.data(), input.size(), refuseSecond), refused);
  EXPECT_EQ(calls, 2);
  // The refusal sticks. A further decode() returns the same error without calling the sink, which
  // the unchanged count shows, and so does finish().
  EXPECT_EQ(decoder.decode(input.data(), input.size(), refuseSecond), refused);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(decoder.finish(), refused);
  EXPECT_STREQ(zstdErrorName(zstdErrorNumber(refused)), "output too small");
}

TEST(ZstdStream, StallWithFullOutputIsReportedOnThe16thCall) {
  const Bytes frame = rawFrame(textData(100, 6), false);
  Context c;
  zstdInputDescriptor in{frame.data(), frame.size(), 0};
  std::uint8_t byte;
  zstdOutputDescriptor first{&byte, 1, 0};
  // Makes progress by writing one of the 100 bytes. The other 99 stay pending, so each call below
  // has output to deliver and no room for it.
  ASSERT_FALSE(zstdIsErrorCode(zstdDecompressStream(c.context, &first, &in)));
  for (int call = 1; call <= 16; ++call) {
    zstdOutputDescriptor full{&byte, 0, 0};
    const std::size_t r = zstdDecompressStream(c.context, &full, &in);
    if (call < 16) {
      ASSERT_FALSE(zstdIsErrorCode(r)) << call;
    } else {
      EXPECT_EQ(zstdErrorNumber(r), zstdErrorStalledOutputFull);
    }
  }
}

TEST(ZstdStream, StallWithExhaustedInputIsReportedOnThe16thCall) {
  Bytes frame = oracleCompress(textData(20000, 7), {});
  frame.resize(frame.size() / 2);  // truncated inside a block
  Context c;
  // Larger than the whole 20,000-byte content, so output room cannot be the cause and the stall
  // has to be put down to the input.
  Bytes out(131072);
  zstdInputDescriptor in{frame.data(), frame.size(), 0};
  std::size_t r = 0;
  int call = 0;
  do {
    zstdOutputDescriptor o{out.data(), out.size(), 0};
    r = zstdDecompressStream(c.context, &o, &in);
    ++call;
  } while (!zstdIsErrorCode(r) && call < 40);
  EXPECT_EQ(zstdErrorNumber(r), zstdErrorStalledInputEmpty);
  EXPECT_EQ(call, 17);  // one call consumed the input, then 16 calls without progress
}

TEST(ZstdStream, DescriptorPositionsBeyondTheirSizesAreRefused) {
  Context c;
  std::uint8_t data[4] = {0x28, 0xB5, 0x2F, 0xFD};
  std::uint8_t out[4];
  zstdInputDescriptor in{data, 4, 5};
  zstdOutputDescriptor o{out, 4, 5};  // both wrong: the input is checked first
  EXPECT_EQ(zstdErrorNumber(zstdDecompressStream(c.context, &o, &in)), zstdErrorInputSizeWrong);
  // With the input repaired, the output position is the fault left to find. It also shows that the
  // first refusal did not leave the context in a failed state.
  in.position = 0;
  EXPECT_EQ(zstdErrorNumber(zstdDecompressStream(c.context, &o, &in)), zstdErrorOutputTooSmall);
}

TEST(ZstdStream, ErrorCodeConventionAndConstants) {
  const std::size_t max = ~std::size_t{0};
  EXPECT_FALSE(zstdIsErrorCode(0));
  EXPECT_FALSE(zstdIsErrorCode(1));
  EXPECT_FALSE(zstdIsErrorCode(131072));
  // Errors share the return value with sizes and hints: the top 119 values of a 64-bit size_t are
  // errors, and everything below is a plain result. This line and the next check both sides of
  // that border.
  EXPECT_FALSE(zstdIsErrorCode(max - 119));  // 2^64 - 120
  EXPECT_TRUE(zstdIsErrorCode(max - 118));   // 2^64 - 119
  EXPECT_TRUE(zstdIsErrorCode(max));
  EXPECT_EQ(zstdErrorNumber(zstdErrorResult(zstdErrorCorruption)), 20u);
  EXPECT_EQ(zstdStreamOutputBufferSize(), 131072u);
  EXPECT_EQ(zstdFreeDecompressionContext(nullptr), 0u);
}

// ---- allocator hooks ----------------------------------------------------------------------------

struct CountingHeap {
  int allocations = 0;
  int releases = 0;
  int failFrom = -1;  // allocation number (0-based) from which allocations fail
};

void* countingAllocate(void* user, std::size_t size) {
  auto* heap = static_cast<CountingHeap*>(user);
  // Failed requests are not counted, so the counter stays at failFrom and later requests fail too.
  // With failFrom = 1 the first allocation succeeds and all others return null.
  if (heap->failFrom >= 0 && heap->allocations >= heap->failFrom) return nullptr;
  ++heap->allocations;
  return std::malloc(size);
}
void countingRelease(void* user, void* block) {
  // Counts every call, even one with a null block, so the tests that compare releases with
  // allocations also catch a release of something never allocated.
  ++static_cast<CountingHeap*>(user)->releases;
  std::free(block);
}

Decoded decodeWith(zstdDecompressionContext* context, const Bytes& input, std::size_t chunk) {
  Decoded d;
  Bytes out(chunk);
  zstdInputDescriptor in{input.data(), input.size(), 0};
  // The input descriptor lives across calls and carries the position, while each call gets a fresh
  // output descriptor over the same buffer. The guard only bounds the loop.
  for (int guard = 0; guard < 100000; ++guard) {
    zstdOutputDescriptor o{out.data(), out.size(), 0};
    d.result = zstdDecompressStream(context, &o, &in);
    d.output.insert(d.output.end(), out.begin(), out.begin() + o.position);
    // Both conditions are needed: a result of 0 with input left means another frame follows, and
    // input used up with a non-zero result means output is pending or the frame is incomplete.
    if (zstdIsErrorCode(d.result) || (in.position == in.size && d.result == 0)) break;
  }
  return d;
}

TEST(ZstdAllocator, HalfSetRecordIsRefused) {
  CountingHeap heap;
  EXPECT_EQ(zstdCreateDecompressionContext({countingAllocate, nullptr, &heap}), nullptr);
  EXPECT_EQ(zstdCreateDecompressionContext({nullptr, countingRelease, &heap}), nullptr);
  // The record is checked before it is used, so not even the half with an allocator calls it.
  EXPECT_EQ(heap.allocations, 0);
}

TEST(ZstdAllocator, EveryAllocationAndReleaseGoesThroughTheRecord) {
  CountingHeap heap;
  zstdDecompressionContext* context =
      zstdCreateDecompressionContext({countingAllocate, countingRelease, &heap});
  ASSERT_NE(context, nullptr);
  const Bytes content = textData(50000, 8);
  // Room for 4,096 of 50,000 bytes rules out the single-pass shortcut, so the decoder has to
  // allocate its window block.
  const Decoded d = decodeWith(context, oracleCompress(content, {}), 4096);
  ASSERT_TRUE(d.complete()) << d.error();
  EXPECT_EQ(d.output, content);
  EXPECT_EQ(heap.allocations, 2);  // the context and its staging/window block
  zstdFreeDecompressionContext(context);
  EXPECT_EQ(heap.releases, heap.allocations);
}

TEST(ZstdAllocator, FailedBufferAllocationIsReported) {
  CountingHeap heap;
  heap.failFrom = 1;  // the context succeeds, its buffer does not
  zstdDecompressionContext* context =
      zstdCreateDecompressionContext({countingAllocate, countingRelease, &heap});
  ASSERT_NE(context, nullptr);
  const Decoded d = decodeWith(context, oracleCompress(textData(5000, 9), {}), 100);
  EXPECT_EQ(d.error(), zstdErrorAllocation);
  zstdFreeDecompressionContext(context);
  // Only the context was allocated, so exactly one release is due; freeing must not pass the
  // missing buffer to the hook.
  EXPECT_EQ(heap.releases, heap.allocations);

  CountingHeap none;
  // Here the context's own allocation fails, which creation reports by returning null.
  none.failFrom = 0;
  EXPECT_EQ(zstdCreateDecompressionContext({countingAllocate, countingRelease, &none}), nullptr);
}

TEST(ZstdAllocator, WindowBlockIsReusedAndShrunkOnlyAfter128OversizedFrames) {
  CountingHeap heap;
  zstdDecompressionContext* context =
      zstdCreateDecompressionContext({countingAllocate, countingRelease, &heap});
  const Bytes big = oracleCompress(textData(200000, 10), {3, true, false});
  const Bytes small = oracleCompress(textData(100, 11), {3, true, false});
  ASSERT_TRUE(decodeWith(context, big, 1000).complete());
  EXPECT_EQ(heap.allocations, 2);
  for (int frame = 1; frame <= 128; ++frame) {
    // Room for 10 of 100 bytes keeps each small frame on the streamed path, which uses the window
    // block and so counts towards its replacement.
    const Decoded d = decodeWith(context, small, 10);
    ASSERT_TRUE(d.complete()) << d.error();
    // The big block is kept for 127 small frames and replaced by the 128th.
    ASSERT_EQ(heap.allocations, frame < 128 ? 2 : 3) << frame;
  }
  zstdFreeDecompressionContext(context);
  // Three allocations by now: the context, the big block and its smaller replacement. Equal counts
  // show that the big block was released when it was replaced.
  EXPECT_EQ(heap.releases, heap.allocations);
}

}  // namespace
}  // namespace zstd::testing
