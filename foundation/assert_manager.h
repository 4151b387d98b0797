// The assertion manager: the process-wide switchboard between code that raises non-fatal
// assertions and the crash reporter that writes them out. It decides whether a source location
// reports at all (once per file and line unless repeats are allowed), holds the crash reporter's
// exception handler, and keeps reports raised before any handler exists until one is installed.
// The reporting call itself (`QMReportNonFatalAssert`) is in analytics/non_fatal_assert.h; the
// crash reporter's writer in crashreporting/non_fatal_assert_report.h. Nothing here ever stops the
// process.
//
//   handler  | a report that passes the once-per-location rule
//   ---------+-------------------------------------------------------------------------------
//   none     | waits in the list (appended on the assertion queue), nothing is written
//   set      | written at once by the reporting thread; setting a handler flushes the list,
//            | oldest first, and empties it
//   removed  | waits again
//
// Locking: the location set and the handler are under a recursive mutex (lock_); the waiting list is
// touched only on the serial assertion queue "com.corvane.loggedAssertionsQueue", so appends and
// flushes never interleave and the list keeps the order in which reports reached the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/devirtualized_value_object.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

/// One non-fatal assertion report. Immutable; a devirtualized record of three fields, in this
/// order (initialiser "initWithMessage:parameters:isQuickReport:").
class QMAssertInfo final : public foundation::QMDevirtualizedValueObject {
 public:
  /// `message`: the sanitised message, never empty; `parameters`: extra report fields, always
  /// holding "is_non_fatal" = "YES" and "full_assert_message"; `isQuickReport`: passed through to
  /// the crash reporter's report writer.
  [[nodiscard]] static std::shared_ptr<QMAssertInfo> make(platform::Ref<platform::String> message,
                                                          platform::Ref<platform::Dictionary> parameters,
                                                          bool isQuickReport);
  QMAssertInfo() = default;  // for decoding

  [[nodiscard]] const platform::Ref<platform::String>& message() const { return message_; }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& parameters() const { return parameters_; }
  [[nodiscard]] bool isQuickReport() const { return isQuickReport_; }

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override { return classInfo<QMAssertInfo>(); }
  [[nodiscard]] std::string className() const override { return "QMAssertInfo"; }

 private:
  platform::Ref<platform::String> message_;
  platform::Ref<platform::Dictionary> parameters_;
  bool isQuickReport_ = false;
};

/// The crash reporter's handler object as the manager sees it.
class QMBreakpadExceptionHandler {
 public:
  virtual ~QMBreakpadExceptionHandler() = default;
  /// The crash reporter's own handler (`KVBreakpadExceptionHandler`), or null.
  [[nodiscard]] virtual platform::Id breakpadExceptionHandler() const = 0;
  /// Writes one report through the crash reporter and returns the written report's configuration
  /// file path, or null. Crash reporting implements it with `writeNonFatalAssertReport(report,
  /// handler)`; it is reached through the handler so that this layer does not link the crash
  /// reporter.
  virtual platform::Ref<platform::String> writeNonFatalAssertReport(
      const std::shared_ptr<QMAssertInfo>& report) = 0;
};

class QMAssertManager : public platform::Object {
 public:
  /// The process's manager, created on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<QMAssertManager> sharedManager();
  /// A manager of its own (the shared one is made the same way).
  QMAssertManager();

  /// Whether the assertion at `file`:`line` may report now. The location ("<line>:<file>") is
  /// recorded either way; a location already recorded is refused unless `allowMultipleAsserts`.
  /// A null `file` counts as the empty path.
  [[nodiscard]] bool _shouldReportAssertInFile(const char* file, int32_t line, bool allowMultipleAsserts);

  [[nodiscard]] std::shared_ptr<QMBreakpadExceptionHandler> exceptionHandler() const;
  /// Stores the handler and schedules a flush of the waiting reports. Null stops later flushes.
  void setExceptionHandler(std::shared_ptr<QMBreakpadExceptionHandler> handler);

  /// Queues `report` on the assertion queue, where it is appended to the waiting list and the
  /// list is flushed if a handler has been set meanwhile. Returns at once.
  void _scheduleAddUnhandledAssert(std::shared_ptr<QMAssertInfo> report);

  [[nodiscard]] std::string className() const override { return "QMAssertManager"; }

 private:
  void _addUnhandledAssert(const std::shared_ptr<QMAssertInfo>& report);
  void _scheduleFlushUnhandledAsserts();
  void _flushUnhandledAsserts();
  [[nodiscard]] std::weak_ptr<QMAssertManager> weakSelf();

  mutable platform::RecursiveMutex lock_;
  std::shared_ptr<QMBreakpadExceptionHandler> exceptionHandler_ KV_GUARDED_BY(lock_);
  std::set<std::string> loggedAssertions_ KV_GUARDED_BY(lock_);  // only grows
  const platform::dispatch::QueuePtr unhandledAssertsQueue_;
  // Only on unhandledAssertsQueue_: the two functions that touch it check so (Debug builds).
  std::vector<std::shared_ptr<QMAssertInfo>> unhandledAsserts_;
};

/// The most UTF-16 units of an assertion message kept before it is cut.
inline constexpr size_t kAssertionMessageLimit = 301;

/// A message longer than `limit` units cut after its first `limit` units, extended to the end of
/// the composed character sequence (extended grapheme cluster: surrogate pair, combining
/// sequence, emoji sequence, Hangul syllable, ...) that the last kept unit lies in, with
/// "[TRUNCATED_TOO_LONG]" appended; a shorter one returned unchanged.
[[nodiscard]] platform::Ref<platform::String> sanitizedAssertionMessage(
    const platform::Ref<platform::String>& message, size_t limit = kAssertionMessageLimit);
