// Value objects of the media class: a 150-field media-like document from JSON text to a value
// (RapidJSON's DOM parse of the same text is the peer, goal ≤ 3×), and getter reads: the first
// read of a field (goal ≤ 300 ns), a cached read (≤ 30 ns) and the first read of a nested value
// (≤ 1 µs); equality of two such values (≤ 20 µs); archiving and unarchiving a user value, with the
// tree bytes' share of the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "apimodels/api_store.h"
#include "apimodels/generated/api_types.h"
#include "bench/rapidjson_peer.h"
#include "platform/formats/json.h"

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

// A store whose values keep a field cache, as the app's store does.
class CachingStore final : public QMAPIStore, public QMAPIStoreProviding {
 public:
  std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(const char*) override { return nullptr; }
  bool shouldContinueOnNullableFieldErrors() const override { return false; }
  bool shouldCacheFieldsInValueObjects() const override { return true; }
  std::shared_ptr<QMAPIStore> APIStore() const override { return self.lock(); }

  static std::shared_ptr<CachingStore> make() {
    auto store = std::make_shared<CachingStore>();
    store->self = store;
    return store;
  }

 private:
  std::weak_ptr<CachingStore> self;
};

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

void BM_RapidJSONDOMParse(benchmark::State& state) { bench::rapidJSONDOMParse(state, mediaDocument()); }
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

// Equality of two media values parsed from the same document (so no shared tree; goal ≤ 20 µs):
// with warm field caches, and with fresh instances whose every read converts the tree's field.
void BM_MediaEqualityCached(benchmark::State& state) {
  auto store = CachingStore::make();
  auto a = QMAPIMediaDict::valueWithJSONText(mediaDocument(), store.get());
  auto b = QMAPIMediaDict::valueWithJSONText(mediaDocument(), store.get());
  if (!a || !b || !a->isEqual(*b)) state.SkipWithError("the two media values are not equal");
  for (auto _ : state) benchmark::DoNotOptimize(a->isEqual(*b));
}
BENCHMARK(BM_MediaEqualityCached);

void BM_MediaEqualityUncached(benchmark::State& state) {
  auto a = QMAPIMediaDict::valueWithJSONText(mediaDocument());
  auto b = QMAPIMediaDict::valueWithJSONText(mediaDocument());
  if (!a || !b || !a->isEqual(*b)) state.SkipWithError("the two media values are not equal");
  for (auto _ : state) benchmark::DoNotOptimize(a->isEqual(*b));
}
BENCHMARK(BM_MediaEqualityUncached);

// A user value of some 60 fields with nested values and lists.
std::shared_ptr<QMAPIUserDict> userValue() {
  std::string text = R"({"id":"1784305","username":"someone","full_name":"Some One","is_private":false,)"
                     R"("biography":"Photos of places.","follower_count":12345,"following_count":321,)"
                     R"("bio_links":[{"url":"https://example.com/a"},{"url":"https://example.com/b"}],)"
                     R"("friendship_status":{"following":true,"followed_by":false},"pronouns":["they"],)"
                     R"("hd_profile_pic_url_info":{"url":"https://example.com/p.jpg","width":1080,"height":1080},)"
                     R"("latitude":48.85,"longitude":2.35,"account_badges":[1,2,3])";
  const QMAPIValueObjectSchema& schema = *QMAPIUserDict::APIValueObjectSchema();
  int added = 0;
  for (uint64_t i = 0; i < schema.fieldCount && added < 45; ++i) {
    const QMAPIValueObjectField& f = schema.fields[i];
    if (text.find("\"" + std::string(f.json()) + "\"") != std::string::npos) continue;
    switch (f.kind) {
      case QMAPIValueObjectFieldKindBool: text += ",\"" + std::string(f.json()) + "\":true"; break;
      case QMAPIValueObjectFieldKindString: text += ",\"" + std::string(f.json()) + "\":\"text\""; break;
      case QMAPIValueObjectFieldKindInt: text += ",\"" + std::string(f.json()) + "\":7"; break;
      default: continue;
    }
    ++added;
  }
  text += "}";
  return QMAPIUserDict::valueWithJSONText(text);
}

// Archiving a user value; the share of the time spent making the tree bytes is shown as
// "tree_share" and their size against the archive's as "tree_size_share".
void BM_UserArchive(benchmark::State& state) {
  auto user = userValue();
  if (!user) return state.SkipWithError("the user document does not parse");
  double treeSeconds = 0, totalSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(QMAPIValueObjectTreeArchiveBytes(*user->tesselTree()));
    const auto mid = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(QMAPIValueObjectArchivedData(*user));
    const auto end = std::chrono::steady_clock::now();
    treeSeconds += std::chrono::duration<double>(mid - start).count();
    totalSeconds += std::chrono::duration<double>(end - mid).count();
  }
  state.counters["tree_share"] = totalSeconds > 0 ? treeSeconds / totalSeconds : 0;
  state.counters["tree_size_share"] = static_cast<double>(QMAPIValueObjectTreeArchiveBytes(*user->tesselTree()).size()) /
                                      static_cast<double>(QMAPIValueObjectArchivedData(*user)->length());
}
BENCHMARK(BM_UserArchive);

void BM_UserUnarchive(benchmark::State& state) {
  auto user = userValue();
  if (!user) return state.SkipWithError("the user document does not parse");
  const auto data = QMAPIValueObjectArchivedData(*user);
  const std::string bytes = QMAPIValueObjectTreeArchiveBytes(*user->tesselTree());
  if (!QMAPIValueObjectUnarchived(QMAPIUserDict::modelClass(), *data)) state.SkipWithError("no value comes back");
  double treeSeconds = 0, totalSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(QMAPIValueObjectTreeFromArchiveBytes(bytes, nullptr));
    const auto mid = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(QMAPIValueObjectUnarchived(QMAPIUserDict::modelClass(), *data));
    const auto end = std::chrono::steady_clock::now();
    treeSeconds += std::chrono::duration<double>(mid - start).count();
    totalSeconds += std::chrono::duration<double>(end - mid).count();
  }
  state.counters["tree_share"] = totalSeconds > 0 ? treeSeconds / totalSeconds : 0;
}
BENCHMARK(BM_UserUnarchive);

}  // namespace
