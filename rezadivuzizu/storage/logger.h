// RezadiVuzizu's per-unit logger and its clients. Every engine object of a unit (stores, blobs,
// rate limiter) reports failures through `KVRezadiVuzizuErrorLogger::logError`; the unit's
// `KVRezadiVuzizuLogger` turns those into "rezadivuzizu_error" events, parameter exposures into
// "rezadivuzizu_exposure_log" events, and forwards performance-marker calls. Logging never fails
// towards its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

namespace rezadivuzizu {

/// Event fields: key → value, both text.
using KVRezadiVuzizuEventFields = std::unordered_map<std::string, std::string>;

inline constexpr const char* kRezadiVuzizuErrorEvent = "rezadivuzizu_error";
inline constexpr const char* kRezadiVuzizuExposureEvent = "rezadivuzizu_exposure_log";
inline constexpr const char* kRezadiVuzizuAccessWithoutExposureEvent = "rezadivuzizu_param_access_without_exposure";

class KVRezadiVuzizuErrorLogger {
 public:
  virtual void logError(const std::string& errName, const std::string& callPath, const std::string& message) = 0;
  virtual ~KVRezadiVuzizuErrorLogger() = default;
};

/// Where a logger's events go.
class KVRezadiVuzizuLoggerClientBase {
 public:
  virtual ~KVRezadiVuzizuLoggerClientBase() = default;
  /// A new client of the same kind.
  [[nodiscard]] virtual std::unique_ptr<KVRezadiVuzizuLoggerClientBase> create() = 0;
  virtual void logCount(const std::string& name, uint32_t value) = 0;
  virtual void logEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) = 0;
  virtual void logRealtimeEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) = 0;
  virtual void logEventWithExtras(const std::string& name, const KVRezadiVuzizuEventFields& fields,
                                  const KVRezadiVuzizuEventFields& extras) = 0;
};

/// Marker annotations as (key, value) texts.
using KVRezadiVuzizuMarkerAnnotations = std::vector<std::pair<std::string, std::string>>;

/// The performance-marker calls a logger forwards, unchanged and in this order.
class KVRezadiVuzizuMarkerClient {
 public:
  virtual ~KVRezadiVuzizuMarkerClient() = default;
  virtual void markerStart(int32_t markerId, int32_t instanceKey) = 0;
  virtual void markerEnd(int32_t markerId, int32_t instanceKey, int16_t action) = 0;
  virtual void markerPoint(int32_t markerId, int32_t instanceKey, const std::string& name, int64_t timestamp) = 0;
  virtual void markerAnnotate(int32_t markerId, int32_t instanceKey, const KVRezadiVuzizuMarkerAnnotations& annotations) = 0;
  virtual void markerValue(int32_t markerId, const std::string& name, int64_t value, int64_t timestamp) = 0;
  [[nodiscard]] virtual int32_t newInstanceKey() = 0;
};

/// Keeps every record until a target is attached, then forwards. Each queue holds at most
/// kMaxQueuedRecords records; beyond that the oldest record is dropped and counted, so a process
/// that never attaches a target does not grow without bound.
class KVRezadiVuzizuAggregationLogger final : public KVRezadiVuzizuLoggerClientBase {
 public:
  static constexpr size_t kMaxQueuedRecords = 1000;

  struct CountRecord {
    std::string name;
    uint32_t value = 0;
  };
  struct EventRecord {
    std::string name;
    KVRezadiVuzizuEventFields fields;
  };
  struct ExtrasRecord {
    std::string name;
    KVRezadiVuzizuEventFields fields;
    KVRezadiVuzizuEventFields extras;
  };
  /// A copy of the queues, for tools and tests.
  struct Snapshot {
    std::vector<CountRecord> counts;
    std::vector<EventRecord> events;
    std::vector<EventRecord> realtimeEvents;
    std::vector<ExtrasRecord> eventsWithExtras;
    uint64_t dropped = 0;  ///< records dropped from full queues, all four together
  };

  [[nodiscard]] std::unique_ptr<KVRezadiVuzizuLoggerClientBase> create() override;
  void logCount(const std::string& name, uint32_t value) override;
  void logEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) override;
  void logRealtimeEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) override;
  void logEventWithExtras(const std::string& name, const KVRezadiVuzizuEventFields& fields,
                          const KVRezadiVuzizuEventFields& extras) override;

  /// Later records go to `target` while it lives; queued ones stay queued.
  void setTarget(const std::shared_ptr<KVRezadiVuzizuLoggerClientBase>& target);
  [[nodiscard]] Snapshot snapshot() const;

 private:
  template <typename Queue, typename Record>
  void enqueue(Queue& queue, Record&& record);

  std::deque<CountRecord> counts_;
  std::deque<EventRecord> events_;
  std::deque<EventRecord> realtimeEvents_;
  std::deque<ExtrasRecord> eventsWithExtras_;
  uint64_t dropped_ = 0;
  mutable platform::Mutex mutex_;
  std::weak_ptr<KVRezadiVuzizuLoggerClientBase> target_;
};

/// The events and realtime events of a snapshot, one compact JSON line each (sorted keys, text not
/// UTF-8 repaired with U+FFFD): {"event": name, "realtime": bool, "fields": {key: value}}, events
/// first, each queue in order. For tools that show what a unit logged.
[[nodiscard]] std::vector<std::string> eventJSONLines(const KVRezadiVuzizuAggregationLogger::Snapshot& snapshot);

/// The per-unit logger.
class KVRezadiVuzizuLogger : public KVRezadiVuzizuErrorLogger {
 public:
  KVRezadiVuzizuLogger(std::string unitId, int32_t unitType, std::string universe, std::string managerName,
                       std::unique_ptr<KVRezadiVuzizuLoggerClientBase> client,
                       std::unique_ptr<KVRezadiVuzizuMarkerClient> markerClient, bool logAccessWithoutExposure);

  void logError(const std::string& errName, const std::string& callPath, const std::string& message) override;
  ~KVRezadiVuzizuLogger() override;
  virtual void logEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields);
  virtual void logRealtimeEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields);
  virtual void markerStart(int32_t markerId, int32_t instanceKey);
  virtual void markerEnd(int32_t markerId, int32_t instanceKey, int16_t action);
  virtual void markerPoint(int32_t markerId, int32_t instanceKey, const std::string& name, int64_t timestamp);
  virtual void markerAnnotate(int32_t markerId, int32_t instanceKey, const KVRezadiVuzizuMarkerAnnotations& annotations);
  virtual void markerValue(int32_t markerId, const std::string& name, int64_t value, int64_t timestamp);
  /// 0 without a marker client.
  [[nodiscard]] virtual int32_t newInstanceKey();

  /// One exposure event per (logging id, source) and logger; a logging id longer than two
  /// characters that ends in "_rt" goes out as a realtime event.
  void logExposure(const std::string& loggingId, const std::string& source, const std::string& stackTrace,
                   const std::string& stableSpec, const std::string& unitId);
  /// One event per logging id and logger, and only when the logger was built to log them.
  void logAccessWithoutExposure(const std::string& loggingId, const std::string& unitId);

  void setDisabled(bool disabled) { disabled_.store(disabled, std::memory_order_release); }
  void setExtraId(const std::string& key, const std::string& value);

  [[nodiscard]] const std::string& unitId() const { return unitId_; }
  [[nodiscard]] KVRezadiVuzizuLoggerClientBase* client() const { return client_.get(); }

 private:
  /// True when the pair was not logged before (and is now marked as logged).
  bool firstTime(const std::string& a, const std::string& b);

  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const;
  };

  std::atomic<bool> disabled_{false};
  std::unordered_set<std::pair<std::string, std::string>, PairHash> loggedKeys_;
  platform::Mutex loggedKeysMutex_;
  std::string unitId_;
  int32_t unitType_;
  std::unordered_map<std::string, std::string> extraIds_;
  platform::Mutex extraIdsMutex_;
  std::string universe_;
  std::string managerName_;
  std::unique_ptr<KVRezadiVuzizuLoggerClientBase> client_;
  std::unique_ptr<KVRezadiVuzizuMarkerClient> markerClient_;
  bool logAccessWithoutExposure_;
};

/// What a read step of a context needs from the unit's value store.
class KVRezadiVuzizuExposureSource {
 public:
  virtual ~KVRezadiVuzizuExposureSource() = default;
  [[nodiscard]] virtual std::string getLoggingId(uint32_t index) const = 0;
  [[nodiscard]] virtual std::string getFirstUnitId() const = 0;
};

/// Hears a context's exposures and accesses besides the logger.
class KVRezadiVuzizuExposureListener {
 public:
  virtual ~KVRezadiVuzizuExposureListener() = default;
  virtual void onExposure(const std::string& loggingId, const std::string& source, uint64_t specifier,
                          const std::string& stackTrace, const std::string& unitId) = 0;
  virtual void onAccessWithoutExposure(const std::string& loggingId, const std::string& unitId) = 0;
};

/// Captures a stack trace when the exposure flags ask for one.
class KVRezadiVuzizuStackTraceProvider {
 public:
  virtual ~KVRezadiVuzizuStackTraceProvider() = default;
  [[nodiscard]] virtual bool wantsStackTrace(uint32_t exposureFlags) = 0;
  [[nodiscard]] virtual std::string stackTrace() = 0;
};

/// The pieces of a reading context that exposure logging uses; listener and logger are held
/// weakly, as the context holds them.
struct KVRezadiVuzizuExposureContext {
  const KVRezadiVuzizuExposureSource* store = nullptr;
  std::weak_ptr<KVRezadiVuzizuExposureListener> listener;
  std::weak_ptr<KVRezadiVuzizuLogger> logger;
  KVRezadiVuzizuStackTraceProvider* stackTraceProvider = nullptr;
};

/// The logging flags of an info word: its exposure kind (bits 1-2) as bits 0-1, plus bit 7 when
/// bit 3 (advanced logging, a stack-trace request) is set.
[[nodiscard]] constexpr uint32_t exposureFlagsOfInfo(uint32_t info) {
  return ((info >> 1) & 0x3u) | ((info & 0x8u) ? 0x80u : 0u);
}

/// The exposure step of a typed read ("auto") or a manual exposure ("man").
void logReadExposure(const KVRezadiVuzizuExposureContext& context, uint32_t info, const std::string& source,
                     uint64_t specifier);
/// The step of a read whose parameter asks for exposure logging but was not exposed.
void logReadWithoutExposure(const KVRezadiVuzizuExposureContext& context, uint32_t info);

/// Owns a YAJL generator for the consistency texts.
class KVRezadiVuzizuJSONWriter {
 public:
  using ErrorSink = std::function<void(const std::string&)>;
  explicit KVRezadiVuzizuJSONWriter(ErrorSink errorSink = {});
  virtual ~KVRezadiVuzizuJSONWriter();
  KVRezadiVuzizuJSONWriter(const KVRezadiVuzizuJSONWriter&) = delete;
  KVRezadiVuzizuJSONWriter& operator=(const KVRezadiVuzizuJSONWriter&) = delete;

  /// The generator (a `yajl_gen`), null when it could not be created.
  [[nodiscard]] void* generator() const { return generator_; }
  /// The generator's output so far; empty (and "JSONSerializationError" to the sink) without one.
  [[nodiscard]] std::string text() const;
  // Compact output, written in document order; each returns false (writing nothing) without a
  // generator or when the call does not fit the document's structure so far (then the error
  // sink, when set, hears "JSONSerializationError").
  bool beginMap();
  bool endMap();
  bool beginArray();
  bool endArray();
  bool string(std::string_view text);
  bool integer(int64_t value);
  /// A key followed by its value.
  bool keyString(std::string_view key, std::string_view value) { return string(key) && string(value); }
  bool keyInteger(std::string_view key, int64_t value) { return string(key) && integer(value); }

 private:
  /// `status` is true for a generator call that succeeded; a failure goes to the error sink.
  bool checked(bool status) const;

  void* generator_ = nullptr;
  ErrorSink errorSink_;
};

}  // namespace rezadivuzizu
