// Opening the analytics SQLite files: read only, for the readers that list a store's rows as a tool
// sees them (the unified store, the legacy extension stores) without taking part in its writes;
// and the private file a store is created in.
#pragma once

#include <string>

struct sqlite3;

/// Opens `path` read only with SQLite's default VFS and waits up to `busyTimeoutMilliseconds` for
/// a writer's lock. Null when the file cannot be opened, with SQLite's reason in `*problem` (when
/// given); the caller closes the connection (`sqlite3_close_v2`).
[[nodiscard]] sqlite3* KVAnalyticsSqliteOpenReadOnly(const std::string& path, int busyTimeoutMilliseconds,
                                                     std::string* problem);

/// Creates the empty file `path` with the platform's file mode (0600) when there is none, before a
/// store opens it with SQLITE_OPEN_CREATE: SQLite would make it readable by others (0644), and its
/// "-wal" and "-shm" files take the mode of the main file. An existing file stays as it is.
void KVAnalyticsSqliteCreatePrivateFile(const std::string& path);
