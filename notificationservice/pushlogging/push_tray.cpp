// The push tray summary and the pending-click state of the landing event; contracts in
// push_tray.h.
#include "notificationservice/pushlogging/push_tray.h"

#include <map>
#include <utility>
#include <vector>

#include "analytics/qm_analytics.h"
#include "foundation/checked_numbers.h"
#include "foundation/process_environment.h"
#include "notificationservice/pushlogging/push_lifecycle_events.h"
#include "notificationservice/pushlogging/push_payload_accessors.h"
#include "notificationservice/pushlogging/velmar_schema.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/objects/deep_copy.h"
#include "rezadivuzizu/extension_experiments.h"
#include "session/device_defaults.h"
#include "session/shared_feature_sets.h"

using platform::Dictionary;
using platform::Id;
using platform::Ref;

namespace Struct = KVStructuredLoggerTypes::Struct;

namespace {

constexpr uint64_t kPushTrayLoggingSpecifier = 0x41042600001e3bULL;

/// Local numbers from 1 in order of first appearance.
class LocalNumbers {
 public:
  int64_t numberFor(const std::string& key) {
    auto [it, inserted] = numbers_.try_emplace(key, static_cast<int64_t>(numbers_.size()) + 1);
    return it->second;
  }

 private:
  std::map<std::string, int64_t> numbers_;
};

}  // namespace

// --- Push tray ----------------------------------------------------------------------------------

bool QMPushTrayLoggingHelper::isPushTrayLoggingEnabled() {
  if (foundation::KVIsRunningInAppExtension()) {
    auto deviceDefaults = QMDeviceDefaults::sharedDeviceDefaults();
    if (!deviceDefaults) return false;
    // The device's value sits in the place of a user id under "device_id_key"; bit 0 is the switch.
    auto value = KORUExtensionsExperimentNumberValue(deviceDefaults, "QMMCBridge:73807.0", "device_id_key", false);
    return value && (value->longLongValue() & 1) != 0;
  }
  return rezadiVuzizuBoolWithoutLogging(QMSharedLauncherSet(), false, true, kPushTrayLoggingSpecifier);
}

void QMPushTrayLoggingHelper::fetchPushTrayState(Completion completion) {
  if (!completion) return;
  if (!isPushTrayLoggingEnabled()) {
    completion(nullptr);
    return;
  }
  platform::UserNotificationCenter::currentNotificationCenter().getDeliveredNotificationsWithCompletionHandler(
      [completion = std::move(completion)](const platform::DeliveredNotifications& delivered) {
        completion(pushTrayStateForDeliveredNotifications(delivered));
      });
}

Ref<Dictionary> QMPushTrayLoggingHelper::pushTrayStateForDeliveredNotifications(
    const platform::DeliveredNotifications& delivered) {
  LocalNumbers groups;
  LocalNumbers users;
  std::vector<QMPushTrayContextModel> models;
  models.reserve(delivered.size());
  for (size_t index = 0; index < delivered.size(); ++index) {
    const auto& content = *delivered[index]->request()->content();
    const Dictionary& userInfo = *content.userInfo();
    QMPushTrayContextModel model;
    model.trayPosition = static_cast<int64_t>(index);
    model.notificationType = stringPayloadValueForKey(userInfo, "c");
    model.groupLocalId = groups.numberFor(content.threadIdentifier());
    // Keyed by decimal text, so the number 5 and the text "5" are one user; no recipient is user 0.
    model.userLocalId = users.numberFor(std::to_string(recipientUserIdFromPayload(userInfo).value_or(0)));
    model.displayedTimestamp = foundation::saturatingInt64(delivered[index]->date()->timeIntervalSince1970());
    models.push_back(std::move(model));
  }

  // Runs of consecutive notifications of one thread; a run of two or more is a group.
  int64_t groupCount = 0;
  std::vector<Id> trayContexts;
  trayContexts.reserve(models.size());
  size_t runStart = 0;
  for (size_t index = 1; index <= models.size(); ++index) {
    if (index < models.size() && models[index].groupLocalId == models[runStart].groupLocalId) continue;
    std::vector<QMPushTrayContextModel> run(models.begin() + static_cast<ptrdiff_t>(runStart),
                                            models.begin() + static_cast<ptrdiff_t>(index));
    if (run.size() >= 2) ++groupCount;
    for (auto& context : buildPushTrayContexts(run)) trayContexts.push_back(std::move(context));
    runStart = index;
  }

  auto state = Struct::Pushtraystate::fromSchemaList({
      {"count", platform::Number::withLongLong(static_cast<int64_t>(models.size()))},
      {"group_count", platform::Number::withLongLong(groupCount)},
      {"tray_context", std::make_shared<platform::Array>(std::move(trayContexts))},
  });
  return state->dictionary();
}

// --- Functional correctness ---------------------------------------------------------------------

QMNotificationFunctionalCorrectnessAnalyticsHelper& QMNotificationFunctionalCorrectnessAnalyticsHelper::sharedInstance() {
  // Never destroyed: a landing call on another thread may still use it while the process exits.
  static auto* shared = new QMNotificationFunctionalCorrectnessAnalyticsHelper();
  return *shared;
}

void QMNotificationFunctionalCorrectnessAnalyticsHelper::registerNotificationClickedWithData(const Ref<Dictionary>& data) {
  // A deep copy, so later changes by the caller do not reach the landing event.
  auto copy = data ? platform::cast<Dictionary>(platform::deepImmutableCopy(data)) : nullptr;
  double now = platform::wallSeconds();
  auto& helper = sharedInstance();
  platform::MutexLock lock(helper.mutex_);
  helper.analyticsData_ = std::move(copy);
  helper.notificationClickTimestamp_ = now;
}

std::optional<std::string> QMNotificationFunctionalCorrectnessAnalyticsHelper::getFncToken() const {
  platform::MutexLock lock(mutex_);
  if (!analyticsData_) return std::nullopt;
  return landingFnCTokenFromPayload(*analyticsData_);
}

Ref<Dictionary> QMNotificationFunctionalCorrectnessAnalyticsHelper::analyticsData() const {
  platform::MutexLock lock(mutex_);
  return analyticsData_;
}

double QMNotificationFunctionalCorrectnessAnalyticsHelper::notificationClickTimestamp() const {
  platform::MutexLock lock(mutex_);
  return notificationClickTimestamp_;
}

void QMNotificationFunctionalCorrectnessAnalyticsHelper::logLandingFunctionalCorrectnessEventWithToken(
    const std::optional<std::string>& token) {
  logLandingFunctionalCorrectnessEventWithToken(token, QMAnalytics::classObject());
}

void QMNotificationFunctionalCorrectnessAnalyticsHelper::logLandingFunctionalCorrectnessEventWithToken(
    const std::optional<std::string>& token, const Id& logger) {
  auto& helper = sharedInstance();
  Ref<Dictionary> data;
  std::string storedToken;
  double clickTimestamp = 0;
  {
    // Take the pending click and return to idle in one step: a click registered while this event
    // is being logged stays pending for the next landing.
    platform::MutexLock lock(helper.mutex_);
    if (!helper.analyticsData_) return;
    auto fncToken = landingFnCTokenFromPayload(*helper.analyticsData_);
    if (!fncToken || fncToken->empty()) return;  // nothing to check against: keep the click pending
    data = std::move(helper.analyticsData_);
    storedToken = std::move(*fncToken);
    clickTimestamp = helper.notificationClickTimestamp_;
    helper.analyticsData_ = nullptr;
    helper.notificationClickTimestamp_ = 0;
  }
  bool landingStatus = token && *token == storedToken;
  // Whole seconds since the click, truncated toward zero; may be negative when the clock was set
  // back. Saturates instead of overflowing.
  int64_t timeSpent = foundation::saturatingInt64(platform::wallSeconds() - clickTimestamp);
  logLandingFncEvent(data, logger, "qm_push_notifications", platform::num(0), landingStatus, timeSpent);
}
