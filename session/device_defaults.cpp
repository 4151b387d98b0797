// Device-wide defaults over the app group's user defaults; contracts in device_defaults.h.
#include "session/device_defaults.h"

#include <utility>

#include "foundation/host_app_identity.h"

namespace {

std::shared_ptr<QMDeviceDefaults> makeOverAppGroup() {
  auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyApp);
  if (!group) return nullptr;
  return std::make_shared<QMDeviceDefaults>(group->userDefaults());
}

}  // namespace

std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::sharedDeviceDefaults() {
  // Made once, a null result included: the host-app identity does not change while the process
  // runs. Never destroyed, so readers on other threads at exit never meet a destroyed object.
  static auto* shared = new std::shared_ptr<QMDeviceDefaults>(makeOverAppGroup());
  return *shared;
}

std::shared_ptr<QMDeviceDefaults> QMDeviceDefaults::sharedUncachedDeviceDefaults() {
  static auto* shared = new std::shared_ptr<QMDeviceDefaults>(makeOverAppGroup());
  return *shared;
}

QMDeviceDefaults::QMDeviceDefaults(platform::Ref<platform::UserDefaults> userDefaults)
    : userDefaults_(std::move(userDefaults)) {
  if (!userDefaults_) {
    throw platform::Exception(platform::kInvalidArgumentException, "device defaults need user defaults");
  }
}

platform::Id QMDeviceDefaults::objectForKey(std::string_view key) const { return userDefaults_->objectForKey(key); }

platform::Ref<platform::Array> QMDeviceDefaults::arrayForKey(std::string_view key) const {
  return userDefaults_->arrayForKey(key);
}

void QMDeviceDefaults::setObject(const platform::Id& value, std::string_view key) {
  userDefaults_->setObject(value, key);
}
