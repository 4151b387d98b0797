// The family device id's entry points; contract in family_device_id.h.
#include "session/deviceid/family_device_id.h"

KVFamilyDeviceID& KVFamilyDeviceID::sharedInstance() {
  static auto* instance = new KVFamilyDeviceID();
  return *instance;
}

void KVFamilyDeviceID::launchSetupWithAppDeviceID(const std::optional<std::string>&) {}

void KVFamilyDeviceID::setNeedsSync() {}
