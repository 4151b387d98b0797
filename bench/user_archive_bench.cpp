// Archiving a user model and reading it back (one keyed archive, encode plus decode). Goal: at
// most 3× RapidJSON writing and then parsing the same user's fields as one flat JSON object (the
// archive's own keys, each with its value), i.e. at least 20,000 users/s. BM_UserArchiveVsRapidJSON
// runs both in turn in every iteration and prints ours, the peer's and the ratio (µs per user);
// run it with --benchmark_repetitions and read the medians.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "bench/allocation_counter.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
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
  const uint64_t allocationsBefore = bench::allocationCount();
  for (auto _ : state) {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(user);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", *data);
    benchmark::DoNotOptimize(back);
  }
  state.counters["allocs"] = static_cast<double>(bench::allocationCount() - allocationsBefore) /
                             static_cast<double>(state.iterations());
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

// The peer's document: one flat object with the user record's keys as the archive holds them,
// each with its value (a referenced text or number itself, a referenced object as its class
// name), so that the peer writes and reads the same fields the archive does.
rapidjson::Document flatUserDocument(const platform::Data& archive) {
  using namespace platform;
  rapidjson::Document document;
  document.SetObject();
  auto root = cast<Dictionary>(PropertyListSerialization::propertyListWithData(archive, PropertyListSerialization::kImmutable));
  auto objects = root ? cast<Array>(root->objectForKey("$objects")) : nullptr;
  if (!objects) return document;
  auto uidOf = [](const Id& value) -> long long {
    auto reference = cast<Dictionary>(value);
    auto number = reference ? cast<Number>(reference->objectForKey("CF$UID")) : nullptr;
    return number ? number->longLongValue() : -1;
  };
  const long long userUid = uidOf(cast<Dictionary>(root->objectForKey("$top"))->objectForKey("root"));
  auto user = cast<Dictionary>(objects->objectAtIndex(static_cast<size_t>(userUid)));
  auto& allocator = document.GetAllocator();
  user->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
    rapidjson::Value name(cast<String>(key)->utf8().c_str(), allocator);
    rapidjson::Value field;
    Id stored = value;
    if (const long long uid = uidOf(value); uid >= 0) stored = objects->objectAtIndex(static_cast<size_t>(uid));
    if (auto text = cast<String>(stored)) {
      field.SetString(text->utf8().c_str(), static_cast<rapidjson::SizeType>(text->utf8().size()), allocator);
    } else if (auto number = cast<Number>(stored)) {
      if (number->kind() == Number::Kind::Bool) {
        field.SetBool(number->boolValue());
      } else if (number->kind() == Number::Kind::Double) {
        field.SetDouble(number->doubleValue());
      } else {
        field.SetInt64(number->longLongValue());
      }
    } else if (auto record = cast<Dictionary>(stored)) {
      const long long classUid = uidOf(record->objectForKey("$class"));
      auto classRecord = classUid >= 0 ? cast<Dictionary>(objects->objectAtIndex(static_cast<size_t>(classUid))) : nullptr;
      auto className = classRecord ? cast<String>(classRecord->objectForKey("$classname")) : nullptr;
      field.SetString(className ? className->utf8().c_str() : "", allocator);
    }
    document.AddMember(name, field, allocator);
  });
  return document;
}

// RapidJSON writing the flat document and parsing what it wrote.
size_t rapidJSONWriteThenParse(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  rapidjson::Document parsed;
  parsed.Parse(buffer.GetString(), buffer.GetSize());
  return parsed.MemberCount();
}

void BM_RapidJSONWriteThenParseOfUserFields(benchmark::State& state) {
  const auto archive = platform::KeyedArchiver::archivedDataWithRootObject(sampleUser());
  const rapidjson::Document document = flatUserDocument(*archive);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  for (auto _ : state) benchmark::DoNotOptimize(rapidJSONWriteThenParse(document));
  state.counters["keys"] = static_cast<double>(document.MemberCount());
  state.counters["json_bytes"] = static_cast<double>(text.GetSize());
  state.counters["archive_bytes"] = static_cast<double>(archive->bytes().size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RapidJSONWriteThenParseOfUserFields);

// The archive layer alone: an object coding exactly the user's archived fields (the keys of the
// peer's flat document, each with its value as a boolean, integer, real or text) and read back by
// the same keys, without the user model and its storage behind it.
class UserShapedRecord final : public platform::Object, public platform::Coding {
 public:
  struct Field {
    std::string key;
    rapidjson::Type type = rapidjson::kNullType;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    platform::Id text;
  };
  explicit UserShapedRecord(std::shared_ptr<const std::vector<Field>> fields) : fields_(std::move(fields)) {}
  std::string className() const override { return "UserShapedRecord"; }
  std::string classForCoder() const override { return "BenchUserShapedRecord"; }
  void encodeWithCoder(platform::Coder& coder) const override {
    for (const Field& field : *fields_) {
      switch (field.type) {
        case rapidjson::kTrueType:
        case rapidjson::kFalseType: coder.encodeBool(field.boolean, field.key); break;
        case rapidjson::kStringType: coder.encodeObject(field.text, field.key); break;
        default:
          if (field.integer != 0 || field.real == 0) {
            coder.encodeInt64(field.integer, field.key);
          } else {
            coder.encodeDouble(field.real, field.key);
          }
      }
    }
  }
  // What a decode gives: the values alone, in the shape's order (the keys stay the shape's).
  struct Values final : platform::Object {
    std::string className() const override { return "UserShapedValues"; }
    std::vector<int64_t> scalars;
    std::vector<platform::Id> texts;
  };
  static platform::Id initWithCoder(const platform::Coder& coder, const std::shared_ptr<const std::vector<Field>>& shape) {
    static const std::vector<std::string> kText = {"NSString"};
    auto read = std::make_shared<Values>();
    read->scalars.reserve(shape->size());
    for (const Field& field : *shape) {
      switch (field.type) {
        case rapidjson::kTrueType:
        case rapidjson::kFalseType: read->scalars.push_back(coder.decodeBool(field.key)); break;
        case rapidjson::kStringType: read->texts.push_back(coder.decodeObjectOfClasses(kText, field.key)); break;
        default:
          if (field.integer != 0 || field.real == 0) {
            read->scalars.push_back(coder.decodeInt64(field.key));
          } else {
            read->scalars.push_back(static_cast<int64_t>(coder.decodeDouble(field.key)));
          }
      }
    }
    return read;
  }

 private:
  std::shared_ptr<const std::vector<Field>> fields_;
};

std::shared_ptr<const std::vector<UserShapedRecord::Field>> userShape(const rapidjson::Document& document) {
  auto fields = std::make_shared<std::vector<UserShapedRecord::Field>>();
  for (const auto& member : document.GetObject()) {
    UserShapedRecord::Field field;
    field.key = member.name.GetString();
    field.type = member.value.GetType();
    if (member.value.IsBool()) field.boolean = member.value.GetBool();
    if (member.value.IsInt64()) field.integer = member.value.GetInt64();
    if (member.value.IsDouble()) field.real = member.value.GetDouble();
    if (member.value.IsString()) field.text = platform::str(member.value.GetString());
    fields->push_back(std::move(field));
  }
  return fields;
}

// Runs `ours` and the peer (RapidJSON writing then parsing `document`) in turn in every iteration,
// each timed on its own so both see the same load; sets ours_us, peer_us and ratio (ours / peer)
// and returns ours in µs per iteration.
template <class Ours>
double timeInTurnWithPeer(benchmark::State& state, const rapidjson::Document& document, Ours&& ours) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{};
  Clock::duration peerTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    ours();
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(rapidJSONWriteThenParse(document));
    peerTime += Clock::now() - middle;
    oursTime += middle - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double oursUs = std::chrono::duration<double, std::micro>(oursTime).count() / n;
  const double peerUs = std::chrono::duration<double, std::micro>(peerTime).count() / n;
  state.counters["ours_us"] = oursUs;
  state.counters["peer_us"] = peerUs;
  state.counters["ratio"] = peerUs > 0 ? oursUs / peerUs : 0;
  return oursUs;
}

// The shape is taken from the stored archive of a full user (tests/apimodels/user/archives), so
// that this runs without building a user.
void BM_UserShapedArchiveVsRapidJSON(benchmark::State& state) {
  std::ifstream in(std::string(KV_USER_ARCHIVES_DIR) + "/full.bplist", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const rapidjson::Document document = flatUserDocument(platform::Data(stored.data(), stored.size()));
  if (!document.IsObject() || document.MemberCount() == 0) {
    state.SkipWithError("no stored user archive");
    return;
  }
  const auto shape = userShape(document);
  platform::CodingRegistry::registerClass("BenchUserShapedRecord", "NSObject",
                                          [shape](const platform::Coder& coder) { return UserShapedRecord::initWithCoder(coder, shape); });
  const auto record = std::make_shared<UserShapedRecord>(shape);
  timeInTurnWithPeer(state, document, [&] {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(record);
    benchmark::DoNotOptimize(platform::KeyedUnarchiver::unarchivedObjectOfClass("BenchUserShapedRecord", *data));
  });
  state.counters["keys"] = static_cast<double>(shape->size());
}
BENCHMARK(BM_UserShapedArchiveVsRapidJSON);

// Ours and the peer in turn in every iteration, each timed on its own: ours_us, peer_us and
// ratio (ours / peer; the goal is at most 3).
void BM_UserArchiveVsRapidJSON(benchmark::State& state) {
  QMUser::registerCodingClass();
  auto user = sampleUser();
  const rapidjson::Document document = flatUserDocument(*platform::KeyedArchiver::archivedDataWithRootObject(user));
  const double oursUs = timeInTurnWithPeer(state, document, [&] {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(user);
    benchmark::DoNotOptimize(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", *data));
  });
  state.counters["users_per_s"] = oursUs > 0 ? 1e6 / oursUs : 0;
}
BENCHMARK(BM_UserArchiveVsRapidJSON);

}  // namespace
