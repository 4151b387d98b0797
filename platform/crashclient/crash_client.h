// The in-process crash-reporting client. Created from a configuration dictionary, it installs the
// crash signal handlers, keeps the annotation table, writes a minidump and a report configuration
// for a crash or on request, lists and parses pending reports, and can end the process cleanly on
// SIGTERM. A failing call writes "<Name>() : error\n" to standard error and returns its default.
//
// Configuration keys: "BreakpadMinidumpLocation" (the dump folder, required), "BreakpadURL",
// "BreakpadProduct", "BreakpadVersion", "BreakpadInProcess", and the switches
// "BreakpadServerParameterPrefix_enable_extra_unix_signals" (SIGTRAP and SIGSYS besides SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT), "..._enable_exit_on_sigterm", "..._enable_stack_overflow_checks"
// (crash handlers always run on an alternate signal stack here), "..._enable_extra_mach_exceptions"
// and "..._enable_exc_guard" (accepted; there are no Mach exceptions on Linux), each "YES" or "NO".
#pragma once

#include <signal.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/objects/object.h"

namespace platform::crashclient {
class Client;
}

/// An opaque client reference; null when creation failed.
using BreakpadRef = platform::crashclient::Client*;

/// Called at crash time before anything is written; returning false writes no report.
/// Arguments: the signal, its si_code, the crashing thread's id, the context given when setting it.
using BreakpadFilterCallback = bool (*)(int signal, int code, long threadId, void* context);
/// Called at crash time with each annotation's key and value (both zero-terminated, in buffers
/// of `keyCapacity`/`valueCapacity` bytes) before the report configuration is written; returns
/// true when it changed the pair. Must be async-signal-safe.
using BreakpadParameterSanitizer = bool (*)(char* key, size_t keyCapacity, char* value, size_t valueCapacity);
/// Called at crash time just before (pre) and after (post) the report is written, with the signal.
using BreakpadExceptionHandlerCallback = void (*)(int signal);
/// Work another component does at crash time in the client's handler, before the client's own:
/// the signal, its information and machine context as the handler got them. Must be
/// async-signal-safe, and must neither restore handlers nor raise the signal.
using BreakpadSignalWork = void (*)(int signal, siginfo_t* info, void* context);
/// Ends the process on SIGTERM when exiting on SIGTERM is switched on: exit status, reason,
/// whether exit handlers run. Without one set the process ends with `_exit(status)`.
using BreakpadTerminationRoutine = void (*)(int status, const char* reason, bool runExitHandlers);

inline constexpr const char* kBreakpadUploadParameterPrefix = "BreakpadServerParameterPrefix_";
inline constexpr size_t kBreakpadSessionIdBytes = 1024;

/// One client per process; a second create before `BreakpadRelease` fails.
[[nodiscard]] BreakpadRef BreakpadCreate(const platform::Dictionary& configuration);
/// Restores the signal dispositions the client replaced and frees it.
void BreakpadRelease(BreakpadRef ref);

/// Annotation table: upload parameters are stored as "BreakpadServerParameterPrefix_" + key.
void BreakpadAddUploadParameter(BreakpadRef ref, std::string_view key, std::string_view value);
void BreakpadRemoveUploadParameter(BreakpadRef ref, std::string_view key);
/// Sets (with a value) or removes (without) several upload parameters in order, as the two calls
/// above would, with the table's pages made writable once for the whole burst.
using BreakpadUploadParameterChange = std::pair<std::string_view, std::optional<std::string_view>>;
void BreakpadApplyUploadParameters(BreakpadRef ref, std::span<const BreakpadUploadParameterChange> changes);
void BreakpadSetKeyValue(BreakpadRef ref, std::string_view key, std::string_view value);
void BreakpadRemoveKeyValue(BreakpadRef ref, std::string_view key);
/// The value kept for `key` ("" when none).
[[nodiscard]] std::string BreakpadKeyValue(BreakpadRef ref, std::string_view key);
/// Every pair of the table (upload parameters with their prefix), in table order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> BreakpadKeyValues(BreakpadRef ref);

void BreakpadSetFilterCallback(BreakpadRef ref, BreakpadFilterCallback filter, void* context);
void SetCrashTimeParameterSanitizer(BreakpadRef ref, BreakpadParameterSanitizer sanitizer);
void BreakpadSetPreExceptionHandlerCallback(BreakpadRef ref, BreakpadExceptionHandlerCallback callback);
void BreakpadSetPostExceptionHandlerCallback(BreakpadRef ref, BreakpadExceptionHandlerCallback callback);
void BreakpadSetTerminationRoutine(BreakpadRef ref, BreakpadTerminationRoutine routine);
/// Has the client's crash handler do `work` first for every signal it handles (null: none), so
/// another component needs no handler of its own before the client's. Kept for the process.
void BreakpadSetSignalWork(BreakpadSignalWork work);
/// True while a client's crash handler is installed for `signal` (not its SIGTERM handler).
[[nodiscard]] bool BreakpadHandlesSignal(int signal);

/// Copies at most 1,023 bytes of `sessionId` into the crash-time session-id buffer, written into
/// each report as "BreakpadServerParameterPrefix_session_id" (left out while empty).
void BreakpadSetSessionId(BreakpadRef ref, std::string_view sessionId);

/// Names (not paths) of the "Config-*" and "pendingConfig-*" files in the dump folder, sorted.
/// With `listing`, every name the folder held is stored there as well (nothing when it cannot be
/// listed), for a caller that looks at the folder's other files in the same pass.
[[nodiscard]] std::vector<std::string> BreakpadCrashReportsToUpload(BreakpadRef ref,
                                                                    std::vector<std::string>* listing = nullptr);
[[nodiscard]] int BreakpadGetCrashReportCount(BreakpadRef ref);

/// Writes a report of the calling thread now, with `uploadParameters` (string pairs) added to the
/// configuration as upload parameters, and returns {"BreakpadDumpFile", "BreakpadConfigFile",
/// "BreakpadTraceCaptureTime"}; null on failure, errno then the reason of the file call that
/// failed (0 when no file call did).
[[nodiscard]] platform::Ref<platform::Dictionary> BreakpadGenerateReport(BreakpadRef ref,
                                                                       const platform::Dictionary* uploadParameters);

/// Parses a report configuration file and deletes it. Values that are not UTF-8 come back as
/// Data. Null, and the file kept, for a file that is not well formed (lengths past the end, a
/// missing line feed, NUL bytes, a key that is not UTF-8, a file larger than kBreakpadMaxConfigurationBytes); memory stays bounded by the file.
[[nodiscard]] platform::Ref<platform::Dictionary> BreakpadParseConfiguration(const std::string& path);
inline constexpr size_t kBreakpadMaxConfigurationBytes = 16u * 1024 * 1024;
