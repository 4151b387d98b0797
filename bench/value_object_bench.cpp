// Value objects of the media class: a 150-field media-like document from JSON text to a value
// (RapidJSON's DOM parse of the same text is the peer, goal ≤ 3×), and getter reads: the first
// read of a field (goal ≤ 300 ns), a cached read (≤ 30 ns) and the first read of a nested value
// (≤ 1 µs).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "apimodels/generated/api_types.h"
#include "platform/core/json.h"

namespace {

// 150 scalar and string fields of the media schema with plausible values (the strong id among
// them) and one nested gating value.
const std::string& mediaDocument() {
  static const std::string text = [] {
    const QMAPIValueObjectSchema& schema = *QMAPIMediaDict::APIValueObjectSchema();
    std::string out = "{\"id\":\"3141592653589793238_42\"";
    int added = 0;
    for (uint64_t i = 0; i < schema.fieldCount && added < 149; ++i) {
      const QMAPIValueObjectField& f = schema.fields[i];
      std::string value;
      switch (f.kind) {
        case QMAPIValueObjectFieldKindBool: value = (added % 2) ? "true" : "false"; break;
        case QMAPIValueObjectFieldKindInt: value = std::to_string(1000 + added); break;
        case QMAPIValueObjectFieldKindLong: value = "1700000000123"; break;
        case QMAPIValueObjectFieldKindDouble: value = "0.75"; break;
        case QMAPIValueObjectFieldKindString:
        case QMAPIValueObjectFieldKindEnum:
        case QMAPIValueObjectFieldKindID: value = "\"value of " + std::string(f.json()) + "\""; break;
        default: continue;
      }
      if (f.json() == "id" || f.json() == "strong_id__") continue;
      out += ",\"" + std::string(f.json()) + "\":" + value;
      ++added;
    }
    out += ",\"gating\":{\"gating_type\":\"sensitive\",\"title\":\"t\"}}";
    return out;
  }();
  return text;
}

std::shared_ptr<QMAPIMediaDict> mediaValue() {
  auto json = platform::JSONSerialization::JSONObjectWithData(mediaDocument());
  return QMAPIMediaDict::valueWithJSONDictionary(json);
}

// The measured path: JSON text straight to a value.
void BM_MediaFromJSONText(benchmark::State& state) {
  const std::string& text = mediaDocument();
  for (auto _ : state) benchmark::DoNotOptimize(QMAPIMediaDict::valueWithJSONText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MediaFromJSONText);

// The same through the platform's JSON objects and the JSON-object constructor.
void BM_MediaFromJSONObjects(benchmark::State& state) {
  const std::string& text = mediaDocument();
  for (auto _ : state) {
    auto json = platform::JSONSerialization::JSONObjectWithData(text);
    benchmark::DoNotOptimize(QMAPIMediaDict::valueWithJSONDictionary(json));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MediaFromJSONObjects);

void BM_RapidJSONDOMParse(benchmark::State& state) {
  const std::string& text = mediaDocument();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJSONDOMParse);

// The platform's JSON reader alone, the first step of the JSON constructor.
void BM_PlatformJSONParse(benchmark::State& state) {
  const std::string& text = mediaDocument();
  for (auto _ : state) benchmark::DoNotOptimize(platform::JSONSerialization::JSONObjectWithData(text));
}
BENCHMARK(BM_PlatformJSONParse);

// Instances over one tree with an empty cache each, made ahead so only the read is timed.
template <class Read>
void firstReads(benchmark::State& state, Read read) {
  auto base = mediaValue();
  const QMAPIValueObjectClass& cls = QMAPIMediaDict::modelClass();
  std::vector<std::shared_ptr<QMAPIValueObject>> fresh;
  size_t next = 0;
  for (auto _ : state) {
    if (next == fresh.size()) {
      state.PauseTiming();
      fresh.clear();
      for (int i = 0; i < 4096; ++i) fresh.push_back(cls.make(base->tesselTree(), base->storableObjectMap(), nullptr, true));
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(read(static_cast<const QMAPIMediaDict&>(*fresh[next++])));
  }
}

void BM_GetterFirstRead(benchmark::State& state) {
  firstReads(state, [](const QMAPIMediaDict& m) { return m.commentCount(); });
}
BENCHMARK(BM_GetterFirstRead);

void BM_GetterNestedFirstRead(benchmark::State& state) {
  firstReads(state, [](const QMAPIMediaDict& m) { return m.gating(); });
}
BENCHMARK(BM_GetterNestedFirstRead);

void BM_GetterCachedRead(benchmark::State& state) {
  const QMAPIValueObjectClass& cls = QMAPIMediaDict::modelClass();
  auto base = mediaValue();
  auto value = std::static_pointer_cast<QMAPIMediaDict>(cls.make(base->tesselTree(), nullptr, nullptr, true));
  if (!value->commentCount()) state.SkipWithError("comment_count is not in the document");
  for (auto _ : state) benchmark::DoNotOptimize(value->commentCount());
}
BENCHMARK(BM_GetterCachedRead);

}  // namespace
