// Extension state annotations, the memory-pressure watcher and the terminate handler that
// records an uncaught exception before the process dies.
//
// The terminate handler is not a signal handler: std::terminate runs it on the terminating thread
// with the process otherwise intact, so it may allocate, take the writers' locks and write the
// annotations through the registry. What must hold there: it never returns, it never rethrows when
// no exception is active, a second entry (recording failed, or a second thread terminates) aborts
// at once instead of recording again, and it hands over to the handler that was installed before
// it (or aborts).
#include "notificationservice/extension_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "analytics/reliability_store.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/source.h"
#include "platform/dispatch/sync.h"
#include "platform/dispatch/thread_name.h"
#include "registry/socket_records.h"

namespace {

using StateNumberListener = void(int32_t state);
using MetadataSetter = void(const std::string& key, const std::optional<std::string>& value);

constexpr uint64_t kMemoryPressureMask = 7;

// The last memory-pressure level seen. Written only by the handler, which runs on the serial
// memory-pressure queue; atomic so that the first annotation (on the installing thread) and tests
// may read it too.
std::atomic<uint64_t> gMemoryPressureLevel{0};
platform::Mutex gMemoryPressureQueueMutex;
// The watcher's queue and source live until the process ends and are never destroyed, so a
// pressure event during exit finds them intact.
platform::dispatch::QueuePtr& gMemoryPressureQueue KV_GUARDED_BY(gMemoryPressureQueueMutex) = *new platform::dispatch::QueuePtr();  // set once
std::shared_ptr<platform::dispatch::MemoryPressureSource>& gMemoryPressureSource =
    *new std::shared_ptr<platform::dispatch::MemoryPressureSource>();
platform::dispatch::OnceFlag gInstallOnce;

std::atomic<std::terminate_handler> gPreviousTerminateHandler{nullptr};
std::atomic<bool> gTerminating{false};

void annotateMemoryPressure(uint64_t level) {
  annotateExtensionState("memory_pressure", platform::str(KVMemoryPressureLevelName(level)));
}

void onMemoryPressure() {
  const uint64_t level = gMemoryPressureSource->data() & kMemoryPressureMask;
  // Repeated reports of the same level carry no news for a crash report.
  if (level == gMemoryPressureLevel.load(std::memory_order_relaxed)) return;
  gMemoryPressureLevel.store(level, std::memory_order_relaxed);
  annotateMemoryPressure(level);
}

// The exit-exception record of the exception being handled (or of none).
platform::Ref<platform::MutableDictionary> exitExceptionRecord(const std::exception_ptr& current) {
  auto record = platform::MutableDictionary::make();
  auto set = [&](const char* key, const std::string& value) { record->setObject(platform::str(value), key); };
  if (!current) {
    // std::terminate called directly (or a noexcept path with nothing in flight): there is no
    // exception to rethrow, and rethrowing nothing would terminate again inside this handler.
    set("exit_exception_type", "none");
    set("exit_exception_reason", "no active exception");
  } else {
    try {
      std::rethrow_exception(current);
    } catch (const platform::Exception& exception) {
      set("exit_exception_type", "objc");
      set("exit_exception_name", exception.name().empty() ? "none" : exception.name());
      set("exit_exception_reason", exception.reason().empty() ? "none" : exception.reason());
      // Platform exceptions carry no return addresses in this build.
      set("exit_exception_callstack_addresses_csv", "");
    } catch (const std::exception& exception) {
      const char* message = exception.what();
      set("exit_exception_type", "cpp");
      set("exit_exception_reason", message ? message : "none");
    } catch (...) {
      set("exit_exception_type", "cpp");
      set("exit_exception_reason", "unknown");
    }
  }
  set("exit_exception_thread_name", platform::currentThreadName());
  set("exit_exception_queue_name", platform::dispatch::currentQueueLabel());
  return record;
}

}  // namespace

const char* KVExtensionStateName(int32_t state) {
  static constexpr const char* kNames[] = {"created",       "notification_received", "ended",    "expired",
                                           "expired_ended", "deallocated",           "duplicate"};
  if (state < 1 || state > 7) return nullptr;
  return kNames[state - 1];
}

void reportExtensionState(KVExtensionState state) {
  const int32_t number = static_cast<int32_t>(state);
  const char* name = KVExtensionStateName(number);
  if (name == nullptr) return;
  annotateExtensionState("extn_state", platform::str(name));
  auto listeners = socketRecords<FunctionRecord>(0x4ABD4E2F);
  if (!listeners.empty()) XPluginsInvokeFunctionIndex<StateNumberListener>(listeners.front().function, number);
}

void annotateApplicationState(const std::string& value) {
  static const std::string kKey = "application_state";
  auto listeners = socketRecords<FunctionPairRecord>(0x7E616B94);
  if (!listeners.empty()) {
    XPluginsInvokeFunctionIndex<MetadataSetter>(listeners.front().first, kKey, std::optional<std::string>(value));
  }
  auto crashHandler = socketRecords<FunctionPairRecord>(0x4D2AC9B2);
  if (!crashHandler.empty()) {
    XPluginsInvokeFunctionIndex<MetadataSetter>(crashHandler.front().first, kKey, std::optional<std::string>(value));
  }
}

std::string KVMemoryPressureLevelName(uint64_t level) {
  if (level & platform::dispatch::kMemoryPressureCritical) return "critical";
  if (level & platform::dispatch::kMemoryPressureWarning) return "warning";
  if (level & platform::dispatch::kMemoryPressureNormal) return "normal";
  char text[32];
  std::snprintf(text, sizeof text, "unknown:%llx", static_cast<unsigned long long>(level));
  return text;
}

platform::dispatch::QueuePtr KVExtensionMemoryPressureQueue() {
  platform::MutexLock lock(gMemoryPressureQueueMutex);
  return gMemoryPressureQueue;
}

void installExtensionCrashReporting() {
  platform::dispatch::once(gInstallOnce, [] {
    annotateMemoryPressure(gMemoryPressureLevel.load(std::memory_order_relaxed));
    auto queue = platform::dispatch::Queue::create(
        "under.memory.pressure.queue", platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::Utility));
    {
      platform::MutexLock lock(gMemoryPressureQueueMutex);
      gMemoryPressureQueue = queue;
    }
    gMemoryPressureSource = platform::dispatch::MemoryPressureSource::create(queue, kMemoryPressureMask);
    gMemoryPressureSource->setEventHandler(onMemoryPressure);
    gMemoryPressureSource->resume();

    std::terminate_handler previous = std::set_terminate(KVExtensionTerminateHandler);
    // Installing over ourselves would make the hand-over below call this handler forever.
    if (previous != KVExtensionTerminateHandler) gPreviousTerminateHandler.store(previous);
  });
}

void KVExtensionTerminateHandler() {
  // A second entry (recording threw, or another thread terminates meanwhile) must not record or
  // hand over again: the first one is already doing both.
  if (gTerminating.exchange(true)) std::abort();

  try {
    KVReliabilityWriteSharedValues(*exitExceptionRecord(std::current_exception()));
  } catch (...) {
    // Recording is best effort; the process is ending either way.
  }

  std::terminate_handler previous = gPreviousTerminateHandler.load();
  std::set_terminate(previous);
  if (previous != nullptr && previous != KVExtensionTerminateHandler) previous();
  std::abort();
}
