// Opening an analytics SQLite file read only, for the readers that list a store's rows as a tool
// sees them (the unified store, the legacy extension stores) without taking part in its writes.
#pragma once

#include <string>

struct sqlite3;

/// Opens `path` read only with SQLite's default VFS and waits up to `busyTimeoutMilliseconds` for
/// a writer's lock. Null when the file cannot be opened, with SQLite's reason in `*problem` (when
/// given); the caller closes the connection (`sqlite3_close_v2`).
[[nodiscard]] sqlite3* KVAnalyticsSqliteOpenReadOnly(const std::string& path, int busyTimeoutMilliseconds,
                                                     std::string* problem);
