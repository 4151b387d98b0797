// libFuzzer target for the Zstandard decoder, compared with libzstd: feeds arbitrary bytes through
// zstdDecompressStream with output chunk sizes and input steps chosen by the first input byte (so
// that the single-pass shortcut, the staging path, flushing in small pieces and byte-wise input
// are all reached), decodes the same bytes with libzstd's ZSTD_decompressStream, and aborts when
// both accept the input (every frame complete, all input consumed) but their outputs differ.
//
// To keep the rate up (at least 1,000 inputs per second), inputs are bounded: a frame whose window
// is above 2 MiB (libzstd tells) is not decoded, and decoding stops after 1 MiB of output or
// 20,000 steps; such inputs are not compared. At exit the target prints how many inputs both
// decoders accepted and were compared, and how many only one of them accepted. Two differences
// of libzstd 1.5.4 are known and show up there: it ignores the reserved low bits of a block's
// sequence modes byte, which this decoder rejects as corruption ("libzstd only"), and it wants a
// modes byte after a sequence count of 0 written in two bytes (0x80 0x00), where this decoder
// ends the section as it does for the one-byte 0 ("system decoder only").
//
// Built and run by scripts/fuzz.sh zstd (clang, -fsanitize=fuzzer,address,undefined, linked with
// libzstd); not part of the CMake build. Any crash or mismatch it finds belongs in
// zstd_corruption_test.cpp as a replayed case (tests/support/zstd/crashers/).
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/zstd/zstd_stream.h"

namespace {

constexpr int kWindowLogMax = 21;  // 2 MiB
constexpr std::size_t kOutputMax = std::size_t{1} << 20;
constexpr int kStepsMax = 20000;

struct Counts {
  unsigned long long compared = 0;
  unsigned long long oursOnly = 0;
  unsigned long long libzstdOnly = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "zstd_stream_fuzz: %llu inputs compared against libzstd (both accepted); "
                 "accepted by the system decoder only: %llu, by libzstd only: %llu\n",
                 compared, oursOnly, libzstdOnly);
  }
};
Counts counts;

enum class Outcome { accepted, rejected, bounded };

// Decodes with libzstd into a buffer reused across inputs; `*decoded` is set to its output.
Outcome decodeWithLibzstd(const std::uint8_t* data, std::size_t size, const std::uint8_t** decoded,
                          std::size_t* decodedSize, bool* windowTooLarge) {
  static ZSTD_DCtx* const context = [] {
    ZSTD_DCtx* c = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(c, ZSTD_d_windowLogMax, kWindowLogMax);
    return c;
  }();
  static std::uint8_t* const buffer = new std::uint8_t[kOutputMax];
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_inBuffer in{data, size, 0};
  ZSTD_outBuffer o{buffer, kOutputMax, 0};
  *decoded = buffer;
  std::size_t result = 1;
  for (int steps = 0; steps < kStepsMax; ++steps) {
    result = ZSTD_decompressStream(context, &o, &in);
    if (ZSTD_isError(result)) {
      *windowTooLarge =
          ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge;
      return Outcome::rejected;
    }
    if (o.pos == o.size) return Outcome::bounded;
    if (in.pos == in.size) break;
  }
  *decodedSize = o.pos;
  if (in.pos != in.size) return Outcome::bounded;
  return result == 0 ? Outcome::accepted : Outcome::rejected;  // non-zero: truncated
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t kChunks[8] = {1, 7, 64, 1000, 4096, 65536, 131072, 1 << 20};
  static constexpr std::size_t kSteps[4] = {1, 3, 1000, ~std::size_t{0}};
  const std::size_t chunk = kChunks[data[0] & 7];
  const std::size_t step = kSteps[(data[0] >> 3) & 3];
  ++data;
  --size;

  const std::uint8_t* expected = nullptr;
  std::size_t expectedSize = 0;
  bool windowTooLarge = false;
  const Outcome theirs = decodeWithLibzstd(data, size, &expected, &expectedSize, &windowTooLarge);
  if (windowTooLarge) return 0;

  // Exactly `chunk` bytes, so that AddressSanitizer sees any write past the output descriptor.
  std::vector<std::uint8_t> out(chunk);
  std::vector<std::uint8_t> produced;
  zstd::zstdDecompressionContext* context = zstd::zstdCreateDecompressionStream();
  std::size_t position = 0;
  std::size_t result = 1;
  Outcome ours = Outcome::bounded;
  for (int calls = 0; calls < kStepsMax && produced.size() < kOutputMax; ++calls) {
    const std::size_t end = size - position < step ? size : position + step;
    zstd::zstdInputDescriptor in{data, end, position};
    zstd::zstdOutputDescriptor o{out.data(), chunk, 0};
    result = zstd::zstdDecompressStream(context, &o, &in);
    if (zstd::zstdIsErrorCode(result)) {
      ours = Outcome::rejected;
      break;
    }
    if (in.position > end || o.position > chunk) __builtin_trap();  // positions must stay in range
    produced.insert(produced.end(), out.data(), out.data() + o.position);
    const bool progress = in.position != position || o.position != 0;
    position = in.position;
    if (position == size && result == 0) {
      ours = Outcome::accepted;
      break;
    }
    // Input all given and nothing more comes out: the last frame is incomplete.
    if (!progress && position == size) {
      ours = Outcome::rejected;
      break;
    }
  }
  zstd::zstdFreeDecompressionContext(context);
  if (produced.size() > kOutputMax) ours = Outcome::bounded;

  if (ours == Outcome::accepted && theirs == Outcome::accepted) {
    ++counts.compared;
    if (produced.size() != expectedSize ||
        (expectedSize > 0 && std::memcmp(produced.data(), expected, expectedSize) != 0)) {
      std::fprintf(stderr, "zstd_stream_fuzz: output differs from libzstd's (%zu vs %zu bytes)\n",
                   produced.size(), expectedSize);
      std::abort();
    }
  } else if (ours == Outcome::accepted && theirs == Outcome::rejected) {
    ++counts.oursOnly;
  } else if (ours == Outcome::rejected && theirs == Outcome::accepted) {
    ++counts.libzstdOnly;
  }
  return 0;
}
