// A read through the scoped-defaults Cairn stack (container → read-ahead → in-memory dictionary
// layer) against its peer: a lookup in a std::unordered_map guarded by a mutex (platform::Mutex,
// the platform's annotated standard mutex), holding the same values. Goal: a read within 2x the
// peer. Both read a key their caller already holds (an object key for the stack, a std::string for
// the map); BM_ScopedDefaults_TextKey also makes the key object on every read, as a caller with
// only text does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "platform/app/container.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "session/cairn/cairn_stacks.h"
#include "tests/platform/files/scratch_directory.h"

namespace {

constexpr int kKeys = 400;  // about as many as a defaults suite holds

std::string keyName(int i) { return "1234567890-qm_ios_setting_" + std::to_string(i); }

const platform::Ref<QMCairnWritableKeyedContainer>& container() {
  static const auto* instance = [] {
    static const platform::testing::ScratchDirectory root("kv-cairn-bench-");  // removed at exit
    if (root.path().empty()) std::abort();
    platform::Container::setRootPath(root.path());
    auto seed = platform::MutableDictionary::make();
    for (int i = 0; i < kKeys; ++i) seed->setObject(platform::num(i), keyName(i));
    auto* c = new platform::Ref<QMCairnWritableKeyedContainer>(
        QMCairnMakeUserDefaultsCachingContainer(platform::UserDefaults::standard(), seed, false));
    return c;
  }();
  return *instance;
}

struct GuardedMap {
  platform::Mutex mutex;
  std::unordered_map<std::string, platform::Id> values KV_GUARDED_BY(mutex);
  GuardedMap() {
    for (int i = 0; i < kKeys; ++i) values.emplace(keyName(i), platform::num(i));
  }
  platform::Id get(const std::string& key) {
    platform::MutexLock<platform::Mutex> lock(mutex);
    auto found = values.find(key);
    return found == values.end() ? nullptr : found->second;
  }
};

void BM_Peer_MutexGuardedUnorderedMap(benchmark::State& state) {
  static GuardedMap map;
  const std::string key = keyName(217);
  for (auto _ : state) benchmark::DoNotOptimize(map.get(key));
}
BENCHMARK(BM_Peer_MutexGuardedUnorderedMap);

void BM_ScopedDefaults_Read(benchmark::State& state) {
  const auto& c = container();
  const platform::Id key = platform::str(keyName(217));
  for (auto _ : state) benchmark::DoNotOptimize(c->objectForKey(key));
}
BENCHMARK(BM_ScopedDefaults_Read);

void BM_ScopedDefaults_TextKey(benchmark::State& state) {
  const auto& c = container();
  const std::string key = keyName(217);
  for (auto _ : state) benchmark::DoNotOptimize(c->objectForKey(key));
}
BENCHMARK(BM_ScopedDefaults_TextKey);

void BM_ScopedDefaults_Missing(benchmark::State& state) {
  const auto& c = container();
  const platform::Id key = platform::str("absent");
  for (auto _ : state) benchmark::DoNotOptimize(c->objectForKey(key));
}
BENCHMARK(BM_ScopedDefaults_Missing);

}  // namespace
