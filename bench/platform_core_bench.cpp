// Costs of the platform core's hot paths: a user-defaults read (which rechecks the suite file),
// a write (locked, atomic file replacement), and JSON / property-list round trips.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/app/container.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "tests/platform/files/scratch_directory.h"

namespace {

using namespace platform;

// A suite of 100 small entries in a fresh container.
Ref<UserDefaults> suiteWithEntries() {
  static const platform::testing::ScratchDirectory root("kv-core-bench-");  // removed at exit
  Container::setRootPath(root.path());
  auto d = UserDefaults::suite("group.bench");
  for (int i = 0; i < 100; ++i) d->setInteger(i, "key" + std::to_string(i));
  return d;
}

Ref<Dictionary> payload() {
  auto d = mdict();
  for (int i = 0; i < 50; ++i)
    d->setObject(dict({{"id", i}, {"name", "item " + std::to_string(i)}, {"flag", i % 2 == 0}}),
                 "k" + std::to_string(i));
  return cast<Dictionary>(d->copy());
}

void BM_UserDefaultsRead(benchmark::State& state) {
  auto d = suiteWithEntries();
  for (auto _ : state) benchmark::DoNotOptimize(d->integerForKey("key50"));
}
BENCHMARK(BM_UserDefaultsRead);

void BM_UserDefaultsWrite(benchmark::State& state) {
  auto d = suiteWithEntries();
  long long i = 0;
  for (auto _ : state) d->setInteger(++i, "key50");
}
BENCHMARK(BM_UserDefaultsWrite);

void BM_JSONRoundTrip(benchmark::State& state) {
  auto p = payload();
  for (auto _ : state) {
    auto text = JSONSerialization::stringWithJSONObject(p);
    benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(text));
  }
}
BENCHMARK(BM_JSONRoundTrip);

void BM_BinaryPlistRoundTrip(benchmark::State& state) {
  auto p = payload();
  for (auto _ : state) {
    auto bytes = PropertyListSerialization::dataWithPropertyList(p, PropertyListSerialization::Format::Binary);
    benchmark::DoNotOptimize(PropertyListSerialization::propertyListWithData(*bytes));
  }
}
BENCHMARK(BM_BinaryPlistRoundTrip);

}  // namespace
