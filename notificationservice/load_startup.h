// Load-time start-up of Pushmend: the block that must run once per process before the first
// request (crash handling from the registry, the registered start-up hooks, the background-state
// manager, the launch hooks). There is no class-load hook in C++: each program's main calls
// `KVNotificationServiceLoadStartup` explicitly, first thing; calling it again, or from two
// threads at once, runs the block once and returns after it has run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/objects/object.h"

/// What the extension answers in place of the host application's state: always active, never
/// backgrounded. One process-wide instance lives until the process ends.
class KVNotificationServiceBackgroundStateManager final : public platform::Object {
 public:
  [[nodiscard]] bool isApplicationActive() const { return true; }
  [[nodiscard]] bool isApplicationInactive() const { return false; }
  [[nodiscard]] bool isApplicationBackgrounded() const { return false; }
  [[nodiscard]] bool supportsBackgroundRefreshStatus() const { return false; }
  /// 0: active.
  [[nodiscard]] int64_t applicationState() const { return 0; }
  /// 1.
  [[nodiscard]] int64_t backgroundRefreshStatus() const { return 1; }

  [[nodiscard]] std::string className() const override { return "KVNotificationServiceBackgroundStateManager"; }
};

/// The start-up block, once per process:
///   1. crash handling: the install function of socket 0x4D2AC9B2 (offset 4) when it has a record;
///   2. socket 0x7E616B94's function at offset 4 when it has a record;
///   3. the start-up hooks (`KVRunStartupHooks` with argument count 0 and a null vector);
///   4. the background-state manager;
///   5. the launch hooks (`KVRunLaunchHooks` with null).
/// An exception from a hook passes out; the block then counts as not run and the next call runs it
/// again. Any thread.
void KVNotificationServiceLoadStartup();

/// The background-state manager, or null before the start-up block has created it.
[[nodiscard]] std::shared_ptr<KVNotificationServiceBackgroundStateManager>
KVNotificationServiceBackgroundStateManagerShared();

/// Start-up hooks (socket 0x00EF6EC0, listeners socket 0x44AD0340), once per process: each
/// listener's before-all, then for each hook in record order every listener's before-hook (name,
/// index), the hook (`*argc`, `*argv`), every listener's after-hook; then each listener's
/// after-all. Every call is a registry plug-in call. An exception from a hook passes out after
/// the current plug-in index is restored, and the hooks count as not run.
void KVRunStartupHooks(int32_t* argc, char*** argv);

/// Launch hooks (socket 0x48726C07, listeners socket 0x12AE3F73), once per process, in the same
/// order, each hook called with `object`.
void KVRunLaunchHooks(const platform::Id& object);
