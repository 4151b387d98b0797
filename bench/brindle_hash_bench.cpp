// SpookyHash V2 throughput at 16 bytes and 1 MB, against XXH64 from libxxhash when it is there.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/brindle/hash.h"

#if BRINDLE_BENCH_HAVE_XXHASH
#include <xxhash.h>
#endif

namespace {

// Deterministic bytes, so both hashes read identical input. Since 131 is odd, the pattern (7, 138,
// 13, ...) runs through all 256 byte values before repeating.
std::vector<uint8_t> input(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

void BM_SpookyHashV2_64(benchmark::State& state) {
  const auto bytes = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindle::hash::spookyHashV2Hash64(bytes.data(), bytes.size(), 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// At 16 bytes the fixed cost per call weighs heavily; at 1 << 20 the bulk loop dominates.
BENCHMARK(BM_SpookyHashV2_64)->Arg(16)->Arg(1 << 20);

#if BRINDLE_BENCH_HAVE_XXHASH
// Same bytes, seed 0 and sizes as the SpookyHash run, so the two byte rates compare directly.
void BM_XXH64(benchmark::State& state) {
  const auto bytes = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(bytes.data(), bytes.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XXH64)->Arg(16)->Arg(1 << 20);
#endif

}  // namespace
