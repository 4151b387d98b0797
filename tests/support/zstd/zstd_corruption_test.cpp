// Corrupted and truncated input: a table of mutations of valid frames must give the expected error
// (or, for a mutation that happens to keep the frame valid, any output) and never crash or touch
// memory out of bounds (run under AddressSanitizer). Inputs that the fuzz target
// (zstd_stream_fuzz.cpp) finds crashing belong here as replayed cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/zstd/zstd_test_support.h"

namespace zstd::testing {
namespace {

struct Sample {
  const char* name;
  Bytes content;
  Bytes frame;
  bool checksum;
};

std::vector<Sample> samples() {
  std::vector<Sample> out;
  const auto add = [&out](const char* name, Bytes content, OracleParameters p) {
    Bytes frame = oracleCompress(content, p);
    out.push_back({name, std::move(content), std::move(frame), p.checksum});
  };
  add("text_checksum", textData(40000, 1), {3, true, true, 0, 0});
  add("text_level19_no_size", textData(30000, 2), {19, false, false, 0, 0});
  Bytes literals = randomData(90000, 3);
  for (auto& b : literals) b = static_cast<std::uint8_t>('0' + b % 40);
  add("big_literals", literals, {3, true, true, 0, 0});
  add("small_window", textData(20000, 4), {5, true, true, 10, 0});
  return out;
}

// Decodes in the two main ways (single-pass shortcut where it applies, and streamed in small
// output chunks); returns the two results.
std::pair<Decoded, Decoded> decodeTwice(const Bytes& input) {
  return {streamDecode(input, 131072), streamDecode(input, 257)};
}

// Whatever a damaged frame decodes to, both ways agree on success, and with a content checksum a
// success can only be the original content (the damage hit bits that do not matter).
void expectConsistent(const Sample& s, const std::pair<Decoded, Decoded>& r,
                      const std::string& what) {
  const auto& [a, b] = r;
  EXPECT_EQ(a.complete(), b.complete()) << s.name << " " << what;
  if (a.complete() && b.complete()) {
    EXPECT_TRUE(a.output == b.output) << s.name << " " << what;
    if (s.checksum) {
      EXPECT_TRUE(a.output == s.content) << s.name << " " << what;
    }
  }
}

TEST(ZstdCorruption, TruncatedFramesNeverComplete) {
  for (const Sample& s : samples()) {
    for (std::size_t keep = 0; keep < s.frame.size(); keep += 1 + s.frame.size() / 97) {
      const Bytes truncated(s.frame.begin(), s.frame.begin() + static_cast<long>(keep));
      const auto [a, b] = decodeTwice(truncated);
      EXPECT_FALSE(a.complete()) << s.name << " kept " << keep;
      EXPECT_FALSE(b.complete()) << s.name << " kept " << keep;
      // The decoder asks for more (header incomplete), reports a stall, or finds the cut inside a
      // block that it was given whole.
      for (const Decoded* d : {&a, &b}) {
        const std::size_t e = d->error();
        EXPECT_TRUE(e == 0 || e == zstdErrorStalledInputEmpty || e == zstdErrorCorruption ||
                    e == zstdErrorInputSizeWrong)
            << s.name << " kept " << keep << " error " << e;
      }
    }
  }
}

TEST(ZstdCorruption, AlteredChecksumIsAMismatch) {
  for (const Sample& s : samples()) {
    if ((s.frame[4] & 0x04) == 0) continue;  // no checksum in this frame
    for (int byte = 1; byte <= 4; ++byte) {
      Bytes altered = s.frame;
      altered[altered.size() - static_cast<std::size_t>(byte)] ^= 0x5A;
      const auto [a, b] = decodeTwice(altered);
      EXPECT_EQ(a.error(), zstdErrorChecksumMismatch) << s.name;
      EXPECT_EQ(b.error(), zstdErrorChecksumMismatch) << s.name;
    }
  }
}

TEST(ZstdCorruption, MutatedFramesAreRejectedOrHarmless) {
  struct Mutation {
    const char* name;
    std::function<void(Bytes*, std::size_t)> apply;  // (frame, index)
  };
  const Mutation kMutations[] = {
      {"flip low bit", [](Bytes* f, std::size_t i) { (*f)[i] ^= 0x01; }},
      {"flip high bit", [](Bytes* f, std::size_t i) { (*f)[i] ^= 0x80; }},
      {"zero byte", [](Bytes* f, std::size_t i) { (*f)[i] = 0; }},
      {"max byte", [](Bytes* f, std::size_t i) { (*f)[i] = 0xFF; }},
      {"drop byte", [](Bytes* f, std::size_t i) { f->erase(f->begin() + static_cast<long>(i)); }},
      {"duplicate byte",
       [](Bytes* f, std::size_t i) { f->insert(f->begin() + static_cast<long>(i), (*f)[i]); }},
  };
  for (const Sample& s : samples()) {
    const std::size_t step = 1 + s.frame.size() / 101;
    for (const Mutation& m : kMutations) {
      for (std::size_t i = 0; i < s.frame.size(); i += (i < 64 ? 1 : step)) {
        Bytes mutated = s.frame;
        m.apply(&mutated, i);
        expectConsistent(s, decodeTwice(mutated), std::string(m.name) + " at " + std::to_string(i));
      }
    }
  }
}

TEST(ZstdCorruption, RandomMultiByteDamage) {
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (const Sample& s : samples()) {
    for (int round = 0; round < 200; ++round) {
      Bytes mutated = s.frame;
      const int changes = 1 + static_cast<int>(next() % 6);
      for (int k = 0; k < changes; ++k)
        mutated[next() % mutated.size()] = static_cast<std::uint8_t>(next());
      expectConsistent(s, decodeTwice(mutated), "round " + std::to_string(round));
    }
  }
}

// Inputs that the fuzz target once crashed on (crashers/*.bin). The first byte is the fuzz target's
// mode byte (output chunk size and input step); the rest is the decoder input.
TEST(ZstdCorruption, ReplayedFuzzCrashers) {
  static constexpr std::size_t kChunks[8] = {1, 7, 64, 1000, 4096, 65536, 131072, 1 << 20};
  static constexpr std::size_t kSteps[4] = {1, 3, 1000, ~std::size_t{0}};
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZSTD_CRASHERS_DIR)) {
    std::ifstream f(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << entry.path();
    const Bytes input(bytes.begin() + 1, bytes.end());
    const Decoded d = streamDecode(input, kChunks[bytes[0] & 7], kSteps[(bytes[0] >> 3) & 3]);
    EXPECT_FALSE(d.complete()) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace zstd::testing
