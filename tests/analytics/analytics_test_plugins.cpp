#include "analytics/analytics_test_plugins.h"

#include <atomic>
#include <mutex>

namespace analytics_test {
namespace {
std::mutex gMutex;
std::vector<std::string> gAnnotations;  // guarded by gMutex
std::vector<CounterCall> gCounters;     // guarded by gMutex
std::vector<std::string> gDebugLines;   // guarded by gMutex
std::atomic<bool> gDebugEnabled{false};
std::atomic<TransformMode> gTransformMode{TransformMode::PassThrough};
std::atomic<int> gTransformCalls{0};
}  // namespace

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode) {
  std::lock_guard lock(gMutex);
  gAnnotations.push_back(key + "=" + value.value_or("(nil)") + " mode=" + std::to_string(mode));
}

std::vector<std::string> annotations() {
  std::lock_guard lock(gMutex);
  return gAnnotations;
}

void clearAnnotations() {
  std::lock_guard lock(gMutex);
  gAnnotations.clear();
}

void recordCounter(std::string_view counterName, std::string_view eventName, uint64_t count, std::string_view traceID,
                   const platform::Ref<platform::Dictionary>& extras, const KVAnalyticsSerializedIdentities& identities,
                   int reserved) {
  std::lock_guard lock(gMutex);
  gCounters.push_back(CounterCall{std::string(counterName), std::string(eventName), count, std::string(traceID),
                                  extras != nullptr, identities, reserved});
}

std::vector<CounterCall> counters() {
  std::lock_guard lock(gMutex);
  return gCounters;
}

std::vector<std::string> counterNames() {
  std::vector<std::string> names;
  for (const CounterCall& call : counters()) names.push_back(call.counter);
  return names;
}

void clearCounters() {
  std::lock_guard lock(gMutex);
  gCounters.clear();
}

bool debugEnabled() { return gDebugEnabled; }
void setDebugEnabled(bool enabled) { gDebugEnabled = enabled; }

void recordDebugLine(const std::string& tag, const std::string& text, const platform::Ref<platform::Dictionary>& dictionary,
                     const KVStructuredLogEventMetadata&, double) {
  std::lock_guard lock(gMutex);
  gDebugLines.push_back(tag + "|" + text + "|" + std::to_string(dictionary ? dictionary->count() : 999));
}

std::vector<std::string> debugLines() {
  std::lock_guard lock(gMutex);
  return gDebugLines;
}

void clearDebugLines() {
  std::lock_guard lock(gMutex);
  gDebugLines.clear();
}

void setTransformMode(TransformMode mode) { gTransformMode = mode; }

KVAnalyticsEventTransformRecord transformEvent(KVAnalyticsEventTransformRecord record) {
  ++gTransformCalls;
  switch (gTransformMode.load()) {
    case TransformMode::PassThrough:
      return KVAnalyticsEventTransformPassThrough(std::move(record));
    case TransformMode::Drop:
      record.payload = nullptr;
      record.serializedPayload = nullptr;
      return record;
    case TransformMode::AnswerText:
      record.serializedPayload = platform::str(kTransformText);
      return record;
    case TransformMode::RenameAndRetag:
      record.eventName = "renamed";
      record.metadata.eventTag |= 0x100;
      record.payload = platform::dict({{"rewritten", true}});
      return record;
  }
  return record;
}

int transformCalls() { return gTransformCalls; }

void reset() {
  clearAnnotations();
  clearCounters();
  clearDebugLines();
  setDebugEnabled(false);
  setTransformMode(TransformMode::PassThrough);
  gTransformCalls = 0;
}

}  // namespace analytics_test
