// Advertising identifier and tracking authorization stand-ins; contracts in advertising.h.
#include "platform/app/advertising.h"

#include <mutex>

#include "platform/base/mutex.h"

namespace platform {

namespace {

// Holds one process-wide identifier and authorization status behind a single mutex, which each
// getter and setter takes for its own access. Asking for authorization changes nothing: it reads
// the status and passes it to the handler before returning.
struct State {
  platform::Mutex mutex;
  std::string identifier = kZeroAdvertisingIdentifier;
  TrackingAuthorizationStatus status = TrackingAuthorizationStatus::notDetermined;
};

State& state() {
  // Allocated once and never destroyed, so calls made while the process exits still find a live
  // mutex.
  static auto* s = new State;
  return *s;
}

}  // namespace

std::string AdvertisingIdentifierManager::advertisingIdentifier() {
  platform::MutexLock lock(state().mutex);
  // The returned copy is made before the lock is released, so a concurrent set cannot change it.
  return state().identifier;
}

void AdvertisingIdentifierManager::setAdvertisingIdentifierForTesting(std::string identifier) {
  platform::MutexLock lock(state().mutex);
  state().identifier = std::move(identifier);
}

TrackingAuthorizationStatus TrackingManager::trackingAuthorizationStatus() {
  platform::MutexLock lock(state().mutex);
  return state().status;
}

bool TrackingManager::isAvailable() { return true; }

void TrackingManager::requestTrackingAuthorization(const std::function<void(TrackingAuthorizationStatus)>& handler) {
  // Read under the lock, answered outside it, so the handler may ask again.
  const TrackingAuthorizationStatus status = trackingAuthorizationStatus();
  // An empty std::function would throw when called, so a request without a handler does nothing.
  if (handler) handler(status);
}

void TrackingManager::setTrackingAuthorizationStatusForTesting(TrackingAuthorizationStatus status) {
  platform::MutexLock lock(state().mutex);
  state().status = status;
}

}  // namespace platform
