// The notification service with an empty content-mutator socket (no_mutators.overlay): the
// content handler is called at once, inside the request call, with the unchanged content.
#include <gtest/gtest.h>

#include "notificationservice/notification_service.h"
#include "notificationservice/service/service_test_plugins.h"
#include "notificationservice/service/service_test_support.h"

namespace {

TEST(NotificationServiceWithoutMutators, DeliversTheUnchangedCopyAtOnce) {
  nstest::clearAnnotations();  // what an earlier run of the process recorded
  auto service = KVNotificationService::make();
  EXPECT_TRUE(service->contentMutatorPlugins().empty());
  auto delivery = std::make_shared<nstest::Delivery>();
  auto request = nstest::alertRequest("Unchanged");
  service->didReceiveNotificationRequest(request, delivery->handler());
  EXPECT_EQ(delivery->count(), 1);
  ASSERT_TRUE(delivery->content());
  EXPECT_TRUE(delivery->content()->isEqual(*request->content()));
  // A copy: the request's own content object is never handed out for mutation.
  EXPECT_NE(delivery->content().get(), request->content().get());
  EXPECT_EQ(nstest::annotationValues("extn_state"),
            (std::vector<std::string>{"created", "notification_received", "ended"}));
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(delivery->count(), 1);
}

}  // namespace
