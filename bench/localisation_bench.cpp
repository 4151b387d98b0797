// Plural category selection as a language pack does it: one rule object made per pack, then one
// category call per count argument. Rules of several families (always-other, one/other, the
// Slavic and Arabic families with remainders) over a mix of counts, negative ones included.
// Goal: at most 15 ns per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "localisation/languagepacks/plural_families.h"

namespace v = halvern::i18n::variations;

static void BM_PluralSelect(benchmark::State& state) {
  std::vector<std::unique_ptr<v::CLDRNumberType>> rules;
  for (const char* locale : {"en_US", "ru_RU", "ar_AR", "pl_PL", "ja_JP", "fr_FR", "cy", "br", "lt", "pt_PT"})
    rules.push_back(v::pluralRuleForLocale(locale));
  std::vector<int32_t> counts;
  for (int32_t n = -20; n < 236; ++n) counts.push_back(n * 37 - 11);
  size_t i = 0;
  for (auto _ : state) {
    const v::CLDRNumberType& rule = *rules[i % rules.size()];
    benchmark::DoNotOptimize(rule.category(counts[i & 255]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PluralSelect);

// Making the rule object for a locale (once per language pack).
static void BM_PluralRuleForLocale(benchmark::State& state) {
  const char* locales[] = {"en_US", "ru_RU", "ar_AR", "pt_PT", "xx_YY", "zh_CN"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(v::pluralRuleForLocale(locales[i++ % 6]));
}
BENCHMARK(BM_PluralRuleForLocale);
