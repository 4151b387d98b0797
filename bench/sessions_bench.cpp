// A user session's `valueWithInitializer:` for an object already created, against the least a
// session could do: one hash-map look-up, guarded by a mutex (platform::Mutex, the platform's
// annotated standard mutex), that copies out a shared_ptr. Both maps hold a dozen entries, as a
// session with its usual services does.
// Goal: the session's hit costs at most 1.5 times the plain look-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>

#include "apimodels/user/qm_user.h"
#include "platform/base/mutex.h"
#include "session/scoped_objects.h"

namespace {

struct Service {
  int value = 0;
};

template <int N>
std::shared_ptr<Service> makeService(const std::shared_ptr<QMUserSession>&) {
  return std::make_shared<Service>(Service{N});
}

using Initializer = std::shared_ptr<Service> (*)(const std::shared_ptr<QMUserSession>&);
constexpr Initializer kInitializers[] = {&makeService<0>, &makeService<1>, &makeService<2>,  &makeService<3>,
                                         &makeService<4>, &makeService<5>, &makeService<6>,  &makeService<7>,
                                         &makeService<8>, &makeService<9>, &makeService<10>, &makeService<11>};

void BM_SessionValueWithInitializerHit(benchmark::State& state) {
  auto session = QMUserSession::make(std::make_shared<QMUser>("1"), 0, nullptr);
  for (auto initializer : kInitializers) (void)session->valueWithInitializer(initializer);
  for (auto _ : state) {
    auto object = session->valueWithInitializer(&makeService<5>);
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_SessionValueWithInitializerHit);

/// The plain look-up's map and the mutex that guards it.
struct GuardedMap {
  platform::Mutex mutex;
  std::unordered_map<void (*)(), std::shared_ptr<Service>> map KV_GUARDED_BY(mutex);
  GuardedMap() {
    for (auto initializer : kInitializers) {
      map.emplace(reinterpret_cast<void (*)()>(initializer), std::make_shared<Service>());
    }
  }
  std::shared_ptr<Service> find(void (*key)()) {
    platform::MutexLock<platform::Mutex> lock(mutex);
    return map.find(key)->second;
  }
};

void BM_MutexGuardedMapLookup(benchmark::State& state) {
  GuardedMap guarded;
  const auto key = reinterpret_cast<void (*)()>(&makeService<5>);
  for (auto _ : state) {
    std::shared_ptr<Service> object = guarded.find(key);
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_MutexGuardedMapLookup);

}  // namespace
