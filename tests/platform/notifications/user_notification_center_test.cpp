/*
 * Checks that a notification centre hands its delivered list to a completion handler on the
 * centre's own dispatch queue, and that null entries are refused with an exception. The first test
 * stores two notifications, asks for the list, replaces it with an empty one and then waits on a
 * dispatch group before reading what the handler saw.
 */
#include "platform/notifications/user_notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"

namespace {

using platform::DeliveredNotification;
using platform::UserNotificationCenter;

platform::Ref<DeliveredNotification> delivered(const std::string& identifier, double since1970) {
  auto content = std::make_shared<platform::NotificationContent>();
  return DeliveredNotification::make(platform::NotificationRequest::make(identifier, content),
                                     platform::Date::withTimeIntervalSince1970(since1970));
}

TEST(UserNotificationCenterTest, CompletionRunsOnTheCentreQueueWithTheListAsItWasWhenAsked) {
  UserNotificationCenter center;
  center.setDeliveredNotifications({delivered("a", 10), delivered("b", 20)});

  auto group = platform::dispatch::Group::create();
  // The handler writes to locals captured by reference and may run on another thread, so the group
  // is entered before the request and waited on before `seen` and `label` are read.
  group->enter();
  std::vector<std::string> seen;
  std::string label;
  center.getDeliveredNotificationsWithCompletionHandler([&](const platform::DeliveredNotifications& list) {
    for (const auto& notification : list) seen.push_back(notification->request()->identifier());
    label = platform::dispatch::currentQueueLabel();
    group->leave();
  });
  // A later change does not reach a request already made.
  center.setDeliveredNotifications({});
  ASSERT_TRUE(group->wait());

  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(label, "com.halvern.usernotifications.center");
}

TEST(UserNotificationCenterTest, RejectsNilEntries) {
  UserNotificationCenter center;
  EXPECT_THROW(center.setDeliveredNotifications({nullptr}), platform::Exception);
  EXPECT_THROW((void)DeliveredNotification::make(nullptr, platform::Date::now()), platform::Exception);
}

}  // namespace
