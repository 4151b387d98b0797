// Recording plug-ins of the state tests' registry.
#include "notificationservice/state/state_test_plugins.h"

#include <mutex>
#include <stdexcept>

#include "crashreporting/crash_annotations.h"
#include "notificationservice/load_startup.h"
#include "registry/xplugins.h"
#include "perfmarkers/user_perceptible.h"
#include "platform/dispatch/thread_name.h"

namespace state_test {
namespace {

// One lock for both variables, since hooks and listeners may run on a different thread from the
// test that reads the events.
std::mutex gMutex;
std::vector<std::string> gEvents;  // guarded by gMutex
bool gThrowFromHookA = false;      // guarded by gMutex

// Takes gMutex itself, so no caller may hold it already: std::mutex is not recursive and would
// deadlock.
void record(std::string line) {
  std::lock_guard lock(gMutex);
  gEvents.push_back(std::move(line));
}

// Reads the plug-in index at the moment of the call, so the line shows what the hook runner had
// set while this hook ran, for example "hook hook_a argc=0 argv=null index=11".
std::string hookLine(const char* name, int32_t argc, char** argv) {
  return std::string("hook ") + name + " argc=" + std::to_string(argc) + " argv=" + (argv ? "set" : "null") +
         " index=" + std::to_string(XPluginsCurrentPluginIndex);
}

std::string scopeName(const platform::Id& scope) {
  if (auto frozen = platform::cast<KVFrozenUPS>(scope)) return frozen->name;
  return "(not a scope)";
}

}  // namespace

// Returns a copy made under the lock, so a test can walk the list while another thread goes on
// recording.
std::vector<std::string> events() {
  std::lock_guard lock(gMutex);
  return gEvents;
}

std::vector<std::string> eventsWithPrefix(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : events()) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

void clearEvents() {
  std::lock_guard lock(gMutex);
  gEvents.clear();
}

void throwFromHookAOnce() {
  std::lock_guard lock(gMutex);
  gThrowFromHookA = true;
}

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode) {
  record("annotation " + key + "=" + value.value_or("(nil)") + " mode=" + std::to_string(mode));
}

void recordInstall() {
  // Recorded before the install, so this line comes ahead of the annotations that installing
  // makes.
  record("install crash handler");
  KVExtensionExceptionHandlerInstall();
}

platform::Id stateListener1(const std::string& key, const platform::Id&) {
  record("state listener 1 " + key);
  return platform::str("listener-1");
}

platform::Id stateListener2(const std::string& key, const platform::Id&) {
  record("state listener 2 " + key);
  return platform::str("listener-2");
}

void stateNumberListener(int32_t state) { record("state number " + std::to_string(state)); }

void applicationStateListener(const std::string& key, const std::optional<std::string>& value) {
  record("application state " + key + "=" + value.value_or("(nil)"));
}

void applicationStartupStep() { record("application startup step"); }

void hookA(int32_t argc, char** argv) {
  bool fail = false;
  {
    std::lock_guard lock(gMutex);
    // Reads and clears the flag in one locked step, so a single call fails even if two threads
    // arrive together. The block ends before record, which locks the same mutex.
    std::swap(fail, gThrowFromHookA);
  }
  // Recorded before the throw, so a failed attempt still leaves its hook line.
  record(hookLine("hook_a", argc, argv));
  if (fail) throw std::runtime_error("hook_a failed");
}

void hookB(int32_t argc, char** argv) { record(hookLine("hook_b", argc, argv)); }

void beforeAll() { record("before all"); }
void afterAll() { record("after all"); }
void beforeHook(const char* name, int32_t index) { record(std::string("before ") + name + " " + std::to_string(index)); }
void afterHook(const char* name, int32_t index) { record(std::string("after ") + name + " " + std::to_string(index)); }

void launchHook(const platform::Id& object) {
  // Looks the manager up while the hook runs, so the line tells whether it existed by the time
  // launch hooks were called.
  record(std::string("launch hook ") + (object ? "object" : "null") + " manager=" +
         (KVNotificationServiceBackgroundStateManagerShared() ? "yes" : "no"));
}

void scopeBegan(const platform::Id& scope) {
  record("scope began " + scopeName(scope) + " main=" + (platform::isMainThread() ? "1" : "0"));
}

void scopeEnded(const platform::Id& scope) { record("scope ended " + scopeName(scope)); }

void scopeList(const platform::Ref<platform::Array>& scopes) {
  // A null list is recorded as 0, the same as an empty one.
  record("scope list " + std::to_string(scopes ? scopes->count() : 0));
}

}  // namespace state_test
