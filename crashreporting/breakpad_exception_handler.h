// The wrapper over the process's one crash-reporting client: what it is created with, the
// annotations it stores (small ones in the client's table as upload parameters, large ones in the
// extra-parameters file), the reports it writes of its own accord (non-fatal assertions), and the
// crash files' locations that the rest of crash reporting shares.
//
// Files: everything lies in the minidump directory (crash_files.h): "<UUID>.dmp" and
// "Config-XXXXXX" per report (written by the client), "Extra-XXXXXX" (the extra-parameters file of
// the handler and one snapshot per generated report, records "%s\n%lu\n%s\n": key, value length in
// bytes, value) and "Sanitizer" (the one record of "gwpasan_stack"). Every file is made 0600: the
// values are user data.
//
// Plug-in functions it calls (all sockets empty means the built-in behaviour):
//   0x2FAD41EC  Ref<Dictionary>(const KVBreakpadExceptionHandler&)  extra metadata
//   0x4B008459  bool(int signal, int code, long threadId)           crash filter (signal context)
//   0x7438B09E  BreakpadParameterSanitizer()                         crash-time sanitizer
//   0x55B928F8, 0x768F8B9F  BreakpadExceptionHandlerCallback()       pre/post-exception callbacks
//   0x7912AEA6  bool(const KVBreakpadExceptionHandler&)              the other client's switch
//   0x7D55CC36  void(const Dictionary&, const std::string& dir), void(key, value)
//   0x6CDB2D8C  second and third: void(bool synchronous)             around generated reports
//   0x7EDE5DCB  void(int status, const char* reason)                 before a SIGTERM exit
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/crashclient/crash_client.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/sync.h"
#include "platform/objects/object.h"

/// Produces a report synchronously with the client and the upload parameters (tests and tools
/// that want a report of another thread or with their own writer).
class KVBreakpadReportGenerator {
 public:
  virtual ~KVBreakpadReportGenerator() = default;
  virtual platform::Ref<platform::Dictionary> writeReport(BreakpadRef client,
                                                          const platform::Dictionary& uploadParameters) = 0;
};

class KVBreakpadCrashReport;

class KVBreakpadExceptionHandler final : public platform::Object {
 public:
  /// The longest key (in UTF-8 bytes) whose annotation becomes an upload parameter: with the
  /// 30-byte prefix it must fit the table's 255-byte keys.
  static constexpr size_t kMaxUploadKeyBytes = 255 - 30;
  /// The longest upload-parameter value (the table keeps 767 bytes).
  static constexpr size_t kMaxUploadValueBytes = 767;
  static constexpr const char* kSanitizerAnnotationKey = "gwpasan_stack";
  static constexpr const char* kGeneratedStackTracesCountKey = "kKVExceptionGeneratedStackTracesCountKey";

  /// Creates the client from the main bundle's info with `parameters` as the first annotations;
  /// null when "KV_DISABLE_BREAKPAD" is set or the client cannot be made. A second successful
  /// creation in one process stops the process (abort): there is one client per process.
  [[nodiscard]] static platform::Ref<KVBreakpadExceptionHandler> create(const platform::Dictionary& parameters);
  /// The handler registered in this process, or null.
  [[nodiscard]] static platform::Ref<KVBreakpadExceptionHandler> registered();

  ~KVBreakpadExceptionHandler() override;

  // --- Annotations ---------------------------------------------------------------------------

  /// Stores `value` under `key` (null removes it): "gwpasan_stack" replaces the Sanitizer file;
  /// a key of at most 225 bytes with a value of at most 767 bytes is an upload parameter; any
  /// other pair is a record of the extra-parameters file, which keeps one record per key.
  void setExceptionInfoStringWithExpensiveWrite(const std::optional<std::string>& value, const std::string& key);
  /// Sets the upload parameter as it is (the table cuts it); null removes the key as above.
  void setUploadParameterDirectly(const std::optional<std::string>& value, const std::string& key);
  /// The value an annotation holds now: the upload parameter, else the key's extra-file record.
  [[nodiscard]] std::optional<std::string> annotationValue(const std::string& key) const;
  /// Every annotation: upload parameters (prefix removed), then extra-file records.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> annotations() const;
  /// Removes every annotation (tests).
  void removeAllAnnotations();

  // --- Reports -------------------------------------------------------------------------------

  /// Writes a report carrying `parameters` now (see the .cpp for the order of the steps); null
  /// when nothing was written. `generator` writes it instead of the client's own report of the
  /// calling thread.
  [[nodiscard]] platform::Ref<platform::Dictionary> writeReport(const platform::Dictionary& parameters,
                                                                bool synchronous,
                                                                KVBreakpadReportGenerator* generator = nullptr);
  [[nodiscard]] int crashReportCount() const;
  [[nodiscard]] bool hadCrashesOnStartup() const { return hadCrashesOnStartup_; }
  [[nodiscard]] bool crashpadEnabled() const;
  /// Adds one to the standard defaults' "kKVExceptionGeneratedStackTracesCountKey" and to this
  /// process's count.
  void incrementGeneratedStackTracesCounter();
  [[nodiscard]] int64_t generatedStackTraces() const;
  /// "<minidump directory>/Sanitizer"; null without a minidump directory.
  [[nodiscard]] std::optional<std::string> filePathForSanitizer() const;
  /// The extra-parameters file's path (the client key "extra_parameters"), "" when none.
  [[nodiscard]] std::string extraParametersPath() const;

  // --- Pending reports (pending_reports.h) ----------------------------------------------------

  /// Processes the reports waiting in the minidump directory on a global queue and returns at once.
  void send();
  /// The newest fatal report kept as "last_breakpad_exception", or null.
  [[nodiscard]] platform::Ref<KVBreakpadCrashReport> latestBreakpadCrashReport() const;

  void setExceptionDedupAndRetryUploadConfigs(bool dedup, bool shouldRetryUpload);
  [[nodiscard]] bool exceptionDedup() const { return exceptionDedup_; }
  [[nodiscard]] bool shouldRetryUpload() const { return shouldRetryUpload_; }
  [[nodiscard]] size_t maximumExtraFileCount() const { return maximumExtraFileCount_; }
  void setMaximumExtraFileCount(size_t count) { maximumExtraFileCount_ = count; }
  [[nodiscard]] BreakpadRef client() const { return client_; }

  /// Makes a new "Extra-XXXXXX" file in the minidump directory (0600) and returns its path; when
  /// no report waits, schedules the removal of all but the newest `maximumExtraFileCount` such
  /// files `pruneDelaySeconds` later. Null when the file cannot be made. `reportsWaiting`, when
  /// given, is whether reports wait (the caller just looked); otherwise the folder is listed.
  [[nodiscard]] std::optional<std::string> createExtraParametersFile(std::optional<bool> reportsWaiting = std::nullopt);
  /// Removes the temporary files that rewrites of "Extra-" files left in `directory` when their
  /// process died (any process's, the current one's included), among the names of `listing`; a
  /// live writer's is kept. Returns how many were removed.
  static size_t removeAbandonedExtraTemporaries(const std::string& directory, const std::vector<std::string>& listing);
  /// Removes every "Extra-" file of the minidump directory except the newest `keep` (by
  /// modification time, newest first; names break ties) and the file at `inUse`.
  static void pruneExtraFiles(const std::string& directory, size_t keep, const std::string& inUse = "",
                              const std::vector<std::string>* listing = nullptr);
  static inline double pruneDelaySeconds = 8;
  /// Waits until the counter updates of written reports (made on a global queue) have run; false
  /// when `timeoutNanos` passed first.
  static bool waitForCounterUpdates(uint64_t timeoutNanos);

  [[nodiscard]] std::string className() const override { return "KVBreakpadExceptionHandler"; }

  KVBreakpadExceptionHandler() = default;

 private:
  bool start(const platform::Dictionary& parameters);
  static const platform::dispatch::GroupPtr& pendingCounterWork();
  void removeLocked(const std::string& key) KV_REQUIRES(lock_);
  // `setExceptionInfoStringWithExpensiveWrite` for each pair in order; a run of pairs that become
  // plain upload parameters goes into the annotation table in one burst.
  void setExceptionInfoStrings(const std::vector<std::pair<std::string, std::optional<std::string>>>& annotations);
  void writeExtraRecordLocked(const std::string& key, const std::string& value) KV_REQUIRES(lock_);

  mutable platform::RecursiveMutex lock_;  // the object lock: annotation writes and snapshots
  bool hadCrashesOnStartup_ = false;
  std::set<std::string> expensiveWriteKeys_ KV_GUARDED_BY(lock_);
  int64_t generatedStackTraces_ KV_GUARDED_BY(lock_) = 0;
  platform::NotificationToken sessionObserver_{};
  bool observingSession_ = false;
  BreakpadRef client_ = nullptr;
  bool exceptionDedup_ = false;
  bool shouldRetryUpload_ = false;
  size_t maximumExtraFileCount_ = 10;
};

/// The annotation entry point's body, under the registration mutex: mode 1 sets the upload
/// parameter directly, mode 0 through `setExceptionInfoStringWithExpensiveWrite`; dropped without a
/// registered handler or key. With the other client switched on, a set pair also goes to it.
void KVCrashAnnotate(const std::string& key, const std::optional<std::string>& value, int mode);

/// Appends one record "%s\n%lu\n%s\n" to the file at `path` (created 0600 when missing); false when
/// it cannot be opened or written.
bool KVAppendCrashRecord(const std::string& path, std::string_view key, std::string_view value);
/// The records of such a file in order; a malformed tail is ignored.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> KVReadCrashRecords(const std::string& path);
/// The records of such bytes in order: a record whose length line is not a number or runs past
/// the end ends the reading, so memory and time stay bounded by the bytes.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> KVParseCrashRecords(std::string_view bytes);

/// Copies `n` bytes; stops the process with a message naming "checked_memcpy" when `n` exceeds
/// `destinationSize` or a pointer is null, instead of writing past the destination.
void KVCheckedCopy(void* destination, size_t destinationSize, const void* source, size_t n);

/// Ends the process for SIGTERM: socket 0x7EDE5DCB's first function hears the status and reason,
/// then `exit` (exit handlers run) or `_exit`.
[[noreturn]] void KVCrashTerminationRoutine(int status, const char* reason, bool runExitHandlers);
