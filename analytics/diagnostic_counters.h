// Diagnostic counters and the debug-log channel of analytics, and the aggregate (product)
// counters that are summed per user identity and written out as "counters" events.
//
// Diagnostic counters are named increments ("event.logged", "debug.queue.delayed.high_volume",
// ...) handed to the counter sink behind socket 0x35F04654. That socket is empty in Pushmend, so
// an increment costs one socket lookup: callers pass views of constant text, nothing is
// allocated and no text is built. Debug lines are built only inside the caller's block, after the
// debug switch said yes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_logging.h"
#include "analytics/debuglog/debug_log.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// The debug sink of socket 0x35F04654 is read through the generated `CounterSinkRecord`
/// (registry/socket_layouts.manifest): six function indexes, of which `incrementCounter` takes
/// (counter, event name, count, trace id, extras, identities, 0) and `debugEnabled` answers a bool.

/// The counter sink's increment function.
using KVAnalyticsIncrementCounterFunction =
    void (*)(std::string_view counterName, std::string_view eventName, uint64_t count, std::string_view traceID,
             const platform::Ref<platform::Dictionary>& extras, const KVAnalyticsSerializedIdentities& identities,
             int reserved);
/// The debug switch.
using KVAnalyticsDebugEnabledFunction = bool (*)();
/// A debug-log listener of socket 0x10E05F90: (tag, text, dictionary, metadata, seconds since 1970).
using KVAnalyticsDebugLogListenerFunction =
    void (*)(const std::string& tag, const std::string& text, const platform::Ref<platform::Dictionary>& dictionary,
             const KVStructuredLogEventMetadata& metadata, double time);

/// Hands one increment to the counter sink; an empty counter name, or an empty sink socket, does
/// nothing.
void KVAnalyticsIncrementDebugCounter(std::string_view counterName, std::string_view eventName, uint64_t count,
                                      std::string_view traceID, const platform::Ref<platform::Dictionary>& extras,
                                      const KVAnalyticsSerializedIdentities& identities);
/// Count 1, no identities.
void KVAnalyticsIncrementDebugCounter(std::string_view counterName, std::string_view eventName);
/// Count 1.
void KVAnalyticsIncrementDebugCounter(std::string_view counterName, const KVAnalyticsSerializedIdentities& identities,
                                      std::string_view eventName);
void KVAnalyticsIncrementDebugCounter(std::string_view counterName, std::string_view eventName, uint64_t count,
                                      const KVAnalyticsSerializedIdentities& identities);
/// Count 1, with trace id and extras.
void KVAnalyticsIncrementDebugCounter(std::string_view counterName, const KVAnalyticsSerializedIdentities& identities,
                                      std::string_view eventName, std::string_view traceID,
                                      const platform::Ref<platform::Dictionary>& extras);
/// `count` under `counterName` when non-zero, no event name, no identities.
void KVAnalyticsIncrementCounterIfNonZero(std::string_view counterName, uint64_t count);

/// The event-lifecycle counters, by index.
enum class KVAnalyticsLifecycleCounter : uint8_t {
  Logged = 0,
  FiltersSampling = 1,
  FiltersThrottling = 2,
  Captured = 3,
  Queued = 4,
  Deidentified = 5,
  FiltersPrivacy = 6,
  NotProcessedPayloadNull = 7,
  NotProcessedPayloadSerializationFailed = 8,
  PayloadSerialized = 9,
  NotProcessedUploadSerializationFailed = 10,
  NotProcessedSerializationFailed = 11,
  NotProcessedDeserializationFailed = 12,
  Serialized = 17,
  Deserialized = 18,
  Persisted = 24,
  Uploaded = 39,
  FiltersThrottlingBySize = 41,
};
inline constexpr size_t kKVAnalyticsLifecycleCounterCount = 42;

/// The name of lifecycle counter `index` (0…41); empty past the table.
[[nodiscard]] std::string_view KVAnalyticsLifecycleCounterName(size_t index);
[[nodiscard]] inline std::string_view KVAnalyticsLifecycleCounterName(KVAnalyticsLifecycleCounter counter) {
  return KVAnalyticsLifecycleCounterName(static_cast<size_t>(counter));
}
/// A lifecycle counter increment: count 1, the event name as its extra, no identities.
void KVAnalyticsIncrementLifecycleCounter(KVAnalyticsLifecycleCounter counter, std::string_view eventName);

/// The debug switch is `KVAnalyticsDebugEnabled` (analytics/debuglog/debug_log.h).

/// What a debug-log line block produces.
struct KVAnalyticsDebugLogMessage {
  std::string tag;
  std::string text;
  platform::Ref<platform::Dictionary> dictionary;  // null = empty
  bool duringStartup = false;
};
/// Builds and hands a debug line to every listener of socket 0x10E05F90, only when debug is
/// enabled (and, for a verbose line, when the shared settings enable verbose health logs). The
/// block runs only then; a line logged during start-up reads "Startup: <text>".
void KVAnalyticsDebugLog(const std::function<KVAnalyticsDebugLogMessage()>& message, bool verbose);
/// Calls every listener of socket 0x10E05F90 with one line (a null dictionary is handed on as an
/// empty one). Callers have already asked the debug switch.
void KVAnalyticsNotifyDebugLogListeners(const std::string& tag, const std::string& text,
                                        const platform::Ref<platform::Dictionary>& dictionary,
                                        const KVStructuredLogEventMetadata& metadata, double time);

// ---------------------------------------------------------------------------------------------
// Aggregate counters

/// One aggregate counter: how often it was logged and the sum of its values.
class KVAnalyticsCounter final : public platform::Object {
 public:
  /// Count 1, sum `value`.
  KVAnalyticsCounter(double value, std::string eventName);

  [[nodiscard]] const std::string& eventName() const { return eventName_; }
  [[nodiscard]] uint64_t count() const { return count_; }
  [[nodiscard]] double sum() const { return sum_; }
  void add(double value);
  /// {"count": count (unsigned), "sum": sum (double)}.
  [[nodiscard]] platform::Ref<platform::Dictionary> jsonObject() const;

  [[nodiscard]] std::string className() const override { return "KVAnalyticsCounter"; }

 private:
  std::string eventName_;
  uint64_t count_ = 1;
  double sum_ = 0;
};

/// One event the aggregate store writes out: its name, payload and metadata.
struct KVAnalyticsAggregateCounterEvent {
  std::string eventName;
  platform::Ref<platform::Dictionary> payload;
  KVStructuredLogEventMetadata metadata;
};

/// The aggregate counters of a logger: user identity → counter name → counter. The core logger
/// owns one and reaches it from its analytics queue only; the store locks anyway, so it may be
/// read from a test thread.
class KVAnalyticsAggregateCounterStore {
 public:
  /// The event name counters go under when the caller names none.
  static constexpr const char* kDefaultEventName = "counters";
  /// (event name, metadata) → sampling rate; 0 means the counter is not recorded.
  using SamplingRate = std::function<uint64_t(const std::string& eventName, const KVStructuredLogEventMetadata&)>;

  explicit KVAnalyticsAggregateCounterStore(SamplingRate samplingRate = nullptr);

  /// `logCounter:value:eventName:logEventMetadata:`: an empty event name means "counters"; when the
  /// event name samples at rate 0 nothing is recorded; otherwise the counter of the metadata's user
  /// identity gets count + 1 and sum + value (a new counter starts at count 1, sum value). An empty
  /// counter name records nothing.
  void logCounter(const std::string& counterName, double value, const std::string& eventName,
                  const KVStructuredLogEventMetadata& metadata);

  /// Takes every counter out of the store and answers the events that write them: one per user
  /// identity and event name, with payload {"data": {counter: {"count", "sum"}},
  /// "quorl_reserved_keyword_module": "app", "quorl_reserved_keyword_uuid": null} and a metadata
  /// record with the time `now`, the default latencies and rate, and that user identity.
  [[nodiscard]] std::vector<KVAnalyticsAggregateCounterEvent> takeEvents(double now);

  /// The counters of one identity (a snapshot; empty when none).
  [[nodiscard]] std::map<std::string, platform::Ref<KVAnalyticsCounter>> countersForUserIdentity(
      const std::string& userIdentity) const;

 private:
  SamplingRate samplingRate_;
  mutable platform::Mutex mutex_;
  // user identity -> counter name -> counter
  std::map<std::string, std::map<std::string, platform::Ref<KVAnalyticsCounter>>> counters_ KV_GUARDED_BY(mutex_);
};
