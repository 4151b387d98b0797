// Round trips: data compressed at run time by libzstd (the oracle) and by the installed `zstd`
// command decodes byte-identically with the system's decoder, in 128 KiB output chunks, in other
// chunk sizes and with one input byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/zstd/zstd_test_support.h"
#include "support/zstd/zstd_xxhash.h"

namespace zstd::testing {
namespace {

struct RoundTripCase {
  const char* name;
  Bytes (*data)();
  OracleParameters parameters;
};

Bytes smallText() { return textData(1000); }
Bytes mediumText() { return textData(300000, 7); }
Bytes incompressible() { return randomData(200000, 3); }
Bytes runs() {
  Bytes out(150000, 0);
  for (std::size_t i = 70000; i < 90000; ++i) out[i] = static_cast<std::uint8_t>(i / 1000);
  return out;
}
Bytes mixed() {
  Bytes out = textData(100000, 9);
  const Bytes r = randomData(60000, 5);
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), r.begin(), r.begin() + 30000);  // long repeat
  const Bytes t = textData(90000, 9);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}
// Random bytes over a 40-symbol alphabet: few matches but Huffman-compressible, so blocks carry
// more than 64 KiB of literals (split literal buffers when streaming, double-symbol tables, 5-byte
// literal headers).
Bytes skewed() {
  Bytes out = randomData(400000, 13);
  for (auto& b : out) b = static_cast<std::uint8_t>('0' + b % 40);  // about 5.3 bits per byte
  // A few short repeats, so that sequences run while the literals are split.
  for (std::size_t i = 3000; i + 40 < out.size(); i += 3000) {
    std::copy(out.begin() + static_cast<long>(i - 1000), out.begin() + static_cast<long>(i - 960),
              out.begin() + static_cast<long>(i));
  }
  return out;
}
// 9 MiB of random data, then its 1000-byte chunks in a scrambled order: many distinct offsets of
// more than 2^23 across a span above 16 MiB, which selects the prefetching sequence decoder.
Bytes farRepeats() {
  constexpr std::size_t kChunk = 1000;
  constexpr std::size_t kChunks = 9437;
  Bytes out = randomData(kChunk * kChunks, 17);
  out.reserve(out.size() * 2);
  for (std::size_t i = 0; i < kChunks; ++i) {
    const std::size_t from = (i * 7919) % kChunks * kChunk;
    for (std::size_t j = 0; j < kChunk; ++j) out.push_back(out[from + j]);
  }
  return out;
}
Bytes tiny() { return Bytes{'z'}; }
Bytes nothing() { return Bytes{}; }

const RoundTripCase kCases[] = {
    {"text_level1", mediumText, {1, true, true, 0, 0}},
    {"text_level3_nocheck", mediumText, {3, false, true, 0, 0}},
    {"text_level19", mediumText, {19, true, true, 0, 0}},
    {"text_level22", mediumText, {22, true, true, 0, 0}},
    {"text_no_content_size", mediumText, {3, true, false, 0, 0}},
    {"text_window_1k", mediumText, {3, true, true, 10, 0}},
    {"text_small_blocks", mediumText, {5, true, true, 0, 1024}},
    {"small_text", smallText, {3, true, true, 0, 0}},
    {"small_text_level19", smallText, {19, false, false, 0, 0}},
    {"incompressible", incompressible, {3, true, true, 0, 0}},
    {"runs", runs, {3, true, true, 0, 0}},
    {"runs_level19", runs, {19, false, true, 0, 0}},
    {"mixed_level9", mixed, {9, true, true, 0, 0}},
    {"mixed_window_17", mixed, {12, true, false, 17, 0}},
    {"skewed_literals", skewed, {3, true, true, 0, 0}},
    {"skewed_literals_level19", skewed, {19, false, true, 0, 0}},
    {"far_repeats", farRepeats, {1, true, true, 25, 0}},
    {"one_byte", tiny, {3, true, true, 0, 0}},
    {"empty", nothing, {3, true, true, 0, 0}},
    {"empty_no_content_size", nothing, {3, false, false, 0, 0}},
};

class OracleRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(OracleRoundTrip, DecodesIdenticallyInAnyChunking) {
  const RoundTripCase& c = GetParam();
  const Bytes original = c.data();
  const Bytes compressed = oracleCompress(original, c.parameters);

  // Whole input, 128 KiB chunks (the single-pass shortcut applies to small frames), small and odd
  // output chunks (always streamed), and one input byte at a time.
  for (const std::size_t chunk : {std::size_t{131072}, std::size_t{4096}, std::size_t{7}}) {
    if (chunk < 4096 && original.size() > (1u << 20)) continue;
    const Decoded d = streamDecode(compressed, chunk);
    ASSERT_TRUE(d.complete()) << "chunk " << chunk << " error " << d.error();
    ASSERT_EQ(d.output, original) << "chunk " << chunk;
  }
  const Decoded whole = streamDecode(compressed, original.size() + 1);
  ASSERT_TRUE(whole.complete()) << whole.error();
  EXPECT_EQ(whole.output, original);
  if (original.size() > (1u << 20)) return;  // byte-wise decoding of large inputs is covered below
  const Decoded byteWise = streamDecode(compressed, 131072, 1);
  ASSERT_TRUE(byteWise.complete()) << byteWise.error();
  EXPECT_EQ(byteWise.output, original);
}

INSTANTIATE_TEST_SUITE_P(Cases, OracleRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- corpus made by the installed zstd command ------------------------------------------------

class CommandCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("zstd --version >/dev/null 2>&1") != 0 ||
        std::system("xxhsum --version >/dev/null 2>&1") != 0) {
      return;
    }
    available_ = true;
    dir_ = std::filesystem::temp_directory_path() / ("zstd_corpus_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "zstd or xxhsum command not installed";
  }

  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  static void write(const std::string& name, const Bytes& bytes) {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static Bytes read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
  }
  static std::string output(const std::string& command) {
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    if (p != nullptr) ::pclose(p);
    return text;
  }

  // Compresses `source` with `options`, checks that the decoder matches `zstd -d` both in 128 KiB
  // output chunks and one input byte at a time.
  static void checkCompressed(const std::string& source, const std::string& options,
                              const std::string& archive) {
    run("zstd -q -f " + options + " " + path(source) + " -o " + path(archive));
    checkArchive(archive);
  }
  static void checkArchive(const std::string& archive) {
    run("zstd -q -d -f " + path(archive) + " -o " + path(archive + ".expected"));
    const Bytes expected = read(archive + ".expected");
    const Bytes compressed = read(archive);
    const Decoded chunked = streamDecode(compressed, 131072);
    ASSERT_TRUE(chunked.complete()) << archive << " error " << chunked.error();
    ASSERT_TRUE(chunked.output == expected) << archive << " differs in 128 KiB chunks";
    const Decoded byteWise = streamDecode(compressed, 131072, 1);
    ASSERT_TRUE(byteWise.complete()) << archive << " error " << byteWise.error();
    ASSERT_TRUE(byteWise.output == expected) << archive << " differs byte-wise";
    expectXxhsum(archive + ".expected", expected);
  }
  // The decoder's XXH64 of `content` equals what `xxhsum -H64` prints for the file `name`.
  static void expectXxhsum(const std::string& name, const Bytes& content) {
    const std::string line = output("xxhsum -H64 " + path(name) + " 2>/dev/null");
    ASSERT_GE(line.size(), 16u) << line;
    char mine[17];
    std::snprintf(mine, sizeof mine, "%016llx",
                  static_cast<unsigned long long>(zstdXXH64(content.data(), content.size(), 0)));
    EXPECT_EQ(line.substr(0, 16), std::string(mine)) << name;
  }

  static inline bool available_ = false;
  static inline std::filesystem::path dir_;
};

TEST_F(CommandCorpus, DecodesLikeZstdCommandAtEveryOption) {
  write("text", textData(400000, 11));
  Bytes mixedBytes = mixed();
  write("mixed", mixedBytes);
  write("empty", Bytes{});
  const struct {
    const char* options;
    const char* source;
  } kVariants[] = {
      {"-1", "text"},
      {"-3", "text"},
      {"-19", "text"},
      {"--ultra -22", "mixed"},
      {"--no-check", "text"},
      {"-C", "mixed"},
      {"--no-content-size", "text"},
      {"--zstd=wlog=10", "text"},  // 1 KiB window: 1 KiB blocks
      {"--target-compressed-block-size=1024", "mixed"},
      {"-3", "empty"},
      {"--no-content-size", "empty"},
  };
  int n = 0;
  for (const auto& v : kVariants) {
    SCOPED_TRACE(std::string(v.options) + " " + v.source);
    checkCompressed(v.source, v.options, "archive" + std::to_string(n++) + ".zst");
  }
}

TEST_F(CommandCorpus, LongWindowOf128MiB) {
  // A repeat 3 MiB back, beyond the default window of level 3, reachable with --long=27.
  Bytes data = randomData(600000, 21);
  const Bytes filler = textData(3 << 20, 22);
  const Bytes head(data.begin(), data.end());
  data.insert(data.end(), filler.begin(), filler.end());
  data.insert(data.end(), head.begin(), head.end());
  write("long", data);
  checkCompressed("long", "--long=27 -3", "long.zst");
}

TEST_F(CommandCorpus, ConcatenatedAndSkippableFrames) {
  write("a", textData(200000, 31));
  write("b", randomData(50000, 32));
  run("zstd -q -f -3 " + path("a") + " -o " + path("a.zst"));
  run("zstd -q -f -1 --no-check " + path("b") + " -o " + path("b.zst"));
  Bytes skippable;
  appendLE32(&skippable, 0x184D2A5Au);
  appendLE32(&skippable, 9);
  for (int i = 0; i < 9; ++i) skippable.push_back(static_cast<std::uint8_t>(0xA0 + i));
  Bytes all = skippable;
  for (const char* part : {"a.zst", "b.zst"}) {
    const Bytes frame = read(part);
    all.insert(all.end(), frame.begin(), frame.end());
    all.insert(all.end(), skippable.begin(), skippable.end());
  }
  write("all.zst", all);
  checkArchive("all.zst");
}

TEST_F(CommandCorpus, XXH64MatchesXxhsum) {
  // Besides every decoded corpus file (checked above): a length between stripes, one shorter than
  // a stripe, and nothing.
  write("h_text", textData(123457, 41));
  write("h_random", randomData(31, 42));
  write("h_empty", Bytes{});
  for (const char* name : {"h_text", "h_random", "h_empty"}) expectXxhsum(name, read(name));
}

}  // namespace
}  // namespace zstd::testing
