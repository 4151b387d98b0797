// The program's analytics directory and the dictionary form of the analytics debug log. Both are
// reached from below analytics (the session layer's debug-session switchboard), so they live in a
// library of their own that needs only the platform layer.
#pragma once

#include <functional>
#include <string>

#include "platform/core/object.h"

/// The environment switch of the dictionary debug log: on when it is exactly "1".
inline constexpr const char* kKVAnalyticsDebugLogEnvironmentVariable = "KV_ANALYTICS_DEBUG_LOG";

/// `KVAnalyticsDirectoryPath`: "<Application Support>/<bundle identifier>/analytics" of the
/// program's container (the process name when the main bundle has no identifier), created with
/// its parents and excluded from backup on the first call; later calls return the same path. No
/// trailing "/".
[[nodiscard]] std::string KVAnalyticsDirectoryPath();

/// `KVAnalyticsDebugLog`: when the debug log is on, runs `dictionary` and writes what it yields as
/// one line of compact JSON on standard error; otherwise the block is not run. `verbose` marks a
/// line of the verbose kind; this log writes both kinds. A yield of null, or of something JSON
/// cannot hold, writes nothing. Callers must never hand it secrets: the line is plain text.
/// (Lines with a tag and text go through the message form in analytics/diagnostic_counters.h.)
void KVAnalyticsDebugLog(const std::function<platform::Ref<platform::Dictionary>()>& dictionary, bool verbose);
