// libFuzzer target for the Zstandard decoder: feeds arbitrary bytes through zstdDecompressStream
// with output chunk sizes and input steps chosen by the first input byte, so that the single-pass
// shortcut, the staging path, flushing in small pieces and byte-wise input are all reached.
// Built and run by scripts/fuzz-zstd.sh (clang, -fsanitize=fuzzer,address,undefined); not part of
// the CMake build. Any crash it finds belongs in zstd_corruption_test.cpp as a replayed case.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/zstd/zstd_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t kChunks[8] = {1, 7, 64, 1000, 4096, 65536, 131072, 1 << 20};
  static constexpr std::size_t kSteps[4] = {1, 3, 1000, ~std::size_t{0}};
  const std::size_t chunk = kChunks[data[0] & 7];
  const std::size_t step = kSteps[(data[0] >> 3) & 3];
  ++data;
  --size;

  // Exactly `chunk` bytes, so that AddressSanitizer sees any write past the output descriptor.
  std::vector<std::uint8_t> out(chunk);
  zstd::zstdDecompressionContext* context = zstd::zstdCreateDecompressionStream();
  std::size_t position = 0;
  std::size_t produced = 0;
  for (int calls = 0; calls < 200000 && produced < (64u << 20); ++calls) {
    const std::size_t end = size - position < step ? size : position + step;
    zstd::zstdInputDescriptor in{data, end, position};
    zstd::zstdOutputDescriptor o{out.data(), chunk, 0};
    const std::size_t r = zstd::zstdDecompressStream(context, &o, &in);
    if (zstd::zstdIsErrorCode(r)) break;
    if (in.position > end || o.position > chunk) __builtin_trap();  // positions must stay in range
    produced += o.position;
    position = in.position;
    if (position == size && r == 0) break;
  }
  zstd::zstdFreeDecompressionContext(context);
  return 0;
}
