// The user model: relationship rules over the nested relationship value, client overlays,
// announcements, the friendship response, the batch corrections of dictionary updates and the
// enumeration maps of the field adapters.
#include "apimodels/user/qm_user.h"

#include <gtest/gtest.h>

#include "apimodels/user/user_parsing.h"
#include "base_user_fixture.h"

namespace {

using apimodels_user_test::json;
using platform::str;

using apimodels_user_test::freshModel;

// Counts block announcements and keeps the latest pair. It ignores which user sent them, so one
// instance can listen to several users and its count adds up across them.
class Counter final : public QMUserBlockingListener {
 public:
  void blockingStatusForUserDidUpdate(const QMUser&, bool blocking, bool messagingOnly) override {
    ++count;
    // The order is blocking first, then messaging-only; the comparisons with last depend on it.
    last = {blocking, messagingOnly};
  }
  int count = 0;
  std::pair<bool, bool> last;
};

// The relationship is one nested value, so a setter that replaced it with a value holding only its
// own member would lose what earlier setters wrote. All four are therefore read only after the
// last write.
TEST(QMUserRelationship, EachSetterWritesItsMemberAndKeepsTheOthers) {
  auto user = freshModel();
  // With no relationship at all the getter reads false and does not fail.
  EXPECT_FALSE(user->followsCurrentUser());
  user->setFollowsCurrentUser(true);
  user->setMutedReel(true);
  user->setRestricting(true);
  user->setContactReachabilityStatus(7);
  EXPECT_TRUE(user->followsCurrentUser());
  EXPECT_TRUE(user->mutedReel());
  EXPECT_TRUE(user->restricting());
  EXPECT_EQ(user->contactReachabilityStatus(), 7u);
  EXPECT_FALSE(user->isMutedInFeed());
  auto relationship = user->_private_friendshipStatus();
  ASSERT_TRUE(relationship);
  EXPECT_TRUE(relationship->followedBy()->boolValue());
  EXPECT_FALSE(relationship->muting());  // untouched members stay absent
}

// Favorites live in two places: the setter writes both the record's field and the relationship's
// member, and the getter prefers the record's field.
TEST(QMUserRelationship, FavoritesWriteTheRecordFieldFirst) {
  auto user = freshModel();
  user->setIsOnFavoritesList(true);
  ASSERT_TRUE(user->_private_isBestie());
  EXPECT_TRUE(user->_private_isBestie()->boolValue());
  EXPECT_TRUE(user->_private_friendshipStatus()->isBestie()->boolValue());
  // Changes the record's field alone. The relationship still says true, so the false read below
  // can only come from the record.
  user->set_private_isBestie(platform::boolean(false));
  EXPECT_FALSE(user->isOnFavoritesList());  // the record's own field wins
}

// Walks one user through stored statuses, client overlays and a server dictionary. The steps build
// on each other: the overlay check needs the outgoing request left by status 4, and the dictionary
// has to find an overlay to remove.
TEST(QMUserFollow, StatusRulesAndOverlays) {
  auto user = freshModel();
  EXPECT_EQ(user->followStatus(), 0);
  // Writing any relationship member ends the "no information" state: the relationship now exists
  // without a follow or a request, so the status moves from 0 to 2.
  user->setIncomingRequestPending(false);
  EXPECT_EQ(user->followStatus(), 2);
  user->setFollowStatus(4);
  EXPECT_EQ(user->followStatus(), 4);
  EXPECT_TRUE(user->_private_friendshipStatus()->outgoingRequest()->boolValue());
  // Status 7 is held beside the relationship and read before it; the outgoing request seen below
  // is still the one written by status 4.
  user->setFollowStatus(7);
  EXPECT_EQ(user->followStatus(), 7);
  EXPECT_TRUE(user->friendshipStatusPending());
  EXPECT_TRUE(user->_private_friendshipStatus()->outgoingRequest()->boolValue());  // the overlay writes nothing
  // Server data replaces the overlay: following is 1, so the status becomes 3 instead of staying
  // at 7, and the last follow status is set along with it.
  user->configureFollowStatus(*json(R"({"following": 1, "followed_by": "yes"})"));
  EXPECT_EQ(user->followStatus(), 3);
  EXPECT_EQ(user->lastFollowStatus(), 3);
  EXPECT_FALSE(user->followsCurrentUser());  // a non-number counts as false
  user->setLastFollowStatus(6);
  EXPECT_EQ(user->lastFollowStatus(), 6);
}

// The overlay statuses 5, 6 and 7 share their texts with the stored statuses 3, 2 and 4. Values
// outside 2 to 7 give "unknown".
TEST(QMUserFollow, StatusTexts) {
  const std::pair<int, const char*> cases[] = {{0, "unknown"}, {1, "unknown"}, {2, "not_following"}, {3, "following"},
                                               {4, "follow_requested"}, {5, "following"}, {6, "not_following"},
                                               {7, "follow_requested"}, {8, "unknown"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(QMUser::stringForFollowStatus(status), text) << status;
}

// An announcement is sent only when the block state really changes, and the interop type decides
// which relationship member stores the block.
TEST(QMUserBlocking, AnnouncesOncePerChangeAndFollowsTheInteropRule) {
  auto user = freshModel();
  auto counter = std::make_shared<Counter>();
  user->blockingAnnouncer().addListener(counter);
  user->setBlocking(true);
  user->setBlocking(true);
  EXPECT_EQ(counter->count, 1);
  // The messaging-only flag is true here although the test set no interop type on this user.
  EXPECT_EQ(counter->last, std::make_pair(true, true));
  user->setBlocking(false);
  EXPECT_EQ(counter->count, 2);

  // The same counter listens to a second user, so its count goes on from 2 to 3.
  auto interop = freshModel("13");
  interop->blockingAnnouncer().addListener(counter);
  interop->set_private_interopUserType(platform::num(2));
  interop->setBlocking(true);
  EXPECT_EQ(counter->count, 3);
  // For interop type 2 the block goes into the messaging-only member and the plain one stays
  // absent, yet blocking() is true. Code that reads the plain member directly would miss this
  // block.
  EXPECT_TRUE(interop->_private_friendshipStatus()->isMessagingOnlyBlocking()->boolValue());
  EXPECT_FALSE(interop->_private_friendshipStatus()->blocking());
  EXPECT_TRUE(interop->blocking());
}

TEST(QMUserBlocking, PseudoBlockingOffClearsTheRetry) {
  auto user = freshModel();
  auto counter = std::make_shared<Counter>();
  user->blockingAnnouncer().addListener(counter);
  user->setIsPseudoBlocking(false);  // absent reads false: no change
  EXPECT_EQ(counter->count, 0);
  user->setIsPseudoBlocking(true);
  // Set while the pseudo block is on, so that switching the block off has a retry flag to clear.
  user->setShouldRetryRemovePseudoBlock(true);
  user->setIsPseudoBlocking(false);
  EXPECT_FALSE(user->shouldRetryRemovePseudoBlock());
  // One announcement for switching on and one for switching off; setting the retry flag adds none.
  EXPECT_EQ(counter->count, 2);
}

// Two optional members, subscribed and eligible to subscribe, encode the status. Absent and false
// differ: both absent reads 0, both false reads 2.
TEST(QMUserSubscription, StatusesAndTheSyncInfoFallback) {
  auto user = freshModel();
  EXPECT_EQ(user->subscribedStatus(), 0) << "neither member: no information";
  user->setSubscribedStatus(4);
  EXPECT_EQ(user->subscribedStatus(), 4);
  user->setSubscribedStatus(5);
  EXPECT_EQ(user->subscribedStatus(), 5);
  // Zero takes both members away instead of writing false, which would read back as 2.
  user->setSubscribedStatus(0);
  EXPECT_EQ(user->subscribedStatus(), 0);
  EXPECT_FALSE(user->_private_friendshipStatus()->subscribed());
  EXPECT_FALSE(user->_private_friendshipStatus()->isEligibleToSubscribe());
  user->setSubscribedStatus(2);
  EXPECT_EQ(user->subscribedStatus(), 2) << "both members false";
  user->setSubscribedStatus(1);
  EXPECT_EQ(user->subscribedStatus(), 2) << "1 keeps the members";

  // Values from the fan-club sync info move into the relationship with 1.
  auto fromSync = freshModel("14");
  // With no relationship members present, the getter falls back to the sync info, where subscribed
  // and eligible together give 3.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
      fromSync, json(R"({"fan_club_status_sync_info": {"subscribed": true, "eligible_to_subscribe": true}})"),
      QMUserUpdateIdentity::MayOmit));
  EXPECT_EQ(fromSync->subscribedStatus(), 3);
  // Status 1 does not store a status of its own. It moves the sync info's values into the
  // relationship and removes the sync info, so the result has to stay 3 across the move.
  fromSync->setSubscribedStatus(1);
  EXPECT_FALSE(fromSync->_private_fanClubStatusSyncInfo());
  EXPECT_TRUE(fromSync->_private_friendshipStatus()->subscribed()->boolValue());
  EXPECT_EQ(fromSync->subscribedStatus(), 3);
}

TEST(QMUserPrivacy, RecordFieldFirstThenRelationship) {
  auto user = freshModel();
  EXPECT_EQ(user->privacyStatus(), 0);
  // Status 2 means private and is written to the relationship as well, so the two places agree.
  user->setPrivacyStatus(2);
  EXPECT_EQ(user->privacyStatus(), 2);
  EXPECT_TRUE(user->_private_friendshipStatus()->isPrivate()->boolValue());
  // A value outside the known statuses clears the record's field. The status reads 0 again and not
  // 2, so no earlier private mark shows through.
  user->setPrivacyStatus(9);
  EXPECT_EQ(user->privacyStatus(), 0);
  EXPECT_FALSE(user->_private_isPrivate());
}

// Applies one response with mixed value types. Numbers are accepted where booleans are expected,
// any non-zero one such as "blocking": 2 counting as true, while a value that is not a number
// leaves its member alone.
TEST(QMUserFriendshipResponse, AppliesEveryKeyAndKeepsTheRelationshipOnOddValues) {
  auto user = freshModel();
  auto counter = std::make_shared<Counter>();
  user->blockingAnnouncer().addListener(counter);
  user->updateFriendshipStatusWithResponse(json(R"({"following": true, "is_auto_block_enabled": 1,
      "text_post_app_pre_following": 1, "has_reached_invite_limit": true, "reachability_status": -1,
      "group_creation_reachable": false, "blocking": 2, "subscribed": 1, "muting": "yes"})"));
  EXPECT_EQ(user->followStatus(), 3);
  EXPECT_TRUE(user->isAutoBlockEnabled());
  EXPECT_TRUE(user->isPreFollowingOnNolvo());
  EXPECT_TRUE(user->hasReachedInviteLimit());
  // The response's -1 is kept in 32 bits; widening it with its sign sets all 64 bits, where an
  // unsigned widening would give 4294967295.
  EXPECT_EQ(user->contactReachabilityStatus(), ~uint64_t{0});  // widened with sign
  user->setContactReachabilityStatus(~uint64_t{0});  // written back as the same 32-bit value
  EXPECT_EQ(user->contactReachabilityStatus(), ~uint64_t{0});
  EXPECT_FALSE(user->isGroupCreationReachable());
  EXPECT_TRUE(user->blocking());
  // A caller that needs listeners to hear about a block has to use setBlocking, because this path
  // changes the state silently.
  EXPECT_EQ(counter->count, 0);  // written directly, never announced
  EXPECT_FALSE(user->isMutedInFeed());  // not a number: skipped
  // A true subscribed member is enough for status 3; the response said nothing about eligibility.
  EXPECT_EQ(user->subscribedStatus(), 3);
}

// Checks what a dictionary update adjusts beyond the keys it carries: overlays, the account type,
// the cached translation and the error report.
TEST(QMUserUpdate, BatchCorrections) {
  auto user = freshModel();
  // The overlay and the translation are set first, so the update has one value to keep and one to
  // drop.
  user->setFollowStatus(6);
  user->setBiographyTranslation(str("hola"));
  QMUserUpdateErrors errors;
  // The number inside bio_links is not a valid link. The update still succeeds, and the bad field
  // is only reported through the errors.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"username": "ada", "bio_links": [1]})"),
                                                 QMUserUpdateIdentity::MayOmit, &errors));
  EXPECT_EQ(user->followStatus(), 6);  // no "friendship_status": the overlay stays
  // The dictionary names no account type and the user ends up with 1; the business user at the end
  // shows that a type already set is kept.
  EXPECT_EQ(user->accountType(), 1);
  // The translation is dropped although the dictionary carries no biography text.
  EXPECT_FALSE(user->biographyTranslation());
  ASSERT_TRUE(errors.written);  // the base update's errors reach the caller
  EXPECT_TRUE(errors.written->objectForKey(str("bio_links")));

  // Now the key is present, so overlay 6 gives way to the server's answer: following is false,
  // which reads as 2.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"friendship_status": {"following": false}})"),
                                                 QMUserUpdateIdentity::MayOmit, &errors));
  EXPECT_EQ(user->followStatus(), 2);
  EXPECT_EQ(user->lastFollowStatus(), 2);
  // The same errors object is passed again, so an update without errors has to reset what the
  // previous one left there.
  EXPECT_FALSE(errors.written);

  auto business = freshModel("15");
  business->setAccountType(2);
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(business, json(R"({"username": "shop"})"), QMUserUpdateIdentity::MayOmit));
  EXPECT_EQ(business->accountType(), 2);
}

// Each row sets a number, checks the text stored for it and reads the number back. The two
// directions use separate maps, so a round trip may end on another number, and these rows fix that
// behavior.
TEST(QMUserAdapters, EnumerationRoundTrips) {
  auto user = freshModel();
  // (setter value, stored text, value read back); the disagreeing round trips stand.
  struct Case {
    void (QMUser::*set)(int64_t);
    int64_t (QMUser::*get)();
    // The raw text accessors belong to the base class, while the setters and getters belong to
    // QMUser; a base member pointer can still be called on the derived object.
    platform::Ref<platform::String> (QMBaseUser::*field)();
    int64_t value;
    const char* text;
    int64_t readBack;
  };
  // Unlisted numbers fall back to a default text: mention option 9 is stored as "everyone" and
  // reads 1, archive status 5 is stored as "on" and reads 1. Some listed ones shift too: commenter
  // type 1 is stored as "following", which reads 2.
  const Case cases[] = {
      {&QMUser::setMentionOption, &QMUser::mentionOption, &QMBaseUser::_private_allowMentionSetting, 0, "", 0},
      {&QMUser::setMentionOption, &QMUser::mentionOption, &QMBaseUser::_private_allowMentionSetting, 9, "everyone", 1},
      {&QMUser::setTagOption, &QMUser::tagOption, &QMBaseUser::_private_allowTagSetting, 4, "off", 4},
      {&QMUser::setAllowedCommenterTypeEnum, &QMUser::allowedCommenterTypeEnum, &QMBaseUser::_private_allowedCommenterType, 1,
       "following", 2},
      {&QMUser::setAllowedCommenterTypeEnum, &QMUser::allowedCommenterTypeEnum, &QMBaseUser::_private_allowedCommenterType, 7,
       "any", 0},
      {&QMUser::setLiveSubscriptionStatus, &QMUser::liveSubscriptionStatus, &QMBaseUser::_private_liveSubscriptionStatus, 2,
       "default", 0},
      {&QMUser::setStoryArchiveAutoSaveStatus, &QMUser::storyArchiveAutoSaveStatus, &QMBaseUser::_private_reelAutoArchive, 2,
       "none", 0},
      {&QMUser::setStoryArchiveAutoSaveStatus, &QMUser::storyArchiveAutoSaveStatus, &QMBaseUser::_private_reelAutoArchive, 5,
       "on", 1},
      {&QMUser::setShoppingOnboardingState_DEPRECATED, &QMUser::shoppingOnboardingState_DEPRECATED,
       &QMBaseUser::_private_shoppingOnboardingState, 8, "not_started", 1},
      {&QMUser::setMerchantCheckoutStyle, &QMUser::merchantCheckoutStyle, &QMBaseUser::_private_merchantCheckoutStyle, 3, "", 0},
      {&QMUser::setApprovalRequestStatus, &QMUser::approvalRequestStatus, &QMBaseUser::_private_approvalRequestStatus, 6,
       "request_limit_reached", 6},
  };
  // One user serves all rows, so a later row for the same field also has to overwrite what the
  // earlier row stored.
  for (const Case& c : cases) {
    (user.get()->*c.set)(c.value);
    auto stored = ((*user).*c.field)();
    ASSERT_TRUE(stored) << c.text;
    EXPECT_EQ(stored->utf8(), c.text);
    EXPECT_EQ((user.get()->*c.get)(), c.readBack) << c.text;
  }
  user->setShopManagementAccessState(4);
  EXPECT_FALSE(user->_private_shopManagementAccessState());  // out of range writes absent
  // A text the map does not know reads as 1 here, not as 0.
  user->set_private_aiAgentType(str("something_new"));
  EXPECT_EQ(user->aiAgentType(), 1);
  user->set_private_birthdayTodayVisibilityForViewer(str("VISIBLE_WITH_EFFECTS"));
  EXPECT_EQ(user->birthdayTodayVisibilityForViewer(), 3);
}

TEST(QMUserAdapters, IntegerViewsAndGating) {
  auto user = freshModel();
  // Absent eligibility reads as -1, which keeps it apart from a stored 0.
  EXPECT_EQ(user->E2EEEligibility(), -1);
  // The text "6" is not turned into the number 6; this view answers 0 for it.
  user->set_private_liveWithEligibility(str("6"));
  EXPECT_EQ(user->newLiveWithEligibility(), 0);
  // Nothing was set for this value, yet the getter gives a boxed true and not null, so a null
  // check alone would not show eligibility.
  ASSERT_TRUE(user->isInteropEligible());
  EXPECT_TRUE(user->isInteropEligible()->boolValue());
  // Out of range for this setting, so the field becomes absent instead of keeping the 3.
  user->setThirdPartyDownloadsEnabled(3);
  EXPECT_FALSE(user->_private_thirdPartyDownloadsEnabled());
  // A negative count is raised to zero.
  user->updateFollowerCount(-4);
  EXPECT_EQ(user->followerCount()->integerValue(), 0);

  // The city is stored but hidden while the account is personal. It shows up below once the type
  // changes, without being written again.
  user->setCityName(str("Paris"));
  ASSERT_TRUE(user->isCategoryTappable());  // a boxed false for a personal account
  EXPECT_FALSE(user->isCategoryTappable()->boolValue());
  EXPECT_FALSE(user->cityName());
  // Type 7 satisfies all three account checks at once, which also opens the business gate for the
  // city, while its text is still "PERSONAL".
  user->setAccountType(7);
  EXPECT_TRUE(user->isPersonalAccountType());
  EXPECT_TRUE(user->isBusinessAccountType());
  EXPECT_TRUE(user->isMediaCreatorAccountType());
  EXPECT_EQ(user->accountTypeString(), "PERSONAL");
  EXPECT_EQ(user->cityName()->utf8(), "Paris");
}

// Lengths are counted in UTF-16 units, not bytes. A street of more than 100 units keeps at most
// its first 99 and gains an ellipsis, and the cut moves back when it would split a character.
TEST(QMUserAdapters, LocationCutKeepsWholeCharacters) {
  auto user = freshModel();
  // The city name is only readable for a business account, and the expected texts end with it.
  user->setAccountType(2);
  user->setCityName(str("Oslo"));
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  user->setAddressStreet(str(std::string(97, 'a') + " " + emoji + std::string(30, 'b')));
  // Units 98 and 99 hold the emoji: the cut falls before it, and the space before is trimmed.
  EXPECT_EQ(user->formattedLocationName()->utf8(), std::string(97, 'a') + "\xE2\x80\xA6, Oslo");
  user->setAddressStreet(str(std::string(100, 'c')));  // below 101 units: kept whole
  EXPECT_EQ(user->formattedLocationName()->utf8(), std::string(100, 'c') + ", Oslo");
  // A composed character across unit 99 is left out whole.
  struct Case {
    const char* name;
    size_t before;  // letters before it
    const char* character;
  } cases[] = {
      {"decomposed e acute", 98, "e\xCC\x81"},
      {"flag", 97, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
      {"decomposed Hangul syllable", 98, "\xE1\x84\x80\xE1\x85\xA1"},
      {"letter with a spacing mark", 98, "\xE0\xA4\x95\xE0\xA4\xBE"},
  };
  // In the first row the letter is unit 98 and its accent unit 99, so a plain cut after 99 units
  // would keep a bare "e". The flag fills units 97 to 100, and the same cut would split it inside
  // its second half. Each result therefore has exactly the letters before the character, followed
  // by the ellipsis.
  for (const Case& c : cases) {
    user->setAddressStreet(str(std::string(c.before, 'd') + c.character + std::string(30, 'e')));
    EXPECT_EQ(user->formattedLocationName()->utf8(), std::string(c.before, 'd') + "\xE2\x80\xA6, Oslo") << c.name;
  }
}

// Collects the announced dates as seconds. It dereferences the date unchecked, so it relies on the
// announcer staying silent when there is none.
class ReelListener final : public QMUserLatestReelTimestampListener {
 public:
  void didUpdateUserWithLatestReelMediaTimestamp(const QMUser&, const platform::Ref<platform::Date>& date) override {
    seconds.push_back(date->timeIntervalSince1970());
  }
  std::vector<double> seconds;
};

TEST(QMUserAdapters, DatesNamesAndTheLatestReelAnnouncement) {
  auto user = freshModel();
  auto listener = std::make_shared<ReelListener>();
  user->latestReelTimestampAnnouncer().addListener(listener);
  user->announceLatestReelMediaTimestampUpdateIfNeeded();  // no date: nothing sent
  EXPECT_FALSE(user->latestReelMediaDate());
  user->setLatestReelMediaDate(platform::Date::withTimeIntervalSince1970(1700000000));
  EXPECT_EQ(user->_private_latestReelMedia()->longLongValue(), 1700000000);
  // Setting the date does not announce it. The listener holds exactly one entry below, which comes
  // from this explicit call.
  user->announceLatestReelMediaTimestampUpdateIfNeeded();
  EXPECT_EQ(listener->seconds, std::vector<double>{1700000000});
  user->setLatestReelMediaDate(nullptr);
  EXPECT_FALSE(user->latestReelMediaDate());

  user->setFullName(str(" Ada\nLovelace"));
  EXPECT_EQ(user->firstName()->utf8(), "");  // the first piece before the leading space
  user->setFullName(str("Ada Lovelace"));
  EXPECT_EQ(user->firstName()->utf8(), "Ada");
  // A name made only of spaces counts as missing, so the full name is used; the next case shows
  // that a real one is trimmed.
  user->set_private_extraDisplayName(str("  "));
  EXPECT_EQ(user->secondaryName()->utf8(), "Ada Lovelace");
  user->set_private_extraDisplayName(str(" Countess "));
  EXPECT_EQ(user->secondaryName()->utf8(), "Countess");

  EXPECT_FALSE(QMUser::cleanedBiography(nullptr));
  // Runs of spaces shrink to one, line ends are trimmed and blank lines vanish, including the one
  // made of spaces and a carriage return. A single line break remains between the two texts.
  EXPECT_EQ(QMUser::cleanedBiography(str("  a   b\n\n  \r\nc  "))->utf8(), "a b\nc");
}

TEST(QMUserAdapters, PicturesPhonesAndSupervision) {
  auto user = freshModel();
  user->set_private_profilePicUrl(str("https://cdn.example/p.jpg"));
  EXPECT_EQ(user->profilePicURL()->absoluteString(), "https://cdn.example/p.jpg");
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
      user, json(R"({"hd_profile_pic_url_info": {"url": "https://cdn.example/hd.jpg", "width": 1, "height": 1}})"),
      QMUserUpdateIdentity::MayOmit));
  // The HD picture takes precedence over the plain URL set first.
  EXPECT_EQ(user->profilePicURL()->absoluteString(), "https://cdn.example/hd.jpg");
  // The anonymous flag hides the HD picture although its info is still stored, so profilePicURL()
  // goes back to the plain one.
  user->set_private_hasAnonymousProfilePicture(platform::boolean(true));
  EXPECT_FALSE(user->HDProfilePicURL());
  EXPECT_EQ(user->profilePicURL()->absoluteString(), "https://cdn.example/p.jpg");
  user->setExternalURL(platform::URL::withString("https://example.com/a"));
  EXPECT_EQ(user->_private_externalUrl()->utf8(), "https://example.com/a");

  user->setAccountType(2);
  user->setPublicPhoneNumber(str("555"));
  user->set_private_businessContactMethod(str("TEXT"));
  EXPECT_FALSE(user->publicPhoneNumber());  // no country code
  // The "TEXT" method counts only with a usable phone number: it reads 0 while the country code is
  // missing and 2 once the code is set.
  EXPECT_EQ(user->contactPreference(), 0);
  user->set_private_publicPhoneCountryCode(str("1"));
  EXPECT_EQ(user->publicPhoneNumber()->utf8(), "555");
  EXPECT_EQ(user->contactPreference(), 2);
  user->set_private_pageId(str(""));
  EXPECT_FALSE(user->pageID());

  // The blocked-list setting is read from the nested info even while the features switch is off;
  // the switch hides only the info object itself.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(
      user, json(R"({"supervision_info": {"is_blocked_list_enabled": true}, "is_supervision_features_enabled": false})"),
      QMUserUpdateIdentity::MayOmit));
  EXPECT_TRUE(user->isBlockedListEnabled());
  EXPECT_FALSE(user->supervisionInfo());
}

TEST(QMUserAdapters, ListsLeaveOutTheUserAndNestedViews) {
  auto user = freshModel("12");
  // This dictionary carries the model's own id, so the call does without MayOmit.
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({"id": "12",
      "profile_context_facepile_users": [{"id": "12"}, {"id": "30"}],
      "pinned_channels_info": {"has_public_channels": true},
      "commerce_onboarding_config": {"is_cis_enabled": false},
      "fan_club_info": {"fan_club_id": "f1", "subscriber_count": 3}})")));
  auto facepile = user->profileContextFacepileUsers();
  ASSERT_TRUE(facepile);
  // The user's own entry, id 12, is left out of its facepile, so only 30 remains.
  ASSERT_EQ(facepile->count(), 1u);
  EXPECT_EQ(platform::cast<QMAPIStorableObject>(facepile->objectAtIndex(0))->pk(), "30");
  EXPECT_FALSE(user->similarUsers());
  EXPECT_EQ(user->fanClubId()->utf8(), "f1");
  EXPECT_EQ(user->subscriberCount()->intValue(), 3);
  // The config was sent, but with is_cis_enabled false it reads as absent.
  EXPECT_FALSE(user->commerceOnboardingConfig());
  user->setPinnedChannelsList(platform::arr({str("not a channel preview")}));
  EXPECT_FALSE(user->pinnedChannelsList());  // a list that does not validate changes nothing
  EXPECT_TRUE(user->hasPublicChannels());
  // An empty list is valid and is stored as an empty list, not as absent. Replacing the info must
  // carry over has_public_channels, which the list itself does not contain.
  user->setPinnedChannelsList(platform::arr({}));
  EXPECT_TRUE(user->hasPublicChannels());  // kept from the info it replaces
  ASSERT_TRUE(user->pinnedChannelsList());
  EXPECT_EQ(user->pinnedChannelsList()->count(), 0u);
}

// The same stored data is read under different gates: the account type controls coordinates and
// partners, and the anonymous flag controls the HD pictures. Hidden values stay stored and appear
// when the gate opens.
TEST(QMUserAdapters, HDPicturesCoordinatesAndPartnersFollowTheirGates) {
  auto user = freshModel();
  EXPECT_FALSE(user->HDMultipleProfilePicURLs());
  EXPECT_EQ(user->HDProfilePicSize(), (platform::Size{0, 0}));
  ASSERT_TRUE(QMUserUpdateFromResponseDictionary(user, json(R"({
      "hd_profile_pic_url_info": {"url": "https://cdn.example/hd.jpg", "width": 320, "height": 240},
      "hd_multiple_profile_picture_urls": [{"url": "https://cdn.example/a.jpg", "width": 1, "height": 1},
                                           {"url": "https://cdn.example/b.jpg", "width": 2, "height": 2}],
      "latitude": 48.5, "longitude": 2.25,
      "smb_support_partner": {"app_id": "p1"}})"),
                                                 QMUserUpdateIdentity::MayOmit));
  EXPECT_EQ(user->HDProfilePicSize(), (platform::Size{320, 240}));
  auto urls = user->HDMultipleProfilePicURLs();
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->count(), 2u);
  // The URLs keep the order of the response.
  EXPECT_EQ(platform::cast<platform::String>(urls->objectAtIndex(1))->utf8(), "https://cdn.example/b.jpg");

  // Personal accounts see neither the coordinates nor the partners.
  EXPECT_FALSE(user->publicCoordinates());
  EXPECT_FALSE(user->smbSupportPartner());
  user->setAccountType(2);
  ASSERT_TRUE(user->publicCoordinates());
  EXPECT_EQ(user->publicCoordinates()->coordinate(), (platform::LocationCoordinate2D{48.5, 2.25}));
  EXPECT_TRUE(user->smbSupportPartner());
  // One location is split into the latitude and longitude fields, and setting null has to clear
  // both.
  user->setPublicCoordinates(platform::Location::with(-1.5, 3));
  EXPECT_EQ(user->_private_latitude()->doubleValue(), -1.5);
  user->setPublicCoordinates(nullptr);
  EXPECT_FALSE(user->_private_latitude());
  EXPECT_FALSE(user->_private_longitude());
  EXPECT_FALSE(user->publicCoordinates());

  // Hides the pictures without deleting them: the list reads as absent and the size as zero by
  // zero.
  user->set_private_hasAnonymousProfilePicture(platform::boolean(true));
  EXPECT_FALSE(user->HDMultipleProfilePicURLs());
  EXPECT_EQ(user->HDProfilePicSize(), (platform::Size{0, 0}));
}

TEST(QMUserAdapters, GatingGoesThroughItsJSONForm) {
  auto user = freshModel();
  EXPECT_FALSE(user->gating());
  // The notice flag and the gating type take part in the round trip below as well, where the whole
  // form is compared.
  user->setGating(json(R"({"title": "Sensitive", "description": "May be upsetting", "buttons": ["See"],
                           "show_notice": true, "gating_type": "0"})"));
  auto form = user->gating();
  ASSERT_TRUE(form);
  EXPECT_EQ(platform::cast<platform::String>(form->objectForKey("description"))->utf8(), "May be upsetting");
  EXPECT_EQ(platform::cast<platform::Array>(form->objectForKey("buttons"))->count(), 1u);
  EXPECT_EQ(user->_private_gating()->title()->utf8(), "Sensitive");
  // The JSON form reads back into the same value.
  auto again = freshModel();
  again->setGating(form);
  EXPECT_TRUE(platform::isEqual(again->gating(), form));
  // The title has to be text. Unlike the pinned channel list, where an invalid value changes
  // nothing, the old gating value is removed here.
  user->setGating(json(R"({"title": 5})"));  // does not validate: no gating value
  EXPECT_FALSE(user->gating());
}

// Each updater is checked through its getter. Boxed booleans have three states, so a stored false
// must not collapse into absent.
TEST(QMUserState, UpdatersAndCopiedProperties) {
  auto user = freshModel();
  user->updateHasQuestions(true);
  user->updateShowTextPostAppBadge(true);
  user->updateHasOnboardedToTextPostApp(false);
  user->updateIsOpenToCollab(true);
  user->updateTrialClipsEnabled(true);
  user->updateViewsOnGridStatus(str("enabled"));
  user->updateSocialContext(str("Followed by ann"));
  EXPECT_TRUE(user->hasQuestions()->boolValue());
  EXPECT_TRUE(user->showTextPostAppBadge()->boolValue());
  ASSERT_TRUE(user->hasOnboardedToTextPostApp());  // false is stored, not absent
  EXPECT_FALSE(user->hasOnboardedToTextPostApp()->boolValue());
  EXPECT_TRUE(user->isOpenToCollab()->boolValue());
  EXPECT_TRUE(user->trialClipsEnabled()->boolValue());
  EXPECT_EQ(user->viewsOnGridStatus()->utf8(), "enabled");
  EXPECT_EQ(user->socialContext()->utf8(), "Followed by ann");

  // A caller's mutable array changed later does not reach the stored copy.
  auto decisions = std::make_shared<platform::MutableArray>();
  decisions->addObject(str("a"));
  user->updateMesEligibilityDecisions(decisions);
  user->setMediaBundles(decisions);
  decisions->addObject(str("b"));
  EXPECT_EQ(user->mesEligibilityDecisions()->count(), 1u);
  EXPECT_EQ(user->mediaBundles()->count(), 1u);
  // A list that was never set reads as null, not as an empty array.
  EXPECT_FALSE(user->arEffects());
  user->setAccountDelegateQmid(str("d1"));
  EXPECT_EQ(user->accountDelegateQmid()->utf8(), "d1");
  user->updateAllChannelsList(platform::arr({str("c")}));
  EXPECT_EQ(user->allChannelsList()->count(), 1u);
}

TEST(QMUserCoding, DecodesByKeyIntoAUserModel) {
  QMUser::registerCodingClass();
  auto user = freshModel("77");
  // The text form of the picture URL gives an empty string when the field is absent, so callers
  // need no null check.
  EXPECT_EQ(user->profilePicURLText(), "");
  user->set_private_profilePicUrl(str("https://cdn.example/77.jpg"));
  EXPECT_EQ(user->profilePicURLText(), "https://cdn.example/77.jpg");
  auto made = QMUserMakeAuthenticationUser("78");
  EXPECT_EQ(made->pk(), "78");
  // The class name the coder sees is compared as literal text, so changing that name has to be a
  // deliberate step here too.
  EXPECT_EQ(made->classForCoder(), "QMUser");
}

}  // namespace
