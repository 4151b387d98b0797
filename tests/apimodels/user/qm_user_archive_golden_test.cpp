// The user's archive bytes against stored archives: users full, sparse, with lists and with
// unusual values encode to exactly the stored bytes, and each stored archive decodes to a user that
// encodes to the stored bytes of its read-back form. Stored archives are what users' devices hold, so the bytes may
// never drift. On a mismatch the bytes written are left beside the test as <name>.actual.bplist.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apimodels/runtime/value_object.h"
#include "apimodels/runtime/value_semantics.h"
#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "base_user_fixture.h"
#include "platform/archiving/keyed_archiver.h"

namespace {

using apimodels_user_test::freshModel;
using apimodels_user_test::json;
using platform::str;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string bytesOf(const platform::Data& data) {
  return std::string(reinterpret_cast<const char*>(data.bytes().data()), data.bytes().size());
}

std::shared_ptr<QMUser> userFrom(const std::string& pk, const std::string& text) {
  auto user = freshModel(pk);
  EXPECT_TRUE(QMUserUpdateFromResponseDictionary(user, json(text), QMUserUpdateIdentity::MayOmit)) << pk;
  return user;
}

struct GoldenUser {
  std::string name;
  std::shared_ptr<QMUser> (*make)();
};
void PrintTo(const GoldenUser& user, std::ostream* out) { *out << user.name; }

const GoldenUser kUsers[] = {
    {"sparse", [] { return freshModel("7"); }},
    {"full",
     [] {
       auto user = userFrom("1784567890", R"({"username":"lena.k","full_name":"Lena K",
          "biography":"Photographs of trains and the sea.","profile_pic_url":"https://cdn.example.org/p/1.jpg",
          "profile_pic_id":"3141_1784567890","is_verified":true,"is_private":true,"media_count":412,
          "follower_count":10234,"following_count":321,"mutual_followers_count":12,"account_type":2,
          "external_url":"https://example.org/lena","category":"Photographer","latest_reel_media":1700000000,
          "has_videos":true,"is_business":true,"public_email":"shop@example.org","city_id":"c9",
          "latitude":48.5,"longitude":2.25,"approval_request_status":"request_declined",
          "live_moderator_eligibility":"ineligible","has_exclusive_feed_content":true,
          "hd_profile_pic_url_info":{"url":"https://cdn.example.org/p/1hd.jpg","width":1080,"height":1080},
          "avatar_status":{"has_avatar":true},
          "fan_club_info":{"fan_club_id":"f1","subscriber_count":4,"autosave_to_exclusive_highlight":true},
          "friendship_status":{"following":true,"followed_by":true,"muting":false,"is_bestie":true,
                               "is_restricted":true}})");
       user->setGating(json(R"({"title": "Sensitive", "buttons": ["See"]})"));
       user->setSubscribedStatus(QMSubscribedStatusEligible);
       user->setAccountDelegateQmid(str("d1"));
       user->setMutedNotes(true);
       return user;
     }},
    {"lists",
     [] {
       auto user = userFrom("4403", R"({"username":"lists","pronouns":["she","her","hers"],
          "account_badges":[1,2,3],"eligible_shopping_formats":["a","b"],
          "upcoming_events":[{"id":"e1"},{"id":"e2"}],"bio_links":[{"url":"https://a.example"}],
          "eligible_catalog_management_entrypoints":["x","y","x"]})");
       user->updateAllChannelsList(platform::arr({str("ch1"), str("ch2")}));
       return user;
     }},
    {"unusual",
     [] {
       auto user = userFrom("0042", R"({"username":"","full_name":"Zoë \u0141\u00f3d\u017a \u2603 \ud83d\ude00",
          "biography":"a\u0000b\tc\u001f","media_count":-5,"follower_count":9223372036854775807,
          "following_count":4294967296,"mutual_followers_count":0,"latitude":-0.0,"longitude":1e-300,
          "external_url":"https://example.org/%E2%98%83?q=a&b=c","text_post_app_joiner_number":65536,
          "category":"$class"})");
       user->setFollowStatus(7);
       user->setBroadcastChatSubscriptionStatus(1);
       return user;
     }},
};

// An archive names each class with its superclasses as the coding registry knows them, and value
// classes join the registry as a user that holds them is first read: they are all registered
// before anything is written, so that the bytes do not depend on what the process read before.
class QMUserArchiveGolden : public ::testing::TestWithParam<GoldenUser> {
 protected:
  static void SetUpTestSuite() {
    QMUser::registerCodingClass();
    for (const QMBaseUserField& field : QMBaseUser::fields()) {
      if (field.type != QMBaseUserFieldType::Value && field.type != QMBaseUserFieldType::ValueList) continue;
      if (const QMAPIValueObjectClass* valueClass = QMModelClassForName(field.className)) {
        QMAPIValueObjectRegisterForCoding(*valueClass);
      }
    }
  }
};

TEST_P(QMUserArchiveGolden, EncodesToTheStoredBytesAndDecodesBackToThem) {
  const GoldenUser& golden = GetParam();
  const std::string stored = readFile(std::string(KV_USER_ARCHIVES_DIR) + "/" + golden.name + ".bplist");

  const auto user = golden.make();
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(user);
  ASSERT_TRUE(data);
  const std::string written = bytesOf(*data);
  if (written != stored) std::ofstream(golden.name + ".actual.bplist", std::ios::binary) << written;
  ASSERT_FALSE(stored.empty()) << "no stored archive";
  EXPECT_EQ(written.size(), stored.size());
  EXPECT_TRUE(written == stored) << golden.name << ": the archive bytes changed";
  // Archived again, the user's fields come from its field cache, which the first archive filled.
  auto second = platform::KeyedArchiver::archivedDataWithRootObject(user);
  ASSERT_TRUE(second);
  EXPECT_TRUE(bytesOf(*second) == stored) << golden.name << ": a second archive differs from the first";

  const platform::Data storedData(stored.data(), stored.size());
  platform::Ref<platform::Error> error;
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", storedData, &error);
  ASSERT_TRUE(back) << (error ? error->description() : std::string());
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(back);
  ASSERT_TRUE(again);
  // Not the stored bytes themselves: a few fields do not round-trip (missing booleans read as
  // false, the relationship is rebuilt), so the user read back is stored as archived again.
  const std::string decoded = readFile(std::string(KV_USER_ARCHIVES_DIR) + "/" + golden.name + ".decoded.bplist");
  const std::string rewritten = bytesOf(*again);
  if (rewritten != decoded) std::ofstream(golden.name + ".decoded.actual.bplist", std::ios::binary) << rewritten;
  EXPECT_TRUE(rewritten == decoded) << golden.name << ": decoding lost or changed a field";
}

// Damaged copies of a stored archive (bytes changed, cut short or repeated) either read as a user
// or fail with an error: the reader looks at the bytes where they lie, so every reference,
// length and offset it follows must be checked.
TEST(QMUserArchiveDamaged, ReadsOrFailsCleanly) {
  QMUser::registerCodingClass();
  const std::string stored = readFile(std::string(KV_USER_ARCHIVES_DIR) + "/full.bplist");
  ASSERT_FALSE(stored.empty());
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed](uint64_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<size_t>(seed % bound);
  };
  size_t read = 0;
  size_t failed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = stored;
    switch (round % 3) {
      case 0:
        for (size_t flips = 1 + next(4); flips > 0; --flips) damaged[next(damaged.size())] = static_cast<char>(next(256));
        break;
      case 1: damaged.resize(next(damaged.size())); break;
      default: {
        const size_t at = next(damaged.size());
        damaged.insert(at, damaged.substr(next(damaged.size()), next(64)));
        break;
      }
    }
    const platform::Data data(damaged.data(), damaged.size());
    platform::Ref<platform::Error> error;
    auto user = platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", data, &error);
    EXPECT_TRUE(user || error) << "round " << round << ": no user and no error";
    ++(user ? read : failed);
  }
  EXPECT_GT(read, 0u);
  EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Users, QMUserArchiveGolden, ::testing::ValuesIn(kUsers),
                         [](const ::testing::TestParamInfo<GoldenUser>& info) { return info.param.name; });

}  // namespace
