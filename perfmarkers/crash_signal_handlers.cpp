// Crash signal handlers (crash_signal_handlers.h).
#include "perfmarkers/crash_signal_handlers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"

namespace perfmarkers {

namespace {

constexpr size_t kPathBytes = 1024;
constexpr const char* kMarkerName = "crash_report_generation_in_progress_marker";
constexpr const char* kSessionIdDidChange = "KVAppSessionIDDidChangeNotification";
constexpr int kSoftwareExceptionType = 5;
constexpr uint32_t kDefaultExceptionCode = 0x10002;

/// The minidump exception codes by signal name; names this system lacks (SIGEMT, SIGINFO) are
/// left out, and every signal not listed gets 0x10002.
struct ExceptionCode {
  const char* name;
  int number;
  uint32_t code;
};
constexpr ExceptionCode signalExceptionCodes[] = {
    {"SIGHUP", SIGHUP, 0x1000D},   {"SIGINT", SIGINT, 0x1000E},       {"SIGQUIT", SIGQUIT, 0x10006},
    {"SIGILL", SIGILL, 0x10005},   {"SIGTRAP", SIGTRAP, 0x10008},     {"SIGABRT", SIGABRT, 0x10002},
    {"SIGFPE", SIGFPE, 0x10004},   {"SIGKILL", SIGKILL, 0x10002},     {"SIGBUS", SIGBUS, 0x10003},
    {"SIGSEGV", SIGSEGV, 0x10007}, {"SIGSYS", SIGSYS, 0x10000},       {"SIGPIPE", SIGPIPE, 0x10001},
    {"SIGALRM", SIGALRM, 0x1000C}, {"SIGTERM", SIGTERM, 0x10010},     {"SIGURG", SIGURG, 0x10002},
    {"SIGSTOP", SIGSTOP, 0x10002}, {"SIGTSTP", SIGTSTP, 0x10002},     {"SIGCONT", SIGCONT, 0x10002},
    {"SIGCHLD", SIGCHLD, 0x10002}, {"SIGTTIN", SIGTTIN, 0x10002},     {"SIGTTOU", SIGTTOU, 0x10002},
    {"SIGIO", SIGIO, 0x10014},     {"SIGXCPU", SIGXCPU, 0x1000A},     {"SIGXFSZ", SIGXFSZ, 0x1000B},
    {"SIGVTALRM", SIGVTALRM, 0x10013}, {"SIGPROF", SIGPROF, 0x1000F}, {"SIGWINCH", SIGWINCH, 0x10002},
    {"SIGUSR1", SIGUSR1, 0x10011}, {"SIGUSR2", SIGUSR2, 0x10012},
};

// --- Static state: prepared by the installer, read by the handlers ------------------------------

struct sigaction savedSignalActions[kHandledSignalCount];
// 1: our handler is installed and the former action saved; 2: the signal is left to the crash
// reporter's handler, which runs `crashSignalWork`; 0: neither.
volatile sig_atomic_t savedSignalFlags[kHandledSignalCount];
constexpr sig_atomic_t kSlotInstalled = 1;
constexpr sig_atomic_t kSlotShared = 2;

char signalRecordDirectory[kPathBytes];  // "<minidump dir>/Signal/", cut to 1023 bytes
char signalRecordFileName[kPathBytes];   // the session id, at most 1023 bytes
char markerPath[kPathBytes];             // empty: no minidump directory, nothing is touched
volatile sig_atomic_t useMinidumpForAllSignals = 0;
volatile sig_atomic_t useTerminateHandler = 0;
volatile sig_atomic_t recordSignalNumber = 0;

// The protected handler page: its first word is the exception handler object, read-only while the
// handlers are installed so that a wild write cannot redirect the crash path.
void* protectedPage = nullptr;
size_t protectedPageSize = 0;

platform::Mutex& stateMutex() {  // serialises installing and name changes; never taken by a handler
  static platform::Mutex mutex;
  return mutex;
}

int touchMarkerFile(const CrashExceptionHandler&) {
  if (markerPath[0] == '\0') return 0;
  const int fd = open(markerPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)futimens(fd, nullptr);
    close(fd);
  }
  return 1;  // also when the open failed: the minidump is still worth trying
}

const CrashExceptionHandler markerOnlyHandler{&touchMarkerFile, nullptr, nullptr};

const CrashExceptionHandler* currentExceptionHandler() {
  if (protectedPage == nullptr) return nullptr;
  const CrashExceptionHandler* handler = nullptr;
  std::memcpy(&handler, protectedPage, sizeof handler);
  return handler;
}

/// Copies at most `capacity - 1` bytes of `text` and a terminator.
void copyCut(char* out, size_t capacity, std::string_view text) {
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

sigset_t handledSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const HandledSignal& s : handledSignals) sigaddset(&set, s.number);
  return set;
}

bool ensurePage() {
  if (protectedPage != nullptr) return true;
  const long size = sysconf(_SC_PAGESIZE);
  protectedPageSize = size > 0 ? static_cast<size_t>(size) : 4096;
  void* page = mmap(nullptr, protectedPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  protectedPage = page;
  return true;
}

void setPageWritable(bool writable) {
  if (protectedPage != nullptr) {
    (void)mprotect(protectedPage, protectedPageSize, writable ? PROT_READ | PROT_WRITE : PROT_READ);
  }
}

}  // namespace

std::optional<HandledSignal> handledSignalNamed(std::string_view name) {
  for (const HandledSignal& s : handledSignals) {
    const std::string_view full(s.name);
    if (name == full || name == full.substr(3)) return s;
  }
  return std::nullopt;
}

uint32_t signalExceptionCode(int number) {
  for (const ExceptionCode& entry : signalExceptionCodes) {
    if (entry.number == number) return entry.code;
  }
  return kDefaultExceptionCode;
}

bool restoreSavedSignalHandlers() {
  for (size_t i = 0; i < kHandledSignalCount; ++i) {
    if (savedSignalFlags[i] == kSlotShared) {
      savedSignalFlags[i] = 0;
      continue;
    }
    if (savedSignalFlags[i] != kSlotInstalled) return false;
    (void)sigaction(handledSignals[i].number, &savedSignalActions[i], nullptr);
    savedSignalFlags[i] = 0;
  }
  setPageWritable(true);
  return true;
}

namespace {

// The minidump handler's work before it restores and raises: the marker, then the minidump.
// Whether to write it is settled before the handlers are restored.
struct MinidumpWork {
  const CrashExceptionHandler* handler;
  bool write;
};

MinidumpWork touchMinidumpMarker() {
  const CrashExceptionHandler* handler = currentExceptionHandler();
  const int touched =
      handler != nullptr && handler->touchInProgressMarker != nullptr ? handler->touchInProgressMarker(*handler) : 0;
  return {handler, touched != 0 && handler->writeMinidump != nullptr};
}

void writeMinidumpIfTouched(const MinidumpWork& work, int signal, void* machineContext) {
  if (!work.write) return;
  const long thread = static_cast<long>(syscall(SYS_gettid));
  work.handler->writeMinidump(*work.handler, kSoftwareExceptionType, signalExceptionCode(signal), 0, machineContext,
                              thread, true);
}

// The recording handler's work: the signal's number into the session's signal record.
void recordSignal(int signal) {
  if (recordSignalNumber == 1) {
    char path[kPathBytes];
    const size_t directory = strnlen(signalRecordDirectory, kPathBytes - 1);
    std::memcpy(path, signalRecordDirectory, directory);
    const size_t name = strnlen(signalRecordFileName, kPathBytes - 1 - directory);
    std::memcpy(path + directory, signalRecordFileName, name);
    path[directory + name] = '\0';
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 1) {
      const int32_t number = signal;
      (void)!write(fd, &number, sizeof number);
      close(fd);
    } else if (fd == 0) {
      close(fd);
    }
  }
}

// The handler a signal gets in table slot `number`'s place: minidump (true) or recording (false).
bool usesMinidumpHandler(int number) {
  return number == SIGABRT || (number != SIGTERM && useMinidumpForAllSignals);
}

}  // namespace

void crashSignalMinidumpHandler(int signal, siginfo_t*, void* machineContext) {
  const MinidumpWork work = touchMinidumpMarker();
  restoreSavedSignalHandlers();
  writeMinidumpIfTouched(work, signal, machineContext);
  raise(signal);
}

void crashSignalRecordingHandler(int signal) {
  recordSignal(signal);
  restoreSavedSignalHandlers();
  raise(signal);
}

void crashSignalWork(int signal, siginfo_t*, void* machineContext) {
  for (size_t i = 0; i < kHandledSignalCount; ++i) {
    if (handledSignals[i].number != signal) continue;
    if (savedSignalFlags[i] != kSlotShared) return;
    if (usesMinidumpHandler(signal)) {
      writeMinidumpIfTouched(touchMinidumpMarker(), signal, machineContext);
    } else {
      recordSignal(signal);
    }
    return;
  }
}

bool installCrashSignalHandlers(const CrashSignalHandlerOptions& options) {
  platform::MutexLock lock(stateMutex());
  // Installing over our own handlers would keep them as the "former" actions: put those back first.
  if (savedSignalFlags[0] != 0) restoreSavedSignalHandlers();
  // A page mapped just now is writable already.
  const bool mapped = protectedPage != nullptr;
  if (!ensurePage()) return false;
  if (mapped) setPageWritable(true);

  const std::string& dir = options.minidumpDirectory;
  if (dir.empty()) {
    signalRecordDirectory[0] = '\0';
    markerPath[0] = '\0';
  } else {
    copyCut(signalRecordDirectory, kPathBytes, dir + "/Signal/");
    copyCut(markerPath, kPathBytes, dir + "/" + kMarkerName);
    if (mkdir((dir + "/Signal").c_str(), 0700) != 0 && errno != EEXIST) {
      // Without the folder the recording handler's open fails and is skipped, as any open failure.
    }
  }
  useMinidumpForAllSignals = options.useMinidumpForAllSignals ? 1 : 0;
  useTerminateHandler = options.useTerminateHandler && options.terminateHandler != nullptr ? 1 : 0;
  recordSignalNumber = 1;

  const sigset_t mask = handledSignalSet();
  for (size_t i = 0; i < kHandledSignalCount; ++i) {
    const int number = handledSignals[i].number;
    // Left to the crash reporter's handler, which does this slot's work first.
    if (number != SIGTERM && options.handledByCrashReporter != nullptr && options.handledByCrashReporter(number)) {
      savedSignalFlags[i] = kSlotShared;
      continue;
    }
    struct sigaction action {};
    action.sa_mask = mask;
    action.sa_flags = SA_ONSTACK;
    if (number == SIGABRT || (number != SIGTERM && useMinidumpForAllSignals)) {
      action.sa_flags |= SA_SIGINFO;
      action.sa_sigaction = &crashSignalMinidumpHandler;
    } else if (number == SIGTERM && useTerminateHandler) {
      action.sa_flags |= SA_SIGINFO;
      action.sa_sigaction = options.terminateHandler;
    } else if (number == SIGTERM && useMinidumpForAllSignals) {
      action.sa_flags |= SA_SIGINFO;
      action.sa_sigaction = &crashSignalMinidumpHandler;
    } else {
      action.sa_handler = &crashSignalRecordingHandler;
    }
    if (sigaction(number, &action, &savedSignalActions[i]) != 0) return false;
    savedSignalFlags[i] = 1;
  }
  const CrashExceptionHandler* handler = options.exceptionHandler != nullptr ? options.exceptionHandler : &markerOnlyHandler;
  std::memcpy(protectedPage, &handler, sizeof handler);
  setPageWritable(false);
  return true;
}

void setSignalRecordFileName(std::optional<std::string_view> sessionId) {
  platform::MutexLock lock(stateMutex());
  copyCut(signalRecordFileName, kPathBytes, sessionId.value_or(std::string_view()));
}

void followSessionIdForSignalRecords(std::function<std::optional<std::string>()> sessionId) {
  static platform::Mutex mutex;
  static std::function<std::optional<std::string>()> source;
  static std::once_flag observing;
  {
    platform::MutexLock lock(mutex);
    source = std::move(sessionId);
  }
  const auto update = [] {
    std::function<std::optional<std::string>()> current;
    {
      platform::MutexLock lock(mutex);
      current = source;
    }
    const std::optional<std::string> id = current ? current() : std::nullopt;
    setSignalRecordFileName(id ? std::optional<std::string_view>(*id) : std::nullopt);
  };
  std::call_once(observing, [&] {
    // Kept for the life of the process, as the handlers are.
    static platform::NotificationToken token = platform::NotificationCenter::defaultCenter().addObserver(
        kSessionIdDidChange, nullptr, nullptr, [update](const platform::Notification&) { update(); });
    (void)token;
  });
  update();
}

}  // namespace perfmarkers
