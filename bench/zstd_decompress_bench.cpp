// Decompression throughput of the system's Zstandard decoder against libzstd's
// ZSTD_decompressStream on the same corpus, in the same process, both driven the way the
// localisation loader drives a decoder: fixed 131,072-byte output chunks until the input is
// consumed. Throughput is decompressed bytes per second; compare BM_Decoder/<case> with
// BM_Libzstd/<case>. The corpus is generated at start-up (deterministic) and compressed with
// libzstd.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/zstd/zstd_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Linear congruential step: the 32-bit product wraps, which is well defined for unsigned values,
// and the shift drops the low 8 bits, which vary least in such a generator. Results lie below
// 2^24. The caller owns the state, so a fixed seed gives the same bytes on every run.
std::uint32_t nextRandom(std::uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// Locale-like text: keys and sentences over a vocabulary of a few thousand words.
Bytes localeText(std::size_t size) {
  std::uint32_t state = 7;
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int length = 2 + static_cast<int>(nextRandom(&state) % 9);
    for (int k = 0; k < length; ++k) w += static_cast<char>('a' + nextRandom(&state) % 26);
    words.push_back(w);
  }
  Bytes out;
  while (out.size() < size) {
    std::string line = "\"key_" + std::to_string(nextRandom(&state) % 100000) + "\": \"";
    const int count = 3 + static_cast<int>(nextRandom(&state) % 12);
    for (int k = 0; k < count; ++k) {
      // Zipf-like: favour the first words.
      const std::uint32_t r = nextRandom(&state) % 3000;
      // Squaring skews the pick towards low indices: r = 1500 gives 750, so half of the draws fall
      // in the first quarter of the words. The largest, r = 2999, gives 2998, which stays in
      // range, and its square fits in 32 bits.
      line += words[r * r / 3000] + (k + 1 < count ? " " : "");
    }
    line += "\",\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  // The last line usually overshoots, so it is cut to give exactly the requested size.
  out.resize(size);
  return out;
}

// Mixes three kinds of run, each 64 to 2063 bytes long: noise, a repeated earlier stretch, and one
// byte value repeated.
Bytes mixedBinary(std::size_t size) {
  std::uint32_t state = 11;
  Bytes out;
  while (out.size() < size) {
    const std::uint32_t kind = nextRandom(&state) % 3;
    const std::size_t run = 64 + nextRandom(&state) % 2000;
    // Noise is forced for the first 4096 bytes because the copy branch reaches back up to 4000
    // bytes; without this the unsigned subtraction could wrap.
    if (kind == 0 || out.size() < 4096) {
      for (std::size_t i = 0; i < run; ++i)
        out.push_back(static_cast<std::uint8_t>(nextRandom(&state)));
    } else if (kind == 1) {
      const std::size_t from = out.size() - 1 - nextRandom(&state) % 4000;
      // Repeats a pattern of at most 100 bytes. When the source starts near the end, the index
      // runs into bytes this loop has just appended, but never past them, since the buffer grows
      // by one each step.
      for (std::size_t i = 0; i < run; ++i) out.push_back(out[from + i % 100]);
    } else {
      out.insert(out.end(), run, static_cast<std::uint8_t>(nextRandom(&state) % 4));
    }
  }
  out.resize(size);
  return out;
}

Bytes compress(const Bytes& input, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  // Adds a content checksum to the frame, so decoding includes the cost of handling it.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The worst-case bound lets a single call finish the whole frame; the buffer is trimmed to the
  // real length afterwards.
  Bytes out(ZSTD_compressBound(input.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), input.data(), input.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

struct Case {
  std::string name;
  Bytes content;
  Bytes frame;
};

// Built once on first use and unchanged afterwards, so references to its elements stay valid for
// the registered benchmarks.
const std::vector<Case>& corpus() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> c;
    const Bytes text = localeText(4 << 20);
    const Bytes smallText(text.begin(), text.begin() + (100 << 10));
    const Bytes binary = mixedBinary(4 << 20);
    for (const int level : {1, 3, 19}) {
      c.push_back({"text4M_level" + std::to_string(level), text, compress(text, level)});
      c.push_back({"binary4M_level" + std::to_string(level), binary, compress(binary, level)});
    }
    c.push_back({"text100K_level3", smallText, compress(smallText, 3)});
    return c;
  }();
  return cases;
}

void decodeWithDecoder(benchmark::State& state, const Case& c) {
  std::vector<std::uint8_t> chunk(zstd::zstdStreamOutputBufferSize());
  for (auto _ : state) {
    // The context is created and freed inside the timed loop, so its set-up cost counts; the
    // libzstd variant does likewise to keep the comparison even.
    zstd::zstdDecompressionContext* context = zstd::zstdCreateDecompressionStream();
    zstd::zstdInputDescriptor in{c.frame.data(), c.frame.size(), 0};
    std::size_t total = 0;
    while (in.position < in.size) {
      // A new descriptor at position 0 makes each call overwrite the same chunk, and its final
      // position is the number of bytes that call produced.
      zstd::zstdOutputDescriptor out{chunk.data(), chunk.size(), 0};
      const std::size_t r = zstd::zstdDecompressStream(context, &out, &in);
      if (zstd::zstdIsErrorCode(r)) state.SkipWithError("decoder error");
      total += out.position;
      benchmark::DoNotOptimize(chunk.data());
    }
    zstd::zstdFreeDecompressionContext(context);
    // The loop ends on consumed input rather than on the return value, so this total shows whether
    // all the output came out. Only the length is compared, not the bytes.
    if (total != c.content.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.content.size()));
}

void decodeWithLibzstd(benchmark::State& state, const Case& c) {
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  for (auto _ : state) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_inBuffer in{c.frame.data(), c.frame.size(), 0};
    std::size_t total = 0;
    while (in.pos < in.size) {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      const std::size_t r = ZSTD_decompressStream(stream, &out, &in);
      if (ZSTD_isError(r)) state.SkipWithError("libzstd error");
      total += out.pos;
      benchmark::DoNotOptimize(chunk.data());
    }
    ZSTD_freeDStream(stream);
    if (total != c.content.size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.content.size()));
}

// Initialising this constant registers the benchmarks before main runs, which also means the whole
// corpus is generated and compressed then, whichever benchmarks are selected.
const bool kRegistered = [] {
  for (const Case& c : corpus()) {
    benchmark::RegisterBenchmark(("BM_Decoder/" + c.name).c_str(),
                                 [&c](benchmark::State& s) { decodeWithDecoder(s, c); });
    benchmark::RegisterBenchmark(("BM_Libzstd/" + c.name).c_str(),
                                 [&c](benchmark::State& s) { decodeWithLibzstd(s, c); });
  }
  return true;
}();

}  // namespace
