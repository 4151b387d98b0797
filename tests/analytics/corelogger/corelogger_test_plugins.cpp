#include "analytics/corelogger/corelogger_test_plugins.h"

#include <mutex>

namespace corelogger_test {
namespace {
std::mutex gMutex;
std::optional<KVAnalyticsThrottleDecisionRecord> gAnswer;
int gCalls = 0;
std::vector<std::string> gObserved;
}  // namespace

KVAnalyticsThrottleDecisionRecord throttle(const std::string& eventName) {
  std::optional<KVAnalyticsThrottleDecisionRecord> answer;
  {
    std::lock_guard lock(gMutex);
    ++gCalls;
    answer = gAnswer;
  }
  return answer ? *answer : KVAnalyticsThrottleDecision(eventName);
}

void setThrottleAnswer(std::optional<KVAnalyticsThrottleDecisionRecord> answer) {
  std::lock_guard lock(gMutex);
  gAnswer = answer;
}

int throttleCalls() {
  std::lock_guard lock(gMutex);
  return gCalls;
}

void observe(const KVAnalyticsCapturedEventRecord& record) {
  std::lock_guard lock(gMutex);
  gObserved.push_back(record.eventName);
}

std::vector<std::string> observed() {
  std::lock_guard lock(gMutex);
  return gObserved;
}

void clearObserved() {
  std::lock_guard lock(gMutex);
  gObserved.clear();
}

KVAnalyticsSamplingResult collectionControlSampling(const std::string&, const KVAnalyticsSerializedIdentities&) {
  return {0, 0x8, 77, 1000, 5};
}

}  // namespace corelogger_test
