// kvt strings against a language pack of 20,000 strings, each a plural variation tree as the
// pack tooling writes them.
// Goals: a lookup by hash key at most 300 ns; kvtRenderString of a one-plural text found in the
// pack (bundle choice, loader, variation walk, formatting) at most 5 µs.
#include <benchmark/benchmark.h>

#include <flatbuffers/flatbuffers.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "localisation/i18n_context.h"
#include "localisation/kvt_string.h"
#include "localisation/languagepacks/kvt_language_pack_generated.h"  // generated
#include "localisation/languagepacks/language_pack.h"
#include "platform/app/bundle.h"
#include "platform/files/file_system.h"

namespace fb = halvern::i18n::language_packs::fb;

namespace {

constexpr int kStrings = 20000;

// Distinct for each index and always above 32 bits: index 1234 gives 4294967296 + 9772046 =
// 4304739342. The pack and both benchmarks must derive their keys from this same function.
uint64_t hashOf(int i) { return 0x100000000ull + static_cast<uint64_t>(i) * 7919; }

// Ids and values are parallel vectors: the tree at a position belongs to the key at that position,
// so both must grow together.
std::shared_ptr<const std::string> makePack() {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<flatbuffers::String>> ids;
  std::vector<flatbuffers::Offset<fb::Node>> values;
  for (int i = 0; i < kStrings; ++i) {
    ids.push_back(b.CreateString(*KVKvtHashKey(hashOf(i))));
    // FlatBuffers forbids creating a string while a table is open; as an argument, the string is
    // finished before CreateNode starts its table.
    auto leaf = [&](const std::string& text) { return fb::CreateNode(b, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b.CreateString(text)); };
    auto other = leaf("%1$@ вещей " + std::to_string(i));
    auto one = leaf("%1$@ вещь " + std::to_string(i));
    auto few = leaf("%1$@ вещи " + std::to_string(i));
    values.push_back(fb::CreateNode(b, false, 0, 0, 0, other, 0, one, 0, 0, few, 0));
  }
  auto root = fb::CreateLanguagePack(b, b.CreateVector(ids), b.CreateVector(values));
  b.Finish(root);
  // Copies the bytes, since the builder frees its buffer on return. The explicit size matters
  // because the binary data can contain zero bytes.
  return std::make_shared<const std::string>(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

void BM_PackLookupByHash(benchmark::State& state) {
  const KVFlatBufferLanguagePack pack(makePack(), "ru_RU", true);
  std::vector<std::string> keys;
  // Every seventh string gives 2858 keys, built before timing starts; cycling through them spreads
  // the lookups over the pack.
  for (int i = 0; i < kStrings; i += 7) keys.push_back(*KVKvtHashKey(hashOf(i)));
  const std::vector<int64_t> arguments = {1, 5};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pack.stringByHash(keys[i++ % keys.size()], arguments));
}
BENCHMARK(BM_PackLookupByHash);

void BM_RenderPluralFromPack(benchmark::State& state) {
  char pattern[] = "/tmp/kvt-bench-XXXXXX";
  // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array.
  const std::string root = ::mkdtemp(pattern);
  const std::string app = root + "/Bench.app";
  (void)platform::fs::createDirectory(app + "/ru.lproj");
  (void)platform::fs::createDirectory(app + "/en.lproj");
  (void)platform::fs::writeFile(app + "/ru.lproj/kvt_language_pack.bin", *makePack());
  platform::Bundle::setMainBundlePath(app);
  auto context = KORUI18NContext::make(std::string("ru"), std::nullopt, std::string("RU"));
  const KVI18nKvtPlural count(5, true);
  const KVI18nKvtParameter* parameters[] = {&count};
  const uint64_t hash = hashOf(1234);
  for (auto _ : state)
    benchmark::DoNotOptimize(kvtRenderString("{KVTPlural|One thing|[n] things}", hash, parameters, context));
  // Checked once, outside the timing. The Russian word shows that the text came from the pack, its
  // form that the count 5 took the leaf named other, and the trailing 1234 that the right entry
  // was found.
  if (kvtRenderString("{KVTPlural|One thing|[n] things}", hash, parameters, context) != "5 вещей 1234")
    state.SkipWithError("the pack's text was not rendered");
  (void)platform::fs::removeItem(root);
}
BENCHMARK(BM_RenderPluralFromPack);

}  // namespace
