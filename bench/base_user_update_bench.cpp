// Updating a base user from a 100-key user dictionary (already parsed, as the user map hands it
// over): both phases, the identity check and one batch of writes. Goal: ≤ 3× RapidJSON's DOM
// parse of the same dictionary's text, measured beside it in this binary.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "apimodels/user/qm_base_user.h"
#include "apimodels/user/user_parsing.h"
#include "bench/rapidjson_peer.h"
#include "platform/formats/json.h"
#include "tools/apimodel/value_json.h"

namespace {

// "id" and 99 more fields of the user with plausible values: scalars of every type, enumeration
// strings, two string lists, an int list and one nested value.
const std::string& userDocument() {
  static const std::string text = [] {
    std::string out = "{\"id\":\"1784567890\"";
    int added = 1;
    int booleans = 0;
    for (const QMBaseUserField& field : QMBaseUser::fields()) {
      if (added == 100) break;
      const std::string key(field.keyView.view());
      std::string value;
      switch (field.type) {
        case QMBaseUserFieldType::Bool:
          // Every third boolean, so the other types are reached within 100 keys.
          if (booleans++ % 3 != 0) continue;
          value = (booleans % 2) ? "true" : "false";
          break;
        case QMBaseUserFieldType::Int: value = std::to_string(1000 + added); break;
        case QMBaseUserFieldType::Long: value = "1700000000123"; break;
        case QMBaseUserFieldType::Float: value = "0.75"; break;
        case QMBaseUserFieldType::String:
          if (key == "id") continue;
          value = "\"value of " + key + "\"";
          break;
        case QMBaseUserFieldType::StringList: value = "[\"a\",\"b\",\"c\"]"; break;
        case QMBaseUserFieldType::IntList: value = "[1,2,3]"; break;
        case QMBaseUserFieldType::Value:
          if (key != "channels_info") continue;
          value = "{\"comments_toggle_default_on\":true}";
          break;
        default: continue;
      }
      out += ",\"" + key + "\":" + value;
      ++added;
    }
    return out + "}";
  }();
  return text;
}

std::shared_ptr<QMBaseUser> benchUser() {
  static const auto store = std::make_shared<ApimodelStore>();
  auto user = std::make_shared<QMBaseUser>("1784567890");
  user->setQMAPIStoreProvidingOnce(store);
  return user;
}

void BM_UserUpdateFromDictionary(benchmark::State& state) {
  auto dictionary = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(userDocument()));
  if (!dictionary || dictionary->count() != 100) {
    state.SkipWithError("the document is not a 100-key object");
    return;
  }
  auto user = benchUser();
  for (auto _ : state) benchmark::DoNotOptimize(QMUserUpdateFromResponseDictionary(user, dictionary));
  state.counters["keys"] = static_cast<double>(dictionary->count());
}
BENCHMARK(BM_UserUpdateFromDictionary);

// The same into a new user each time (the first write of every field).
void BM_UserUpdateFreshUser(benchmark::State& state) {
  auto dictionary = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(userDocument()));
  for (auto _ : state) {
    auto user = benchUser();
    benchmark::DoNotOptimize(QMUserUpdateFromResponseDictionary(user, dictionary));
  }
}
BENCHMARK(BM_UserUpdateFreshUser);

// The share of the storable base: the same 100 values handed straight to their setters in one
// batch, without the dictionary walk and the conversions.
void BM_UserSettersAlone(benchmark::State& state) {
  auto dictionary = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(userDocument()));
  std::vector<std::pair<const QMBaseUserField*, platform::Id>> writes;
  for (const QMBaseUserField& field : QMBaseUser::fields()) {
    platform::Id value = dictionary->objectForKey(field.keyView.view());
    if (!value) continue;
    if (field.type == QMBaseUserFieldType::Value) {
      value = QMAPIValueObjectWithJSONDictionary(*QMModelClassForName(field.className), value, nullptr, nullptr);
    }
    writes.emplace_back(&field, value);
  }
  auto user = benchUser();
  for (auto _ : state) {
    user->batchUpdates(false, [&] {
      for (const auto& [field, value] : writes) field->set(*user, value);
    });
  }
}
BENCHMARK(BM_UserSettersAlone);

// The peer: RapidJSON's DOM parse of the same text.
void BM_RapidJSONDOMParse(benchmark::State& state) { bench::rapidJSONDOMParse(state, userDocument()); }
BENCHMARK(BM_RapidJSONDOMParse);

}  // namespace
