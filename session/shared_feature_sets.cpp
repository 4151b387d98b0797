// The shared feature sets and the shared launcher set; contracts in shared_feature_sets.h.
#include "session/shared_feature_sets.h"

#include <mutex>

#include "apimodels/session_rezadivuzizu.h"
#include "platform/dispatch/queue.h"
#include "rezadivuzizu/revert_check.h"
#include "session/app_device_id.h"
#include "session/deviceid/family_device_id.h"

namespace {

// The use case and call site the family device id request is made with.
constexpr const char* kFeatureSetsUseCase = "QMFeatureSets";
constexpr const char* kFeatureSetsSourceFile = "session/QMFeatureSets.mm";
constexpr long kFeatureSetsSourceLine = 50;
constexpr int32_t kDeviceUnitType = 1;
constexpr uint64_t kFeatureSetsSecondCheckDelayNanos = 60'000'000'000ULL;

}  // namespace

std::shared_ptr<KVRezadiVuzizuAPI> QMSharedFeatureSets() {
  // Never destroyed: readers on other threads may still use it while the process exits.
  static std::shared_ptr<KVRezadiVuzizuAPI>* shared = [] {
    const std::string appDeviceID = QMAppDeviceID();
    const KVFamilyDeviceIDRequestConfiguration request(kFeatureSetsUseCase);
    const auto familyDeviceID = KVFamilyDeviceID::sharedInstance().familyDeviceIDWithConfiguration(
        request, kFeatureSetsSourceFile, kFeatureSetsSourceLine);
    auto object = QMMakeSessionRezadiVuzizu("", appDeviceID, familyDeviceID, kDeviceUnitType,
                                            QMSharedDeferredAnalyticsLogger(), QMCallSocketFirstPlugin());
    auto* holder = new std::shared_ptr<KVRezadiVuzizuAPI>(object);
    KVRezadiVuzizuRevertCheck(nullptr, object, kKVRezadiVuzizuRevertCheckAfterInit, nullptr, nullptr);
    platform::dispatch::globalQueue(platform::dispatch::QoS::Default)
        ->after(kFeatureSetsSecondCheckDelayNanos, [weak = std::weak_ptr<KVRezadiVuzizuAPI>(object)] {
          if (auto alive = weak.lock()) {
            KVRezadiVuzizuRevertCheck(nullptr, alive, kKVRezadiVuzizuRevertCheckOneMinutePastInit, nullptr, nullptr);
          }
        });
    return holder;
  }();
  return *shared;
}

std::shared_ptr<QMLauncherSet> QMSharedLauncherSet() {
  static std::shared_ptr<QMLauncherSet>* shared =
      new std::shared_ptr<QMLauncherSet>(QMLauncherSetImpl::make(QMSharedFeatureSets()));
  return *shared;
}
