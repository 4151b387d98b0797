// The advertising-tracking plug-in functions over the tests' registry, where the switch socket
// 0x30364BE2 is empty.
#include "analytics/advertising_identifier.h"

#include <gtest/gtest.h>

#include <vector>

#include "analytics/environment_values.h"
#include "platform/app/advertising.h"
#include "platform/dispatch/notification_center.h"

namespace {

// Neither empty nor the zero identifier, so a nil answer while it is set can only come from the
// switch.
constexpr const char* kSomeIdentifier = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

class AdvertisingIdentifierTest : public ::testing::Test {
 protected:
  // The identifier and the tracking status are set through static functions and outlive the
  // fixture. Putting both back lets each test start from the zero identifier and notDetermined,
  // which the status test expects in its first line.
  void TearDown() override {
    platform::AdvertisingIdentifierManager::setAdvertisingIdentifierForTesting(platform::kZeroAdvertisingIdentifier);
    platform::TrackingManager::setTrackingAuthorizationStatusForTesting(platform::TrackingAuthorizationStatus::notDetermined);
  }
};

TEST_F(AdvertisingIdentifierTest, TheIdentifierIsGivenOnlyWithTheSwitchOnAndNeverTheZeroOne) {
  using platform::AdvertisingIdentifierManager;
  const struct {
    bool allowed;
    const char* platformIdentifier;
    const char* expected;  // null = nil
  } cases[] = {
      {false, kSomeIdentifier, nullptr},
      {false, platform::kZeroAdvertisingIdentifier, nullptr},
      {true, platform::kZeroAdvertisingIdentifier, nullptr},
      {true, "", nullptr},
      {true, kSomeIdentifier, kSomeIdentifier},
  };
  for (const auto& c : cases) {
    AdvertisingIdentifierManager::setAdvertisingIdentifierForTesting(c.platformIdentifier);
    auto identifier = KVAdvertisingIdentifierIfAllowed(c.allowed);
    // A null `expected` has to be told apart here, because the comparison below builds on a
    // present identifier; the ASSERT stops before a null one is dereferenced.
    if (c.expected) {
      ASSERT_TRUE(identifier) << c.platformIdentifier;
      EXPECT_EQ(identifier->utf8(), c.expected);
    } else {
      EXPECT_FALSE(identifier) << c.allowed << " " << c.platformIdentifier;
    }
  }
  // The stand-in's platform identifier is the zero one until a test sets another.
  AdvertisingIdentifierManager::setAdvertisingIdentifierForTesting(platform::kZeroAdvertisingIdentifier);
  EXPECT_FALSE(KVAdvertisingIdentifierIfAllowed(true));
}

TEST_F(AdvertisingIdentifierTest, WithTheSwitchSocketEmptyNeitherFunctionHandsOutTheIdentifier) {
  platform::AdvertisingIdentifierManager::setAdvertisingIdentifierForTesting(kSomeIdentifier);
  // Asserted rather than expected: the nil answers below only show the effect of the switch if it
  // is off while a real identifier is set.
  ASSERT_FALSE(KVAnalyticsAdvertisingIdentifierAllowed());
  EXPECT_FALSE(KVGatedAdvertisingIdentifier());
  EXPECT_FALSE(KVAdvertisingIdentifier());
}

TEST_F(AdvertisingIdentifierTest, StatusAndRequestAnswerThePlatformStatusAsAnUnsignedNumber) {
  EXPECT_EQ(KVTrackingAuthorizationStatus()->longLongValue(), 0);  // not determined
  platform::TrackingManager::setTrackingAuthorizationStatusForTesting(platform::TrackingAuthorizationStatus::denied);
  auto status = KVTrackingAuthorizationStatus();
  EXPECT_EQ(status->longLongValue(), 2);
  // 'Q' is the Objective-C type code for unsigned long long. The value 2 alone would not show
  // whether the number was boxed signed or unsigned.
  EXPECT_EQ(status->objCType(), 'Q');

  std::vector<std::string> events;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kKVAdTrackingStatusDidChangeNotification, nullptr, nullptr, [&](const platform::Notification& notification) {
        events.push_back(notification.object ? "posted with an object" : "posted");
      });
  // The completion gets the status as a number, here 2 for denied, and writes to the same list as
  // the observer, so the list also shows which of the two ran first.
  KVRequestTrackingAuthorization([&](const platform::Ref<platform::Number>& answer) {
    events.push_back(answer ? "answer " + std::to_string(answer->longLongValue()) : "answer nil");
  });
  KVRequestTrackingAuthorization(nullptr);  // no completion: still asked and announced
  // The observer's block holds `events` by reference, so it must be gone before this function
  // returns.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  // The first request gives "answer 2" and then "posted", the second only "posted". Nothing is
  // waited for, so completion and notification must both have run before each request returned.
  EXPECT_EQ(events, (std::vector<std::string>{"answer 2", "posted", "posted"}));
}

}  // namespace
