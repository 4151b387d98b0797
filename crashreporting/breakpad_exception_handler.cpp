// The crash-reporting client's wrapper (breakpad_exception_handler.h).
#include "crashreporting/breakpad_exception_handler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>

#include "analytics/reliability_store.h"
#include "analytics/session_id.h"
#include "crashreporting/crash_files.h"
#include "foundation/process_environment.h"
#include "perfmarkers/crash_signal_handlers.h"
#include "platform/app/bundle.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/process/diagnostics.h"
#include "platform/process/process_exit.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/startup_configs.h"

using platform::Ref;

namespace {

constexpr const char* kSessionIdDidChange = "KVAppSessionIDDidChangeNotification";
constexpr const char* kExtraParametersKey = "extra_parameters";
constexpr const char* kExtraFilePrefix = "Extra-";
// An upload key shares a 255-byte limit with this prefix, so a key of up to 225 bytes can be a
// client upload parameter and one of 226 bytes has to go to the extra file.
constexpr size_t kUploadPrefixBytes = 30;  // "BreakpadServerParameterPrefix_"
constexpr size_t kMaxTemplateBytes = 767;

// The process's one registered handler; its mutex also serialises the annotation entry point.
platform::Mutex gRegistrationMutex;
// This reference is set once, as the last act of a successful start on the client route, and is
// not cleared afterwards. The handler therefore stays alive for the rest of the process once it is
// registered.
Ref<KVBreakpadExceptionHandler> gRegistered KV_GUARDED_BY(gRegistrationMutex);

// The crash filter's functions, read once when the client is made: the filter runs in signal
// context, where no lookup should happen.
std::span<const FunctionRecord> gFilterRecords;

// Asks the recorded functions in order. The first false answer decides and the remaining functions
// are not called; if there are no usable records the result is true. A function index of -1 marks
// an empty slot and is skipped.
bool crashFilter(int signal, int code, long threadId, void*) {
  using Filter = bool(int, int, long);
  for (const FunctionRecord& record : gFilterRecords) {
    if (record.function == -1) continue;
    if (!XPluginsInvokeFunctionIndex<Filter>(record.function, signal, code, threadId)) return false;
  }
  return true;
}

// Crash reporting keeps going without the perfmarkers' in-progress marker: the client touches its
// own before it writes, so this object only says "go on" and writes nothing.
int leaveMarkerToClient(const perfmarkers::CrashExceptionHandler&) { return 0; }
const perfmarkers::CrashExceptionHandler kSignalRecordHandler{&leaveMarkerToClient, nullptr, nullptr};

// Returns -1 both for an empty list and for a first record that holds no function, so callers need
// just one test before invoking the index.
int32_t firstFunction(std::span<const FunctionRecord> records) {
  return records.empty() ? -1 : records.front().function;
}

std::string currentSessionId() { return QMAnalyticsFoASessionIds::shared().sessionId(); }

// Only the presence of the variable counts: one set to nothing still gives true.
bool environmentSet(const char* name) { return std::getenv(name) != nullptr; }

// Builds one record as key, decimal byte length and value, each ended by a newline. Key "a" with
// value "hello" becomes "a\n5\nhello\n". The length lets a value contain newlines, but a key must
// not, because the first newline ends it. The extra 24 bytes reserved cover the three newlines and
// up to 20 digits.
std::string recordText(std::string_view key, std::string_view value) {
  char length[24];
  std::snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(value.size()));
  std::string text;
  text.reserve(key.size() + value.size() + 24);
  text.append(key).append("\n").append(length).append("\n").append(value).append("\n");
  return text;
}

// Replaces the file at `path` by `records` through an atomic write (a temporary file renamed over
// it), so a crash in the middle leaves the old or the new file, never half of one; the temporary
// file of a rewrite killed midway is removed by the next one.
bool rewriteRecords(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string text;
  for (const auto& [key, value] : records) text += recordText(key, value);
  (void)platform::fs::removeAbandonedTemporaryFiles(path);
  return platform::fs::writeFile(path, text, true, nullptr, 0600, platform::fs::WriteSync::deferred);
}

// A few hundred key and value records of at most 767 bytes each; a larger file is refused.
constexpr uint64_t kMaxRecordsFileBytes = 4 << 20;

// The records a rewrite of `path` starts from: none for a file that is not there, nullopt for one
// that is there but cannot be read (a rewrite from nothing would drop every other record).
std::optional<std::vector<std::pair<std::string, std::string>>> recordsToRewrite(const std::string& path) {
  platform::Ref<platform::Error> readError;
  auto bytes = platform::fs::readFile(
      path, {.maxBytes = kMaxRecordsFileBytes, .finalLink = platform::fs::FinalLink::refuse}, &readError);
  // The parser stops at the first malformed record, so a rewrite that starts from a file with a
  // torn tail keeps the intact records before it and drops the rest.
  if (bytes) return KVParseCrashRecords(*bytes);
  // Only a missing file counts as empty. Every other failure is reported and gives nullopt, which
  // the callers take as an order to leave the file alone.
  if (readError && readError->code() == ENOENT) return std::vector<std::pair<std::string, std::string>>{};
  platform::reportRefusedRead(path, readError);
  return std::nullopt;
}

}  // namespace

// --- Records and the checked copy -------------------------------------------------------------

bool KVAppendCrashRecord(const std::string& path, std::string_view key, std::string_view value) {
  // 0600: the values are what the user did; no one else on the device may read them.
  int fd = platform::fileOps().open(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                    0600);
  if (fd < 0) return false;
  bool ok = platform::fs::writeDescriptor(fd, recordText(key, value));
  // The close comes first in the expression so that the descriptor is released even when the write
  // failed; the append counts as done only if both succeeded.
  return platform::fs::closeDescriptor(fd) && ok;
}

// A missing file and an unreadable one look the same here, which is fine for lookups. Code that
// writes the records back must use recordsToRewrite instead, since it keeps the two cases apart.
std::vector<std::pair<std::string, std::string>> KVReadCrashRecords(const std::string& path) {
  return recordsToRewrite(path).value_or(std::vector<std::pair<std::string, std::string>>{});
}

// Reads what recordText writes and returns the records up to the first one that does not parse.
// For "a\n5\nhello\n" the key is "a", the length is 5, byte 5 of "hello\n" is the closing newline,
// and nothing is left over. Repeated keys are all returned, in file order.
std::vector<std::pair<std::string, std::string>> KVParseCrashRecords(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> records;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    size_t keyEnd = rest.find('\n');
    if (keyEnd == std::string_view::npos) break;
    std::string_view key = rest.substr(0, keyEnd);
    std::string_view afterKey = rest.substr(keyEnd + 1);
    size_t lengthEnd = afterKey.find('\n');
    // Nineteen digits at most keeps the sum below from overflowing: 9,999,999,999,999,999,999
    // still fits in 64 unsigned bits, while some 20-digit numbers do not.
    if (lengthEnd == std::string_view::npos || lengthEnd == 0 || lengthEnd > 19) break;
    uint64_t length = 0;
    bool digits = true;
    for (char c : afterKey.substr(0, lengthEnd)) {
      if (c < '0' || c > '9') digits = false;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    std::string_view afterLength = afterKey.substr(lengthEnd + 1);
    // The length is compared with the remaining size before it is used as an index. It must be
    // strictly smaller because the closing newline follows the value: an empty value leaves "\n",
    // where 0 < 1 holds and byte 0 is the newline.
    if (!digits || length >= afterLength.size() || afterLength[length] != '\n') break;
    records.emplace_back(std::string(key), std::string(afterLength.substr(0, length)));
    rest = afterLength.substr(length + 1);
  }
  return records;
}

// Copies exactly n bytes or ends the process; it does not truncate. A size equal to the
// destination's is accepted, and a null pointer aborts even when n is 0.
void KVCheckedCopy(void* destination, size_t destinationSize, const void* source, size_t n) {
  // The byte count passed to write is what snprintf returns, so a message has to fit in this
  // buffer. The longer one takes 138 bytes with two 20-digit sizes; check that sum again when
  // changing the text.
  char line[160];
  if (destination == nullptr || source == nullptr) {
    int length = std::snprintf(line, sizeof line, "[err] Aborting due to unexpected null pointer in: %s\n",
                               "checked_memcpy");
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(length));
    std::abort();
  }
  if (n > destinationSize) {
    int length = std::snprintf(line, sizeof line,
                               "[err] Aborting due to potential buffer overflow, writing size %zu to destination "
                               "%zu in: %s\n",
                               n, destinationSize, "checked_memcpy");
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(length));
    std::abort();
  }
  std::memcpy(destination, source, n);
}

// Tells the first declared listener about the status and reason, then ends the process. With
// runExitHandlers the exit goes through platform::exitProcess; otherwise _exit leaves at once,
// without atexit handlers or flushing of stdio buffers.
void KVCrashTerminationRoutine(int status, const char* reason, bool runExitHandlers) {
  using Listener = void(int, const char*);
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x7EDE5DCB);
  if (!records.empty()) XPluginsInvokeFunctionIndex<Listener>(records.front().function, status, reason);
  if (runExitHandlers) platform::exitProcess(status);
  ::_exit(status);
}

// --- Creation ---------------------------------------------------------------------------------

Ref<KVBreakpadExceptionHandler> KVBreakpadExceptionHandler::registered() {
  // The reference is copied while the lock is held, so the caller owns its own share. It stays
  // null until start has finished on the client route.
  platform::MutexLock lock(gRegistrationMutex);
  return gRegistered;
}

// The object is made as a shared pointer first and started afterwards, because start hands out
// shared_from_this, which does not work inside a constructor. A failed start drops the object and
// the caller gets null.
Ref<KVBreakpadExceptionHandler> KVBreakpadExceptionHandler::create(const platform::Dictionary& parameters) {
  auto handler = std::make_shared<KVBreakpadExceptionHandler>();
  if (!handler->start(parameters)) return nullptr;
  return handler;
}

// The answer comes from the first declared switch function and is asked again on each call. With
// no function declared it is false, which selects the in-process client.
bool KVBreakpadExceptionHandler::crashpadEnabled() const {
  using Switch = bool(const KVBreakpadExceptionHandler&);
  int32_t function = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x7912AEA6));
  return function != -1 && XPluginsInvokeFunctionIndex<Switch>(function, *this);
}

// Builds the configuration, then takes one of two routes: handing everything to the other client,
// or creating the in-process one. On the second route both failing returns come before the
// observer, signal handlers and callbacks are installed, so nothing has to be undone.
bool KVBreakpadExceptionHandler::start(const platform::Dictionary& parameters) {
  using MetadataProvider = Ref<platform::Dictionary>(const KVBreakpadExceptionHandler&);
  const std::string& directory = KVCrashMinidumpDirectory();
  const std::string url = KVCrashUploadURL();

  auto configuration = platform::MutableDictionary::make();
  // The bundle's own entries are copied first, so the values set below win wherever a key appears
  // in both.
  if (auto info = platform::Bundle::mainBundle()->infoDictionary()) {
    info->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      configuration->setObject(value, key);
    });
  }
  configuration->setObject(platform::str(url), "BreakpadURL");
  configuration->setObject(platform::str(directory), "BreakpadMinidumpLocation");
  if (!directory.empty()) {
    // The folder is a sibling of the minidump directory: for "/a/dumps" it is "/a/pendingCrashes".
    // Its path is announced only once the directory could be created.
    std::string pending = platform::fs::appendPathComponent(platform::fs::deletingLastPathComponent(directory),
                                                            "pendingCrashes");
    if (platform::fs::createDirectory(pending, true, nullptr, 0700)) KVCrashSetPendingCrashesDirectory(pending);
  }
  configuration->setObject(platform::boolean(true), "BreakpadInProcess");
  configuration->setObject(platform::str(foundation::KVBuildRevision()), "BreakpadVersion");

  if (crashpadEnabled()) {
    // The other client starts from its own socket; this handler only forwards annotations to it.
    using Start = void(const platform::Dictionary&, const std::string&);
    using Update = void(const std::string&, const std::string&);
    auto crashpad = platform::MutableDictionary::make();
    for (const char* key : {"CFBundleName", "CFBundleVersion"}) {
      if (auto value = configuration->objectForKey(key)) crashpad->setObject(value, key);
    }
    crashpad->setObject(platform::str("crashpad"), "exception_handler_library");
    crashpad->setObject(platform::str(KVCurrentLifecycleSessionId()), "lifecycle_process_id");
    crashpad->setObject(platform::str(url), "BreakpadURL");
    for (const char* key : {"BreakpadServerParameterPrefix_enable_extra_mach_exceptions",
                            "BreakpadServerParameterPrefix_enable_extra_unix_signals",
                            "BreakpadServerParameterPrefix_enable_exit_on_sigterm",
                            "BreakpadServerParameterPrefix_enable_stack_overflow_checks"}) {
      crashpad->setObject(platform::str("NO"), key);
    }
    auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x7D55CC36);
    if (!records.empty() && records.front().second != -1) {
      int32_t update = records.front().second;
      // The callback captures just the function index, not this handler, and reads the session id
      // when the notification arrives, so it forwards the current id.
      sessionObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
          kSessionIdDidChange, nullptr, nullptr, [update](const platform::Notification&) {
            XPluginsInvokeFunctionIndex<Update>(update, std::string("session_id"), currentSessionId());
          });
      observingSession_ = true;
    }
    for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x2FAD41EC)) {
      if (record.function == -1) continue;
      if (auto extra = XPluginsInvokeFunctionIndex<MetadataProvider>(record.function, *this)) {
        extra->enumerateKeysAndObjects(
            [&](const platform::Id& key, const platform::Id& value, bool&) { crashpad->setObject(value, key); });
      }
    }
    // The caller's pairs are copied last and so override the defaults and the providers' values
    // under the same key. Pairs that are not string to string are left out.
    parameters.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      if (platform::cast<platform::String>(key) && platform::cast<platform::String>(value)) crashpad->setObject(value, key);
    });
    hadCrashesOnStartup_ = crashReportCount() > 0;
    if (!records.empty() && records.front().first != -1) {
      XPluginsInvokeFunctionIndex<Start>(records.front().first, *crashpad, directory);
    }
    return true;
  }

  auto startup = KVRezadiVuzizuStartupConfigs::getInstance();
  const std::pair<const char*, const char*> switches[] = {
      {"chit_breakpad_exception_and_signal_handling.enable_extra_mach_exceptions",
       "BreakpadServerParameterPrefix_enable_extra_mach_exceptions"},
      {"chit_breakpad_exception_and_signal_handling.enable_extra_unix_signals",
       "BreakpadServerParameterPrefix_enable_extra_unix_signals"},
      {"chit_breakpad_exception_and_signal_handling.exit_on_sigterm",
       "BreakpadServerParameterPrefix_enable_exit_on_sigterm"},
      {"qm_ios_termination_accuracy_improvements.enable_stack_overflow_checks",
       "BreakpadServerParameterPrefix_enable_stack_overflow_checks"},
  };
  // With no startup configuration instance each switch is written as "NO". The values must be in
  // place before BreakpadCreate receives the configuration below.
  for (const auto& [name, key] : switches) {
    bool on = startup && startup->getBool_XStackIncompatibleButUsedAcrossKVAndQM(name, false);
    configuration->setObject(platform::str(on ? "YES" : "NO"), key);
  }

  if (environmentSet("KV_DISABLE_BREAKPAD")) return false;
  // An early check, made before a client exists. Its lock is released again on return, so the test
  // is repeated under the mutex when the handler is finally registered.
  if (registered()) {
    // The client's signal handlers and annotation table are process-wide: a second client would
    // take them from the first, and the reports of both would be wrong.
    std::fputs("KVBreakpadExceptionHandler: a crash handler is already registered in this process\n", stderr);
    std::abort();
  }

  client_ = BreakpadCreate(*configuration);
  if (client_ == nullptr) return false;

  BreakpadAddUploadParameter(client_, "lifecycle_process_id", KVCurrentLifecycleSessionId());
  // The id is set once directly because the observer below reacts only to later changes.
  BreakpadSetSessionId(client_, currentSessionId());
  {
    // The callback holds the client reference rather than this handler, so the observer neither
    // keeps the handler alive nor reaches into a destroyed one.
    BreakpadRef client = client_;
    sessionObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kSessionIdDidChange, nullptr, nullptr,
        [client](const platform::Notification&) { BreakpadSetSessionId(client, currentSessionId()); });
    observingSession_ = true;
  }
  // The signal records name the signal that ended a session, beside the client's reports. For the
  // signals the client handles, its handler writes the record first (one handler per signal);
  // the others get the marker engine's own handlers.
  perfmarkers::CrashSignalHandlerOptions signalOptions;
  signalOptions.minidumpDirectory = directory;
  // The options carry a pointer, so the object lives at namespace scope and outlasts this function
  // and its local options.
  signalOptions.exceptionHandler = &kSignalRecordHandler;
  signalOptions.handledByCrashReporter = &BreakpadHandlesSignal;
  BreakpadSetSignalWork(&perfmarkers::crashSignalWork);
  if (perfmarkers::installCrashSignalHandlers(signalOptions)) {
    perfmarkers::followSessionIdForSignalRecords([]() -> std::optional<std::string> { return currentSessionId(); });
  }

  // Must be filled before the filter is set on the next line, since a crash may call crashFilter
  // from then on. The span does not own the records; their storage has to stay in place for the
  // life of the process.
  gFilterRecords = socketRecordsIfDeclared<FunctionRecord>(0x4B008459);
  BreakpadSetFilterCallback(client_, &crashFilter, nullptr);
  BreakpadSetTerminationRoutine(client_, &KVCrashTerminationRoutine);

  // The reports waiting now, looked up once for the pruning, the new snapshot and the start-up
  // count below: nothing in between writes a report.
  // The folder is the client's (made by BreakpadCreate from this path): its one listing serves
  // the pruning too.
  std::vector<std::string> listing;
  const bool reportsWaiting = !BreakpadCrashReportsToUpload(client_, &listing).empty();
  // A short-lived process (one push each) ends before its scheduled pruning runs: old files are
  // pruned now as well, so they cannot pile up over many runs.
  if (!directory.empty() && !reportsWaiting) pruneExtraFiles(directory, maximumExtraFileCount_, "", &listing);
  if (!directory.empty()) removeAbandonedExtraTemporaries(directory, listing);
  // Passing the earlier answer saves a second lookup of the waiting reports. Storing the path
  // under this key is what makes extraParametersPath return it; until then large values have no
  // file to go to.
  if (auto extra = createExtraParametersFile(reportsWaiting)) BreakpadSetKeyValue(client_, kExtraParametersKey, *extra);
  if (auto sanitizer = filePathForSanitizer()) BreakpadSetKeyValue(client_, "extra_parameters_for_sanitizer", *sanitizer);

  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x2FAD41EC)) {
    if (record.function == -1) continue;
    if (auto extra = XPluginsInvokeFunctionIndex<MetadataProvider>(record.function, *this)) {
      extra->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
        auto k = platform::cast<platform::String>(key);
        auto v = platform::cast<platform::String>(value);
        // These pairs enter the client's table under their own names, without the upload prefix,
        // so annotations() does not list them. Only string pairs are taken.
        if (k && v) BreakpadSetKeyValue(client_, k->utf8(), v->utf8());
      });
    }
  }
  {
    using SanitizerFactory = BreakpadParameterSanitizer();
    using CallbackFactory = BreakpadExceptionHandlerCallback();
    int32_t function = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x7438B09E));
    if (function != -1) {
      // The declared function is a factory: it is called once here, and the callback it returns is
      // what the client gets. A null result leaves the client's setting untouched; the two blocks
      // below work the same way.
      if (auto sanitizer = XPluginsInvokeFunctionIndex<SanitizerFactory>(function)) SetCrashTimeParameterSanitizer(client_, sanitizer);
    }
    function = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x55B928F8));
    if (function != -1) {
      if (auto pre = XPluginsInvokeFunctionIndex<CallbackFactory>(function)) BreakpadSetPreExceptionHandlerCallback(client_, pre);
    }
    function = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x768F8B9F));
    if (function != -1) {
      if (auto post = XPluginsInvokeFunctionIndex<CallbackFactory>(function)) BreakpadSetPostExceptionHandlerCallback(client_, post);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> annotations;
  parameters.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    auto k = platform::cast<platform::String>(key);
    auto v = platform::cast<platform::String>(value);
    // A string key with a value of another type is passed on as nullopt, which removes the
    // annotation of that name instead of storing a converted value.
    if (k) annotations.emplace_back(k->utf8(), v ? std::optional<std::string>(v->utf8()) : std::nullopt);
  });
  setExceptionInfoStrings(annotations);
  hadCrashesOnStartup_ = reportsWaiting;
  {
    // Another thread may have registered a handler since the first check, so the test and the
    // assignment happen under one lock. Registering after the other set-up means KVCrashAnnotate
    // cannot reach a handler whose client is not yet ready.
    platform::MutexLock lock(gRegistrationMutex);
    if (gRegistered) {
      std::fputs("KVBreakpadExceptionHandler: a crash handler is already registered in this process\n", stderr);
      std::abort();
    }
    gRegistered = std::static_pointer_cast<KVBreakpadExceptionHandler>(shared_from_this());
  }
  // Applies to snapshots created from now on. The pruning scheduled during this start has already
  // captured the value held before.
  maximumExtraFileCount_ = 10;
  return true;
}

KVBreakpadExceptionHandler::~KVBreakpadExceptionHandler() {
  // Without this the notification centre would keep calling back for a handler that is gone. The
  // flag is needed because a start that failed early never added an observer.
  if (observingSession_) platform::NotificationCenter::defaultCenter().removeObserver(sessionObserver_);
}

// --- Accessors --------------------------------------------------------------------------------

int KVBreakpadExceptionHandler::crashReportCount() const {
  // Asks the client again on each call, so the number follows reports being written or uploaded,
  // unlike hadCrashesOnStartup_, which is fixed at start. With no client it is 0.
  return client_ ? static_cast<int>(BreakpadCrashReportsToUpload(client_).size()) : 0;
}

void KVBreakpadExceptionHandler::incrementGeneratedStackTracesCounter() {
  auto defaults = platform::UserDefaults::standard();
  // Read and written under the file's lock: processes counting at once each add their one.
  (void)defaults->update([](platform::MutableDictionary& stored) {
    const platform::Id value = stored.objectForKey(kGeneratedStackTracesCountKey);
    // A missing value counts as 0, so the first report stores 1. A number is read directly and a
    // string is converted: "41" becomes 42, stored back as a number.
    long long count = 0;  // read as integerForKey reads it
    if (auto number = platform::cast<platform::Number>(value)) count = number->longLongValue();
    if (auto text = platform::cast<platform::String>(value)) count = text->longLongValue();
    stored.setObject(platform::num(count + 1), kGeneratedStackTracesCountKey);
  });
  {
    // The stored total is updated before this lock is taken, so the slower defaults work does not
    // hold up annotation writers. This member counts just the increments made through this object.
    platform::MutexLock lock(lock_);
    ++generatedStackTraces_;
  }
  (void)defaults->synchronize();
}

int64_t KVBreakpadExceptionHandler::generatedStackTraces() const {
  platform::MutexLock lock(lock_);
  return generatedStackTraces_;
}

// Only builds the fixed path and creates nothing. Start gives the path to the client in advance;
// the file itself appears when a sanitizer annotation is written.
std::optional<std::string> KVBreakpadExceptionHandler::filePathForSanitizer() const {
  const std::string& directory = KVCrashMinidumpDirectory();
  if (directory.empty()) return std::nullopt;
  return directory + "/Sanitizer";
}

// The client's table is the one place where the path is kept, so changing that entry redirects
// later large writes. Callers take an empty string to mean that there is nowhere to write.
std::string KVBreakpadExceptionHandler::extraParametersPath() const {
  return client_ ? BreakpadKeyValue(client_, kExtraParametersKey) : std::string();
}

void KVBreakpadExceptionHandler::setExceptionDedupAndRetryUploadConfigs(bool dedup, bool shouldRetryUpload) {
  exceptionDedup_ = dedup;
  shouldRetryUpload_ = shouldRetryUpload;
}

// --- Extra-parameter files --------------------------------------------------------------------

std::optional<std::string> KVBreakpadExceptionHandler::createExtraParametersFile(std::optional<bool> reportsWaiting) {
  // Returns the path of a new, empty, uniquely named file, or nullopt when there is no directory,
  // the path is too long or the file cannot be created. Before that it schedules a delayed
  // pruning, provided a client exists and no reports wait. Callers that already know whether
  // reports wait pass the answer in; otherwise the client is asked.
  const std::string& directory = KVCrashMinidumpDirectory();
  if (directory.empty()) return std::nullopt;
  if (client_ && !(reportsWaiting ? *reportsWaiting : !BreakpadCrashReportsToUpload(client_).empty())) {
    // Old snapshots are kept while reports wait, since a waiting report may name one.
    size_t keep = maximumExtraFileCount_;
    auto delay = static_cast<uint64_t>(pruneDelaySeconds * 1e9);
    BreakpadRef client = client_;
    // The block captures copies and not the handler, which may be gone when the delay ends. The
    // path in use is read when the block runs, because during start it is stored only after this
    // function returns.
    platform::dispatch::globalQueue()->after(delay, [directory, keep, client] {
      // The file the handler writes into now is never removed, however many snapshots are newer.
      pruneExtraFiles(directory, keep, BreakpadKeyValue(client, kExtraParametersKey));
    });
  }
  std::string path = directory + "/" + kExtraFilePrefix + "XXXXXX";
  if (path.size() > kMaxTemplateBytes) return std::nullopt;
  // mkstemp replaces the six X characters in the string itself and creates the file in the same
  // step, so two processes cannot end up with the same name. The descriptor is closed at once
  // because later writers reopen the file by path.
  int fd = ::mkstemp(path.data());  // 0600
  if (fd < 0) return std::nullopt;
  (void)platform::fs::closeDescriptor(fd);
  return path;
}

size_t KVBreakpadExceptionHandler::removeAbandonedExtraTemporaries(const std::string& directory,
                                                                   const std::vector<std::string>& listing) {
  // A rewrite's temporary file is ".<file>.tmp-<UUID>"; each file it belongs to is swept once.
  const std::string prefix = std::string(".") + kExtraFilePrefix;
  std::set<std::string> rewritten;
  for (const std::string& name : listing) {
    const size_t mark = name.rfind(".tmp-");
    // For ".Extra-aB3xYz.tmp-<UUID>" the mark is at 13, and the 12 characters from position 1 give
    // "Extra-aB3xYz". The set keeps one entry per file however many temporaries it left behind.
    if (name.rfind(prefix, 0) == 0 && mark != std::string::npos && mark > 1) rewritten.insert(name.substr(1, mark - 1));
  }
  size_t removed = 0;
  for (const std::string& file : rewritten) {
    // Only temporaries no live writer holds locked go (the atomic writer's lock tells).
    removed += platform::fs::removeAbandonedTemporaryFiles(directory + "/" + file, listing);
  }
  return removed;
}

// Keeps the `keep` newest snapshots and removes the older ones, except the file named by inUse.
// With keep 2 and times 50, 40 and 30, the file from 30 goes, unless it is in use; then all three
// stay. A supplied listing replaces the directory read, and a directory that cannot be read leaves
// everything in place.
void KVBreakpadExceptionHandler::pruneExtraFiles(const std::string& directory, size_t keep,
                                                 const std::string& inUse, const std::vector<std::string>* listing) {
  std::optional<std::vector<std::string>> names;
  if (listing) {
    names = *listing;
  } else {
    names = platform::fs::contentsOfDirectory(directory);
  }
  if (!names) return;
  struct Entry {
    std::string path;
    double time;
  };
  std::vector<Entry> files;
  for (const std::string& name : *names) {
    // Only names that begin with the prefix are considered. Minidumps and the dot-named
    // temporaries of a rewrite do not match and are left alone.
    if (name.rfind(kExtraFilePrefix, 0) != 0) continue;
    std::string path = directory + "/" + name;
    auto status = platform::fs::fileStatus(path);
    if (!status || !status->isRegularFile) continue;
    files.push_back({path, status->modificationTime});
  }
  // Newest first; equal times are ordered by path, so files written within the same clock tick are
  // still pruned in a fixed order.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
  });
  for (size_t i = keep; i < files.size(); ++i) {
    if (files[i].path != inUse) (void)platform::fs::removeItem(files[i].path);
  }
}

// The caller must hold lock_. expensiveWriteKeys_ remembers which keys have a record in the extra
// file: the first write of a key is a plain append, and later ones read and rewrite the file so
// that the key does not gain a second record.
void KVBreakpadExceptionHandler::writeExtraRecordLocked(const std::string& key, const std::string& value) {
  std::string path = extraParametersPath();
  if (path.empty()) return;
  if (expensiveWriteKeys_.count(key)) {
    // A new large value replaces the key's record: the report must carry the latest value.
    auto read = recordsToRewrite(path);
    // A file that cannot be read is left unchanged: the new value is lost, but the other records
    // survive.
    if (!read) return;
    auto& records = *read;
    bool replaced = false;
    for (auto& record : records) {
      if (record.first == key && !replaced) {
        record.second = value;
        replaced = true;
      }
    }
    if (!replaced) records.emplace_back(key, value);
    (void)rewriteRecords(path, records);
    return;
  }
  // The key is noted only after a successful append. After a failure the next write tries an
  // append again instead of looking for a record.
  if (KVAppendCrashRecord(path, key, value)) expensiveWriteKeys_.insert(key);
}

// The caller must hold lock_. The key set tells where the value lives: a noted key is removed from
// the extra file, any other from the client's upload parameters. The key is forgotten before the
// file is touched, so its next large value takes the append path.
void KVBreakpadExceptionHandler::removeLocked(const std::string& key) {
  if (expensiveWriteKeys_.erase(key)) {
    // Only this key's record goes; the other large values stay in the report.
    std::string path = extraParametersPath();
    if (path.empty()) return;
    auto read = recordsToRewrite(path);
    if (!read) return;
    auto& records = *read;
    std::erase_if(records, [&](const auto& record) { return record.first == key; });
    (void)rewriteRecords(path, records);
    return;
  }
  if (client_) BreakpadRemoveUploadParameter(client_, key);
}

// --- Annotations ------------------------------------------------------------------------------

void KVBreakpadExceptionHandler::setExceptionInfoStringWithExpensiveWrite(const std::optional<std::string>& value,
                                                                          const std::string& key) {
  // One value has four possible outcomes: a missing value removes the key, the sanitizer key goes
  // to its own file, a value within both limits becomes an upload parameter, and anything larger
  // goes to the extra file. The sanitizer case comes before the client test because it needs only
  // the directory.
  platform::MutexLock lock(lock_);
  if (!value) {
    removeLocked(key);
    return;
  }
  if (key == kSanitizerAnnotationKey) {
    auto path = filePathForSanitizer();
    if (!path) return;
    // Replaced whole: a write that fails keeps the previous stack.
    (void)rewriteRecords(*path, {{key, *value}});
    return;
  }
  if (!client_) return;
  if (key.size() + kUploadPrefixBytes <= 255 && value->size() <= kMaxUploadValueBytes) {
    // A key that held a large value must not keep its stale record beside the new parameter.
    if (expensiveWriteKeys_.count(key)) removeLocked(key);
    BreakpadAddUploadParameter(client_, key, *value);
    return;
  }
  // The large value is about to go to the file, so an earlier small one must leave the table or
  // the key would be reported twice. Longer keys are skipped because this method would not have
  // put them there.
  if (key.size() + kUploadPrefixBytes <= 255) BreakpadRemoveUploadParameter(client_, key);
  writeExtraRecordLocked(key, *value);
}

// Gives the same result as setting the pairs one by one, but with fewer calls into the client. For
// small a and b, large c and small d, the client gets one batch with a and b, c goes to the extra
// file, and d follows in a second batch.
void KVBreakpadExceptionHandler::setExceptionInfoStrings(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& annotations) {
  platform::MutexLock lock(lock_);
  std::vector<BreakpadUploadParameterChange> burst;
  auto writeBurst = [&] {
    if (!burst.empty()) BreakpadApplyUploadParameters(client_, burst);
    burst.clear();
  };
  for (const auto& [key, value] : annotations) {
    // A pair the single write would store as a plain upload parameter joins the burst; any other
    // writes the burst first, so the table sees the writes in the same order.
    if (value && client_ && key != kSanitizerAnnotationKey && key.size() + kUploadPrefixBytes <= 255 &&
        value->size() <= kMaxUploadValueBytes && !expensiveWriteKeys_.count(key)) {
      burst.emplace_back(key, *value);
      continue;
    }
    writeBurst();
    // This call takes lock_ again while it is already held here, so the lock has to be one that
    // its owning thread can re-enter. removeAllAnnotations relies on the same property when it
    // calls annotations().
    setExceptionInfoStringWithExpensiveWrite(value, key);
  }
  writeBurst();
}

// Leaves out the size split: a value goes to the client's table whatever its length and is not
// diverted to the extra file. A missing value shares removeLocked, so it also clears a record held
// in the file.
void KVBreakpadExceptionHandler::setUploadParameterDirectly(const std::optional<std::string>& value,
                                                            const std::string& key) {
  platform::MutexLock lock(lock_);
  if (!value) {
    removeLocked(key);
    return;
  }
  if (client_) BreakpadAddUploadParameter(client_, key, *value);
}

std::optional<std::string> KVBreakpadExceptionHandler::annotationValue(const std::string& key) const {
  platform::MutexLock lock(lock_);
  if (!client_) return std::nullopt;
  // The file is read only for keys known to have a record there. If the record is not found, the
  // search goes on in the client's table.
  if (expensiveWriteKeys_.count(key)) {
    for (const auto& [recordKey, value] : KVReadCrashRecords(extraParametersPath())) {
      if (recordKey == key) return value;
    }
  }
  for (const auto& [tableKey, value] : BreakpadKeyValues(client_)) {
    // The size must exceed the prefix, which rules out a bare prefix with no key behind it. The
    // rest is compared in place, so no substring is made for each table entry.
    if (tableKey.size() > kUploadPrefixBytes && tableKey.compare(0, kUploadPrefixBytes, kBreakpadUploadParameterPrefix) == 0 &&
        tableKey.compare(kUploadPrefixBytes, std::string::npos, key) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// Returns upload parameters with the prefix stripped, so "BreakpadServerParameterPrefix_foo" is
// listed as "foo", followed by the extra file's records. Table entries without the prefix are the
// client's own settings or start-up values and are left out.
std::vector<std::pair<std::string, std::string>> KVBreakpadExceptionHandler::annotations() const {
  platform::MutexLock lock(lock_);
  std::vector<std::pair<std::string, std::string>> result;
  if (!client_) return result;
  for (const auto& [tableKey, value] : BreakpadKeyValues(client_)) {
    if (tableKey.size() > kUploadPrefixBytes && tableKey.compare(0, kUploadPrefixBytes, kBreakpadUploadParameterPrefix) == 0) {
      result.emplace_back(tableKey.substr(kUploadPrefixBytes), value);
    }
  }
  for (auto& record : KVReadCrashRecords(extraParametersPath())) result.push_back(std::move(record));
  return result;
}

void KVBreakpadExceptionHandler::removeAllAnnotations() {
  platform::MutexLock lock(lock_);
  if (!client_) return;
  // annotations() returns a copy, so removing entries does not disturb the loop. Each key with a
  // file record costs one rewrite of that file.
  for (const auto& [key, value] : annotations()) removeLocked(key);
}

void KVCrashAnnotate(const std::string& key, const std::optional<std::string>& value, int mode) {
  using Update = void(const std::string&, const std::string&);
  // Held for the whole call, which fixes the lock order: the registration mutex first, then the
  // handler's lock_. Code that already holds lock_ must not call in here.
  platform::MutexLock lock(gRegistrationMutex);
  // An annotation that arrives before a handler is registered is dropped, not queued; an empty key
  // is ignored as well.
  if (!gRegistered || key.empty()) return;
  if (mode == 1) {
    gRegistered->setUploadParameterDirectly(value, key);
  } else if (mode == 0) {
    gRegistered->setExceptionInfoStringWithExpensiveWrite(value, key);
  }
  if (value && gRegistered->crashpadEnabled()) {
    auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x7D55CC36);
    if (!records.empty() && records.front().second != -1) {
      XPluginsInvokeFunctionIndex<Update>(records.front().second, key, *value);
    }
  }
}

// --- Reports ----------------------------------------------------------------------------------

Ref<platform::Dictionary> KVBreakpadExceptionHandler::writeReport(const platform::Dictionary& parameters,
                                                                  bool synchronous,
                                                                  KVBreakpadReportGenerator* generator) {
  using Hook = void(bool);
  // Turned away before any hook has run. Past this point the `second` functions are called before
  // the report and the `third` ones after it, on failure as well as success, so the hooks see
  // matching calls.
  if (!client_ || crashpadEnabled()) return nullptr;
  auto hooks = socketRecordsIfDeclared<FunctionTripleRecord>(0x6CDB2D8C);
  for (const FunctionTripleRecord& record : hooks) {
    if (record.second != -1) XPluginsInvokeFunctionIndex<Hook>(record.second, synchronous);
  }

  std::optional<std::string> snapshot;
  {
    // Held over both the read and the copy, so that an annotation set meanwhile cannot change the
    // live file between them. The report gets its own frozen copy, and later annotations do not
    // alter it.
    platform::MutexLock lock(lock_);
    std::string current = extraParametersPath();
    if (!current.empty() && platform::fs::fileExists(current)) {
      // The same records as KVReadCrashRecords reads, copied whole; the cap is far above them.
      constexpr uint64_t kMaxSnapshotBytes = 64 << 20;
      auto contents = platform::fs::readFile(
          current, {.maxBytes = kMaxSnapshotBytes, .regularOnly = false, .nonBlocking = false});
      snapshot = contents ? createExtraParametersFile() : std::nullopt;
      if (snapshot) {
        int fd = platform::fileOps().open(AT_FDCWD, snapshot->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0);
        bool copied = fd >= 0 && platform::fs::writeDescriptor(fd, *contents);
        if (fd >= 0) copied = platform::fs::closeDescriptor(fd) && copied;
        // A partly written snapshot is deleted and forgotten; the report then goes ahead without
        // one.
        if (!copied) {
          (void)platform::fileOps().unlinkat(AT_FDCWD, snapshot->c_str(), 0);
          snapshot.reset();
        }
      }
    }
  }

  auto upload = platform::MutableDictionary::make();
  std::vector<std::pair<std::string, std::string>> side;
  std::optional<double> timestamp;
  parameters.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    auto k = platform::cast<platform::String>(key);
    if (!k) return;
    std::string text = platform::cast<platform::String>(value) ? platform::cast<platform::String>(value)->utf8()
                                                                : platform::describe(value);
    if (k->utf8() == "timestamp") timestamp = std::strtod(text.c_str(), nullptr);
    // A value of 767 bytes still travels in the report itself, while one of 768 goes to the side
    // list, as does a pair whose key is too long. The side list is written out later, into the
    // snapshot.
    if (k->utf8().size() <= kMaxUploadKeyBytes && text.size() < 768) {
      upload->setObject(platform::str(text), k->utf8());
    } else {
      side.emplace_back(k->utf8(), text);
    }
  });
  // Set after the caller's parameters so that it wins: this report must name its own snapshot, not
  // the live file that keeps changing.
  if (snapshot) upload->setObject(platform::str(*snapshot), kExtraParametersKey);

  Ref<platform::Dictionary> written;
  if (synchronous) {
    // A supplied generator is used only for synchronous reports; the other branch goes through
    // BreakpadGenerateReport.
    written = generator ? generator->writeReport(client_, *upload) : BreakpadGenerateReport(client_, upload.get());
  } else {
    std::promise<Ref<platform::Dictionary>> done;
    BreakpadRef client = client_;
    // The work runs on another thread, but the caller still waits for the result on the next line.
    // That wait is what keeps the promise, captured by reference, alive until it has been set.
    platform::dispatch::globalQueue()->async([&done, client, upload] { done.set_value(BreakpadGenerateReport(client, upload.get())); });
    written = done.get_future().get();
  }
  if (!written) {
    // A snapshot without its report would only be pruned later; it belongs to nothing.
    if (snapshot) (void)platform::fileOps().unlinkat(AT_FDCWD, snapshot->c_str(), 0);
    for (const FunctionTripleRecord& record : hooks) {
      if (record.third != -1) XPluginsInvokeFunctionIndex<Hook>(record.third, synchronous);
    }
    return nullptr;
  }

  auto result = platform::MutableDictionary::make();
  // The report is copied into a mutable dictionary because the snapshot path is added to it below.
  written->enumerateKeysAndObjects(
      [&](const platform::Id& key, const platform::Id& value, bool&) { result->setObject(value, key); });
  if (snapshot) result->setObject(platform::str(*snapshot), "BreakpadExtraFile");
  if (timestamp) {
    auto capture = platform::cast<platform::String>(result->objectForKey("BreakpadTraceCaptureTime"));
    double captured = capture ? std::strtod(capture->utf8().c_str(), nullptr) : 0;
    char latency[64];
    // The latency is the capture time minus the caller's timestamp, to two decimals: 105.5 and 100
    // give "5.50".
    std::snprintf(latency, sizeof latency, "%.2f", captured - *timestamp);
    side.emplace_back("traceLatency", latency);
  }
  if (snapshot) {
    // Appended only now because the latency is known only after the report exists. The snapshot
    // belongs to this report alone, so no lock is needed.
    for (const auto& [key, value] : side) KVAppendCrashRecord(*snapshot, key, value);
  }

  auto self = std::static_pointer_cast<KVBreakpadExceptionHandler>(shared_from_this());
  // The stored counter is updated off the caller's thread. The block holds a shared reference, so
  // the handler outlives the queued work, and the group lets waitForCounterUpdates see when it is
  // done.
  platform::dispatch::globalQueue()->async(pendingCounterWork(), [self] { self->incrementGeneratedStackTracesCounter(); });

  for (const FunctionTripleRecord& record : hooks) {
    if (record.third != -1) XPluginsInvokeFunctionIndex<Hook>(record.third, synchronous);
  }
  return result;
}

// One group for the whole process, created on first use; initialisation of a function-level static
// is thread-safe in C++.
const platform::dispatch::GroupPtr& KVBreakpadExceptionHandler::pendingCounterWork() {
  static const platform::dispatch::GroupPtr group = platform::dispatch::Group::create();
  return group;
}

// Waits on the shared group, so it covers queued counter updates from every handler in the
// process, not just those of one object. The timeout is in nanoseconds.
bool KVBreakpadExceptionHandler::waitForCounterUpdates(uint64_t timeoutNanos) {
  return pendingCounterWork()->wait(timeoutNanos);
}
