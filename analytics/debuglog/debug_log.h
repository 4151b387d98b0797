// The program's analytics directory, the analytics debug switch and the dictionary form of the
// analytics debug log. They are reached from below analytics (the session layer's debug-session
// switchboard), so they live in a library of their own that needs only the platform layer and
// the registry.
#pragma once

#include <functional>
#include <string>

#include "platform/objects/object.h"

/// The environment switch of the debug log: on when it is exactly "1". It stands in for the debug
/// sink while the running program's registry has no record in the sink's socket.
inline constexpr const char* kKVAnalyticsDebugLogEnvironmentVariable = "KV_ANALYTICS_DEBUG_LOG";

/// `KVAnalyticsDirectoryPath`: "<Application Support>/<bundle identifier>/analytics" of the
/// program's container (the process name when the main bundle has no identifier), created with
/// its parents and excluded from backup on the first call; later calls return the same path. No
/// trailing "/".
[[nodiscard]] std::string KVAnalyticsDirectoryPath();

/// The analytics debug switch, the one lookup every debug path asks (the message lines to the
/// debug-log listeners, this dictionary log, the captured-event observers): the debug-enabled
/// function of the debug sink record (socket 0x35F04654) when the program's registry has a record
/// there; otherwise the environment switch above. Read on every call.
[[nodiscard]] bool KVAnalyticsDebugEnabled();

/// `KVAnalyticsDebugLog`: when the debug switch is on, runs `dictionary` and writes what it yields as
/// one line of compact JSON on standard error; otherwise the block is not run. `verbose` marks a
/// line of the verbose kind; this log writes both kinds. A yield of null, or of something JSON
/// cannot hold, writes nothing. Callers must never hand it secrets: the line is plain text.
/// (Lines with a tag and text go through the message form in analytics/diagnostic_counters.h.)
void KVAnalyticsDebugLog(const std::function<platform::Ref<platform::Dictionary>()>& dictionary, bool verbose);
