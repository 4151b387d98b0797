// App groups: the host app's group object (container and user defaults).
#include "session/app_group.h"

#include "platform/core/container.h"
#include "session/app_group_identifier.h"

std::shared_ptr<KORUAppGroup> KORUAppGroup::create(std::string_view key) {
  if (key != kKORUAppGroupKeyApp) return nullptr;
  std::string identifier = mainAppGroupIdentifier();
  std::optional<std::string> container = platform::Container::containerPathForGroup(identifier);
  if (!container) return nullptr;
  platform::Ref<platform::UserDefaults> defaults = platform::UserDefaults::suite(identifier);
  if (!defaults) return nullptr;
  // `identifier` is moved only here, after both lookups have read it.
  return std::make_shared<KORUAppGroup>(std::move(identifier), std::move(defaults), std::move(*container));
}

platform::Ref<platform::UserDefaults> KORUAppGroupUserDefaultsOrStandard() {
  auto group = KORUAppGroup::create(kKORUAppGroupKeyApp);
  // A new group object is built on each call, so the identifier is derived afresh each time. The
  // returned reference is a copy and keeps the defaults alive once the temporary group is gone.
  return group ? group->userDefaults() : platform::UserDefaults::standard();
}
