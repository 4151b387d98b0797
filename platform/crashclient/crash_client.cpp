// The crash-reporting client. Everything the crash handler touches is prepared when the client
// is created or after each report: the dump's UUID name, the configuration's unique suffix, the
// marker path, the snapshot buffer and the minidump writer's buffers. The handler itself only
// makes system calls.
#include "platform/crashclient/crash_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/crashclient/annotation_table.h"
#include "platform/crashclient/minidump_writer.h"
#include "platform/crashclient/signal_stack.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/objects/uuid.h"

namespace platform::crashclient {

namespace {

constexpr size_t kPathBytes = 4096;
constexpr const char* kMarkerName = "crash_report_generation_in_progress_marker";
constexpr const char* kEmptyKey = "breakpad_empty_parameter_key";
constexpr const char* kEmptyValue = "breakpad_empty_parameter_value";
constexpr const char* kSessionIdKey = "BreakpadServerParameterPrefix_session_id";
constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kBaseSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kExtraSignals[] = {SIGTRAP, SIGSYS};

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void reportError(const char* name) {
  // One write, so that lines of concurrent failures do not interleave.
  char line[128];
  int n = std::snprintf(line, sizeof line, "%s() : error\n", name);
  if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

bool copyInto(char* out, size_t capacity, std::string_view text) {
  if (text.size() >= capacity) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Decimal text of `v` into `out` (at least 21 bytes); returns its length.
size_t formatUnsigned(uint64_t v, char* out) {
  char tmp[21];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

// Buffered, async-signal-safe output of configuration records "key\nlength\nvalue\n".
class RecordWriter {
 public:
  explicit RecordWriter(int fd) : fd_(fd) {}
  ~RecordWriter() { flush(); }
  bool ok() const { return ok_; }
  void record(const char* key, size_t keyLength, const char* value, size_t valueLength) {
    if (keyLength == 0) key = kEmptyKey, keyLength = std::strlen(kEmptyKey);
    if (valueLength == 0) value = kEmptyValue, valueLength = std::strlen(kEmptyValue);
    char number[21];
    size_t numberLength = formatUnsigned(valueLength, number);
    put(key, keyLength);
    put("\n", 1);
    put(number, numberLength);
    put("\n", 1);
    put(value, valueLength);
    put("\n", 1);
  }
  void record(const char* key, const char* value) { record(key, std::strlen(key), value, std::strlen(value)); }
  void flush() {
    size_t at = 0;
    while (at < used_) {
      ssize_t n = write(fd_, buffer_ + at, used_ - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      at += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  void put(const char* p, size_t n) {
    while (n > 0) {
      if (used_ == sizeof buffer_) flush();
      size_t room = sizeof buffer_ - used_;
      size_t take = n < room ? n : room;
      std::memcpy(buffer_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
    }
  }
  int fd_;
  char buffer_[2048];
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

class Client {
 public:
  AnnotationTable table;
  std::string directory, url, product, version;
  bool exitOnSigterm = false;
  bool extraSignals = false;

  BreakpadFilterCallback filter = nullptr;
  void* filterContext = nullptr;
  std::atomic<BreakpadParameterSanitizer> sanitizer{nullptr};
  std::atomic<BreakpadExceptionHandlerCallback> preCallback{nullptr};
  std::atomic<BreakpadExceptionHandlerCallback> postCallback{nullptr};
  std::atomic<BreakpadTerminationRoutine> termination{nullptr};

  char sessionId[kBreakpadSessionIdBytes] = {};

  // Prepared ahead for the next report.
  char dumpId[64] = {};
  char dumpPath[kPathBytes] = {};
  char configPath[kPathBytes] = {};
  size_t configSuffixAt = 0;
  char markerPath[kPathBytes] = {};
  std::unique_ptr<AnnotationTable::Entry[]> snapshot{new AnnotationTable::Entry[AnnotationTable::kEntries]};

  // Only one report is written at a time: the thread id of the writer, 0 when none.
  std::atomic<pid_t> writer{0};
  platform::Mutex reportMutex;  // orders requested reports among themselves

  // Names the next report (a new UUID and a new configuration suffix). Writer held.
  bool prepareNames() {
    std::string id = platform::newUUIDString();
    uint8_t draws[6];
    platform::fillRandomBytes(draws, sizeof draws);
    std::string suffix;
    for (uint8_t draw : draws) suffix += kSuffixAlphabet[draw % (sizeof kSuffixAlphabet - 1)];
    std::string config = directory + "/Config-";
    configSuffixAt = config.size();
    return copyInto(dumpId, sizeof dumpId, id) && copyInto(dumpPath, sizeof dumpPath, directory + "/" + id + ".dmp") &&
           copyInto(configPath, sizeof configPath, config + suffix) &&
           copyInto(markerPath, sizeof markerPath, directory + "/" + kMarkerName);
  }
};

namespace {

platform::Mutex gCreateMutex;
std::atomic<Client*> gClient{nullptr};
struct sigaction gPrevious[NSIG];
bool gInstalled[NSIG];
std::atomic<bool> gCrashing{false};
std::atomic<BreakpadSignalWork> gSignalWork{nullptr};

uint64_t realtimeMs(double* seconds = nullptr) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (seconds) *seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The process's start (realtime milliseconds) from its start tick in /proc/self/stat and the time
// since boot, `nowMs` when they cannot be had. Read when a report is written, not when the client
// is made (a plain run never needs it): system calls and a stack buffer only, as the crash
// handler requires.
uint64_t processStartMs(uint64_t nowMs) {
  char stat[1024];
  size_t length = 0;
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nowMs;
  while (length < sizeof stat - 1) {
    const ssize_t n = read(fd, stat + length, sizeof stat - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  // The command (field 2) is in parentheses and may hold anything; the fields after its last
  // closing parenthesis are plain: state is field 3, the start tick field 22.
  size_t at = length;
  while (at > 0 && stat[at - 1] != ')') --at;
  if (at == 0) return nowMs;
  ++at;  // the space after the parenthesis
  for (int field = 3; field < 22; ++field) {
    while (at < length && stat[at] != ' ') ++at;
    if (at >= length) return nowMs;
    ++at;
  }
  unsigned long long ticks = 0;
  bool digits = false;
  for (; at < length && stat[at] >= '0' && stat[at] <= '9'; ++at) {
    ticks = ticks * 10 + static_cast<unsigned long long>(stat[at] - '0');
    digits = true;
  }
  if (!digits) return nowMs;
  const long hz = sysconf(_SC_CLK_TCK);
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  uint64_t bootMs = static_cast<uint64_t>(boot.tv_sec) * 1000 + static_cast<uint64_t>(boot.tv_nsec) / 1000000;
  uint64_t startSinceBootMs = hz > 0 ? ticks * 1000 / static_cast<uint64_t>(hz) : bootMs;
  if (startSinceBootMs > bootMs || bootMs - startSinceBootMs > nowMs) return nowMs;
  return nowMs - (bootMs - startSinceBootMs);
}

// Takes the one-report-at-a-time slot. False when the calling thread already holds it (a crash
// inside report writing), so the handler does not wait for itself.
bool acquireWriter(Client& c, pid_t self) {
  for (;;) {
    pid_t expected = 0;
    if (c.writer.compare_exchange_weak(expected, self)) return true;
    if (expected == self) return false;
    sched_yield();
  }
}

int openConfiguration(Client& c) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = open(c.configPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Taken: try the next name, changing the suffix's last characters.
    char* last = c.configPath + c.configSuffixAt + 5;
    const char* at = std::strchr(kSuffixAlphabet, *last);
    size_t index = at ? static_cast<size_t>(at - kSuffixAlphabet) : 0;
    *last = kSuffixAlphabet[(index + 1) % (sizeof kSuffixAlphabet - 1)];
    if (attempt % 8 == 7) c.configPath[c.configSuffixAt + 4] = kSuffixAlphabet[static_cast<size_t>(attempt) % (sizeof kSuffixAlphabet - 1)];
  }
  return -1;
}

// Writes the marker, the minidump and the configuration. `extra` (upload parameters of a
// requested report) is written after the table, replacing table entries of the same key.
// Async-signal-safe when `extra` is empty.
bool writeReport(Client& c, const DumpCause& cause, AnnotationTable::Entry* extra, size_t extraCount,
                 double* captureTime, bool* configCreated = nullptr) {
  int marker = open(c.markerPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker >= 0) {
    fchmod(marker, 0600);
    futimens(marker, nullptr);
    close(marker);
  }
  double captured = 0;
  uint64_t nowMs = realtimeMs(&captured);
  if (captureTime) *captureTime = captured;

  int dump = open(c.dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (dump < 0) return false;
  bool dumped = writeMinidump(dump, cause);
  dumped = close(dump) == 0 && dumped;
  if (!dumped) return false;

  int fd = openConfiguration(c);
  if (fd < 0) return false;
  if (configCreated) *configCreated = true;
  bool sanitized = false;
  BreakpadParameterSanitizer sanitizer = c.sanitizer.load();
  std::memcpy(c.snapshot.get(), c.table.raw(), AnnotationTable::kEntries * sizeof(AnnotationTable::Entry));
  auto sanitize = [&](AnnotationTable::Entry& e) {
    if (sanitizer && sanitizer(e.key, sizeof e.key, e.value, sizeof e.value)) sanitized = true;
    e.key[sizeof e.key - 1] = '\0';
    e.value[sizeof e.value - 1] = '\0';
  };
  {
    RecordWriter w(fd);
    for (size_t i = 0; i < AnnotationTable::kEntries; ++i) {
      AnnotationTable::Entry& e = c.snapshot[i];
      e.key[sizeof e.key - 1] = '\0';
      e.value[sizeof e.value - 1] = '\0';
      if (e.key[0] == '\0') continue;
      // The session id of the crash-time buffer is newer than any copy in the table.
      if (c.sessionId[0] != '\0' && std::strcmp(e.key, kSessionIdKey) == 0) continue;
      bool replaced = false;
      for (size_t k = 0; k < extraCount && !replaced; ++k) replaced = std::strcmp(extra[k].key, e.key) == 0;
      if (replaced) continue;
      sanitize(e);
      w.record(e.key, e.value);
    }
    for (size_t k = 0; k < extraCount; ++k) {
      sanitize(extra[k]);
      w.record(extra[k].key, extra[k].value);
    }
    if (c.sessionId[0] != '\0') {
      char session[kBreakpadSessionIdBytes];
      std::memcpy(session, c.sessionId, sizeof session);
      session[sizeof session - 1] = '\0';
      w.record(kSessionIdKey, session);
    }
    char number[24];
    w.record("MinidumpDir", c.directory.c_str());
    w.record("MinidumpID", c.dumpId);
    const uint64_t startMs = processStartMs(nowMs);
    formatUnsigned(startMs / 1000, number);
    w.record("BreakpadProcStartTime", number);
    formatUnsigned(nowMs - startMs, number);
    w.record("BreakpadProcessUpTime", number);
    formatUnsigned(nowMs / 1000, number);
    w.record("BreakpadProcessCrashTime", number);
    w.record("BreakpadURL", c.url.c_str());
    w.record("BreakpadProduct", c.product.c_str());
    w.record("BreakpadVersion", c.version.c_str());
    w.record("BreakpadMinidumpLocation", c.directory.c_str());
    if (sanitized) w.record("sanitized", "true");
    w.flush();
    if (!w.ok()) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

void restorePreviousHandlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (gInstalled[sig]) sigaction(sig, &gPrevious[sig], nullptr);
  }
}

void crashHandler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  if (BreakpadSignalWork work = gSignalWork.load()) work(sig, info, context);
  if (gCrashing.exchange(true)) {
    // Another thread is writing the report and will end the process.
    for (;;) pause();
  }
  Client* c = gClient.load();
  pid_t self = currentThreadId();
  if (c) {
    DumpCause cause;
    cause.signal = sig;
    cause.code = info ? info->si_code : 0;
    cause.faultAddress = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    cause.context = static_cast<const ucontext_t*>(context);
    cause.threadId = self;
    BreakpadFilterCallback filter = c->filter;
    if (!filter || filter(sig, cause.code, self, c->filterContext)) {
      if (acquireWriter(*c, self)) {
        if (auto pre = c->preCallback.load()) pre(sig);
        writeReport(*c, cause, nullptr, 0, nullptr);
        if (auto post = c->postCallback.load()) post(sig);
      }
    }
  }
  // Die of the signal: the previous dispositions come back and the signal is raised again; it
  // is blocked until this handler returns.
  restorePreviousHandlers();
  syscall(SYS_tgkill, getpid(), self, sig);
  errno = savedErrno;
}

void sigtermHandler(int) {
  Client* c = gClient.load();
  BreakpadTerminationRoutine routine = c ? c->termination.load() : nullptr;
  if (routine) routine(0, "SIGTERM", false);
  _exit(0);
}

bool installHandler(int sig, void (*action)(int, siginfo_t*, void*), void (*plain)(int)) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  if (action) {
    sa.sa_flags |= SA_SIGINFO;
    sa.sa_sigaction = action;
  } else {
    sa.sa_handler = plain;
  }
  if (sigaction(sig, &sa, &gPrevious[sig]) != 0) return false;
  gInstalled[sig] = true;
  return true;
}

bool isYes(const platform::Dictionary& configuration, std::string_view key) {
  auto value = platform::cast<platform::String>(configuration.objectForKey(key));
  return value && value->utf8() == "YES";
}

std::string text(const platform::Dictionary& configuration, std::string_view key) {
  platform::Id value = configuration.objectForKey(key);
  if (auto s = platform::cast<platform::String>(value)) return s->utf8();
  if (value) return value->description();
  return "";
}

}  // namespace

}  // namespace platform::crashclient

using platform::crashclient::AnnotationTable;
using platform::crashclient::Client;
using platform::crashclient::reportError;

BreakpadRef BreakpadCreate(const platform::Dictionary& configuration) {
  using namespace platform::crashclient;
  platform::MutexLock lock(gCreateMutex);
  std::string directory = text(configuration, "BreakpadMinidumpLocation");
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (gClient.load()) {
    reportError("BreakpadCreate");
    return nullptr;
  }
  platform::Ref<platform::Error> error;
  if (directory.empty()) {
    // No folder given: its maker (an app group's container) could not make one; a container root
    // that cannot be used is told by its own line.
    platform::reportContainerStoreFailure(platform::Container::rootPath(), "crash reports: no folder to write them in");
    return nullptr;
  }
  if (directory.size() > 3000) {
    reportError("BreakpadCreate");
    return nullptr;
  }
  if (!platform::fs::createDirectory(directory, true, &error, 0700)) {
    // One line naming the folder and why (the container root's own when the folder lies in a root
    // that cannot be used); a caller that tries again on each use meets the same line, told once.
    bool isDirectory = false;
    const std::string why = platform::fs::fileExists(directory, &isDirectory) && !isDirectory ? "it is not a folder"
                            // A part of the path that is a file in the way of a folder.
                            : error && error->code() == EEXIST ? platform::fs::errnoText(ENOTDIR)
                            : error && error->code() != 0 ? platform::fs::errnoText(static_cast<int>(error->code()))
                                                          : "it cannot be made";
    std::error_code pathError;
    const std::string whole = std::filesystem::absolute(directory, pathError).string();
    platform::reportContainerStoreFailure(whole, "crash reports: the folder " + whole + " cannot be used: " + why);
    return nullptr;
  }
  auto client = std::make_unique<Client>();
  if (!client->table.valid()) {
    const int failure = client->table.failure();
    platform::reportContainerStoreFailure(directory, "crash reports: the annotation table for " + directory + " cannot be made" +
                                                         (failure != 0 ? " (" + platform::fs::errnoText(failure) + ")" : ""));
    return nullptr;
  }
  client->directory = directory;
  client->url = text(configuration, "BreakpadURL");
  client->product = text(configuration, "BreakpadProduct");
  client->version = text(configuration, "BreakpadVersion");
  client->exitOnSigterm = isYes(configuration, "BreakpadServerParameterPrefix_enable_exit_on_sigterm");
  client->extraSignals = isYes(configuration, "BreakpadServerParameterPrefix_enable_extra_unix_signals");
  if (!client->prepareNames()) {
    platform::reportContainerStoreFailure(directory, "crash reports: the file names in " + directory + " cannot be made");
    return nullptr;
  }
  prepareMinidumpWriter();
  ensureAlternateSignalStack();

  Client* c = client.release();
  gCrashing.store(false);
  gClient.store(c);
  for (int sig : kBaseSignals) installHandler(sig, crashHandler, nullptr);
  if (c->extraSignals) {
    for (int sig : kExtraSignals) installHandler(sig, crashHandler, nullptr);
  }
  if (c->exitOnSigterm) installHandler(SIGTERM, nullptr, sigtermHandler);
  return c;
}

void BreakpadSetSignalWork(BreakpadSignalWork work) { platform::crashclient::gSignalWork.store(work); }

bool BreakpadHandlesSignal(int signal) {
  using namespace platform::crashclient;
  platform::MutexLock lock(gCreateMutex);
  return signal > 0 && signal < NSIG && signal != SIGTERM && gClient.load() != nullptr && gInstalled[signal];
}

void BreakpadRelease(BreakpadRef ref) {
  using namespace platform::crashclient;
  platform::MutexLock lock(gCreateMutex);
  if (!ref || gClient.load() != ref) {
    reportError("BreakpadRelease");
    return;
  }
  restorePreviousHandlers();
  for (bool& installed : gInstalled) installed = false;
  // Wait for a report in progress before the client goes away.
  while (!acquireWriter(*ref, currentThreadId())) {
  }
  gClient.store(nullptr);
  delete ref;
}

void BreakpadAddUploadParameter(BreakpadRef ref, std::string_view key, std::string_view value) {
  if (!ref) return reportError("BreakpadAddUploadParameter");
  if (key.empty()) return;
  ref->table.set(std::string(kBreakpadUploadParameterPrefix) + std::string(key), value);
}

void BreakpadRemoveUploadParameter(BreakpadRef ref, std::string_view key) {
  if (!ref) return reportError("BreakpadRemoveUploadParameter");
  ref->table.remove(std::string(kBreakpadUploadParameterPrefix) + std::string(key));
}

void BreakpadApplyUploadParameters(BreakpadRef ref, std::span<const BreakpadUploadParameterChange> changes) {
  if (!ref) return reportError("BreakpadApplyUploadParameters");
  std::vector<std::string> keys;
  keys.reserve(changes.size());
  std::vector<AnnotationTable::Change> table;
  table.reserve(changes.size());
  for (const auto& [key, value] : changes) {
    if (key.empty() && value) continue;  // as BreakpadAddUploadParameter
    keys.push_back(std::string(kBreakpadUploadParameterPrefix) + std::string(key));
  }
  size_t at = 0;
  for (const auto& [key, value] : changes) {
    if (key.empty() && value) continue;
    table.push_back({keys[at++], value});
  }
  ref->table.apply(table);
}

void BreakpadSetKeyValue(BreakpadRef ref, std::string_view key, std::string_view value) {
  if (!ref) return reportError("BreakpadSetKeyValue");
  ref->table.set(key, value);
}

void BreakpadRemoveKeyValue(BreakpadRef ref, std::string_view key) {
  if (!ref) return reportError("BreakpadRemoveKeyValue");
  ref->table.remove(key);
}

std::string BreakpadKeyValue(BreakpadRef ref, std::string_view key) {
  if (!ref) {
    reportError("BreakpadKeyValue");
    return "";
  }
  return ref->table.get(key).value_or("");
}

std::vector<std::pair<std::string, std::string>> BreakpadKeyValues(BreakpadRef ref) {
  if (!ref) {
    reportError("BreakpadKeyValues");
    return {};
  }
  return ref->table.entries();
}

void BreakpadSetFilterCallback(BreakpadRef ref, BreakpadFilterCallback filter, void* context) {
  if (!ref) return reportError("BreakpadSetFilterCallback");
  platform::MutexLock lock(ref->reportMutex);
  // Set between reports, so the handler never sees a filter with another filter's context.
  while (!platform::crashclient::acquireWriter(*ref, platform::crashclient::currentThreadId())) {
  }
  ref->filter = filter;
  ref->filterContext = context;
  ref->writer.store(0);
}

void SetCrashTimeParameterSanitizer(BreakpadRef ref, BreakpadParameterSanitizer sanitizer) {
  if (!ref) return reportError("SetCrashTimeParameterSanitizer");
  ref->sanitizer.store(sanitizer);
}

void BreakpadSetPreExceptionHandlerCallback(BreakpadRef ref, BreakpadExceptionHandlerCallback callback) {
  if (!ref) return reportError("BreakpadSetPreExceptionHandlerCallback");
  ref->preCallback.store(callback);
}

void BreakpadSetPostExceptionHandlerCallback(BreakpadRef ref, BreakpadExceptionHandlerCallback callback) {
  if (!ref) return reportError("BreakpadSetPostExceptionHandlerCallback");
  ref->postCallback.store(callback);
}

void BreakpadSetTerminationRoutine(BreakpadRef ref, BreakpadTerminationRoutine routine) {
  if (!ref) return reportError("BreakpadSetTerminationRoutine");
  ref->termination.store(routine);
}

void BreakpadSetSessionId(BreakpadRef ref, std::string_view sessionId) {
  if (!ref) return reportError("BreakpadSetSessionId");
  sessionId = platform::crashclient::cutTo(sessionId, kBreakpadSessionIdBytes - 1);
  // The first byte goes last, so that a crash in the middle reads an empty id, never a mix.
  ref->sessionId[0] = '\0';
  if (sessionId.empty()) return;
  std::memcpy(ref->sessionId + 1, sessionId.data() + 1, sessionId.size() - 1);
  ref->sessionId[sessionId.size()] = '\0';
  ref->sessionId[0] = sessionId[0];
}

std::vector<std::string> BreakpadCrashReportsToUpload(BreakpadRef ref, std::vector<std::string>* listing) {
  if (listing) listing->clear();
  if (!ref) {
    reportError("BreakpadCrashReportsToUpload");
    return {};
  }
  std::vector<std::string> names;
  auto contents = platform::fs::contentsOfDirectory(ref->directory);
  if (!contents) return names;
  for (const std::string& name : *contents) {
    if (name.rfind("Config-", 0) == 0 || name.rfind("pendingConfig-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (listing) *listing = std::move(*contents);
  return names;
}

int BreakpadGetCrashReportCount(BreakpadRef ref) {
  if (!ref) {
    reportError("BreakpadGetCrashReportCount");
    return 0;
  }
  return static_cast<int>(BreakpadCrashReportsToUpload(ref).size());
}

platform::Ref<platform::Dictionary> BreakpadGenerateReport(BreakpadRef ref, const platform::Dictionary* uploadParameters) {
  using namespace platform::crashclient;
  if (!ref) {
    reportError("BreakpadGenerateReport");
    return nullptr;
  }
  std::vector<AnnotationTable::Entry> extra;
  if (uploadParameters) {
    uploadParameters->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      auto k = platform::cast<platform::String>(key);
      auto v = platform::cast<platform::String>(value);
      if (!k || !v || k->utf8().empty()) return;
      AnnotationTable::Entry e{};
      std::string prefixed = std::string(kBreakpadUploadParameterPrefix) + k->utf8();
      std::string_view name = cutTo(prefixed, sizeof e.key - 1);
      std::memcpy(e.key, name.data(), name.size());
      std::string_view val = cutTo(v->utf8(), sizeof e.value - 1);
      std::memcpy(e.value, val.data(), val.size());
      for (auto& existing : extra) {
        if (std::strcmp(existing.key, e.key) == 0) {
          existing = e;
          return;
        }
      }
      extra.push_back(e);
    });
  }
  platform::MutexLock lock(ref->reportMutex);
  pid_t self = currentThreadId();
  if (!acquireWriter(*ref, self)) {
    reportError("BreakpadGenerateReport");
    return nullptr;
  }
  ucontext_t context;
  getcontext(&context);
  DumpCause cause;
  cause.context = &context;
  cause.threadId = self;
  double captureTime = 0;
  bool configCreated = false;
  errno = 0;
  bool written = writeReport(*ref, cause, extra.data(), extra.size(), &captureTime, &configCreated);
  // The failed file call's reason, before the clean-up's calls change errno.
  const int writeError = written ? 0 : errno;
  std::string dumpPath = ref->dumpPath, configPath = ref->configPath;
  if (!written) {
    // Leave no half report behind: the reader would take a lone dump or configuration for one.
    unlink(ref->dumpPath);
    if (configCreated) unlink(ref->configPath);
  }
  errno = 0;
  bool named = ref->prepareNames();
  const int nameError = named ? 0 : errno;
  ref->writer.store(0);
  if (!written || !named) {
    reportError("BreakpadGenerateReport");
    errno = written ? nameError : writeError;
    return nullptr;
  }
  char time[64];
  std::snprintf(time, sizeof time, "%.6f", captureTime);
  auto result = platform::MutableDictionary::make();
  result->setObject(platform::str(dumpPath), "BreakpadDumpFile");
  result->setObject(platform::str(configPath), "BreakpadConfigFile");
  result->setObject(platform::str(time), "BreakpadTraceCaptureTime");
  return result;
}

platform::Ref<platform::Dictionary> BreakpadParseConfiguration(const std::string& path) {
  // A regular file of at most the cap, never a link planted in its place; the read stops at the cap
  // when the file grows while it is read.
  const std::optional<std::string> read = platform::fs::readFile(
      path, {.maxBytes = kBreakpadMaxConfigurationBytes, .finalLink = platform::fs::FinalLink::refuse});
  if (!read) return nullptr;
  const std::string& bytes = *read;

  auto result = platform::MutableDictionary::make();
  std::string_view rest(bytes);
  while (!rest.empty()) {
    size_t keyEnd = rest.find('\n');
    if (keyEnd == std::string_view::npos) return nullptr;
    std::string_view key = rest.substr(0, keyEnd);
    rest.remove_prefix(keyEnd + 1);
    size_t lengthEnd = rest.find('\n');
    if (lengthEnd == std::string_view::npos || lengthEnd == 0 || lengthEnd > 19) return nullptr;
    uint64_t length = 0;
    for (char ch : rest.substr(0, lengthEnd)) {
      if (ch < '0' || ch > '9') return nullptr;
      length = length * 10 + static_cast<uint64_t>(ch - '0');
    }
    rest.remove_prefix(lengthEnd + 1);
    if (length >= rest.size() || rest[length] != '\n') return nullptr;
    std::string_view value = rest.substr(0, length);
    rest.remove_prefix(length + 1);
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return nullptr;
    if (!platform::isValidUTF8(key)) return nullptr;
    platform::Id v = platform::isValidUTF8(value) ? platform::Id(platform::str(std::string(value)))
                                                   : platform::Id(std::make_shared<platform::Data>(value.data(), value.size()));
    result->setObject(v, std::string_view(key));
  }
  (void)platform::fs::removeItem(path);
  return result;
}
