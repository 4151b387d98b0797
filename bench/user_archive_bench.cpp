// Archiving a user model and reading it back (one keyed archive, encode plus decode). Goals:
// at least 20,000 users/s, and at most 3× RapidJSON's writer of the same user's toUserDict,
// measured beside it in this binary.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>

#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/core/json.h"
#include "tools/apimodel/value_json.h"

namespace {

std::shared_ptr<QMUser> sampleUser() {
  static const auto store = std::make_shared<ApimodelStore>();
  auto user = QMUser::make("1784567890");
  user->setQMAPIStoreProvidingOnce(store);
  auto dictionary = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(
      R"({"username":"lena.k","full_name":"Lena K","biography":"Photographs of trains and the sea.",
          "profile_pic_url":"https://cdn.example.org/p/1784567890.jpg","profile_pic_id":"3141_1784567890",
          "is_verified":true,"is_private":false,"media_count":412,"follower_count":10234,"following_count":321,
          "mutual_followers_count":12,"account_type":3,"external_url":"https://example.org/lena",
          "category":"Photographer","latest_reel_media":1700000000,"has_videos":true,"is_business":false,
          "friendship_status":{"following":true,"followed_by":true,"muting":false,"is_bestie":true}})"));
  (void)QMUserUpdateFromResponseDictionary(user, dictionary, QMUserUpdateIdentity::MayOmit);
  return user;
}

void BM_UserArchiveEncodeDecode(benchmark::State& state) {
  QMUser::registerCodingClass();
  auto user = sampleUser();
  for (auto _ : state) {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(user);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", *data);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserArchiveEncodeDecode);

// The two halves apart, to see where the round trip spends its time.
void BM_UserArchiveEncode(benchmark::State& state) {
  auto user = sampleUser();
  for (auto _ : state) benchmark::DoNotOptimize(platform::KeyedArchiver::archivedDataWithRootObject(user));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserArchiveEncode);

void BM_UserArchiveDecode(benchmark::State& state) {
  QMUser::registerCodingClass();
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(sampleUser());
  for (auto _ : state) benchmark::DoNotOptimize(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", *data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserArchiveDecode);

// What the user record's storage costs before any archive is read: a fresh user with every
// boolean field of its table written in one batch (one tree field each), as the decode writes
// its fields.
void BM_FreshUserBooleanFieldWrites(benchmark::State& state) {
  static const auto store = std::make_shared<ApimodelStore>();
  size_t writes = 0;
  for (auto _ : state) {
    auto user = QMUser::make("1784567890");
    user->setQMAPIStoreProvidingOnce(store);
    writes = 0;
    user->batchUpdates(false, [&] {
      for (const QMBaseUserField& field : QMBaseUser::fields()) {
        if (field.type != QMBaseUserFieldType::Bool) continue;
        field.set(*user, platform::boolean(false));
        ++writes;
      }
    });
    benchmark::DoNotOptimize(user);
  }
  state.counters["writes"] = static_cast<double>(writes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshUserBooleanFieldWrites);

// The user's toUserDict as a RapidJSON document, written with its writer on every iteration.
void BM_RapidJSONWriterOfUserDict(benchmark::State& state) {
  const std::string text = platform::JSONSerialization::stringWithJSONObject(sampleUser()->toUserDict());
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RapidJSONWriterOfUserDict);

}  // namespace
