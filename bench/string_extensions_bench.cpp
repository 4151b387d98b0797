// The string extension families against their goals: the emoji-only test over 1,000 composed
// characters within 2 ms, and MD5 / SHA-256 (hex text of a string) within 1.05 × OpenSSL's EVP
// digest called directly on the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "widgetsupport/services/string_extensions.h"

namespace {

// 1,000 composed characters of the kinds the expression tells apart: plain, skin-toned, joined,
// flags, keycaps and text-default symbols with the emoji selector.
platform::Ref<platform::String> emojiText() {
  const char* kinds[] = {"😀", "👍🏽", "👨‍👩‍👧", "🇫🇷", "#⃣", "❤️", "☝🏻", "🧑‍💻", "🫠", "™️"};
  std::string text;
  for (int i = 0; i < 1000; ++i) text += kinds[i % 10];
  return platform::str(text);
}

void BM_ContainsOnlyEmoji_1000Graphemes(benchmark::State& state) {
  auto text = emojiText();
  if (!widgetsupport::containsOnlyEmoji(*text)) state.SkipWithError("the text is not all emoji");
  for (auto _ : state) benchmark::DoNotOptimize(widgetsupport::containsOnlyEmoji(*text));
}
BENCHMARK(BM_ContainsOnlyEmoji_1000Graphemes)->Unit(benchmark::kMicrosecond);

platform::Ref<platform::String> bytes(size_t size) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return platform::str(text);
}

void BM_MD5_Ours(benchmark::State& state) {
  auto text = bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(widgetsupport::MD5(*text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MD5_EVPDirect(benchmark::State& state) {
  auto text = bytes(static_cast<size_t>(state.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(text->utf8().data(), text->utf8().size(), out, &size, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SHA256_Ours(benchmark::State& state) {
  auto text = bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(widgetsupport::SHA256(*text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SHA256_EVPDirect(benchmark::State& state) {
  auto text = bytes(static_cast<size_t>(state.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(text->utf8().data(), text->utf8().size(), out, &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_MD5_Ours)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MD5_EVPDirect)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SHA256_Ours)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SHA256_EVPDirect)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
