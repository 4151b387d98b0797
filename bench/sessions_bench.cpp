// A user session's `valueWithInitializer:` for an object already created, against the least a
// session could do: one mutex-guarded hash-map look-up that copies out a shared_ptr. Both maps
// hold a dozen entries, as a session with its usual services does.
// Goal: the session's hit costs at most 1.5 times the plain look-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "apimodels/user/qm_user.h"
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

void BM_MutexGuardedMapLookup(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<void (*)(), std::shared_ptr<Service>> map;
  for (auto initializer : kInitializers) {
    map.emplace(reinterpret_cast<void (*)()>(initializer), std::make_shared<Service>());
  }
  const auto key = reinterpret_cast<void (*)()>(&makeService<5>);
  for (auto _ : state) {
    std::shared_ptr<Service> object;
    {
      std::lock_guard lock(mutex);
      object = map.find(key)->second;
    }
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_MutexGuardedMapLookup);

}  // namespace
