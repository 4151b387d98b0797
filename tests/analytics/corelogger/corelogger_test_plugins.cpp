/*
 * Keeps one mutex-guarded set of globals that tests steer and read while the plug-ins are being
 * called, so readers get copies, not references. The call count is never set back here, and a
 * steered answer stays until setThrottleAnswer receives an empty optional.
 */
#include "analytics/corelogger/corelogger_test_plugins.h"

#include <mutex>

namespace corelogger_test {
namespace {
std::mutex gCoreLoggerMutex;
std::optional<KVAnalyticsThrottleDecisionRecord> gAnswer;
int gCalls = 0;
std::vector<std::string> gObserved;
}  // namespace

KVAnalyticsThrottleDecisionRecord throttle(const std::string& eventName) {
  std::optional<KVAnalyticsThrottleDecisionRecord> answer;
  {
    std::lock_guard lock(gCoreLoggerMutex);
    ++gCalls;
    answer = gAnswer;
  }
  // The answer was copied under the lock, so the real decision runs with the mutex already
  // released.
  return answer ? *answer : KVAnalyticsThrottleDecision(eventName);
}

void setThrottleAnswer(std::optional<KVAnalyticsThrottleDecisionRecord> answer) {
  std::lock_guard lock(gCoreLoggerMutex);
  gAnswer = answer;
}

int throttleCalls() {
  std::lock_guard lock(gCoreLoggerMutex);
  return gCalls;
}

void observe(const KVAnalyticsCapturedEventRecord& record) {
  std::lock_guard lock(gCoreLoggerMutex);
  gObserved.push_back(record.eventName);
}

std::vector<std::string> observed() {
  std::lock_guard lock(gCoreLoggerMutex);
  return gObserved;
}

void clearObserved() {
  std::lock_guard lock(gCoreLoggerMutex);
  gObserved.clear();
}

KVAnalyticsSamplingResult collectionControlSampling(const std::string&, const KVAnalyticsSerializedIdentities&) {
  return {0, 0x8, 77, 1000, 5};
}

}  // namespace corelogger_test
