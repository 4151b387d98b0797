// The load-time start-up block and the two hook runners it drives.
#include "notificationservice/load_startup.h"

#include <mutex>
#include <span>

#include "platform/base/mutex.h"
#include "platform/dispatch/sync.h"
#include "registry/socket_records.h"

namespace {

using NoArguments = void();
using HookBracket = void(const char* name, int32_t index);
using StartupHook = void(int32_t argc, char** argv);
using LaunchHook = void(const platform::Id& object);

// -1 in a listener record means "no function at this place"; resolving it would end the process.
void callIfPresent(int32_t index) {
  if (index != -1) XPluginsInvokeFunctionIndex<NoArguments>(index);
}
void bracketIfPresent(int32_t index, const StartupHookRecord& hook) {
  if (index != -1) XPluginsInvokeFunctionIndex<HookBracket>(index, hook.name, hook.hook);
}

// The shared order of both runners: before-all, each hook bracketed by every listener, after-all.
template <class CallHook>
void runHooks(std::span<const StartupHookRecord> hooks, std::span<const HookListenerRecord> listeners,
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

platform::Mutex gManagerMutex;
std::shared_ptr<KVNotificationServiceBackgroundStateManager> gManager KV_GUARDED_BY(gManagerMutex);

}  // namespace

void KVRunStartupHooks(int32_t* argc, char*** argv) {
  platform::dispatch::once(gStartupHooksOnce, [argc, argv] {
    runHooks(socketRecords<StartupHookRecord>(0x00EF6EC0), socketRecords<HookListenerRecord>(0x44AD0340), [argc, argv](int32_t index) {
      XPluginsInvokeFunctionIndex<StartupHook>(index, argc ? *argc : 0, argv ? *argv : nullptr);
    });
  });
}

void KVRunLaunchHooks(const platform::Id& object) {
  platform::dispatch::once(gLaunchHooksOnce, [&object] {
    runHooks(socketRecords<StartupHookRecord>(0x48726C07), socketRecords<HookListenerRecord>(0x12AE3F73),
             [&object](int32_t index) { XPluginsInvokeFunctionIndex<LaunchHook>(index, object); });
  });
}

void KVNotificationServiceLoadStartup() {
  platform::dispatch::once(gStartupBlockOnce, [] {
    // Crash handling first, so that everything after it is covered. An empty socket leaves the
    // process without crash handling and start-up goes on.
    auto crashHandler = socketRecords<FunctionPairRecord>(0x4D2AC9B2);
    if (!crashHandler.empty()) XPluginsInvokeFunctionIndex<NoArguments>(crashHandler.front().second);

    auto applicationState = socketRecords<FunctionPairRecord>(0x7E616B94);
    if (!applicationState.empty()) XPluginsInvokeFunctionIndex<NoArguments>(applicationState.front().second);

    int32_t argc = 0;
    char** argv = nullptr;
    KVRunStartupHooks(&argc, &argv);

    {
      platform::MutexLock lock(gManagerMutex);
      gManager = std::make_shared<KVNotificationServiceBackgroundStateManager>();
    }

    KVRunLaunchHooks(nullptr);
  });
}

std::shared_ptr<KVNotificationServiceBackgroundStateManager> KVNotificationServiceBackgroundStateManagerShared() {
  platform::MutexLock lock(gManagerMutex);
  return gManager;
}
