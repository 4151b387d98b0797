// Devirtualized value objects. Goals: a class-info record lookup under the process-wide read
// lock within 30 ns; equality of two equal gradient-layer configurations (two colours, two
// locations, two points) within 200 ns.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/devirtualized_value_object.h"
#include "platform/graphics/color.h"
#include "widgetsupport/ui/gradient_layer_config.h"

namespace {

using widgetsupport::QMGradientLayerConfig;

platform::Ref<QMGradientLayerConfig> makeConfig() {
  std::vector<platform::Id> colors{platform::Color::rgb(1, 0, 0, 1), platform::Color::rgb(0, 0, 1, 1)};
  std::vector<platform::Id> locations{platform::num(0.0), platform::num(1.0)};
  return QMGradientLayerConfig::make(std::make_shared<platform::Array>(colors),
                                     std::make_shared<platform::Array>(locations), 0, 0, 1, 1);
}

void BM_ClassInfoLookup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(&foundation::QMDevirtualizedValueObject::classInfo<QMGradientLayerConfig>());
  }
}
BENCHMARK(BM_ClassInfoLookup)->ThreadRange(1, 4);

void BM_GradientConfigEquality(benchmark::State& state) {
  auto a = makeConfig();
  auto b = makeConfig();  // equal, not identical: every field is compared
  for (auto _ : state) benchmark::DoNotOptimize(a->isEqual(*b));
}
BENCHMARK(BM_GradientConfigEquality);

}  // namespace
