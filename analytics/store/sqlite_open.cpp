#include "analytics/store/sqlite_open.h"

#include <sqlite3.h>

#include "platform/files/file_system.h"

sqlite3* KVAnalyticsSqliteOpenReadOnly(const std::string& path, int busyTimeoutMilliseconds, std::string* problem) {
  // SQLite's open would wait for ever on a FIFO without a writer, and read a device: the file's
  // kind is looked at first (a status call never waits).
  if (std::optional<platform::fs::FileStatus> status = platform::fs::fileStatus(path);
      status && !status->isRegularFile) {
    if (problem != nullptr) *problem = "not a regular file";
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    if (problem != nullptr) *problem = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
  return db;
}

void KVAnalyticsSqliteCreatePrivateFile(const std::string& path) {
  // Never replaces a file (EEXIST), so a store another process has just made is kept.
  (void)platform::fs::writeNewFile(path, "");
}
