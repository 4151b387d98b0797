// The crash reporter as the rest of the process sees it: the shared extension exception handler
// with its metadata, the second holder that registers with the assertion manager, the annotation
// entry point that socket 0x7783D0EA lists, and the bug-report data values. The annotations
// themselves live in the registered crash handler (breakpad_exception_handler.h); the
// broadcaster that calls the entry point is analytics/crash_annotation_broadcaster.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "crashreporting/breakpad_exception_handler.h"
#include "crashreporting/bug_report_data.h"
#include "foundation/assert_manager.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// What a report written now would carry as annotations: a read-only view of the registered
/// handler (empty without one), for programs that print it and tests that check it.
class KVCrashAnnotationStore {
 public:
  [[nodiscard]] static KVCrashAnnotationStore& shared();

  [[nodiscard]] std::optional<std::string> annotation(const std::string& key) const;
  /// Metadata are annotations like any other since they share the handler's table.
  [[nodiscard]] std::optional<std::string> metadata(const std::string& key) const { return annotation(key); }
  /// One "annotation <key> = <value>" line per annotation, keys in byte order.
  [[nodiscard]] std::string dump() const;
  /// Removes every annotation from the registered handler (tests).
  void reset();
};

class KVBreakpadCrashReportSender;

/// `KVExtensionExceptionHandler`: the crash handler of an app extension. Asking the shared one for
/// its `breakpadExceptionHandler` installs crash handling for the process.
class KVExtensionExceptionHandler final : public platform::Object, public QMBreakpadExceptionHandler {
 public:
  /// The shared handler, created once (thread-safe).
  [[nodiscard]] static std::shared_ptr<KVExtensionExceptionHandler> sharedExtensionExceptionhandler();
  /// Whether the shared handler has been created in this process.
  [[nodiscard]] static bool sharedHandlerExists();

  /// The crash handler, created on the first call with the 14 metadata pairs of
  /// `extensionMetadata`; null when it could not be made, and then tried again on the next call.
  [[nodiscard]] platform::Ref<KVBreakpadExceptionHandler> handler() const;
  [[nodiscard]] platform::Id breakpadExceptionHandler() const override { return handler(); }
  platform::Ref<platform::String> writeNonFatalAssertReport(const std::shared_ptr<QMAssertInfo>& report) override;

  /// Stores a metadata value under a key (the expensive-write path); nullopt removes it.
  void setMetadataValue(const std::optional<std::string>& value, const std::string& key);

  /// "app_id", "app_version", "device_id", "branch_name", "build_number", "bundle_id",
  /// "ios_version", "ios_build_number", "model", "revision", "session_id", "user_id", "report_id",
  /// "Device": never null values ("0" or "" where one is missing).
  [[nodiscard]] static platform::Ref<platform::Dictionary> extensionMetadata();

  [[nodiscard]] std::string className() const override { return "KVExtensionExceptionHandler"; }

  KVExtensionExceptionHandler() = default;

 private:
  mutable platform::Mutex mutex_;
  mutable platform::Ref<KVBreakpadExceptionHandler> handler_ KV_GUARDED_BY(mutex_);
};

/// `QMExtensionExceptionHandler`: a holder with 9 metadata pairs that registers itself with the
/// shared assertion manager. It reuses the process's registered crash handler when there is one.
class QMExtensionExceptionHandler final : public platform::Object, public QMBreakpadExceptionHandler {
 public:
  [[nodiscard]] static std::shared_ptr<QMExtensionExceptionHandler> make();
  [[nodiscard]] platform::Id breakpadExceptionHandler() const override { return handler_; }
  platform::Ref<platform::String> writeNonFatalAssertReport(const std::shared_ptr<QMAssertInfo>& report) override;
  /// `process:logger:`: processes the pending reports on a global queue with `logger` as the
  /// sender that hears (and sends) each upload; returns at once, and does nothing without a
  /// crash handler (pending_reports.h).
  void process(const platform::Ref<KVBreakpadCrashReportSender>& logger) const;
  /// "device_id", "Device", "app_id", "app_version", "build_number", "ios_version", "model",
  /// "bundle_id", "session_id".
  [[nodiscard]] static platform::Ref<platform::Dictionary> metadata();
  [[nodiscard]] std::string className() const override { return "QMExtensionExceptionHandler"; }

  QMExtensionExceptionHandler() = default;

 private:
  platform::Ref<KVBreakpadExceptionHandler> handler_;
};

// Registry functions of the crash reporter.

/// Function 26 (socket 0x7783D0EA): the crash annotation entry point, under the registration
/// mutex. Mode 1 writes the pair straight into the client's table as an upload parameter (no size
/// check); mode 0 goes through `setExceptionInfoStringWithExpensiveWrite`. Without a registered
/// handler, writes are dropped.
void KVCrashAnnotationEntryPoint(const std::string& key, const std::optional<std::string>& value, int mode);

/// Function 35 (socket 0x4D2AC9B2, offset 0): `setMetadataValue` on the shared handler, in
/// (key, value) order.
void KVExtensionExceptionHandlerSetMetadata(const std::string& key, const std::optional<std::string>& value);

/// Function 36 (socket 0x4D2AC9B2, offset 4): obtains the shared handler and its crash handler,
/// which installs crash handling.
void KVExtensionExceptionHandlerInstall();
