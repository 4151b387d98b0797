// The analytics SQLite stores' virtual file system: per store kind, a SQLite VFS that wraps the
// default VFS and hands every file operation through unchanged. It exists only while the
// process-wide switch `KVAnalyticsSQLiteVFSWrapperEnabled` (socket 0x750F34A8) is on; otherwise
// the stores open their files with SQLite's default VFS.
//
// A wrapper is registered at most once per name and process, on the first open of a store of its
// kind, and is never unregistered or released. Its per-file state is three words (the wrapper's
// method table, its private data, the wrapped file) followed by the wrapped file's own state.
#pragma once

#include <cstddef>

struct sqlite3_vfs;

/// The store kinds and their VFS names: 1 "kvsql_analytics_quorl" (every analytics store of this
/// system), 2 "kvsql_analytics_graphql", 3 "kvsql_analytics_qmdatabase".
inline constexpr int kKVAnalyticsSqliteStoreKindAnalytics = 1;

/// The VFS name the stores pass to `sqlite3_open_v2` for a store of `storeKind` (1 to 3),
/// registering the wrapper on first use; null (SQLite's default VFS) while the switch is off, for
/// a kind outside the table, or when the wrapper cannot be set up.
[[nodiscard]] const char* KVAnalyticsSqliteVFSNameForStoreKind(int storeKind);

/// Allocates a wrapper of `base` named `name` (the name must outlive the process) and registers it
/// without making it the default; null, with nothing kept, when registration fails. The wrapper
/// takes `base`'s structure version and, by it, the 64-bit clock and system-call methods.
[[nodiscard]] sqlite3_vfs* KVAnalyticsSqliteVFSRegisterWrapper(sqlite3_vfs* base, const char* name);

/// How many wrapper records this process has allocated (each registration allocates one).
[[nodiscard]] size_t KVAnalyticsSqliteVFSWrapperCount();
