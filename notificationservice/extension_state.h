// Extension state reporting: the crash annotations that tell what the extension was doing when it
// died (its state, requests in flight, memory pressure, application state), the memory-pressure
// watcher, and the terminate handler that records an uncaught exception. The annotation store
// itself is the crash reporter's (crashreporting/), reached through the registry; the normaliser
// `setCrashAnnotationForKey` is analytics/crash_annotation_broadcaster.h.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/crash_annotation_broadcaster.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

/// The extension's state, as the "extn_state" annotation names it.
enum class KVExtensionState : int32_t {
  created = 1,
  notification_received = 2,
  ended = 3,
  expired = 4,
  expired_ended = 5,
  deallocated = 6,
  duplicate = 7,
};

/// "created", "notification_received", "ended", "expired", "expired_ended", "deallocated",
/// "duplicate"; null for a number outside 1-7.
[[nodiscard]] const char* KVExtensionStateName(int32_t state);

// `annotateExtensionState` is analytics/crash_annotation_broadcaster.h (included above).

/// Annotates "extn_state" with the state's name (nothing for a number outside 1-7), then, when
/// socket 0x4ABD4E2F has a record, calls its function at offset 0 with the state number.
void reportExtensionState(KVExtensionState state);

/// "application_state" ("active" or "background"): socket 0x7E616B94's function at offset 0 when
/// it has a record, then the crash handler's set-metadata function (socket 0x4D2AC9B2, offset 0)
/// when that socket has a record.
void annotateApplicationState(const std::string& value);

/// Once per process (later calls do nothing; safe from several threads): annotates
/// "memory_pressure" with the current level's name, starts the memory-pressure watcher on the
/// serial queue "under.memory.pressure.queue", and installs the terminate handler below in front
/// of the previous one.
void installExtensionCrashReporting();

/// The serial queue the memory-pressure handler runs on, or null before
/// `installExtensionCrashReporting`. Tests `sync` on it to wait for a posted level.
[[nodiscard]] platform::dispatch::QueuePtr KVExtensionMemoryPressureQueue();

/// "critical" when bit 2 is set, else "warning" for bit 1, else "normal" for bit 0, else
/// "unknown:<level in lower-case hexadecimal>" (so level 0 is "unknown:0").
[[nodiscard]] std::string KVMemoryPressureLevelName(uint64_t level);

/// The terminate handler that `installExtensionCrashReporting` installs; exposed for tests. It
/// never returns. With an active exception it records "exit_exception_*" (type "objc" for a
/// platform exception, "cpp" for a standard one, "cpp" with reason "unknown" for anything else)
/// through the shared reliability writer in one write and then as crash annotations; without one
/// (std::terminate called directly) it records type "none" with reason "no active exception"
/// instead of rethrowing. Then it re-installs the previous handler and calls it, or aborts when
/// there was none.
[[noreturn]] void KVExtensionTerminateHandler();
