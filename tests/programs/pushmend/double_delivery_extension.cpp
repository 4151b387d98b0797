// A principal class for a test build of Pushmend that breaks the extension contract: it calls
// the content handler twice, the second time from another thread after the first returned.
#include <thread>

#include "platform/notifications/notification_content.h"
#include "programs/pushmend/principal_class.h"

namespace {

class DoubleDeliveryExtension final : public platform::NotificationServiceExtension {
 public:
  void didReceiveNotificationRequest(const platform::Ref<platform::NotificationRequest>& request,
                                     ContentHandler contentHandler) override {
    platform::Ref<platform::NotificationContent> content = request->content();
    contentHandler(content);
    std::thread([content, contentHandler] { contentHandler(content); }).join();
  }
  void serviceExtensionTimeWillExpire() override {}
};

}  // namespace

std::shared_ptr<platform::NotificationServiceExtension> pushmendMakePrincipalExtension() {
  return std::make_shared<DoubleDeliveryExtension>();
}
