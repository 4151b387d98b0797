// Pending reports; contract and file rules in pending_reports.h.
#include "crashreporting/pending_reports.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "crashreporting/crash_annotations.h"
#include "crashreporting/crash_files.h"
#include "foundation/host_app_identity.h"
#include "foundation/url_from_string.h"
#include "networking/qm_url_connection_layer.h"
#include "perfmarkers/crash_resilient_ids.h"
#include "perfmarkers/mrk.h"
#include "platform/app/container_folders.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/checksum.h"
#include "platform/objects/uuid.h"
#include "platform/urlsession/url_session.h"
#include "rezadivuzizu/startup_configs.h"

using platform::Ref;

namespace {

// Configuration name under which the newest fatal report is kept after its upload attempt.
// PendingRun::dispose renames to it; loadLast and latestBreakpadCrashReport read it back.
constexpr const char* kLastExceptionName = "last_breakpad_exception";
// The one subfolder in which a minidump is also looked for. It is separate from the "pending"
// prefix that dispose puts before the name of a configuration kept for a retry.
constexpr const char* kPendingFolder = "pending";
constexpr int32_t kPendingReportsMarker = 21375391;
constexpr int32_t kPendingReportsInstance = 0x62706164;

// Keys of the configuration that only steer the client and never go into the form.
constexpr const char* kRemovedKeys[] = {"BreakpadProduct", "BreakpadVersion", "BreakpadURL",
                                        "BreakpadMinidumpLocation", "BreakpadProcessCrashTime",
                                        "BreakpadProcStartTime", "BreakpadProcessUpTime", "MinidumpDir",
                                        "MinidumpID", "extra_parameters", "extra_parameters_for_sanitizer"};

// Seconds since the epoch with a fraction, the same unit as the crash time in a configuration, so
// that the two can be subtracted.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Always six decimals: 1700000000.5 becomes "1700000000.500000".
std::string secondsText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", seconds);
  return text;
}

/// The folder `directory`, or its subfolder `sub` opened without following a link at `sub`.
class Folder {
 public:
  // An empty `sub` means the directory itself. `inner_` is opened relative to `top_`, so `top_`
  // must be constructed first and is declared first.
  Folder(const std::string& directory, std::string_view sub) : top_(directory) {
    if (!sub.empty()) inner_.emplace(top_, std::string(sub));
  }
  [[nodiscard]] const platform::fs::DirectoryHandle& handle() const { return inner_ ? *inner_ : top_; }

 private:
  platform::fs::DirectoryHandle top_;
  std::optional<platform::fs::DirectoryHandle> inner_;
};

/// Reads the regular file `name` inside the folder, never following a link and never more than
/// `limit` bytes (a larger file is refused); a FIFO or a device is refused before any wait.
std::optional<std::string> readInFolder(const std::string& directory, std::string_view sub, const std::string& name,
                                        uint64_t limit, int* errorNumber = nullptr) {
  // Named and not a temporary, because readFile gets only the address of its handle and the folder
  // must stay open until the read has ended.
  const Folder folder(directory, sub);
  Ref<platform::Error> error;
  auto bytes = platform::fs::readFile(
      name, {.maxBytes = limit, .finalLink = platform::fs::FinalLink::refuse, .directory = &folder.handle()}, &error);
  // Written on failure only; EIO stands in when the read failed without an error object.
  if (!bytes && errorNumber) *errorNumber = error ? static_cast<int>(error->code()) : EIO;
  return bytes;
}

/// Whether `name` inside the folder is a regular file (not a link); its size in `size`.
bool regularFileInFolder(const std::string& directory, std::string_view sub, const std::string& name,
                         uint64_t* size, int* errorNumber) {
  // `size` and `errorNumber` must not be null, as they are written without a test. `size` is set
  // only when the result is true.
  const auto status = Folder(directory, sub).handle().entryStatus(name, errorNumber);
  if (!status) return false;
  if (!status->isRegularFile) {
    *errorNumber = EINVAL;
    return false;
  }
  *size = status->size;
  return true;
}

/// Unlinks `name` (a plain name) inside the folder: a link is removed itself, never its target,
/// and a folder is never removed.
void removeInFolder(const std::string& directory, std::string_view sub, const std::string& name) {
  // The name must equal its own plain form. "pending/x.dmp" reduces to "x.dmp", differs, and so
  // nothing is removed; a subfolder has to be passed as `sub`.
  if (!KVPlainReportFileName(name) || *KVPlainReportFileName(name) != name) return;
  (void)Folder(directory, sub).handle().removeEntry(name);
}

// Text that is not valid UTF-8 is kept as raw data, so that a damaged value still reaches the
// form.
platform::Id recordValue(const std::string& value) {
  if (platform::isValidUTF8(value)) return platform::str(value);
  return platform::dataOf(std::string_view(value));
}

/// The ids of the crash-resilient marker storage as a JSON array, computed once per process.
const std::string& markerEventsText() {
  // The ids 3 and 7 give "[3,7]". No ids give an empty text and not "[]", and the caller then
  // leaves out "mrk_events".
  static const std::string text = [] {
    std::string out;
    for (int64_t id : mrkResilientMarkerIdsForCrashReport()) out += (out.empty() ? "[" : ",") + std::to_string(id);
    return out.empty() ? out : out + "]";
  }();
  return text;
}

/// Splits a path this module built into folder, optional "pending" subfolder and plain name.
struct FileInFolder {
  std::string directory;
  std::string sub;
  std::string name;
};

// Any parent other than the report folder is taken to be "pending". That holds because
// initWithConfigPath builds its paths in those two places only; a path from a third folder would
// be looked up in the wrong one.
FileInFolder locate(const std::string& reportDirectory, const std::string& path) {
  std::string parent = platform::fs::deletingLastPathComponent(path);
  FileInFolder file{reportDirectory, "", platform::fs::lastPathComponent(path)};
  if (parent != reportDirectory) file.sub = kPendingFolder;
  return file;
}

}  // namespace

// Keeps what follows the last slash: "a/b/c.dmp" gives "c.dmp" and "a/" gives null. A NUL is
// refused because C file calls would cut the name there and act on a different file.
std::optional<std::string> KVPlainReportFileName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view plain = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (plain.empty() || plain == "." || plain == ".." || plain.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(plain);
}

// --- KVBreakpadCrashReport ---------------------------------------------------------------------

Ref<KVBreakpadCrashReport> KVBreakpadCrashReport::initWithConfigPath(const std::string& configPath,
                                                                     const KVCrashReportErrorHandler& errorHandler) {
  // Loads a report from its configuration, or returns null when that cannot be read, copied or
  // parsed. File names found inside the configuration are reduced to their last component and
  // looked up in this folder, so a stored path cannot lead out of it. A missing minidump or extra
  // file does not fail the load; it is noted in the form's parameters.
  const std::string directory = platform::fs::deletingLastPathComponent(configPath);
  const auto configName = KVPlainReportFileName(platform::fs::lastPathComponent(configPath));
  // Tells the handler, if there is one, which configuration failed; "error_details" is present
  // only when the caller has details.
  auto report = [&](const std::string& name, const std::optional<std::string>& details = std::nullopt) {
    if (!errorHandler) return;
    auto info = platform::MutableDictionary::make();
    info->setObject(platform::str(configPath), "config_path");
    if (details) info->setObject(platform::str(*details), "error_details");
    errorHandler(name, info);
  };

  // 1. The configuration's attributes (a link is refused: it may point anywhere).
  uint64_t configSize = 0;
  int error = 0;
  // Without a plain name the lookup never runs and `error` is still 0, so the message uses EINVAL.
  if (!configName || !regularFileInFolder(directory, "", *configName, &configSize, &error)) {
    report("read config file error: " + platform::fs::errnoText(configName ? error : EINVAL));
    return nullptr;
  }
  // 2. Parse a private copy, so that a run killed while parsing leaves the original in place.
  const std::string loadingName = *configName + ".loading";
  const std::string loadingPath = platform::fs::appendPathComponent(directory, loadingName);
  // Clears a copy left by an interrupted run before a new one is written. It comes ahead of the
  // test for an empty file, so that exit leaves no old copy behind either.
  removeInFolder(directory, "", loadingName);
  if (configSize == 0) {
    report("error_breakpad_config_file_empty");
    return nullptr;
  }
  auto bytes = readInFolder(directory, "", *configName, kBreakpadMaxConfigurationBytes, &error);
  Ref<platform::Error> copyError;
  if (!bytes || !platform::fs::writeNewFile(loadingPath, *bytes, &copyError, 0600)) {
    // The details come from the write when that failed, otherwise from the errno that the read
    // stored.
    report("error_breakpad_config_file_failed_to_copy",
           copyError ? copyError->localizedDescription() : platform::fs::errnoText(error));
    return nullptr;
  }
  auto configuration = BreakpadParseConfiguration(loadingPath);
  if (!configuration) {
    removeInFolder(directory, "", loadingName);
    report("error_breakpad_config_file_failed_to_parse");
    return nullptr;
  }

  auto result = std::make_shared<KVBreakpadCrashReport>();
  result->configPath_ = configPath;
  // Upload parameters are stored under the client's prefix; the form carries them without it,
  // and they win over the client's own keys of the same name (a generated report's snapshot
  // "extra_parameters" over the handler's live file).
  const std::string_view prefix = kBreakpadUploadParameterPrefix;
  // Collected during the walk and set after it, so that the dictionary's order does not decide
  // which of two equal names wins.
  std::vector<std::pair<std::string, platform::Id>> prefixed;
  configuration->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    auto name = platform::cast<platform::String>(key);
    if (!name) return;
    // The length must exceed the prefix: a key that is just the prefix would otherwise become an
    // empty name. Such a key is stored unchanged.
    if (name->utf8().size() > prefix.size() && name->utf8().compare(0, prefix.size(), prefix) == 0) {
      prefixed.emplace_back(name->utf8().substr(prefix.size()), value);
    } else {
      result->parameters_->setObject(value, name->utf8());
    }
  });
  for (const auto& [key, value] : prefixed) result->parameters_->setObject(value, key);
  // Gives null for a missing entry and also for one that is not a string.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto value = platform::cast<platform::String>(result->parameters_->objectForKey(key));
    return value ? std::optional<std::string>(value->utf8()) : std::nullopt;
  };

  // 3. Crash time.
  const double now = nowSeconds();
  std::string timeText = secondsText(now);
  result->crashDate_ = now;
  if (auto crashTime = text("BreakpadProcessCrashTime")) {
    char* end = nullptr;
    double seconds = std::strtod(crashTime->c_str(), &end);
    // The stored time counts when a number could be read at its start and is finite; "abc" or
    // "inf" leaves the current time in place. The form then carries the original text and not a
    // reformatted number.
    if (end != crashTime->c_str() && std::isfinite(seconds)) {
      result->crashDate_ = seconds;
      timeText = *crashTime;
    }
  }
  result->parameters_->setObject(platform::str(timeText), "time");

  // 4. The minidump, beside the configuration or in "pending/". "MinidumpDir" is not followed:
  // the folder the configuration was found in is the minidump folder.
  auto id = text("MinidumpID");
  auto plainId = id ? KVPlainReportFileName(*id) : std::nullopt;
  // There are three outcomes: the dump is found and its size goes into the form; an id is given
  // but no dump is found, and the id is reported with size "-1"; or there is no id, and
  // "missing_minidump_id" is just "1".
  if (id && !id->empty()) {
    uint64_t size = 0;
    // Starts as ENOENT so that an id without a usable plain name, for which no lookup runs, is
    // reported as not found.
    int sizeError = ENOENT;
    std::string dumpName = plainId ? *plainId + ".dmp" : "";
    if (plainId && regularFileInFolder(directory, "", dumpName, &size, &sizeError)) {
      result->minidumpPath_ = platform::fs::appendPathComponent(directory, dumpName);
    } else if (plainId && regularFileInFolder(directory, kPendingFolder, dumpName, &size, &sizeError)) {
      result->minidumpPath_ =
          platform::fs::appendPathComponent(platform::fs::appendPathComponent(directory, kPendingFolder), dumpName);
    }
    if (result->minidumpPath_) {
      result->minidumpSize_ = size;
      result->parameters_->setObject(platform::str(std::to_string(size)), "minidump_size");
    } else {
      result->parameters_->setObject(platform::str("1"), "missing_minidump_file");
      result->parameters_->setObject(platform::str(*id), "missing_minidump_id");
      result->parameters_->setObject(platform::str("-1"), "minidump_size");
      result->parameters_->setObject(platform::str(platform::fs::errnoText(sizeError)), "minidump_file_attributes_error");
    }
  } else {
    result->parameters_->setObject(platform::str("1"), "missing_minidump_id");
  }

  // 5. The upload URL is the running process's choice, never the one written in the file.
  result->uploadURL_ = foundation::QMURLFromString(KVCrashUploadURL(), true);
  // Copies the records of a file into the parameters, replacing entries of the same name, and
  // skips keys that are empty or not UTF-8. True means that the file was read, even if it held no
  // records.
  auto readRecords = [&](const std::optional<std::string>& name) -> bool {
    if (!name) return false;
    auto bytes = readInFolder(directory, "", *name, kMaxReportFileBytes);
    if (!bytes) return false;
    for (auto& [key, value] : KVParseCrashRecords(*bytes)) {
      if (!key.empty() && platform::isValidUTF8(key)) result->parameters_->setObject(recordValue(value), key);
    }
    return true;
  };
  auto extra = text("extra_parameters");
  auto extraName = extra ? KVPlainReportFileName(*extra) : std::nullopt;
  if (readRecords(extraName)) {
    // Set only after a successful read, so deleteFiles leaves an extra file alone that could not
    // be read.
    result->extraParametersPath_ = platform::fs::appendPathComponent(directory, *extraName);
  } else {
    result->parameters_->setObject(platform::str("1"), "missing_extra_file");
  }
  // 6. The Sanitizer file.
  auto sanitizer = text("extra_parameters_for_sanitizer");
  auto sanitizerName = sanitizer ? KVPlainReportFileName(*sanitizer) : std::nullopt;
  // Unlike the extra file, this path is kept as soon as a name is given, so deleteFiles also
  // removes a Sanitizer file that could not be read.
  if (sanitizerName) result->sanitizerPath_ = platform::fs::appendPathComponent(directory, *sanitizerName);
  (void)readRecords(sanitizerName);

  // 7–9.
  for (const char* key : kRemovedKeys) result->parameters_->removeObjectForKey(key);
  if (!markerEventsText().empty()) result->parameters_->setObject(platform::str(markerEventsText()), "mrk_events");
  // Both times are the `now` taken at the start of the load, not the moment of sending. Set last,
  // they replace entries of the same name from the files.
  result->parameters_->setObject(platform::str(secondsText(now)), "report_upload_time");
  result->parameters_->setObject(platform::str(secondsText(now)), "clienttime");
  return result;
}

// A null value or an empty key is ignored; otherwise the value replaces an earlier one of the same
// key.
void KVBreakpadCrashReport::addParameter(const platform::Id& value, const std::string& key) {
  if (value && !key.empty()) parameters_->setObject(value, key);
}

// A report is fatal unless it says otherwise: a missing entry, or any value but the string "YES",
// counts as a crash.
bool KVBreakpadCrashReport::isFatal() const {
  auto flag = platform::cast<platform::String>(parameters_->objectForKey("is_non_fatal"));
  return !(flag && flag->utf8() == "YES");
}

// Read anew on each call and not cached. Null covers a report without a dump as well as a dump
// that cannot be read or exceeds kMaxReportFileBytes.
std::optional<std::string> KVBreakpadCrashReport::minidumpContents() const {
  if (!minidumpPath_) return std::nullopt;
  const std::string directory = platform::fs::deletingLastPathComponent(configPath_);
  auto file = locate(directory, *minidumpPath_);
  return readInFolder(file.directory, file.sub, file.name, kMaxReportFileBytes);
}

// Removes the report's own files one by one, skipping the ones the registered handler is using.
// The object stays usable afterwards, but its paths then point to nothing.
void KVBreakpadCrashReport::deleteFiles() const {
  const std::string directory = platform::fs::deletingLastPathComponent(configPath_);
  // The running process still writes into its own Sanitizer and extra-parameters files.
  std::optional<std::string> ownSanitizer, ownExtra;
  if (auto handler = KVBreakpadExceptionHandler::registered()) {
    ownSanitizer = handler->filePathForSanitizer();
    ownExtra = handler->extraParametersPath();
  }
  auto remove = [&](const std::optional<std::string>& path) {
    // Compared as text, so the handler's paths must be spelled like the ones built here for the
    // exception to apply.
    if (!path || path == ownSanitizer || path == ownExtra) return;
    auto file = locate(directory, *path);
    removeInFolder(file.directory, file.sub, file.name);
  };
  remove(configPath_);
  remove(minidumpPath_);
  remove(extraParametersPath_);
  remove(sanitizerPath_);
}

// --- Sender --------------------------------------------------------------------------------------

Ref<HTTPMultipartUpload> KVBreakpadCrashReportSender::makeUpload(const KVBreakpadCrashReport& report) {
  auto upload = std::make_shared<HTTPMultipartUpload>(report.uploadURL());
  // A dump that cannot be read or compressed is left out and the form still goes, so the
  // parameters arrive in any case.
  if (auto dump = report.minidumpContents()) {
    if (auto compressed = platform::gzipCompress(*dump)) {
      upload->addFileUploadAttachment(std::make_shared<FileUploadAttachment>(
          "minidump.dmp", "upload_file_minidump", "application/gzip", platform::dataOf(std::string_view(*compressed))));
    }
  }
  report.attachments()->enumerateKeysAndObjects([&](const platform::Id&, const platform::Id& value, bool&) {
    // Entries of any other type in the attachments are passed over.
    if (auto attachment = platform::cast<FileUploadAttachment>(value)) upload->addFileUploadAttachment(attachment);
  });
  upload->setParameters(report.parameters());
  upload->setHeaders(report.headers());
  std::string name = platform::fs::lastPathComponent(report.configPath());
  if (!name.empty()) upload->setReportName(name);
  upload->setSessionConfiguration(QMNetworkingSessionConfiguration());
  return upload;
}

// Sends one report and waits for the answer. Only status 200 without an error counts as uploaded.
// A URL that is missing or not a web URL gives false, which PendingRun::dispose treats like a
// failed upload.
bool KVBreakpadCrashReportSender::process(KVBreakpadCrashReport& report, const KVCrashReportErrorHandler&) {
  // Only a web URL: a file URL would write the body to a path instead of sending it.
  const auto& url = report.uploadURL();
  if (!url || !url->scheme() || (*url->scheme() != "https" && *url->scheme() != "http")) return false;
  auto upload = makeUpload(report);
  Ref<platform::Error> error;
  (void)upload->send(&error, kUploadTimeout);
  // Stored before the result is judged, so that the report also carries the answer of a failed
  // upload.
  report.setResponse(upload->response());
  return !error && upload->response() && upload->response()->statusCode() == 200;
}

// --- Processing ---------------------------------------------------------------------------------

KVCrashRetention KVCrashRetention::current() {
  // By default failed uploads are not kept. The count of 10 and the 24 hours then matter only in a
  // run with both deduplication and retry, as dispose returns earlier in the other cases.
  auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
  KVCrashRetention retention;
  retention.keepUploadFailReports = configs->getBool_XStackIncompatibleButUsedAcrossKVAndQM(
      "ios_breakpad_crash_uploading.keep_upload_fail_reports", false);
  retention.maxSaveReportsCount = configs->getInt64_XStackIncompatibleButUsedAcrossKVAndQM(
      "ios_breakpad_crash_uploading.max_save_reports_count", 10);
  retention.reportDeletionTimeInHours = configs->getInt64_XStackIncompatibleButUsedAcrossKVAndQM(
      "ios_breakpad_crash_uploading.report_deletion_time_in_hrs", 24);
  return retention;
}

namespace {

/// Background completions decide one at a time, and outcomes are read under it.
platform::Mutex& decisionMutex() {
  static platform::Mutex mutex;
  return mutex;
}

/// One processing run: what deciding a report's fate needs. Background uploads decide when their
/// task completes, so the run outlives the call that started it.
struct PendingRun {
  std::string directory;
  KVCrashRetention retention;
  bool dedup = false;
  bool retry = false;
  double now = 0;
  Ref<KVBreakpadCrashReport> newestFatal;
  std::shared_ptr<KVPendingReportsOutcome> outcome = std::make_shared<KVPendingReportsOutcome>();

  // Null when no regular file of that name exists. No error handler is passed, so a kept report
  // that cannot be loaded is not reported as an error.
  Ref<KVBreakpadCrashReport> loadLast() const {
    uint64_t size = 0;
    int error = 0;
    if (!regularFileInFolder(directory, "", kLastExceptionName, &size, &error)) return nullptr;
    return KVBreakpadCrashReport::initWithConfigPath(platform::fs::appendPathComponent(directory, kLastExceptionName),
                                                     nullptr);
  }

  /// Deletes, keeps as the last exception, or keeps for a retry the report whose upload ended.
  void dispose(const Ref<KVBreakpadCrashReport>& report, bool uploaded, int64_t fatalCount) {
    // Held to the end: loading, deleting and renaming the last exception must not interleave with
    // another completion that handles the same name.
    platform::MutexLock lock(decisionMutex());
    if (uploaded) ++outcome->uploaded;
    const std::string configName = platform::fs::lastPathComponent(report->configPath());
    // Neither keeping nor deduplicating: whether or not the upload succeeded, only the newest
    // fatal report of the run may survive, as the last exception. The others are deleted at once.
    if (!retention.keepUploadFailReports && !dedup) {
      if (report != newestFatal) {
        report->deleteFiles();
        return;
      }
      auto last = loadLast();
      if (last && last->crashDate() > report->crashDate()) return;  // the kept one is newer
      // Must come before the rename. Afterwards the same path would name the new configuration,
      // and this call would delete it.
      if (last) last->deleteFiles();
      // Only the configuration changes its name. Its minidump keeps its own and is found again
      // through the "MinidumpID" inside. The outcome records the old name, and only when the
      // rename worked.
      if (Folder(directory, "").handle().renameEntry(configName, kLastExceptionName)) {
        outcome->last = configName;
      }
      return;
    }
    // Deduplication without retry gives each report a single attempt, so it is deleted even when
    // the upload failed.
    if (!retention.keepUploadFailReports && dedup && !retry) {
      report->deleteFiles();
      return;
    }
    // Reached when failed reports are kept, or with deduplication and retry together. A crash at
    // 1000000 seen at 1086400 is 24 hours old and, with a limit of 24, is deleted, since reaching
    // the limit is enough.
    const double ageHours = (now - report->crashDate()) / 3600.0;
    // `fatalCount` is the report's position among the run's fatal ones, uploaded ones included.
    // With a limit of 10 the ninth can still be kept, while the tenth and later ones are deleted.
    if (uploaded || ageHours >= static_cast<double>(retention.reportDeletionTimeInHours) || !report->isFatal() ||
        fatalCount >= retention.maxSaveReportsCount) {
      report->deleteFiles();
      return;
    }
    // "abc" becomes "pendingabc"; a name that already starts with "pending" is left alone, so
    // repeated failures do not lengthen it.
    if (configName.rfind("pending", 0) != 0) {
      (void)Folder(directory, "").handle().renameEntry(configName, "pending" + configName);
    }
  }
};

constexpr int32_t kBackgroundUploadMarker = 876544002;
constexpr int32_t kBackgroundUploadInstance = 0x626b7064;

// Counts the uploads that have been started and not yet decided, across all runs of the process;
// KVWaitForBackgroundCrashUploads waits on it.
const platform::dispatch::GroupPtr& backgroundUploads() {
  static const platform::dispatch::GroupPtr group = platform::dispatch::Group::create();
  return group;
}

}  // namespace

namespace {

constexpr const char* kAppExitUploaderIdentifier = "com.koru.app.exit.report.uploader";

/// The app-exit uploader's background session, made once per process, with the limits of the
/// networking sessions.
const Ref<platform::URLSession>& appExitUploaderSession() {
  // Held through a pointer that is never deleted, so no static destructor releases the session at
  // exit while an upload may still complete.
  static const auto* session = new Ref<platform::URLSession>([] {
    // The answer cap stays the transfer layer's default, as it always was for this session.
    auto group = foundation::KORUAppGroupCreate("app");
    return platform::URLSession::completionSession(platform::URLSessionConfiguration::backgroundUploadConfiguration(
        kAppExitUploaderIdentifier, group ? group->identifier() : std::string(),
        platform::URLSessionConfiguration{}.maximumResponseBytes));
  }());
  return *session;
}

}  // namespace

// Builds the same form as process(), hands it to the background session as a file and returns
// without waiting. `completion` runs only once a task has ended. On each early return below it is
// not called, so the report is not disposed of and its files stay.
void KVBreakpadCrashReportSender::processInBackground(const Ref<KVBreakpadCrashReport>& report,
                                                      std::function<void(bool uploaded)> completion) {
  platform::URLRequest request = makeUpload(*report)->urlRequestWithTimeoutInterval(kUploadTimeout);
  const auto& url = report->uploadURL();
  if (!url || !url->scheme() || (*url->scheme() != "https" && *url->scheme() != "http") || !request.httpBody) return;
  // The body goes through a new file, as the uploader of a session that outlives the process
  // takes it. When it cannot be written nothing is sent and the report stays for the next run.
  const std::string path = platform::fs::appendPathComponent(platform::fs::temporaryDirectory(), platform::newUUIDString());
  // A reference into the request's body, valid only as long as the request holds that data.
  const auto& body = request.httpBody->bytes();
  if (!platform::fs::writeNewFile(path, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                  nullptr, 0600)) {
    return;
  }
  auto logger = halvern::perflogger::mrkSharedLogger(kMRKSharedLoggerSelector);
  if (logger->markerStart(kBackgroundUploadMarker, kBackgroundUploadInstance, -1)) {
    logger->markerAnnotate(kBackgroundUploadMarker, "event_type", "breakpad", kBackgroundUploadInstance);
    logger->markerAnnotate(kBackgroundUploadMarker, "config_source", "breakpad", kBackgroundUploadInstance);
    logger->markerAnnotate(kBackgroundUploadMarker, "body_length", static_cast<int64_t>(body.size()),
                           kBackgroundUploadInstance);
    logger->markerAnnotate(kBackgroundUploadMarker, "session_type", "background", kBackgroundUploadInstance);
  }
  // The file carries the body from here on, so the copy in memory is dropped. `body` refers to
  // that copy and must not be read after this line.
  request.httpBody = nullptr;
  const auto& group = backgroundUploads();
  // Entered before the task exists, so that a waiter cannot miss a quick completion. Each enter
  // needs exactly one leave: in `done`, or below when no task was made.
  group->enter();
  // The report and its files stay until the server has answered: only then is its fate decided
  // (not a 200 recorded when the task is handed over), and a process that ends first leaves it
  // for the next run.
  auto done = [report, logger, completion = std::move(completion), group](
                  const Ref<platform::Data>&, const Ref<platform::URLResponse>& response, const Ref<platform::Error>& error) {
    auto http = platform::cast<platform::HTTPURLResponse>(response);
    // An answer that is missing or not HTTP is recorded as status 0.
    const long long status = http ? http->statusCode() : 0;
    report->setResponse(http);
    logger->markerAnnotate(kBackgroundUploadMarker, "error_code", static_cast<int64_t>(error ? error->code() : 0),
                           kBackgroundUploadInstance);
    logger->markerAnnotate(kBackgroundUploadMarker, "status_code", static_cast<int64_t>(status),
                           kBackgroundUploadInstance);
    // The marker accepts the whole 2xx range, the report's fate only 200: an answer of 204 ends
    // the marker with 2, yet the completion is told false.
    logger->markerEnd(kBackgroundUploadMarker, !error && status >= 200 && status <= 299 ? 2 : 3,
                      kBackgroundUploadInstance, -1);
    // Runs before the leave, so whoever waits on the group finds the report's fate already
    // decided.
    completion(!error && status == 200);
    group->leave();
  };
  Ref<platform::Error> error;
  auto task = appExitUploaderSession()->uploadTaskWithRequest(std::move(request), path, std::move(done), &error);
  (void)platform::fs::removeItem(path);  // the task read the body when it was made
  // Without a task there is nothing to wait for: the group is left here, and the report remains
  // for a later run.
  if (!task) {
    group->leave();
    return;
  }
  // A session task is created suspended; nothing is sent before this call.
  task->resume();
}

// Copies the outcome under the lock that dispose holds while changing it. With background uploads
// the shared object may still change after KVProcessPendingCrashReports has returned it.
KVPendingReportsOutcome KVPendingReportsSnapshot(const std::shared_ptr<KVPendingReportsOutcome>& outcome) {
  platform::MutexLock lock(decisionMutex());
  return *outcome;
}

bool KVWaitForBackgroundCrashUploads(uint64_t timeoutNanos) { return backgroundUploads()->wait(timeoutNanos); }

bool KVCrashBackgroundUploadsEnabled() {
  // Either switch is enough. The answer is fixed at the first call, so a later change of
  // configuration takes effect in the next process.
  static const bool enabled = [] {
    auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
    return configs->getBool_XStackIncompatibleButUsedAcrossKVAndQM("qm_logging_parity.bp_bg_url_session_enabled", false) ||
           configs->getBool_XStackIncompatibleButUsedAcrossKVAndQM("ios_fare_breakpad.use_bg_url_session_for_bp_uploads",
                                                                  false);
  }();
  return enabled;
}

// Loads all listed reports first, then uploads them one by one and lets PendingRun::dispose decide
// each one's fate. The returned outcome is never null, even when there was nothing to do. In
// background mode it is returned while uploads may still be running, so read it through
// KVPendingReportsSnapshot.
std::shared_ptr<KVPendingReportsOutcome> KVProcessPendingCrashReports(KVBreakpadExceptionHandler* handler,
                                                                      KVBreakpadCrashReportSender& sender,
                                                                      const KVCrashRetention& retention,
                                                                      const KVCrashReportErrorHandler& errorHandler,
                                                                      double now, bool background) {
  auto run = std::make_shared<PendingRun>();
  if (!handler) return run->outcome;
  run->directory = KVCrashMinidumpDirectory();
  run->retention = retention;
  run->dedup = handler->exceptionDedup();
  run->retry = handler->shouldRetryUpload();
  run->now = now;
  const std::string& directory = run->directory;
  std::vector<std::string> names = BreakpadCrashReportsToUpload(handler->client());
  if (directory.empty() || names.empty()) return run->outcome;

  (void)mrkMarkerStartOnSharedLogger(kMRKSharedLoggerSelector, kPendingReportsMarker, kPendingReportsInstance);

  std::vector<Ref<KVBreakpadCrashReport>> reports;
  // Loading is completed before the first upload because dispose compares each report with
  // `newestFatal`, which is known only once all have been seen.
  for (const auto& listed : names) {
    auto name = KVPlainReportFileName(listed);
    if (!name) continue;
    auto report = KVBreakpadCrashReport::initWithConfigPath(platform::fs::appendPathComponent(directory, *name),
                                                            errorHandler);
    if (!report) {
      // A configuration that cannot be loaded is removed, so that it does not fail again on each
      // run.
      removeInFolder(directory, "", *name);
      continue;
    }
    // A strict comparison: of two fatal reports with the same crash time, the one listed first
    // stays the newest.
    if (report->isFatal() && (!run->newestFatal || report->crashDate() > run->newestFatal->crashDate())) {
      run->newestFatal = report;
    }
    reports.push_back(report);
  }
  // Fatal reports go first and so are sent before the non-fatal ones. The stable sort keeps the
  // listed order within both groups, which fixes the position that dispose checks against the
  // limit.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const auto& a, const auto& b) { return a->isFatal() && !b->isFatal(); });

  // These modes keep no last exception, so one left by a run in the other mode is cleared before
  // the uploads start.
  if (retention.keepUploadFailReports || run->dedup) {
    if (auto last = run->loadLast()) last->deleteFiles();
  }

  int64_t fatalCount = 0;
  for (const auto& report : reports) {
    if (report->isFatal()) ++fatalCount;
    if (background) {
      // The callback owns the run and the report, which keeps both alive until the upload ends.
      // `fatalCount` is captured by value: the decision needs the position of this report, not the
      // final total.
      sender.processInBackground(report, [run, report, fatalCount](bool uploaded) {
        run->dispose(report, uploaded, fatalCount);
      });
    } else {
      // The upload is an argument of the call, so it has finished before dispose runs and takes
      // its lock; the lock is not held during the transfer.
      run->dispose(report, sender.process(*report, errorHandler), fatalCount);
    }
  }

  // Background uploads are counted as they complete; the marker tells whether any direct one got
  // through.
  int64_t uploaded = 0;
  {
    // Needed even here, as background completions of this run may already be changing the same
    // outcome on other threads.
    platform::MutexLock lock(decisionMutex());
    uploaded = run->outcome->uploaded;
    run->outcome->fatal = fatalCount;
  }
  // Ends with 2 when at least one upload had succeeded by now. A run whose background uploads are
  // all still under way ends with 3.
  mrkMarkerEndOnSharedLogger(kMRKSharedLoggerSelector, kPendingReportsMarker, kPendingReportsInstance,
                             uploaded > 0 ? 2 : 3);
  auto defaults = platform::UserDefaults::standard();
  defaults->setInteger(handler->generatedStackTraces(), KVBreakpadExceptionHandler::kGeneratedStackTracesCountKey);
  (void)defaults->synchronize();
  return run->outcome;
}

void KVProcessPendingCrashReportsEntry(const Ref<KVBreakpadExceptionHandler>& handler,
                                       const Ref<KVBreakpadCrashReportSender>& sender,
                                       const std::function<void(int64_t)>& completion,
                                       const KVCrashReportErrorHandler& errorHandler) {
  // Without a handler or a sender nothing runs, and `completion` is not called either.
  if (!handler || !sender) return;
  auto outcome = KVProcessPendingCrashReports(handler.get(), *sender, KVCrashRetention::current(), errorHandler,
                                              nowSeconds(), KVCrashBackgroundUploadsEnabled());
  // Passes the number of fatal reports found, not of those uploaded. It does not wait for
  // background uploads.
  if (completion) completion(outcome->fatal);
}

void KVBreakpadExceptionHandler::send() {
  // The block holds a strong reference, so the handler lives until the queued work has run, even
  // if its last other owner lets go.
  auto self = std::static_pointer_cast<KVBreakpadExceptionHandler>(this->self());
  platform::dispatch::globalQueue()->async([self] {
    KVProcessPendingCrashReportsEntry(self, std::make_shared<KVBreakpadCrashReportSender>(), nullptr, nullptr);
  });
}

void QMExtensionExceptionHandler::process(const Ref<KVBreakpadCrashReportSender>& logger) const {
  // Copied to a local so that the block owns the handler itself and does not reach through `this`,
  // which may be gone by then.
  auto handler = handler_;
  platform::dispatch::globalQueue()->async([handler, logger] {
    KVProcessPendingCrashReportsEntry(handler, logger, nullptr, nullptr);
  });
}

// Loads the kept last exception anew on each call. Null when there is no report folder, when
// nothing has been kept, or when the kept configuration cannot be loaded.
Ref<KVBreakpadCrashReport> KVBreakpadExceptionHandler::latestBreakpadCrashReport() const {
  const std::string& directory = KVCrashMinidumpDirectory();
  if (directory.empty()) return nullptr;
  return KVBreakpadCrashReport::initWithConfigPath(platform::fs::appendPathComponent(directory, kLastExceptionName),
                                                   nullptr);
}
