#include "graphqlmodel/storable/storable_object.h"

#include <gtest/gtest.h>

#include "tessel/node_key.h"

namespace {

using platform::num;
using platform::str;

std::shared_ptr<QMAPIStorableObject> user(const std::string& pk) {
  return std::make_shared<QMAPIStorableObject>("XDTUserDict", pk);
}

TEST(StorableObject, KeyTextIsTypeNameSeparatorAndPkByteForByte) {
  auto object = user("ü\xff" "42");
  EXPECT_EQ(object->keyText(), std::string("XDTUserDict\x1F" "\xC3\xBC\xff" "42"));
  EXPECT_EQ(object->nodeKey().id, tessel::keyTextId(object->keyText()));
  EXPECT_EQ(object->nodeKey(), user("ü\xff" "42")->nodeKey());
  EXPECT_NE(object->nodeKey(), user("43")->nodeKey());
  EXPECT_EQ(object->cacheCount(), 0u);
  EXPECT_EQ(object->className(), "QMAPIUserDict");
}

TEST(StorableObject, UnsubscribedWritesReadBackFromThePendingLayer) {
  auto object = user("1");
  object->updateString(str("Ada"), "fullName", "full_name");
  object->updateInt(num(5000000000LL), "followerCount", "follower_count");
  object->updateBoolean(platform::boolean(true), "isPrivate", "is_private");
  EXPECT_EQ(object->stringForTesselKey("fullName", "full_name")->utf8(), "Ada");
  EXPECT_EQ(object->longForTesselKey("followerCount", "follower_count")->longLongValue(), 5000000000LL);
  EXPECT_EQ(object->intForTesselKey("followerCountInt", "follower_count")->intValue(), 0);
  EXPECT_TRUE(object->booleanForTesselKey("isPrivate", "is_private")->boolValue());
  EXPECT_EQ(object->stringForTesselKey("missing", "missing"), nullptr);
  object->updateString(nullptr, "fullName", "full_name");
  EXPECT_EQ(object->stringForTesselKey("fullName", "full_name"), nullptr);
}

TEST(StorableObject, BatchedWritesStayPendingUntilTheOutermostBatchEnds) {
  auto object = user("1");
  object->batchUpdates(false, [&] {
    object->batchUpdates(false, [&] { object->updateString(str("a"), "a", "a"); });
    EXPECT_EQ(object->activeUpdates(), 1);
    object->updateString(str("b"), "b", "b");
  });
  EXPECT_EQ(object->activeUpdates(), 0);
  EXPECT_EQ(object->stringForTesselKey("a", "a")->utf8(), "a");
  EXPECT_EQ(object->stringForTesselKey("b", "b")->utf8(), "b");
}

TEST(StorableObject, MatchesPkEvenIfStripped) {
  auto object = user("123");
  EXPECT_TRUE(object->matchesPkEvenIfStripped("123_456"));
  EXPECT_FALSE(object->matchesPkEvenIfStripped("123_card"));
  EXPECT_FALSE(object->matchesPkEvenIfStripped(std::nullopt));
  EXPECT_TRUE(object->matchesPkEvenIfStripped("123"));
}

}  // namespace
