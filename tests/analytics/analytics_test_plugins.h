// The plug-ins of the analytics tests' registry (analytics_test.manifest): a crash-annotation
// listener, a counter sink and debug switch, a debug-log listener and an event transform, each
// recording what it is handed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_event.h"

namespace analytics_test {

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode);
/// "<key>=<value or (nil)> mode=<mode>" per call, in order.
std::vector<std::string> annotations();
void clearAnnotations();

/// One increment the counter sink received.
struct CounterCall {
  std::string counter;
  std::string eventName;
  uint64_t count;
  std::string traceID;
  bool hasExtras;
  KVAnalyticsSerializedIdentities identities;
  int reserved;
};
void recordCounter(std::string_view counterName, std::string_view eventName, uint64_t count, std::string_view traceID,
                   const platform::Ref<platform::Dictionary>& extras, const KVAnalyticsSerializedIdentities& identities,
                   int reserved);
std::vector<CounterCall> counters();
/// The counter names received, in order.
std::vector<std::string> counterNames();
void clearCounters();

/// The debug switch; off until a test turns it on.
bool debugEnabled();
void setDebugEnabled(bool enabled);

void recordDebugLine(const std::string& tag, const std::string& text, const platform::Ref<platform::Dictionary>& dictionary,
                     const KVStructuredLogEventMetadata& metadata, double time);
/// "<tag>|<text>|<dictionary entry count>" per line.
std::vector<std::string> debugLines();
void clearDebugLines();

/// What the event transform does with the record it is handed.
enum class TransformMode { PassThrough, Drop, AnswerText, RenameAndRetag };
void setTransformMode(TransformMode mode);
/// The text the transform answers in AnswerText mode.
inline constexpr const char* kTransformText = "{\"from\":\"transform\"}";
KVAnalyticsEventTransformRecord transformEvent(KVAnalyticsEventTransformRecord record);
/// How often the transform ran.
int transformCalls();

/// Clears every recording and steering above.
void reset();

}  // namespace analytics_test
