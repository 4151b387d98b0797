// Dictionary-mode reads of the start-up configuration object and reads of the empty
// implementation, against their peer: a lookup in a std::unordered_map guarded by a mutex
// (platform::Mutex, the platform's annotated standard mutex: what a hand-written thread-safe
// parameter cache costs).
// Goal: each read within 1.5x the peer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "platform/app/container.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "rezadivuzizu/empty_impl.h"
#include "rezadivuzizu/startup_configs.h"

namespace {

constexpr int kParameters = 800;  // about as many as the host app stores

// The modulus spreads the names over 76 config prefixes while the full index keeps each name
// unique: 517 % 76 is 61, so index 517 gives "qm_ios_config_61.parameter_517".
std::string parameterName(int i) {
  return "qm_ios_config_" + std::to_string(i % 76) + ".parameter_" + std::to_string(i);
}

/// The facade over a temporary container holding kParameters int64 values and a few overrides.
const std::shared_ptr<KVRezadiVuzizuStartupConfigs>& configs() {
  // Built by the first benchmark that asks and shared by the later ones; the heap-held pointer is
  // never deleted, so no destructor runs for it at exit.
  static const auto* instance = [] {
    // A writable array, because mkdtemp replaces the X's in place; the root path and the removal
    // below both use the resulting name.
    char pattern[] = "/tmp/kv-rvz-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    platform::Container::setRootPath(pattern);
    auto defaults = platform::UserDefaults::suite("group.bench");
    auto values = platform::MutableDictionary::make();
    for (int i = 0; i < kParameters; ++i) {
      // Each entry is a dictionary with its number under "v", so parameter 517 holds 517 and no
      // stored value is negative.
      values->setObject(platform::dict({{"v", platform::num(i)}, {"lid", platform::str(std::to_string(i))}}),
                        parameterName(i));
    }
    defaults->setObject(values, "KVRezadiVuzizuStartupConfigs");
    // Parameter 1 is stored as 1 and overridden as -1, so the two sources can be told apart.
    defaults->setObject(platform::dict({{parameterName(1), platform::dict({{"v", platform::num(-1)}})}}),
                        "KVRezadiVuzizuStartupConfigsOverride");
    // Both dictionaries must be in the defaults before this call. The directory is deleted
    // straight after it, so the timed reads run without it on disk.
    auto* c = new std::shared_ptr<KVRezadiVuzizuStartupConfigs>(
        KVRezadiVuzizuStartupConfigs::startUp(defaults, std::nullopt));
    (void)platform::fs::removeItem(pattern);
    return c;
  }();
  return *instance;
}

/// The peer: a mutex-guarded std::unordered_map of the same names.
struct GuardedMap {
  platform::Mutex mutex;
  std::unordered_map<std::string, int64_t> values KV_GUARDED_BY(mutex);
  // Fills the map without the lock, since no other thread can reach the object during
  // construction.
  GuardedMap() {
    for (int i = 0; i < kParameters; ++i) values.emplace(parameterName(i), i);
  }
  // The lock is held until the result has been copied out, so nothing refers into the map after it
  // is released.
  int64_t get(const std::string& name, int64_t defaultValue) {
    platform::MutexLock<platform::Mutex> lock(mutex);
    auto found = values.find(name);
    return found == values.end() ? defaultValue : found->second;
  }
};

void BM_Peer_MutexGuardedUnorderedMap(benchmark::State& state) {
  static GuardedMap map;
  // Built outside the loop, so the timing covers the look-up and not the string's construction.
  const std::string name = parameterName(517);
  for (auto _ : state) benchmark::DoNotOptimize(map.get(name, -7));
}
BENCHMARK(BM_Peer_MutexGuardedUnorderedMap);

void BM_DictionaryMode_StoredValue(benchmark::State& state) {
  const auto& c = configs();
  const std::string name = parameterName(517);
  for (auto _ : state) benchmark::DoNotOptimize(c->getInt64_DoNotUseYouWillLikelyGetDefaultValues(name, -7));
}
BENCHMARK(BM_DictionaryMode_StoredValue);

void BM_DictionaryMode_Override(benchmark::State& state) {
  const auto& c = configs();
  const std::string name = parameterName(1);
  for (auto _ : state) benchmark::DoNotOptimize(c->getInt64_DoNotUseYouWillLikelyGetDefaultValues(name, -7));
}
BENCHMARK(BM_DictionaryMode_Override);

void BM_DictionaryMode_Missing(benchmark::State& state) {
  const auto& c = configs();
  // The prefix matches stored names such as "qm_ios_config_9.parameter_9", but the full name is
  // absent.
  const std::string name = "qm_ios_config_9.not_stored";
  for (auto _ : state) benchmark::DoNotOptimize(c->getInt64_DoNotUseYouWillLikelyGetDefaultValues(name, -7));
}
BENCHMARK(BM_DictionaryMode_Missing);

void BM_DictionaryMode_Bool(benchmark::State& state) {
  const auto& c = configs();
  // This entry was stored as the number 517, not as a boolean.
  const std::string name = parameterName(517);
  for (auto _ : state) benchmark::DoNotOptimize(c->getBool_DoNotUseYouWillLikelyGetDefaultValues(name, false));
}
BENCHMARK(BM_DictionaryMode_Bool);

void BM_EmptyImpl_ReadWithDefault(benchmark::State& state) {
  std::shared_ptr<KVRezadiVuzizuContextDeprecated> context = KVRezadiVuzizuEmptyImpl::sharedInstance();
  const auto& options = KVRezadiVuzizuOptions::none();
  uint64_t specifier = 0x0082028D000A0136ULL;
  for (auto _ : state) {
    // Makes the compiler treat the specifier as possibly changed on each pass, so it cannot fold
    // the constant into the read.
    benchmark::DoNotOptimize(specifier);
    benchmark::DoNotOptimize(context->getInt64(specifier, options, -7));
  }
}
BENCHMARK(BM_EmptyImpl_ReadWithDefault);

}  // namespace
