// The load-time start-up block and the two hook runners it drives.
#include "notificationservice/load_startup.h"

#include <mutex>
#include <span>

#include "registry/xplugins.h"
#include "platform/dispatch/sync.h"

namespace {

// Start-up hook and launch hook record (24 bytes): a value nobody reads, the hook's name, the
// hook's function index, padding.
struct HookRecord {
  uint64_t value;
  const char* name;
  int32_t hook;
  int32_t padding;
};
static_assert(sizeof(HookRecord) == 24);

// Listener record (16 bytes of function indexes).
struct HookListenerRecord {
  int32_t afterAll;
  int32_t afterHook;
  int32_t beforeHook;
  int32_t beforeAll;
};
static_assert(sizeof(HookListenerRecord) == 16);

struct TwoFunctions {
  int32_t first;
  int32_t second;
};

XPLUGINS_SOCKET_RECORDS_ACCESSOR(4D2AC9B2, TwoFunctions)        // crash handler: set-metadata, install
XPLUGINS_SOCKET_RECORDS_ACCESSOR(7E616B94, TwoFunctions)        // application-state plug-in
XPLUGINS_SOCKET_RECORDS_ACCESSOR(00EF6EC0, HookRecord)          // start-up hooks
XPLUGINS_SOCKET_RECORDS_ACCESSOR(44AD0340, HookListenerRecord)  // start-up hook listeners
XPLUGINS_SOCKET_RECORDS_ACCESSOR(48726C07, HookRecord)          // launch hooks
XPLUGINS_SOCKET_RECORDS_ACCESSOR(12AE3F73, HookListenerRecord)  // launch hook listeners

using NoArguments = void();
using HookBracket = void(const char* name, int32_t index);
using StartupHook = void(int32_t argc, char** argv);
using LaunchHook = void(const platform::Id& object);

// -1 in a listener record means "no function at this place"; resolving it would end the process.
void callIfPresent(int32_t index) {
  if (index != -1) XPluginsInvokeFunctionIndex<NoArguments>(index);
}
void bracketIfPresent(int32_t index, const HookRecord& hook) {
  if (index != -1) XPluginsInvokeFunctionIndex<HookBracket>(index, hook.name, hook.hook);
}

// The shared order of both runners: before-all, each hook bracketed by every listener, after-all.
template <class CallHook>
void runHooks(std::span<const HookRecord> hooks, std::span<const HookListenerRecord> listeners,
              const CallHook& callHook) {
  // (The platform's version also pushes an autorelease pool here; objects here are reference
  // counted and need none.)
  for (const auto& listener : listeners) callIfPresent(listener.beforeAll);
  for (const auto& hook : hooks) {
    for (const auto& listener : listeners) bracketIfPresent(listener.beforeHook, hook);
    callHook(hook.hook);
    for (const auto& listener : listeners) bracketIfPresent(listener.afterHook, hook);
  }
  for (const auto& listener : listeners) callIfPresent(listener.afterAll);
}

// Every once-guard here is the dispatch layer's: when a hook throws, the guard must count as not
// run and a later call must run it again. std::call_once promises that too, but on Linux it sits
// on pthread_once, which leaves the guard stuck "in progress" (later callers hang) when an
// exception passes through it under some runtimes (thread sanitizer among them).
platform::dispatch::OnceFlag gStartupHooksOnce;
platform::dispatch::OnceFlag gLaunchHooksOnce;
platform::dispatch::OnceFlag gStartupBlockOnce;

std::mutex gManagerMutex;
std::shared_ptr<KVNotificationServiceBackgroundStateManager> gManager;  // guarded by gManagerMutex

}  // namespace

void KVRunStartupHooks(int32_t* argc, char*** argv) {
  platform::dispatch::once(gStartupHooksOnce, [argc, argv] {
    runHooks(XPluginsDataForSocket00EF6EC0(), XPluginsDataForSocket44AD0340(), [argc, argv](int32_t index) {
      XPluginsInvokeFunctionIndex<StartupHook>(index, argc ? *argc : 0, argv ? *argv : nullptr);
    });
  });
}

void KVRunLaunchHooks(const platform::Id& object) {
  platform::dispatch::once(gLaunchHooksOnce, [&object] {
    runHooks(XPluginsDataForSocket48726C07(), XPluginsDataForSocket12AE3F73(),
             [&object](int32_t index) { XPluginsInvokeFunctionIndex<LaunchHook>(index, object); });
  });
}

void KVNotificationServiceLoadStartup() {
  platform::dispatch::once(gStartupBlockOnce, [] {
    // Crash handling first, so that everything after it is covered. An empty socket leaves the
    // process without crash handling and start-up goes on.
    auto crashHandler = XPluginsDataForSocket4D2AC9B2();
    if (!crashHandler.empty()) XPluginsInvokeFunctionIndex<NoArguments>(crashHandler.front().second);

    auto applicationState = XPluginsDataForSocket7E616B94();
    if (!applicationState.empty()) XPluginsInvokeFunctionIndex<NoArguments>(applicationState.front().second);

    int32_t argc = 0;
    char** argv = nullptr;
    KVRunStartupHooks(&argc, &argv);

    {
      std::lock_guard lock(gManagerMutex);
      gManager = std::make_shared<KVNotificationServiceBackgroundStateManager>();
    }

    KVRunLaunchHooks(nullptr);
  });
}

std::shared_ptr<KVNotificationServiceBackgroundStateManager> KVNotificationServiceBackgroundStateManagerShared() {
  std::lock_guard lock(gManagerMutex);
  return gManager;
}
