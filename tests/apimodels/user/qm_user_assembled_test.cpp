// The user model's assembled objects: business information, the status note, the active
// fundraisers and the broadcast-chat preferences, built from dictionary updates.
#include <gtest/gtest.h>

#include <string>

#include "apimodels/models/profile_models.h"
#include "apimodels/models/status_models.h"
#include "apimodels/user/qm_user.h"
#include "apimodels/user/user_parsing.h"
#include "base_user_fixture.h"

namespace {

using apimodels_user_test::freshModel;
using apimodels_user_test::json;
using platform::str;

// Applies the dictionary to a fresh model. The check is an EXPECT because a fatal assertion cannot
// be used in a function that returns a value, so a rejected update is reported with its text and
// the user is still returned. MayOmit is passed because the dictionaries here name no user id at
// their top level.
std::shared_ptr<QMUser> userWith(const std::string& dictionary) {
  auto user = freshModel();
  EXPECT_TRUE(QMUserUpdateFromResponseDictionary(user, json(dictionary), QMUserUpdateIdentity::MayOmit)) << dictionary;
  return user;
}

// Turns an absent string into a visible marker, so a comparison fails with readable output instead
// of dereferencing null, and an absent string stays distinct from an empty one.
std::string text(const platform::Ref<platform::String>& s) { return s ? s->utf8() : "<nil>"; }

TEST(QMUserAssembled, BusinessInformationNeedsBusinessToolsAndItsRequiredFields) {
  // Holds members without the surrounding braces, so the same fields can be spliced into a
  // personal and a business dictionary and only the account type differs.
  const std::string ix = R"("kv_page_call_to_action_ix_label_bundle":{"contact_bar":"Call us"},
                            "kv_page_call_to_action_ix_url":"https://ix.example","kv_page_call_to_action_ix_partner":"p",
                            "kve_label":"Book","kve_url":"https://kve.example","kve_app_id":"77")";
  auto personal = userWith("{" + ix + "}");
  EXPECT_FALSE(personal->ixInfo());
  EXPECT_FALSE(personal->kveInfo());

  auto business = userWith(R"({"account_type":2,)" + ix + "}");
  auto info = business->ixInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(text(info->url), "https://ix.example");
  EXPECT_EQ(text(info->partnerName), "p");
  // The fields name no app id for this record, so an optional member stays null without costing
  // the whole record. The same holds for kvePartner below.
  EXPECT_FALSE(info->appID);
  auto kve = business->kveInfo();
  ASSERT_TRUE(kve);
  EXPECT_EQ(text(kve->kveAppId), "77");
  EXPECT_EQ(text(kve->kveLabel), "Book");
  EXPECT_FALSE(kve->kvePartner);

  // Writing the record back and clearing it.
  auto copy = freshModel("13");
  // The account type has to be set for the record to be readable: without it ixInfo() gives null,
  // as for the personal user above, even when the fields are filled.
  copy->setAccountType(2);
  copy->setIxInfo(info);
  ASSERT_TRUE(copy->ixInfo());
  // Compares by value, since the getter assembles the record from the separate fields.
  EXPECT_TRUE(copy->ixInfo()->isEqual(*info));
  copy->setIxInfo(nullptr);
  EXPECT_FALSE(copy->ixInfo());
  // Clearing reaches the stored field itself, so the null above does not come from the account
  // gate.
  EXPECT_FALSE(copy->_private_kvPageCallToActionIxUrl());

  // Account type 2 rules out the gate as the cause: with an empty contact_bar text and no partner,
  // the URL alone does not make a record.
  EXPECT_FALSE(userWith(R"({"account_type":2,"kv_page_call_to_action_ix_label_bundle":{"contact_bar":""},
                            "kv_page_call_to_action_ix_url":"u","kve_label":"Book"})")
                   ->ixInfo());
  // A label without a URL and an app id is not enough either.
  EXPECT_FALSE(userWith(R"({"account_type":2,"kve_label":"Book"})")->kveInfo());
}

TEST(QMUserAssembled, StatusNote) {
  const std::string full = R"({"status":{"emoji":"🌙","text":"away","status_type":"note","user_id":"12",
                                         "status_key":7,"id":"s1","dedupe_id":"d1","expires_at":"1700003600",
                                         "created_at":"1700000000","status_style":"music"}})";
  // The user is a temporary that is gone after this statement, so the returned reference has to
  // keep the note alive for the checks below.
  auto status = userWith(full)->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(text(status->emoji()), "🌙");
  EXPECT_EQ(text(status->type()), "note");
  EXPECT_EQ(text(status->authorPk()), "12");
  EXPECT_EQ(text(status->pk()), "s1");
  EXPECT_EQ(status->key()->integerValue(), 7);
  // The dates arrive as text and are read as seconds since 1970; this one lies 3600 seconds after
  // the creation date.
  EXPECT_EQ(status->expiration()->timeIntervalSince1970(), 1700003600);
  EXPECT_EQ(status->createdAt()->timeIntervalSince1970(), 1700000000);
  EXPECT_FALSE(status->showNotificationIndicator());
  // The style text "music" selects subtype 2. No music data came with it, so the title below is an
  // empty string and not null, which would print as "<nil>".
  EXPECT_EQ(status->statusCreationType()->subtype(), 2u);
  EXPECT_EQ(text(status->statusCreationType()->music_dataModel()->musicTitle()), "");

  // Dates and style are optional: the note is still built, its expiration is null and the subtype
  // falls back to 0.
  auto withoutDates = userWith(R"({"status":{"emoji":"x","text":"t","status_type":"note","user_id":"12",
                                             "status_key":1,"id":"s1","dedupe_id":"d1"}})")->status();
  ASSERT_TRUE(withoutDates);
  EXPECT_FALSE(withoutDates->expiration());
  EXPECT_EQ(withoutDates->statusCreationType()->subtype(), 0u);

  // Differs from the accepted note above only in dedupe_id, which pins the refusal on that one
  // key.
  EXPECT_FALSE(userWith(R"({"status":{"emoji":"x","text":"t","status_type":"note","user_id":"12",
                                      "status_key":1,"id":"s1"}})")->status())
      << "a missing dedupe id gives no note";
  EXPECT_FALSE(freshModel()->status());
}

TEST(QMUserAssembled, ActiveFundraisers) {
  // The second entry carries nothing but its id, to show that a sparse fundraiser is kept in the
  // list.
  auto user = userWith(R"({"active_standalone_fundraisers":{"total_count":3,"fundraisers":[
      {"fundraiser_id":"f1","fundraiser_title":"Trees","user_role":"COHOST",
       "fundraiser_visibility_status_on_user_profile":"HIDDEN","end_time":1700000000,"can_viewer_donate":true,
       "percent_raised":40},
      {"fundraiser_id":"f2"}]}})");
  auto model = user->activeStandaloneFundraisers();
  ASSERT_TRUE(model);
  // The total comes from the response and not from the list length: 3 is reported while two
  // entries were sent.
  EXPECT_EQ(model->totalCount, 3);
  ASSERT_EQ(model->fundraisers->count(), 2u);
  auto first = platform::cast<QMFundraiserProfileModel>(model->fundraisers->objects()[0]);
  auto second = platform::cast<QMFundraiserProfileModel>(model->fundraisers->objects()[1]);
  // The cast gives null for an object of another class, so both results are checked before they
  // are used.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text(first->fundraiserTitle()), "Trees");
  EXPECT_EQ(first->userRole(), QMFundraiserUserRoleCohost);
  EXPECT_EQ(first->fundraiserVisibilityOnProfileStatus(), QMFundraiserVisibilityOnProfileStatusHidden);
  EXPECT_EQ(first->endTime()->timeIntervalSince1970(), 1700000000);
  EXPECT_TRUE(first->canViewerDonate());
  EXPECT_EQ(first->percentRaised()->integerValue(), 40);
  // Absent role and visibility texts match none of the listed texts.
  EXPECT_EQ(second->userRole(), QMFundraiserUserRoleUnknown);
  EXPECT_EQ(second->fundraiserVisibilityOnProfileStatus(), QMFundraiserVisibilityOnProfileStatusUnknown);

  // The single entry is the same kind that was accepted above, so the missing total alone drops
  // the whole model.
  EXPECT_FALSE(userWith(R"({"active_standalone_fundraisers":{"fundraisers":[{"fundraiser_id":"f1"}]}})")
                   ->activeStandaloneFundraisers())
      << "no total count";
}

TEST(QMUserAssembled, BroadcastChatPreferences) {
  struct Case {
    const char* response;  // the notification-setting response's JSON text
    int64_t status;
    bool creator;
  };
  // A setting counts only with status code "200" and a true creator flag, and only for types 1 and
  // 2 among those tried; type 7 reads as 0 and also loses the creator flag. The last two rows are
  // an array and broken text, which have to read as no preferences.
  const Case cases[] = {
      {R"({"notification_setting_type":2,"status_code":"200","is_broadcast_chat_creator":true})", 2, true},
      {R"({"notification_setting_type":1,"status_code":"200","is_broadcast_chat_creator":true})", 1, true},
      {R"({"notification_setting_type":2,"status_code":"200"})", 0, false},  // not a creator
      {R"({"notification_setting_type":2,"status_code":"500","is_broadcast_chat_creator":true})", 0, false},
      {R"({"notification_setting_type":7,"status_code":"200","is_broadcast_chat_creator":true})", 0, false},
      {R"([1,2])", 0, false},
      {R"(not json)", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    auto user = freshModel();
    // The response is stored as raw JSON text, and the three getters below derive their answers
    // from it.
    user->set_private_broadcastChatPreferenceStatus(
        QMAPINotificationSettingResponse::valueWith({.jsonResponse = str(c.response)}));
    EXPECT_EQ(user->broadcastChatSubscriptionStatus(), c.status);
    EXPECT_EQ(user->isBroadcastChannelCreator(), c.creator);
    // Favorite is the single status 2; status 1 is a subscription but not a favorite.
    EXPECT_EQ(user->isFavoriteForBroadcastChats(), c.status == 2);
  }

  auto user = freshModel();
  EXPECT_EQ(user->broadcastChatSubscriptionStatus(), 0);
  // Setting a non-zero status on a user without preferences also makes it a creator, since the
  // status would otherwise read back as 0.
  user->setBroadcastChatSubscriptionStatus(2);
  EXPECT_TRUE(user->isBroadcastChannelCreator());
  EXPECT_EQ(user->broadcastChatSubscriptionStatus(), 2);
  user->setBroadcastChatSubscriptionStatus(0);  // keeps the creator flag it had
  EXPECT_TRUE(user->isBroadcastChannelCreator());
  EXPECT_EQ(user->broadcastChatSubscriptionStatus(), 0);

  auto none = freshModel();
  none->setBroadcastChatSubscriptionStatus(0);  // not a creator: reads as no preferences
  EXPECT_FALSE(none->isBroadcastChannelCreator());
  ASSERT_TRUE(none->_private_broadcastChatPreferenceStatus());
  // The setter has to write "200" itself, because the getters ignore a response with another code,
  // as the "500" row shows.
  auto written = json(none->_private_broadcastChatPreferenceStatus()->jsonResponse()->utf8());
  ASSERT_TRUE(written);
  EXPECT_EQ(text(platform::cast<platform::String>(written->objectForKey("status_code"))), "200");
}

TEST(QMUserAssembled, GatingThroughItsJSONForm) {
  auto user = freshModel();
  EXPECT_FALSE(user->gating());
  // The dictionary passes through the typed gating value, so a key that value does not know, such
  // as "extra", is lost on the way back.
  user->setGating(json(R"({"title":"Sensitive","description":"May be hard to see","gating_type":"sensitive",
                           "buttons":["See photo"],"extra":"left out"})"));
  auto gating = user->gating();
  ASSERT_TRUE(gating);
  EXPECT_EQ(text(platform::cast<platform::String>(gating->objectForKey("title"))), "Sensitive");
  EXPECT_EQ(text(platform::cast<platform::String>(gating->objectForKey("description"))), "May be hard to see");
  EXPECT_TRUE(platform::isEqual(gating->objectForKey("buttons"), platform::arr({"See photo"})));
  EXPECT_FALSE(gating->objectForKey("extra"));
  ASSERT_TRUE(user->_private_gating());
  EXPECT_EQ(text(user->_private_gating()->gatingType()), "sensitive");
  user->setGating(nullptr);
  EXPECT_FALSE(user->gating());
}

}  // namespace
