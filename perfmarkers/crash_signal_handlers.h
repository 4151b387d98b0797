// The crash signal handlers: the table of handled signals, the actions they replaced, the two
// handlers the crash reporter installs and the minidump exception code of every signal.
//
// Everything a handler touches is static storage prepared before any signal can arrive, so the
// handlers themselves make only system calls (sigaction, open, write, close, futimens, mprotect,
// raise) on fixed stack buffers: no allocation, no lock.
//
// A handler runs once per installation: it puts the former actions back first, then raises the
// signal again, so the signal takes its former course (for a fatal signal: the process ends by it,
// as it would have without the handlers).
//
// Files the handlers create (the signal record, the in-progress marker) are made with mode 0600 and
// never through a symbolic link.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace perfmarkers {

/// One handled signal: its name and this system's number for it.
struct HandledSignal {
  const char* name;
  int number;
};

/// The handled signals in table order (SIGABRT first). SIGEMT has no counterpart here and is left
/// out, so the table holds 18 signals.
inline constexpr HandledSignal handledSignals[] = {
    {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},       {"SIGILL", SIGILL},
    {"SIGQUIT", SIGQUIT}, {"SIGSEGV", SIGSEGV}, {"SIGSYS", SIGSYS},       {"SIGTRAP", SIGTRAP},
    {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ}, {"SIGALRM", SIGALRM},     {"SIGHUP", SIGHUP},
    {"SIGINT", SIGINT},   {"SIGPROF", SIGPROF}, {"SIGTERM", SIGTERM},     {"SIGUSR1", SIGUSR1},
    {"SIGUSR2", SIGUSR2}, {"SIGVTALRM", SIGVTALRM},
};
inline constexpr size_t kHandledSignalCount = sizeof(handledSignals) / sizeof(handledSignals[0]);

/// The handled signal named `name` ("SEGV" or "SIGSEGV"); none for any other name.
[[nodiscard]] std::optional<HandledSignal> handledSignalNamed(std::string_view name);

/// The minidump exception code of signal `number` (looked up by the signal's name); 0x10002 for
/// a number without one.
[[nodiscard]] uint32_t signalExceptionCode(int number);

/// What the minidump handler asks of the crash reporter's exception handler object. Both
/// functions run in signal context and must be async-signal-safe.
struct CrashExceptionHandler {
  /// Touches the crash report in-progress marker; nonzero when the handler should go on to write
  /// a minidump.
  int (*touchInProgressMarker)(const CrashExceptionHandler& handler) = nullptr;
  /// Writes a minidump: exception type, code, subcode, the machine context handed to the signal
  /// handler, the calling thread's id, and whether to report the calling thread as the crashed one.
  void (*writeMinidump)(const CrashExceptionHandler& handler, int exceptionType, uint32_t exceptionCode,
                        int subcode, void* machineContext, long threadId, bool callingThreadCrashed) = nullptr;
  void* context = nullptr;
};

/// What the installer needs; the crash reporter's set-up fills it.
struct CrashSignalHandlerOptions {
  /// The minidump directory: signal records go to "<dir>/Signal/<session id>" (the folder is made
  /// when missing) and the in-progress marker to "<dir>/crash_report_generation_in_progress_marker".
  std::string minidumpDirectory;
  /// Every handled signal gets the minidump handler, not only SIGABRT.
  bool useMinidumpForAllSignals = false;
  /// SIGTERM gets `terminateHandler` instead.
  bool useTerminateHandler = false;
  void (*terminateHandler)(int, siginfo_t*, void*) = nullptr;
  /// The exception handler object; null uses one that only touches the in-progress marker.
  const CrashExceptionHandler* exceptionHandler = nullptr;
  /// Signals whose handler the crash reporter installed already and runs `crashSignalWork` for,
  /// first: they get no handler of their own (one handler per signal, nothing saved or chained).
  /// Never SIGTERM. Null: every handled signal gets its own handler.
  bool (*handledByCrashReporter)(int signal) = nullptr;
};

/// Installs the handlers for every handled signal in table order, with all handled signals
/// blocked while one runs, keeping each former action in its slot. SIGABRT always gets the
/// minidump handler; SIGTERM the terminate handler when asked; every other signal the minidump
/// handler when `useMinidumpForAllSignals`, else the recording handler. The first failing
/// `sigaction` ends it with false (the slots installed so far stay installed). Afterwards the
/// exception handler object is the first word of the protected handler page, which is made
/// read-only. Records the signal number from now on.
[[nodiscard]] bool installCrashSignalHandlers(const CrashSignalHandlerOptions& options);

/// Puts the saved actions back in table order, passing over the signals left to the crash
/// reporter: false at the first other slot without a saved action (the page stays read-only);
/// after all of them the page is writable again and the result true.
bool restoreSavedSignalHandlers();

/// What the installed handler of `signal` would do before it restores and raises, for a signal
/// left to the crash reporter (`handledByCrashReporter`); nothing for any other signal. Runs in
/// the crash reporter's handler: async-signal-safe, restores nothing and raises nothing.
void crashSignalWork(int signal, siginfo_t* info, void* machineContext);

/// The handlers (installed by `installCrashSignalHandlers`).
void crashSignalMinidumpHandler(int signal, siginfo_t* info, void* machineContext);
void crashSignalRecordingHandler(int signal);

/// Sets the signal record's file name to `sessionId` cut to 1023 bytes; none clears it.
void setSignalRecordFileName(std::optional<std::string_view> sessionId);

/// Keeps the signal record's file name the current session id: sets it from `sessionId()` now and
/// again on every "KVAppSessionIDDidChangeNotification" on the default centre, for the life of
/// the process. A later call replaces the source.
void followSessionIdForSignalRecords(std::function<std::optional<std::string>()> sessionId);

}  // namespace perfmarkers
