// Conversions against the standard library: text to int64 and double against std::from_chars,
// integers and doubles to text against snprintf.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/brindle/conv.h"

namespace {

// The fixed seed gives both integer parsers the same 1024 texts on each run. Shifting right by i %
// 60 spreads the lengths: at i = 0 the full 64-bit value stays, up to 20 characters with its sign,
// while at i = 59 only -16 to 15 can remain.
std::vector<std::string> integerTexts() {
  std::mt19937_64 rng(1);
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) texts.push_back(std::to_string(static_cast<int64_t>(rng()) >> (i % 60)));
  return texts;
}

std::vector<std::string> doubleTexts() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<std::string> texts;
  char buffer[64];
  for (int i = 0; i < 1024; ++i) {
    // The precision cycles from 3 to 17 significant digits. %g switches to an exponent once the
    // number has more integer digits than the precision, so 123456.7 at precision 3 becomes
    // 1.23e+05 and the parsers meet both notations.
    std::snprintf(buffer, sizeof buffer, "%.*g", 3 + i % 15, d(rng));
    texts.push_back(buffer);
  }
  return texts;
}

std::vector<int64_t> integerValues() {
  std::mt19937_64 rng(3);
  std::vector<int64_t> values(1024);
  // The shift, 0 to 59, is drawn from the generator too, so lengths follow no cycle as they do in
  // integerTexts.
  for (auto& v : values) v = static_cast<int64_t>(rng()) >> (rng() % 60);
  return values;
}

std::vector<double> doubleValues() {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> values(1024);
  for (auto& v : values) v = d(rng);
  return values;
}

// Times `convert` over every item; the items count as processed.
template <class Item, class Convert>
void convertEach(benchmark::State& state, const std::vector<Item>& items, Convert convert) {
  // The items were built by the caller before this loop, so generating them is not timed. Results
  // of convert are dropped here, so each callback has to keep its own work alive with
  // DoNotOptimize.
  for (auto _ : state) {
    for (const Item& item : items) convert(item);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}

void BM_ParseInt64_Brindle(benchmark::State& state) {
  convertEach(state, integerTexts(), [](const std::string& t) {
    std::string_view s = t;
    benchmark::DoNotOptimize(brindle::parseSignedInt64(s));
  });
}
BENCHMARK(BM_ParseInt64_Brindle);

void BM_ParseInt64_FromChars(benchmark::State& state) {
  convertEach(state, integerTexts(), [](const std::string& t) {
    int64_t v = 0;
    benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), v));
    // from_chars returns just an end pointer and an error code; the parsed number lands in v,
    // which needs its own guard against being optimized away.
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_ParseInt64_FromChars);

void BM_ParseDouble_Brindle(benchmark::State& state) {
  convertEach(state, doubleTexts(), [](const std::string& t) {
    std::string_view s = t;
    benchmark::DoNotOptimize(brindle::parseDouble(s));
  });
}
BENCHMARK(BM_ParseDouble_Brindle);

void BM_ParseDouble_FromChars(benchmark::State& state) {
  convertEach(state, doubleTexts(), [](const std::string& t) {
    double v = 0;
    benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), v));
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_ParseDouble_FromChars);

void BM_FormatInt64_Brindle(benchmark::State& state) {
  char buffer[24];
  convertEach(state, integerValues(), [&](int64_t v) {
    // Negating after the cast to unsigned wraps instead of overflowing, so even the smallest int64
    // gets its magnitude, 2^63; -5 gives 5.
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // A negative value's digits start at the second byte, leaving the first free for a sign; 24
    // bytes hold that and the 20 digits of the largest uint64.
    benchmark::DoNotOptimize(brindle::writeUnsignedDecimal(buffer + (v < 0), magnitude));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_FormatInt64_Brindle);

void BM_FormatInt64_Snprintf(benchmark::State& state) {
  char buffer[24];
  convertEach(state, integerValues(), [&](int64_t v) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v)));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_FormatInt64_Snprintf);

void BM_FormatDoubleShortest_Brindle(benchmark::State& state) {
  std::string out;
  out.reserve(64);
  convertEach(state, doubleValues(), [&](double v) {
    // The string is shared by all items, so it is emptied before each conversion; it keeps its
    // reserved capacity, which spares the loop repeated allocations.
    out.clear();
    brindle::toAppendDoubleMode(out, v, brindle::DoubleMode::kShortest);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_FormatDoubleShortest_Brindle);

// snprintf has no shortest form; "%.17g" is the round-trip form it offers.
void BM_FormatDouble_Snprintf17g(benchmark::State& state) {
  char buffer[64];
  convertEach(state, doubleValues(), [&](double v) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%.17g", v));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_FormatDouble_Snprintf17g);

}  // namespace
