// Storable objects:
//   BM_StorableCachedStringRead   stringForTesselKey of a field whose converted value is cached
//                                 (goal: at most 100 ns)
//   BM_UnorderedMapFind           std::unordered_map<std::string, platform::Id>::find of the same
//                                 key under a shared lock, the plainest peer of the cached read
//   BM_StorableWritePublish       updateString of a new value on a subscribed object: pending
//                                 layer, commit, and publish to a session's consistency stack
//                                 (reported; the service applies the publish on its own queue)
#include <benchmark/benchmark.h>

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "apimodels/user/qm_user.h"
#include "graphqlmodel/session_consistency.h"
#include "graphqlmodel/storable/storable_object.h"
#include "session/scoped_objects.h"
#include "widgetsupport/storables/subscription_config.h"

namespace {

void BM_StorableCachedStringRead(benchmark::State& state) {
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42");
  for (const char* key : {"id", "username", "full_name", "biography", "city", "pronoun", "category"}) {
    object->updateString(platform::str(std::string(key) + " value"), key, key);
  }
  (void)object->stringForTesselKey("username", "username");  // fills the cache
  for (auto _ : state) {
    auto value = object->stringForTesselKey("username", "username");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_StorableCachedStringRead);

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<std::string, platform::Id> map;
  for (const char* key : {"id", "username", "full_name", "biography", "city", "pronoun", "category"}) {
    map[key] = platform::str(key);
  }
  std::shared_mutex mutex;
  const std::string key = "username";
  for (auto _ : state) {
    std::shared_lock lock(mutex);
    platform::Id value = map.find(key)->second;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_UnorderedMapFind);

void BM_StorableWritePublish(benchmark::State& state) {
  auto session = QMUserSession::make(std::make_shared<QMUser>("1"), 0, nullptr);
  auto config = std::make_shared<QMAPIStorableSubscriptionConfig>(QMUserSessionTesselConsistency(session),
                                                                  QMUserSessionBatchTesselUpdater(session));
  auto object = std::make_shared<QMAPIStorableObject>("XDTUserDict", "42");
  object->subscribeToUpdates(config, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    object->updateString(platform::str(std::to_string(++i)), "username", "username");
  }
  state.counters["queued"] = static_cast<double>(object->cacheCount());
}
BENCHMARK(BM_StorableWritePublish);

}  // namespace
