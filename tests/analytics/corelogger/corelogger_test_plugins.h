// The core logger tests' own plug-ins: a steerable throttle decision (the real one unless a test
// sets an answer) and a captured-event observer that records names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analytics/corelogger/core_logger.h"
#include "analytics/throttle_decision.h"

namespace corelogger_test {

/// Function of socket 0x42555BC5: the steered record, else `KVAnalyticsThrottleDecision`.
KVAnalyticsThrottleDecisionRecord throttle(const std::string& eventName);
void setThrottleAnswer(std::optional<KVAnalyticsThrottleDecisionRecord> answer);
int throttleCalls();

/// Observer of socket 0x683B9E18: records each captured event's name.
void observe(const KVAnalyticsCapturedEventRecord& record);
std::vector<std::string> observed();
void clearObserved();

/// Sampling of socket 0x67B41D54: rate 0 decided by collection control (status 5).
KVAnalyticsSamplingResult collectionControlSampling(const std::string& eventName,
                                                    const KVAnalyticsSerializedIdentities& identities);

}  // namespace corelogger_test
