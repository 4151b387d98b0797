// The base user in a program whose model-class table lacks the user's value classes: none is known,
// so value and value-list fields are never touched by the dictionary update (and read as nil),
// and the first phase leaves the three value pairs clear. The storable lists are still prepared.
#include <gtest/gtest.h>

#include "apimodels/user/base_user_fixture.h"
#include "apimodels/user/user_parsing.h"

namespace {

using apimodels_user_test::freshUser;
using apimodels_user_test::json;

TEST(BaseUserWithoutModelClasses, ValueFieldsAreLeftAlone) {
  ASSERT_EQ(QMModelClassForName("QMAPIChannelsInfoDict"), nullptr);
  auto user = freshUser();
  auto dictionary = json(R"({"channels_info": {"comments_toggle_default_on": true}, "bio_links": [{"url": "u"}],
                             "expiring_discount": {}, "creator_shopping_info": {}, "chaining_upsell_cards": [],
                             "upcoming_events": [{"id": "e1"}], "username": "u"})");
  platform::Ref<platform::Dictionary> errors;
  QMBaseUser_StorableObjects record = user->parseStorableObjectsWithDictionary(*dictionary, &errors);
  EXPECT_FALSE(record.expiringDiscount.present);
  EXPECT_FALSE(record.creatorShoppingInfo.present);
  EXPECT_FALSE(record.chainingUpsellCards.present);
  EXPECT_TRUE(record.upcomingEvents.present);
  user->updateStorableObjectWithDictionary(*dictionary, std::move(record), &errors);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(user->username()->utf8(), "u");
  ASSERT_TRUE(user->upcomingEvents());
  EXPECT_EQ(user->upcomingEvents()->count(), 1u);
  // Never written: the node holds no such field.
  for (const char* key : {"channels_info", "bio_links", "expiring_discount", "creator_shopping_info",
                          "chaining_upsell_cards"}) {
    EXPECT_EQ(user->stringForTesselKey(key, key), nullptr) << key;
  }
}

}  // namespace
