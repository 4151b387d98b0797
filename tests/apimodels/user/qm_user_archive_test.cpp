// The user's keyed archive: round trips of the archived fields, the legacy fallbacks, the
// relationship rebuilt from loose keys, and class checks on objects an archive hands in.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "base_user_fixture.h"
#include "platform/archiving/keyed_archiver.h"

namespace {

using apimodels_user_test::json;
using platform::str;

using apimodels_user_test::freshModel;

// Decodes under the class name "QMUser" after registering the class, so each test can run alone or
// in any order. The result is null when decoding fails, and also when the decoded object is no
// QMUser, because the pointer cast then gives null.
std::shared_ptr<QMUser> unarchive(const platform::Data& data) {
  QMUser::registerCodingClass();
  return std::dynamic_pointer_cast<QMUser>(platform::KeyedUnarchiver::unarchivedObjectOfClass("QMUser", data));
}

// Encodes the user and decodes the bytes into a separate object, so whatever the result holds came
// through the archive. Null means that either step failed.
std::shared_ptr<QMUser> roundTrip(const std::shared_ptr<QMUser>& user) {
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(user);
  if (!data) return nullptr;
  return unarchive(*data);
}

// Writes what a test puts in under the user's class name: archives older versions wrote, or
// damaged ones.
class RawUserArchive final : public platform::Object, public platform::Coding {
 public:
  // The body is kept and runs later, when the archiver calls encodeWithCoder, so whatever it
  // captures by reference must still be alive then.
  explicit RawUserArchive(std::function<void(platform::Coder&)> body) : body_(std::move(body)) {}
  // Answering with the user's class name makes the archive record this object as a "QMUser", so
  // the unarchiver hands the keys written by the body to the real user's decoding.
  std::string className() const override { return "QMUser"; }
  std::string classForCoder() const override { return "QMUser"; }
  void encodeWithCoder(platform::Coder& coder) const override { body_(coder); }

 private:
  std::function<void(platform::Coder&)> body_;
};

// An object of a class this program has no model for.
class UnknownModel final : public platform::Object, public platform::Coding {
 public:
  // The name has no registered model in these tests, so the decoder meets a class it cannot build.
  // Registering a model under this name would undo the tests that expect the object to be dropped
  // or absent.
  std::string className() const override { return "QMBusinessNotice"; }
  std::string classForCoder() const override { return "QMBusinessNotice"; }
  void encodeWithCoder(platform::Coder& coder) const override { coder.encodeObject(platform::str("t"), "title"); }
};

// Archives the keys written by the body and decodes them as a user. The archive is complete before
// this returns, so a body may capture the caller's locals by reference. Null means that nothing
// was written or that no user came out, and the test of missing pks relies on the second.
std::shared_ptr<QMUser> fromRaw(const std::function<void(platform::Coder&)>& body) {
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<RawUserArchive>(body));
  if (!data) return nullptr;
  return unarchive(*data);
}

// An archive works the account type out once for its business-gated fields: each archive takes the
// type of its moment, and the user's own views answer from its fields again once it is written.
TEST(QMUserArchive, GatedFieldsFollowTheAccountTypeOfEachArchive) {
  auto user = freshModel("61");
  // The JSON carries no pk, which MayOmit accepts; the user keeps the one given to freshModel. The
  // email is stored although account type 1 does not show it, and the steps below depend on that.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
      user, json(R"({"username":"shop","public_email":"shop@example.org","account_type":1})"),
      QMUserUpdateIdentity::MayOmit));
  EXPECT_FALSE(roundTrip(user)->publicEmail());
  // Only the type changes here. The email that then appears in the round trip is the one read
  // while the type was 1, so gating hides a value without discarding it.
  user->setAccountType(2);
  auto business = roundTrip(user);
  ASSERT_TRUE(business && business->publicEmail());
  EXPECT_EQ(business->publicEmail()->utf8(), "shop@example.org");
  EXPECT_EQ(business->accountType(), 2);
  user->setAccountType(1);
  // Asked directly after an archive written as type 2: the user must answer by its present type 1,
  // not by the type worked out for that archive. The round trip that follows asks the same of a
  // new archive.
  EXPECT_FALSE(user->publicEmail());
  EXPECT_FALSE(roundTrip(user)->publicEmail());
}

TEST(QMUserArchive, RoundTripKeepsFieldsRelationshipPrivacyAndAccountType) {
  auto user = freshModel("4401");
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
      user, json(R"({"pk":"4401","username":"lena","biography":"hi there","mutual_followers_count":12,"follower_count":42,
                    "media_count":3,"account_type":3,"is_private":true,"is_verified":true,
                    "external_url":"https://example.org/a",
                    "friendship_status":{"following":true,"followed_by":true,"muting":true,
                                         "is_bestie":true,"is_restricted":true}})"),
      QMUserUpdateIdentity::MayOmit));
  // The JSON above says nothing about muted notes, so the setter adds this member to the
  // relationship that was read from "friendship_status". The archive must carry both sources
  // together.
  user->setMutedNotes(true);
  auto back = roundTrip(user);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pk(), "4401");
  EXPECT_EQ(back->username()->utf8(), "lena");
  EXPECT_EQ(back->biography()->utf8(), "hi there");
  ASSERT_TRUE(back->mutualFollowersCount());
  EXPECT_EQ(back->mutualFollowersCount()->integerValue(), 12);
  ASSERT_TRUE(back->followerCount());
  EXPECT_EQ(back->followerCount()->integerValue(), 42);
  EXPECT_FALSE(back->followingCount());  // an unknown count stays unknown
  // The decoded user must also feed its dictionary form, not just answer through its accessors.
  EXPECT_EQ(platform::cast<platform::String>(back->toUserDict()->objectForKey(str("biography")))->utf8(), "hi there");
  EXPECT_EQ(back->accountType(), 3);
  EXPECT_EQ(back->privacyStatus(), QMPrivacyStatusPrivate);
  EXPECT_TRUE(back->isVerified());
  ASSERT_TRUE(back->externalURL());
  EXPECT_EQ(back->externalURL()->absoluteString(), "https://example.org/a");
  // The two names are easy to swap: followedByCurrentUser answers from "following", and
  // followsCurrentUser from "followed_by". Both are true here, so this test would not notice a
  // swap; the cases in EachUserKeepsItsOwnRelationship set them one at a time.
  EXPECT_TRUE(back->followedByCurrentUser());
  EXPECT_TRUE(back->followsCurrentUser());
  EXPECT_TRUE(back->isMutedInFeed());
  EXPECT_TRUE(back->restricting());
  EXPECT_TRUE(back->mutedNotes());
  EXPECT_EQ(back->followStatus(), QMFollowStatusFollowing);
}

// Users whose relationships differ in one member each, decoded in turn more often than decoded
// relationships are kept for reuse: each comes back with its own; and a change to one decoded
// user's relationship leaves another with the same members as it was.
TEST(QMUserArchive, EachUserKeepsItsOwnRelationship) {
  // The friendship_status JSON to read, then what the decoded user must answer, in the order of
  // the members. A member missing from the JSON is expected as false.
  struct Case {
    const char* status;
    bool following, followedBy, muting, bestie, restricted;
  };
  // The first case has no true member, the next five have one each, and the last combines two that
  // also occur alone. A relationship matched on only some of its members would therefore give a
  // wrong answer in at least one case.
  const Case cases[] = {
      {R"({"following":false})", false, false, false, false, false},
      {R"({"following":true})", true, false, false, false, false},
      {R"({"followed_by":true})", false, true, false, false, false},
      {R"({"muting":true})", false, false, true, false, false},
      {R"({"is_bestie":true})", false, false, false, true, false},
      {R"({"is_restricted":true})", false, false, false, false, true},
      {R"({"following":true,"is_bestie":true})", true, false, false, true, false},
  };
  // Seven cases in two rounds make 14 decodes. In the second round each relationship comes up
  // again after six different ones, so both a fresh build and a possible reuse are checked.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // The pk and the username are the same in each case, so the users differ in nothing but the
      // relationship and cannot be told apart by identity.
      auto user = freshModel("4402");
      ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
          user, json(std::string(R"({"pk":"4402","username":"u","friendship_status":)") + c.status + "}"),
          QMUserUpdateIdentity::MayOmit));
      auto back = roundTrip(user);
      ASSERT_TRUE(back) << c.status;
      EXPECT_EQ(back->followedByCurrentUser(), c.following) << c.status;
      EXPECT_EQ(back->followsCurrentUser(), c.followedBy) << c.status;
      EXPECT_EQ(back->isMutedInFeed(), c.muting) << c.status;
      auto relationship = back->_private_friendshipStatus();
      // isBestie is a boxed value, so its presence is checked before its content. It must be there
      // even for {"following":false}, which never mentions it, because the archive restores a
      // missing boolean as false.
      ASSERT_TRUE(relationship && relationship->isBestie()) << c.status;
      EXPECT_EQ(relationship->isBestie()->boolValue(), c.bestie) << c.status;
      EXPECT_EQ(back->restricting(), c.restricted) << c.status;
    }
  }
  // Two fresh users have equal relationships but different pks. If both decoded users held one
  // shared object and the setter changed it in place, the second user would report muted notes
  // too.
  auto first = roundTrip(freshModel("4403"));
  auto second = roundTrip(freshModel("4404"));
  ASSERT_TRUE(first && second);
  first->setMutedNotes(true);
  EXPECT_TRUE(first->mutedNotes());
  EXPECT_FALSE(second->mutedNotes());
}

TEST(QMUserArchive, LegacyAndMissingKeys) {
  // Only the legacy privacy boolean: public (the legacy value is read as 0 or 1).
  auto legacy = fromRaw([](platform::Coder& c) {
    c.encodeObject(str("7"), "pk");
    c.encodeBool(true, "privacyStatus");
  });
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->privacyStatus(), QMPrivacyStatusPublic);
  // A missing "group_creation_reachable" restores true; a missing "is_muting_notes" false, present.
  EXPECT_TRUE(legacy->isGroupCreationReachable());
  ASSERT_TRUE(legacy->_private_friendshipStatus());
  // mutedNotes() being false would not tell a stored false from an absent value, so the boxed
  // member itself is checked first.
  ASSERT_TRUE(legacy->_private_friendshipStatus()->isMutingNotes());
  EXPECT_FALSE(legacy->mutedNotes());
  // A boolean key the archive lacks is stored as false, not left absent.
  ASSERT_TRUE(legacy->_private_isVerified());
  EXPECT_FALSE(legacy->isVerified());
}

TEST(QMUserArchive, LegacyKeysOfTheSpecialFields) {
  // Each key stands without its newer counterpart, or holds a value that reads back as something
  // else, so the fallbacks are reached. A user archived by the present encoder would not serve
  // here, since these keys are written by hand.
  auto user = fromRaw([](platform::Coder& c) {
    c.encodeObject(str("8"), "pk");
    c.encodeInt64(2, "allowed_commenter_type");          // only the legacy integer
    c.encodeObject(str("Bakery"), "category");           // no "category_2"
    c.encodeInt64(2, "reel_auto_archive");               // archived 2 reads back "none"
    c.encodeBool(true, "hasAnonymousProfilePicture");    // only the legacy boolean
    c.encodeObject(str("x"), "allow_mention_setting");   // an object under a 32-bit key
  });
  ASSERT_TRUE(user);
  // The legacy integer 2 becomes the text that the field now holds, so the rest of the code sees
  // one form whichever key the archive had.
  EXPECT_EQ(user->_private_allowedCommenterType()->utf8(), "following_and_follower");
  EXPECT_EQ(user->_private_category()->utf8(), "Bakery");
  EXPECT_EQ(user->storyArchiveAutoSaveStatus(), 0);
  EXPECT_TRUE(user->hasAnonymousProfilePictureBool());
  // The text is not turned into 0: an object under an integer key leaves the field absent, so it
  // cannot be mistaken for a real setting of 0.
  EXPECT_FALSE(user->_private_allowMentionSetting());
}

TEST(QMUserArchive, NoPkGivesNoUser) {
  // A user cannot exist without its pk. The first archive has a valid username but no pk, the
  // second an empty pk, and an empty one counts as none.
  EXPECT_FALSE(fromRaw([](platform::Coder& c) { c.encodeObject(str("lena"), "userName"); }));
  EXPECT_FALSE(fromRaw([](platform::Coder& c) { c.encodeObject(str(""), "pk"); }));
}

TEST(QMUserArchive, AuthenticityTypeIsArchivedAsPelionOrZero) {
  // The archive does not keep the number itself, only whether the profile is Pelion-backed. 31
  // therefore returns as 31, while 7 returns as 0, a present number and not an absent one.
  for (const auto& [type, pelion] : std::vector<std::pair<int, bool>>{{31, true}, {7, false}}) {
    auto user = freshModel();
    user->set_private_authenticityType(platform::num(type));
    auto back = roundTrip(user);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->isPelionBackedProfile(), pelion) << type;
    EXPECT_EQ(back->_private_authenticityType()->integerValue(), pelion ? 31 : 0) << type;
  }
}

TEST(QMUserArchive, ObjectsOfTheWrongClassReadAsAbsent) {
  auto user = fromRaw([](platform::Coder& c) {
    // The pk is the exception among these keys: a number is accepted and read as the text "5".
    // Without that the whole user would be refused and nothing below could be checked.
    c.encodeObject(platform::num(5), "pk");
    c.encodeObject(str("many"), "media_count");                  // a string where a number belongs
    c.encodeObject(platform::num(3), "biography");               // a number where a string belongs
    c.encodeObject(str("https://example.org"), "externalURL");   // text where a URL belongs
    c.encodeObject(str("two"), "text_post_app_joiner_number");  // an object under an integer key
    c.encodeObject(str("x"), "account_type");
    // The one well-formed field comes after the damaged ones, to show that a wrong object costs
    // its own field and not the rest of the archive. The archive spells the key "userName", while
    // the JSON has "username".
    c.encodeObject(str("lena"), "userName");
  });
  ASSERT_TRUE(user);
  EXPECT_EQ(user->pk(), "5");
  EXPECT_FALSE(user->mediaCount());
  EXPECT_FALSE(user->biography());
  EXPECT_FALSE(user->externalURL());
  EXPECT_FALSE(user->textPostAppJoinerNumber());
  // accountType answers with a plain number, so a wrong object shows as 0 here, where the boxed
  // fields above are absent.
  EXPECT_EQ(user->accountType(), 0);
  EXPECT_EQ(user->username()->utf8(), "lena");
}

// A list key keeps its elements of the field's class; one of another class, or of a class this
// program does not know, is dropped instead of failing the whole archive, as a user dictionary
// drops elements of the wrong type.
TEST(QMUserArchive, ListElementsOfAnotherClassAreDropped) {
  const auto list = [](std::vector<platform::Id> elements) { return std::make_shared<platform::Array>(std::move(elements)); };
  auto user = fromRaw([&](platform::Coder& c) {
    c.encodeObject(platform::num(5), "pk");
    // The unknown object and the number 3 go, and the two strings stay in their order, giving
    // ["she", "they"]. The element class is that of the field, so in the badges below the numbers
    // stay and the string goes.
    c.encodeObject(list({str("she"), std::make_shared<UnknownModel>(), platform::num(3), str("they")}), "pronouns");
    c.encodeObject(list({platform::num(1), str("x"), platform::num(2)}), "account_badges");
    // The archive key carries the class name before the dot, whereas the field is looked up below
    // by its plain key "bio_links". The single element is of an unknown class, so an empty list is
    // left, present rather than absent.
    c.encodeObject(list({std::make_shared<UnknownModel>()}), "QMAPIUserBioLinkDict.bio_links");
    c.encodeObject(list({str("a")}), "eligible_catalog_management_entrypoints");
  });
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username(), nullptr);
  ASSERT_TRUE(user->pronouns());
  EXPECT_TRUE(user->pronouns()->isEqual(*platform::arr({"she", "they"}))) << user->pronouns()->description();
  // Reads through the field table by dictionary key, which gives the stored value of any listed
  // field without needing an accessor for each.
  const auto read = [&](std::string_view key) { return apimodels_user_test::fieldForKey(key)->get(*user); };
  ASSERT_TRUE(read("account_badges"));
  EXPECT_TRUE(read("account_badges")->isEqual(*platform::arr({1, 2}))) << read("account_badges")->description();
  ASSERT_TRUE(read("bio_links"));
  EXPECT_EQ(platform::cast<platform::Array>(read("bio_links"))->count(), 0u);
  EXPECT_TRUE(read("eligible_catalog_management_entrypoints")->isEqual(*platform::arr({"a"})));

  // Nothing left of a list reads as the same list in a dictionary does (empty: the user's
  // dictionaries leave it out), never as zeros.
  auto stray = fromRaw([&](platform::Coder& c) {
    c.encodeObject(platform::num(6), "pk");
    c.encodeObject(list({str("x")}), "account_badges");
    c.encodeObject(list({platform::num(1)}), "pronouns");
  });
  ASSERT_TRUE(stray);
  auto fromDictionary = freshModel("6");
  // The identity argument is left at its default here, and the JSON does carry the pk, the same
  // "6" that the model was made with.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(fromDictionary, json(R"({"pk": "6", "account_badges": ["x"], "pronouns": [{}]})")));
  for (const char* key : {"account_badges", "pronouns"}) {
    const QMBaseUserField* field = apimodels_user_test::fieldForKey(key);
    const platform::Id archived = field->get(*stray), parsed = field->get(*fromDictionary);
    // Presence is checked before equality because both values are dereferenced below, and because
    // an absent list is a different outcome from an empty one.
    ASSERT_TRUE(archived && parsed) << key;
    EXPECT_TRUE(archived->isEqual(*parsed)) << key << ": " << archived->description();
    EXPECT_EQ(platform::cast<platform::Array>(archived)->count(), 0u) << key;
  }
  EXPECT_EQ(stray->toUserDict()->objectForKey("account_badges"), nullptr);
}

TEST(QMUserArchive, SpecialKeysRoundTrip) {
  auto user = freshModel("4402");
  // Account type 2 is needed for the email and the coordinates to be archived at all. The end of
  // this test sets the type to 1 on the same user to show the opposite.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"account_type": 2,
      "public_email": "shop@example.org", "city_id": "c9", "latitude": 48.5, "longitude": 2.25,
      "approval_request_status": "request_declined", "bc_approved_partner_status": "request_pending",
      "live_moderator_eligibility": "ineligible", "has_exclusive_feed_content": true,
      "is_promotions_in_profile_enabled": false, "live_with_eligibility": "3",
      "avatar_status": {"has_avatar": true},
      "fan_club_info": {"fan_club_id": "f1", "subscriber_count": 4, "autosave_to_exclusive_highlight": true,
                        "largest_public_bc_id": "bc7"}})"),
                                                 QMUserUpdateIdentity::MayOmit));
  // These five values are not in the JSON above and are set through the user's own methods, so
  // they reach the archive by another path than the parsed fields.
  user->setShoppingOnboardingState_DEPRECATED(3);
  user->setGating(json(R"({"title": "Sensitive", "buttons": ["See"]})"));
  user->setSubscribedStatus(QMSubscribedStatusEligible);
  user->setAccountDelegateQmid(str("d1"));
  user->updateAllChannelsList(platform::arr({str("ch1")}));
  auto back = roundTrip(user);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->publicEmail());
  EXPECT_EQ(back->publicEmail()->utf8(), "shop@example.org");
  EXPECT_EQ(back->cityId()->utf8(), "c9");
  ASSERT_TRUE(back->publicCoordinates());
  // Both coordinates are exact in binary (48.5 and 2.25), so comparing for equality needs no
  // tolerance.
  EXPECT_EQ(back->publicCoordinates()->coordinate(), (platform::LocationCoordinate2D{48.5, 2.25}));
  // Texts and flags from the JSON come back as numbers: "request_declined" is 3, "request_pending"
  // 2, "ineligible" 2, the text "3" plain 3, and a false promotions flag 1, not 0.
  EXPECT_EQ(back->approvalRequestStatus(), 3);
  EXPECT_EQ(back->bcApprovedPartnerStatus(), 2);
  EXPECT_EQ(back->liveModeratorEligibility(), 2);
  EXPECT_EQ(back->hasExclusiveFeedContent()->integerValue(), 1);
  EXPECT_EQ(back->profilePromotionStatus(), 1);
  EXPECT_EQ(back->newLiveWithEligibility(), 3);
  EXPECT_EQ(back->shoppingOnboardingState_DEPRECATED(), 3);
  EXPECT_TRUE(back->hasAvatar());
  ASSERT_TRUE(back->fanClubId());
  EXPECT_EQ(back->fanClubId()->utf8(), "f1");
  EXPECT_EQ(back->subscriberCount()->integerValue(), 4);
  EXPECT_EQ(back->fanClubLargestPublicBroadcastChannelId()->utf8(), "bc7");
  EXPECT_TRUE(back->autosaveToExclusiveHighlight()->boolValue());
  EXPECT_TRUE(platform::isEqual(back->gating(), user->gating()));
  EXPECT_EQ(back->subscribedStatus(), QMSubscribedStatusEligible);
  EXPECT_EQ(back->accountDelegateQmid()->utf8(), "d1");
  EXPECT_EQ(back->allChannelsList()->count(), 1u);

  // Without business tools the gated keys are not archived at all.
  user->setAccountType(1);
  auto personal = roundTrip(user);
  ASSERT_TRUE(personal);
  // publicEmail() would hide the value for account type 1 whatever the archive held, so the check
  // asks the _private_ members instead. A null there shows that the key was left out of the
  // archive.
  EXPECT_FALSE(personal->_private_publicEmail());
  EXPECT_FALSE(personal->_private_latitude());
}

TEST(QMUserArchive, FollowStatusesAfterTheRelationshipRebuild) {
  // 2, 3 and 4 come back through the rebuilt relationship; any other status (0 included) comes
  // back as the client overlay it was written into.
  for (const auto& [status, restored] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {7, 7}}) {
    // The fresh user has been given no friendship status, so the follow status set next is the
    // only input to the relationship that the decoder rebuilds.
    auto user = freshModel();
    user->setFollowStatus(status);
    auto back = roundTrip(user);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->followStatus(), restored) << status;
    // Status 3 alone means that the current user follows this one. 5 and 7 survive as statuses but
    // must not turn into a following relationship.
    EXPECT_EQ(back->followedByCurrentUser(), status == 3) << status;
  }
}

TEST(QMUserArchive, SubscriptionStatusesSurviveTheRelationshipRebuild) {
  // 0 and 1 leave a fresh user without subscription information; 5 (in progress) is the client's
  // flag, kept.
  for (const auto& [status, restored] :
       std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}) {
    auto user = freshModel();
    user->setSubscribedStatus(status);
    auto back = roundTrip(user);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->subscribedStatus(), restored) << status;
    // The subscription is restored along with the rebuilt relationship, so this makes sure that
    // restoring it leaves the follow status as it was before archiving.
    EXPECT_EQ(back->followStatus(), user->followStatus()) << status;
  }
}

TEST(QMUserArchive, BroadcastSubscriptionGoesThroughItsText) {
  // 1 is archived "default", which reads back 0; 2 is archived "all" and stays 2.
  for (const auto& [status, text, restored] :
       std::vector<std::tuple<int64_t, std::string, int64_t>>{{0, "none", 0}, {1, "default", 0}, {2, "all", 2}}) {
    auto user = freshModel();
    user->setBroadcastChatSubscriptionStatus(status);
    // In the dictionary the three statuses still have three different texts. It is reading
    // "default" back that merges 1 with 0, so the loss lies in decoding and not in writing.
    EXPECT_EQ(platform::cast<platform::String>(user->toUserDict()->objectForKey(str("broadcast_chat_subscription_status")))
                  ->utf8(),
              text);
    auto back = roundTrip(user);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->broadcastChatSubscriptionStatus(), restored) << status;
  }
}

TEST(QMUserArchive, GuardedAndOlderKeys) {
  auto user = fromRaw([](platform::Coder& c) {
    c.encodeObject(str("9"), "pk");
    // The string "yes" must not be taken for true: a guarded boolean looks at what lies under its
    // key before reading it.
    c.encodeObject(str("yes"), "is_in_canada");                  // an object under a guarded boolean
    c.encodeBool(true, "can_crosspost_without_kv_token");        // read, never written
    // With no enum key in the archive, the older text is used instead, and "in_review" maps to 2.
    c.encodeObject(str("in_review"), "shopping_onboarding_state");  // no "shopping_onboarding_state_enum"
    c.encodeObject(platform::num(3), "linked_kv_info");          // not a hard-link info
    c.encodeObject(str("f2"), "fan_club_id");
    c.encodeObject(std::make_shared<UnknownModel>(), "businessNotice");  // no model here: absent
  });
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->isInCanada());
  ASSERT_TRUE(user->isRegulatedC18());  // absent guarded key: false, present
  EXPECT_FALSE(user->isRegulatedC18()->boolValue());
  // Since the encoder never writes this key, a round trip could not reach this code; only a
  // hand-written archive does.
  EXPECT_TRUE(user->canCrossPostWithoutKVToken());
  EXPECT_EQ(user->shoppingOnboardingState_DEPRECATED(), 2);
  EXPECT_FALSE(user->linkedKvInfo());
  // The id alone is enough for the fan club to be restored; the other fan club keys may be
  // missing.
  EXPECT_EQ(user->fanClubId()->utf8(), "f2");
  EXPECT_FALSE(user->_private_avatarStatus());  // no "has_avatar": none is built
  EXPECT_FALSE(user->businessNotice());
}

}  // namespace

namespace {

TEST(QMUserDictionaries, PutRulesLeaveAbsentAndEmptyValuesOut) {
  auto user = freshModel("31");
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
      user, json(R"({"username":"lena","full_name":"","biography":"","is_verified":true,"media_count":7,
                    "is_private":true,"external_url":"https://example.org/x"})"),
      QMUserUpdateIdentity::MayOmit));
  auto d = user->toUserDict();
  EXPECT_EQ(platform::cast<platform::String>(d->objectForKey(str("pk")))->utf8(), "31");
  EXPECT_EQ(platform::cast<platform::String>(d->objectForKey(str("strong_id__")))->utf8(), "31");
  EXPECT_EQ(platform::cast<platform::String>(d->objectForKey(str("username")))->utf8(), "lena");
  EXPECT_FALSE(d->objectForKey(str("full_name")));  // empty string
  EXPECT_FALSE(d->objectForKey(str("biography")));
  EXPECT_FALSE(d->objectForKey(str("follower_count")));
  EXPECT_EQ(platform::cast<platform::Number>(d->objectForKey(str("media_count")))->integerValue(), 7);
  EXPECT_TRUE(platform::cast<platform::Number>(d->objectForKey(str("is_private")))->boolValue());
  // The model holds this as a URL object, but the dictionary has to carry its text, as a URL
  // object is not a JSON value. The serialisation check below depends on it.
  EXPECT_EQ(platform::cast<platform::String>(d->objectForKey(str("external_url")))->utf8(), "https://example.org/x");
  // Plain values only: the dictionary serialises as JSON.
  EXPECT_FALSE(platform::JSONSerialization::stringWithJSONObject(d).empty());

  // Nothing has given this user a relationship yet, so the key is left out instead of holding an
  // empty dictionary. The setter on the next line is what brings it into being.
  EXPECT_FALSE(user->toDirectUserDict()->objectForKey(str("friendship_status")));
  user->setIsMutedInFeed(true);
  auto status = platform::cast<platform::Dictionary>(user->toDirectUserDict()->objectForKey(str("friendship_status")));
  ASSERT_TRUE(status);
  EXPECT_TRUE(platform::cast<platform::Number>(status->objectForKey(str("muting")))->boolValue());
  // A member that was never set stays out of the dictionary. This differs from the archive, where
  // a missing boolean comes back as false.
  EXPECT_FALSE(status->objectForKey(str("following")));
}

TEST(QMUserDictionaries, GatedViewsNestedFormsAndSpecialKeys) {
  auto user = freshModel("32");
  // No account_type is given, so the user starts without business tools although business fields
  // are stored. Setting type 2 later must reveal these same values without reading the JSON again.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"public_email": "shop@example.org",
      "city_name": "Lyon", "is_category_tappable": true, "bc_approved_partner_status": "request_once_granted",
      "approval_request_status": "something_new", "break_reminder_interval": 600,
      "hd_profile_pic_url_info": {"url": "https://cdn.example/hd.jpg", "width": 320, "height": 240},
      "nametag": {"emoji": "x", "mode": 1}, "smb_support_partner": {"app_id": "p1"},
      "quiet_mode_windows": [{"label": "night", "start_time": 1, "end_time": 2}],
      "chaining_upsell_cards": [], "bc_ads_permission": {"bc_ads_permission_id": "b1"},
      "friendship_status": {"following": true}, "search_social_context_facepiles": ["a"]})"),
                                                 QMUserUpdateIdentity::MayOmit));
  user->setGating(json(R"({"title": "Sensitive"})"));
  auto d = user->toUserDict();
  // Captures d by reference, so after d is replaced further down the same lambda reads the new
  // dictionary.
  auto value = [&](const char* key) { return d->objectForKey(str(key)); };
  // A personal account shows no business fields; the tappable flag is a boxed false.
  EXPECT_FALSE(value("public_email"));
  EXPECT_FALSE(value("city_name"));
  EXPECT_FALSE(value("smb_support_partner"));
  // The JSON said true. Unlike the gated texts, which are left out, this flag stays in the
  // dictionary and turns false while the account is personal.
  EXPECT_FALSE(platform::cast<platform::Number>(value("is_category_tappable"))->boolValue());
  EXPECT_EQ(platform::cast<platform::String>(value("bc_approved_partner_status"))->utf8(), "request_once_granted");
  EXPECT_FALSE(value("approval_request_status"));  // an unknown text has no status
  EXPECT_EQ(platform::cast<platform::Number>(value("break_reminder_interval"))->integerValue(), 600);
  auto hd = platform::cast<platform::Dictionary>(value("hd_profile_pic_url_info"));
  ASSERT_TRUE(hd);
  EXPECT_EQ(platform::cast<platform::Number>(hd->objectForKey(str("width")))->integerValue(), 320);
  auto nametag = platform::cast<platform::Dictionary>(value("nametag"));
  ASSERT_TRUE(nametag);
  EXPECT_EQ(platform::cast<platform::String>(nametag->objectForKey(str("emoji")))->utf8(), "x");
  auto windows = platform::cast<platform::Array>(value("quiet_mode_windows"));
  ASSERT_TRUE(windows);
  EXPECT_TRUE(platform::cast<platform::Dictionary>(windows->objectAtIndex(0)));
  EXPECT_FALSE(value("chaining_upsell_cards"));  // empty
  EXPECT_TRUE(platform::cast<platform::Dictionary>(value("friendship_status")));
  EXPECT_TRUE(platform::cast<platform::Dictionary>(value("gating")));
  EXPECT_TRUE(platform::cast<platform::Number>(value("blocking")));  // the relationship views are always put
  auto permission = platform::cast<platform::Dictionary>(value("bc_ads_permission"));
  ASSERT_TRUE(permission);
  // The JSON gave only the permission id. The missing status is put as an explicit null, which
  // JSON can express, rather than being left out as absent top-level values are.
  EXPECT_TRUE(platform::cast<platform::Null>(permission->objectForKey(str("bc_ads_permission_status"))));
  EXPECT_FALSE(platform::JSONSerialization::stringWithJSONObject(d).empty());

  user->setAccountType(2);
  // The dictionary is built from the user at the time of the call, so a new one is needed to see
  // the changed account type.
  d = user->toUserDict();
  EXPECT_EQ(platform::cast<platform::String>(value("public_email"))->utf8(), "shop@example.org");
  EXPECT_EQ(platform::cast<platform::String>(value("city_name"))->utf8(), "Lyon");
  EXPECT_TRUE(platform::cast<platform::Number>(value("is_category_tappable"))->boolValue());
  EXPECT_TRUE(platform::cast<platform::Dictionary>(value("smb_support_partner")));
}

TEST(QMUserDictionaries, DirectDictionaryCarriesTheSafetyData) {
  auto user = freshModel("33");
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"ai_agent_safety_data": {
      "safety_violation_source": "src", "safety_violation_status": "", "safety_violation_reasons": ["r1"],
      "safety_violation_header_text_with_entities": {"text": "See terms",
          "entities": [{"offset": 4, "length": 5, "entity": {"url": "https://example.org/t"}}]}}})"),
                                                 QMUserUpdateIdentity::MayOmit));
  auto safety = platform::cast<platform::Dictionary>(user->toDirectUserDict()->objectForKey(str("ai_agent_safety_data")));
  ASSERT_TRUE(safety);
  EXPECT_EQ(platform::cast<platform::String>(safety->objectForKey(str("safety_violation_source")))->utf8(), "src");
  // The rule that empty strings are left out holds inside nested dictionaries too, not just at the
  // top level.
  EXPECT_FALSE(safety->objectForKey(str("safety_violation_status")));  // empty
  auto header = platform::cast<platform::Dictionary>(safety->objectForKey(str("safety_violation_header_text_with_entities")));
  ASSERT_TRUE(header);
  auto entities = platform::cast<platform::Array>(header->objectForKey(str("entities")));
  ASSERT_TRUE(entities);
  auto entry = platform::cast<platform::Dictionary>(entities->objectAtIndex(0));
  // Offset 4 and length 5 mark "terms" in "See terms", counting from zero. The range has to pass
  // through unchanged, or the link would cover the wrong part of the text.
  EXPECT_EQ(platform::cast<platform::Number>(entry->objectForKey(str("length")))->integerValue(), 5);
  auto entity = platform::cast<platform::Dictionary>(entry->objectForKey(str("entity")));
  EXPECT_EQ(platform::cast<platform::String>(entity->objectForKey(str("url")))->utf8(), "https://example.org/t");
  // A user that never received safety data has no such key, so a reader can take its presence to
  // mean that there is data.
  EXPECT_FALSE(freshModel("34")->toDirectUserDict()->objectForKey(str("ai_agent_safety_data")));
}

}  // namespace
