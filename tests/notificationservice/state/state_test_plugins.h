// Plug-in functions of the small registry that the extension-state, scope-publishing and start-up
// tests run against (state_test.manifest): each records what reached it, in order, so a test can
// check what the code under test called and with what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/object.h"

namespace state_test {

/// Every call recorded so far, one line each (e.g. "annotation extn_state=created mode=1").
std::vector<std::string> events();
/// Recorded lines that start with `prefix`.
std::vector<std::string> eventsWithPrefix(const std::string& prefix);
void clearEvents();
/// Makes hook_a throw the next time it runs (once).
void throwFromHookAOnce();

// Socket 0x7783D0EA, second listener: records "annotation <key>=<value or (nil)> mode=<mode>".
void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode);
// Socket 0x4D2AC9B2, install function: records "install crash handler" and installs it.
void recordInstall();
// Socket 0x7A9B60CB listeners: record "state listener <n> <key>" and return "listener-<n>".
platform::Id stateListener1(const std::string& key, const platform::Id& value);
platform::Id stateListener2(const std::string& key, const platform::Id& value);
// Socket 0x4ABD4E2F: records "state number <n>".
void stateNumberListener(int32_t state);
// Socket 0x7E616B94: records "application state <key>=<value>" and "application startup step".
void applicationStateListener(const std::string& key, const std::optional<std::string>& value);
void applicationStartupStep();
// Start-up hooks and their listeners: record "hook <name> argc=<n> argv=<null|set>",
// "before all", "after all", "before <name> <index>", "after <name> <index>".
void hookA(int32_t argc, char** argv);
void hookB(int32_t argc, char** argv);
void beforeAll();
void afterAll();
void beforeHook(const char* name, int32_t index);
void afterHook(const char* name, int32_t index);
// Launch hook: records "launch hook <null|object>" and whether the state manager exists.
void launchHook(const platform::Id& object);
// Socket 0x3BDFEC67 and 0x1A5C5DB2: record "scope began <name> main=<0|1>", "scope ended <name>",
// "scope list <count>".
void scopeBegan(const platform::Id& scope);
void scopeEnded(const platform::Id& scope);
void scopeList(const platform::Ref<platform::Array>& scopes);

}  // namespace state_test
