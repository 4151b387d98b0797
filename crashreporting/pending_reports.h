// Reports waiting in the minidump directory, their upload and their retention.
//
// A waiting report is a configuration file ("Config-…" or "pendingConfig-…") written by an
// earlier run, with its minidump ("<id>.dmp", beside it or in "pending/"), its extra-parameters
// file and the Sanitizer file. Those files come from a run that may have crashed half-way or been
// tampered with, so reading them follows a few rules:
//   - names taken from a configuration are reduced to a plain file name (no "/" and never "." or
//     ".."); the folder is always the one the configuration lies in, never one the file names;
//   - files are opened inside that folder (or its "pending/") without following symbolic links,
//     must be regular files and are read up to a bound;
//   - only such plain names are ever deleted, and never the running process's own Sanitizer or
//     extra-parameters file;
//   - the upload goes to the URL the running process chose (KVCrashUploadURL), never to the URL a
//     file names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crashreporting/breakpad_exception_handler.h"
#include "networking/http_multipart_upload.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "platform/url/url_session_task.h"

/// Hears why a configuration was dropped: the error name and {"config_path": path} (plus
/// "error_details" for a failed copy).
using KVCrashReportErrorHandler =
    std::function<void(const std::string& name, const platform::Ref<platform::Dictionary>& info)>;

/// One waiting report.
class KVBreakpadCrashReport final : public platform::Object {
 public:
  /// The largest minidump, extra-parameters or Sanitizer file read into an upload.
  static constexpr uint64_t kMaxReportFileBytes = 64ull * 1024 * 1024;

  /// Reads the configuration at `configPath` (see the .cpp for the steps); null, after telling
  /// `errorHandler`, when it cannot be read, is empty or does not parse.
  [[nodiscard]] static platform::Ref<KVBreakpadCrashReport> initWithConfigPath(
      const std::string& configPath, const KVCrashReportErrorHandler& errorHandler = nullptr);

  /// Sets a form field when both are set.
  void addParameter(const platform::Id& value, const std::string& key);

  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& parameters() const { return parameters_; }
  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& headers() const { return headers_; }
  /// Extra `FileUploadAttachment`s sent besides the minidump, by form name.
  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& attachments() const { return attachments_; }
  [[nodiscard]] uint64_t minidumpSize() const { return minidumpSize_; }
  [[nodiscard]] const platform::Ref<platform::URL>& uploadURL() const { return uploadURL_; }
  void setUploadURL(platform::Ref<platform::URL> url) { uploadURL_ = std::move(url); }
  [[nodiscard]] const std::optional<std::string>& minidumpPath() const { return minidumpPath_; }
  [[nodiscard]] const std::string& configPath() const { return configPath_; }
  [[nodiscard]] const std::optional<std::string>& extraParametersPath() const { return extraParametersPath_; }
  [[nodiscard]] const std::optional<std::string>& sanitizerPath() const { return sanitizerPath_; }
  /// Seconds since 1970.
  [[nodiscard]] double crashDate() const { return crashDate_; }
  [[nodiscard]] const platform::Ref<platform::HTTPURLResponse>& response() const { return response_; }
  void setResponse(platform::Ref<platform::HTTPURLResponse> response) { response_ = std::move(response); }

  /// Fatal unless the form field "is_non_fatal" is "YES".
  [[nodiscard]] bool isFatal() const;
  /// The minidump's bytes, read inside the report's folder without following links; none when
  /// it is missing, not a regular file or larger than kMaxReportFileBytes.
  [[nodiscard]] std::optional<std::string> minidumpContents() const;
  /// Removes the configuration, minidump, extra-parameters and Sanitizer files (only plain names
  /// inside the folder; the running process's own Sanitizer and extra-parameters files stay).
  void deleteFiles() const;

  [[nodiscard]] std::string className() const override { return "KVBreakpadCrashReport"; }

  KVBreakpadCrashReport() = default;

 private:
  platform::Ref<platform::MutableDictionary> parameters_ = platform::MutableDictionary::make();
  platform::Ref<platform::MutableDictionary> headers_ = platform::MutableDictionary::make();
  platform::Ref<platform::MutableDictionary> attachments_ = platform::MutableDictionary::make();
  uint64_t minidumpSize_ = 0;
  platform::Ref<platform::URL> uploadURL_;
  std::optional<std::string> minidumpPath_;
  std::string configPath_;
  std::optional<std::string> extraParametersPath_;
  std::optional<std::string> sanitizerPath_;
  double crashDate_ = 0;
  platform::Ref<platform::HTTPURLResponse> response_;
};

/// Uploads one report. Subclasses (tests) answer without a network.
class KVBreakpadCrashReportSender : public platform::Object {
 public:
  /// The POST's time-out in seconds.
  static constexpr double kUploadTimeout = 60;

  /// Sends the report as a multipart POST (the gzip of the minidump as "upload_file_minidump",
  /// "minidump.dmp", "application/gzip"; the form fields; the extra attachments) and keeps the
  /// response in it; true when no error occurred and the status is 200.
  virtual bool process(KVBreakpadCrashReport& report, const KVCrashReportErrorHandler& errorHandler);
  /// The background path: builds the request, writes its body to a new file and hands it to the
  /// app-exit uploader's background session ("com.koru.app.exit.report.uploader"), timed by
  /// marker 876544002; `completion` hears the result once the server answered or the transfer
  /// failed, and only then is the report's fate decided. When the task cannot be made,
  /// `completion` is not called and the report stays for the next run.
  virtual void processInBackground(const platform::Ref<KVBreakpadCrashReport>& report,
                                   std::function<void(bool uploaded)> completion);
  /// The multipart upload `process` sends (tests read its request).
  [[nodiscard]] static platform::Ref<HTTPMultipartUpload> makeUpload(const KVBreakpadCrashReport& report);

  [[nodiscard]] std::string className() const override { return "KVBreakpadCrashReportSender"; }
};

/// The retention settings (read from the start-up configuration by `KVCrashRetention::current`).
struct KVCrashRetention {
  bool keepUploadFailReports = false;
  int64_t maxSaveReportsCount = 10;
  int64_t reportDeletionTimeInHours = 24;

  [[nodiscard]] static KVCrashRetention current();
};

/// What one processing run did, for tools and tests. Background uploads add to `uploaded` (and
/// may set `last`) as they complete: read those after KVWaitForBackgroundCrashUploads.
struct KVPendingReportsOutcome {
  int64_t fatal = 0;
  int64_t uploaded = 0;
  std::optional<std::string> last;  // the configuration name of the report kept as the last exception
};

/// Processes the reports waiting in `handler`'s minidump directory with `sender` under
/// `retention`; `outcome->fatal` is the number of fatal reports processed. `now` is seconds since
/// 1970 (retention ages; tests pin it). Without a handler or a minidump directory nothing
/// happens. `background` sends each report on a worker and decides its fate when it completes.
std::shared_ptr<KVPendingReportsOutcome> KVProcessPendingCrashReports(KVBreakpadExceptionHandler* handler,
                                                                      KVBreakpadCrashReportSender& sender,
                                                                      const KVCrashRetention& retention,
                                                                      const KVCrashReportErrorHandler& errorHandler,
                                                                      double now, bool background = false);
/// A copy of the outcome taken while no background upload is deciding.
[[nodiscard]] KVPendingReportsOutcome KVPendingReportsSnapshot(const std::shared_ptr<KVPendingReportsOutcome>& outcome);
/// Waits for the background uploads started so far; false when `timeoutNanos` passed first.
bool KVWaitForBackgroundCrashUploads(uint64_t timeoutNanos);
/// Either background switch ("qm_logging_parity.bp_bg_url_session_enabled",
/// "ios_fare_breakpad.use_bg_url_session_for_bp_uploads"), read once per process.
[[nodiscard]] bool KVCrashBackgroundUploadsEnabled();

/// The entry `send` dispatches: with no handler returns at once and calls no completion;
/// otherwise processes with the current retention and hands the fatal count to `completion`.
void KVProcessPendingCrashReportsEntry(const platform::Ref<KVBreakpadExceptionHandler>& handler,
                                       const platform::Ref<KVBreakpadCrashReportSender>& sender,
                                       const std::function<void(int64_t)>& completion,
                                       const KVCrashReportErrorHandler& errorHandler);


/// The names of a configuration that must stay plain: "MinidumpID", "extra_parameters",
/// "extra_parameters_for_sanitizer" reduced to their last path component; none for "", "." or "..".
[[nodiscard]] std::optional<std::string> KVPlainReportFileName(std::string_view name);
