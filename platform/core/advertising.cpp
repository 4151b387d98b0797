// Advertising identifier and tracking authorization stand-ins; contracts in advertising.h.
#include "platform/core/advertising.h"

#include <mutex>

namespace platform {

namespace {

// Holds one process-wide identifier and tracking status, which the static methods of both managers
// read and write under a single mutex.
struct State {
  std::mutex mutex;
  std::string identifier = kZeroAdvertisingIdentifier;
  TrackingAuthorizationStatus status = TrackingAuthorizationStatus::notDetermined;
};

State& state() {
  // Created on first use and never deleted, so code running during static destruction can still
  // lock the mutex.
  static auto* s = new State;
  return *s;
}

}  // namespace

std::string AdvertisingIdentifierManager::advertisingIdentifier() {
  std::lock_guard lock(state().mutex);
  // The returned copy is made before the guard unlocks, so a concurrent set cannot change it.
  return state().identifier;
}

void AdvertisingIdentifierManager::setAdvertisingIdentifierForTesting(std::string identifier) {
  std::lock_guard lock(state().mutex);
  state().identifier = std::move(identifier);
}

TrackingAuthorizationStatus TrackingManager::trackingAuthorizationStatus() {
  std::lock_guard lock(state().mutex);
  return state().status;
}

bool TrackingManager::isAvailable() { return true; }

// Calls the handler synchronously, before returning, and leaves the status unchanged:
// notDetermined is reported as such until the setter below replaces it.
void TrackingManager::requestTrackingAuthorization(const std::function<void(TrackingAuthorizationStatus)>& handler) {
  // Read under the lock, answered outside it, so the handler may ask again.
  const TrackingAuthorizationStatus status = trackingAuthorizationStatus();
  if (handler) handler(status);
}

void TrackingManager::setTrackingAuthorizationStatusForTesting(TrackingAuthorizationStatus status) {
  std::lock_guard lock(state().mutex);
  state().status = status;
}

}  // namespace platform
