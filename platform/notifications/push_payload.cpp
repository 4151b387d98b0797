// Push payload → notification request, the way the system fills a request's content.
#include "platform/notifications/push_payload.h"

namespace platform {

namespace {

// A value that is not a String counts as empty text, so a wrongly typed field does not fail the
// whole request.
std::string stringOrEmpty(const Id& value) {
  auto s = cast<String>(value);
  return s ? s->utf8() : std::string();
}

}  // namespace

Ref<NotificationRequest> requestFromPushPayload(const Ref<Dictionary>& payload, std::string identifier) {
  auto content = std::make_shared<MutableNotificationContent>();
  // Done before looking at "aps", so a payload without it still reaches the extension as user
  // info, with the other fields at their defaults.
  content->setUserInfo(payload);
  auto aps = payload ? cast<Dictionary>(payload->objectForKey("aps")) : nullptr;
  if (aps) {
    Id alert = aps->objectForKey("alert");
    // For the alert "Hi" the body is "Hi" and the title stays empty.
    if (auto text = cast<String>(alert)) {
      content->setBody(text->utf8());
    } else if (auto fields = cast<Dictionary>(alert)) {
      content->setTitle(stringOrEmpty(fields->objectForKey("title")));
      content->setSubtitle(stringOrEmpty(fields->objectForKey("subtitle")));
      content->setBody(stringOrEmpty(fields->objectForKey("body")));
    }
    content->setCategoryIdentifier(stringOrEmpty(aps->objectForKey("category")));
    content->setThreadIdentifier(stringOrEmpty(aps->objectForKey("thread-id")));
    // A JSON true also arrives as a Number and is refused here. The test is on the pointer, so a
    // badge of 0 is kept.
    if (auto badge = cast<Number>(aps->objectForKey("badge")); badge && !badge->isBool()) content->setBadge(badge);
    Id sound = aps->objectForKey("sound");
    if (auto name = cast<String>(sound)) {
      content->setSound(name->utf8());
    } else if (auto critical = cast<Dictionary>(sound)) {
      content->setSound(stringOrEmpty(critical->objectForKey("name")));
    }
    // A missing or unknown name leaves the default level, Active.
    if (auto level = interruptionLevelFromName(stringOrEmpty(aps->objectForKey("interruption-level")))) {
      content->setInterruptionLevel(*level);
    }
  }
  return NotificationRequest::make(std::move(identifier), content);
}

}  // namespace platform
