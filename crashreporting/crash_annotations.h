// The crash reporter as the rest of the process sees it: the shared extension exception handler
// with its metadata, the annotation entry point that socket 0x7783D0EA lists, and the bug-report
// data values. Minidumps, report files and upload are not part of this build yet: until they
// are, annotations and metadata are kept in an in-memory store (`KVCrashAnnotationStore`) that a
// program can print, so a run shows what a crash report would have carried. The broadcaster that
// calls the entry point is analytics/crash_annotation_broadcaster.h.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/object.h"

/// The process's annotations and crash-handler metadata, in memory. Thread-safe.
class KVCrashAnnotationStore {
 public:
  [[nodiscard]] static KVCrashAnnotationStore& shared();

  /// A value sets the key, nullopt removes it; an empty key is ignored.
  void setAnnotation(const std::string& key, const std::optional<std::string>& value);
  void setMetadata(const std::string& key, const std::optional<std::string>& value);
  [[nodiscard]] std::optional<std::string> annotation(const std::string& key) const;
  [[nodiscard]] std::optional<std::string> metadata(const std::string& key) const;
  [[nodiscard]] std::map<std::string, std::string> annotations() const;
  [[nodiscard]] std::map<std::string, std::string> allMetadata() const;
  /// One "annotation <key> = <value>" or "metadata <key> = <value>" line per entry, keys in byte
  /// order, annotations first.
  [[nodiscard]] std::string dump() const;
  /// Forgets everything (tests).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> annotations_;  // guarded by mutex_
  std::map<std::string, std::string> metadata_;     // guarded by mutex_
};

/// `KVExtensionExceptionHandler`: the crash handler of an app extension. Creating the shared one
/// installs crash handling for the process (in this build: the annotation store only).
class KVExtensionExceptionHandler final : public platform::Object {
 public:
  /// The shared handler, created once (thread-safe).
  [[nodiscard]] static std::shared_ptr<KVExtensionExceptionHandler> sharedExtensionExceptionhandler();
  /// Whether the shared handler has been created in this process.
  [[nodiscard]] static bool sharedHandlerExists();

  /// Stores a metadata value under a key; nullopt removes it.
  void setMetadataValue(const std::optional<std::string>& value, const std::string& key);

  [[nodiscard]] std::string className() const override { return "KVExtensionExceptionHandler"; }

  KVExtensionExceptionHandler() = default;
};

// Registry functions of the crash reporter.

/// Function 26 (socket 0x7783D0EA): the crash annotation entry point. Mode 1 writes the pair
/// straight into the annotation table; mode 0 goes through the handler's write (the same store in
/// this build). Without a created shared handler, writes are dropped, as a crash reporter without
/// a handler would drop them.
void KVCrashAnnotationEntryPoint(const std::string& key, const std::optional<std::string>& value, int mode);

/// Function 35 (socket 0x4D2AC9B2, offset 0): `setMetadataValue` on the shared handler, in
/// (key, value) order.
void KVExtensionExceptionHandlerSetMetadata(const std::string& key, const std::optional<std::string>& value);

/// Function 36 (socket 0x4D2AC9B2, offset 4): obtains the shared handler, which installs crash
/// handling.
void KVExtensionExceptionHandlerInstall();

/// `KVBugReportData`: diagnostic context for a later bug report. Only the named data values exist
/// in this build. Every operation takes the object's lock.
class KVBugReportData final : public platform::Object {
 public:
  /// The shared instance (created once; never null in this build).
  [[nodiscard]] static std::shared_ptr<KVBugReportData> sharedInstance();

  /// A non-null value is stored under the key; null removes the key.
  void setDataValue(const platform::Id& value, const std::string& key);
  [[nodiscard]] platform::Id dataValue(const std::string& key) const;
  [[nodiscard]] platform::Ref<platform::Dictionary> dataValues() const;

  [[nodiscard]] std::string className() const override { return "KVBugReportData"; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::Id> values_;  // guarded by mutex_
};
