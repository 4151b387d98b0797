/*
 * Builds a pass-through layer over SQLite's default VFS and hands the stores its name. A name
 * lookup registers the wrapper on first need, and registration reserves room for a small head in
 * front of each wrapped file. Opening a file fills that head and gives SQLite a method table of
 * forwarders, which find the wrapped file through the head; closing frees the table. Wrapper
 * records are shared by the whole process, while heads and method tables belong to one open file.
 */
#include "analytics/store/sqlite_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "analytics/environment_values.h"
#include "platform/base/mutex.h"

namespace {

// Indexed by store kind minus one, so the order is fixed by the kind numbers. SQLite keeps the
// name pointer without copying it, which string literals allow.
constexpr const char* kStoreKindNames[] = {"kvsql_analytics_quorl", "kvsql_analytics_graphql",
                                           "kvsql_analytics_qmdatabase"};

// What the wrapper VFS's application-data pointer leads to.
struct WrapperData {
  sqlite3_vfs* wrapped;
};

// One registered wrapper: SQLite keeps a pointer to `vfs`, so the record lives for the process.
struct WrapperRecord {
  sqlite3_vfs vfs;
  // Shares the record's allocation, so the `pAppData` pointer to it stays valid as long as the VFS
  // does.
  WrapperData data;
};

// The head of every file SQLite opens through a wrapper; the wrapped file's own state follows it
// directly. `methods` must stay first: it is the `sqlite3_file` SQLite sees.
struct WrapperFile {
  const sqlite3_io_methods* methods;
  WrapperData* data;
  // Points just past this head in the same block, so it is never freed on its own.
  sqlite3_file* wrapped;
};
static_assert(sizeof(WrapperFile) == 3 * sizeof(void*));

std::atomic<size_t> wrappersAllocated{0};

sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<WrapperFile*>(file)->wrapped; }
const sqlite3_io_methods* innerMethods(sqlite3_file* file) { return inner(file)->pMethods; }

int wrapperClose(sqlite3_file* file) {
  const int rc = innerMethods(file)->xClose(inner(file));
  if (rc == SQLITE_OK) {
    // Only a close that worked ends the file: after a failure SQLite may close again, and that
    // call must still reach the wrapped file.
    auto* head = reinterpret_cast<WrapperFile*>(file);
    sqlite3_free(const_cast<sqlite3_io_methods*>(head->methods));
    head->methods = nullptr;
  }
  return rc;
}
int wrapperRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return innerMethods(f)->xRead(inner(f), buffer, amount, offset);
}
int wrapperWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return innerMethods(f)->xWrite(inner(f), buffer, amount, offset);
}
int wrapperTruncate(sqlite3_file* f, sqlite3_int64 size) { return innerMethods(f)->xTruncate(inner(f), size); }
int wrapperSync(sqlite3_file* f, int flags) { return innerMethods(f)->xSync(inner(f), flags); }
int wrapperFileSize(sqlite3_file* f, sqlite3_int64* size) { return innerMethods(f)->xFileSize(inner(f), size); }
int wrapperLock(sqlite3_file* f, int level) { return innerMethods(f)->xLock(inner(f), level); }
int wrapperUnlock(sqlite3_file* f, int level) { return innerMethods(f)->xUnlock(inner(f), level); }
int wrapperCheckReservedLock(sqlite3_file* f, int* out) { return innerMethods(f)->xCheckReservedLock(inner(f), out); }
// The wrapped file answers every opcode itself, including the result for one it does not know.
int wrapperFileControl(sqlite3_file* f, int op, void* argument) {
  return innerMethods(f)->xFileControl(inner(f), op, argument);
}
int wrapperSectorSize(sqlite3_file* f) { return innerMethods(f)->xSectorSize(inner(f)); }
int wrapperDeviceCharacteristics(sqlite3_file* f) { return innerMethods(f)->xDeviceCharacteristics(inner(f)); }
// The shared-memory and fetch forwarders need no null check: `fillMethods` installs each only when
// the wrapped table has that method.
int wrapperShmMap(sqlite3_file* f, int page, int pageSize, int extend, void volatile** out) {
  return innerMethods(f)->xShmMap(inner(f), page, pageSize, extend, out);
}
int wrapperShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return innerMethods(f)->xShmLock(inner(f), offset, n, flags);
}
void wrapperShmBarrier(sqlite3_file* f) { innerMethods(f)->xShmBarrier(inner(f)); }
int wrapperShmUnmap(sqlite3_file* f, int deleteFlag) { return innerMethods(f)->xShmUnmap(inner(f), deleteFlag); }
int wrapperFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return innerMethods(f)->xFetch(inner(f), offset, amount, out);
}
int wrapperUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer) {
  return innerMethods(f)->xUnfetch(inner(f), offset, pointer);
}

// The wrapper's table for a wrapped table: the same version, and of the optional methods only
// those the wrapped table has, so SQLite sees the same capabilities through the wrapper.
void fillMethods(sqlite3_io_methods& out, const sqlite3_io_methods& wrapped) {
  out.iVersion = wrapped.iVersion;
  out.xClose = wrapperClose;
  out.xRead = wrapperRead;
  out.xWrite = wrapperWrite;
  out.xTruncate = wrapperTruncate;
  out.xSync = wrapperSync;
  out.xFileSize = wrapperFileSize;
  out.xLock = wrapperLock;
  out.xUnlock = wrapperUnlock;
  out.xCheckReservedLock = wrapperCheckReservedLock;
  out.xFileControl = wrapperFileControl;
  out.xSectorSize = wrapperSectorSize;
  out.xDeviceCharacteristics = wrapperDeviceCharacteristics;
  // A version 1 table ends before these members, so they must not be read from it; in the
  // wrapper's table they stay null from the caller's memset.
  if (wrapped.iVersion >= 2) {
    out.xShmMap = wrapped.xShmMap != nullptr ? wrapperShmMap : nullptr;
    out.xShmLock = wrapped.xShmLock != nullptr ? wrapperShmLock : nullptr;
    out.xShmBarrier = wrapped.xShmBarrier != nullptr ? wrapperShmBarrier : nullptr;
    out.xShmUnmap = wrapped.xShmUnmap != nullptr ? wrapperShmUnmap : nullptr;
  }
  if (wrapped.iVersion >= 3) {
    out.xFetch = wrapped.xFetch != nullptr ? wrapperFetch : nullptr;
    out.xUnfetch = wrapped.xUnfetch != nullptr ? wrapperUnfetch : nullptr;
  }
}

int wrapperOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* head = reinterpret_cast<WrapperFile*>(file);
  auto* data = static_cast<WrapperData*>(vfs->pAppData);
  // SQLite decides by this pointer whether a file needs closing, even after a failed open, so it
  // stays null until a complete table exists.
  head->methods = nullptr;
  head->data = data;
  head->wrapped = reinterpret_cast<sqlite3_file*>(head + 1);
  // Cleared first so that a wrapped open failing before it touches the file still reads as
  // "nothing open" below.
  head->wrapped->pMethods = nullptr;
  // The wrapped VFS is passed as its own first argument, because its `xOpen` may read its own
  // fields from it.
  const int rc = data->wrapped->xOpen(data->wrapped, name, head->wrapped, flags, outFlags);
  // Without a method table the wrapped open failed and nothing is open: the wrapper keeps none
  // either, so SQLite does not call its close.
  if (head->wrapped->pMethods == nullptr) return rc;
  auto* methods = static_cast<sqlite3_io_methods*>(sqlite3_malloc(sizeof(sqlite3_io_methods)));
  // The head still has no methods here, so SQLite will not call close; the wrapped file has to be
  // closed now or it would leak.
  if (methods == nullptr) {
    (void)head->wrapped->pMethods->xClose(head->wrapped);
    return SQLITE_NOMEM;
  }
  std::memset(methods, 0, sizeof(*methods));
  fillMethods(*methods, *head->wrapped->pMethods);
  head->methods = methods;
  // May be an error even though a table was set; SQLite then calls close, which reaches the
  // wrapped file and frees the table.
  return rc;
}

// Never destroyed, so it stays usable while other statics are torn down at exit.
platform::Mutex& registrationMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

}  // namespace

sqlite3_vfs* KVAnalyticsSqliteVFSRegisterWrapper(sqlite3_vfs* base, const char* name) {
  if (base == nullptr || name == nullptr) return nullptr;
  auto* record = static_cast<WrapperRecord*>(sqlite3_malloc(sizeof(WrapperRecord)));
  if (record == nullptr) return nullptr;
  std::memset(record, 0, sizeof(*record));
  record->data.wrapped = base;
  sqlite3_vfs& vfs = record->vfs;
  vfs.iVersion = base->iVersion;
  // SQLite allocates this many bytes per file: with 8-byte pointers, a base needing 120 gives 144,
  // of which the first 24 are the head and the rest starts at `head + 1`.
  vfs.szOsFile = base->szOsFile + static_cast<int>(sizeof(WrapperFile));
  vfs.mxPathname = base->mxPathname;
  vfs.pNext = nullptr;
  vfs.zName = name;
  vfs.pAppData = &record->data;
  vfs.xOpen = wrapperOpen;
  // From here on the base's functions are used directly, without a forwarder. They receive this
  // VFS as their first argument and see its copied `mxPathname`.
  vfs.xDelete = base->xDelete;
  vfs.xAccess = base->xAccess;
  vfs.xFullPathname = base->xFullPathname;
  vfs.xDlOpen = base->xDlOpen;
  vfs.xDlError = base->xDlError;
  vfs.xDlSym = base->xDlSym;
  vfs.xDlClose = base->xDlClose;
  vfs.xRandomness = base->xRandomness;
  vfs.xSleep = base->xSleep;
  vfs.xCurrentTime = base->xCurrentTime;
  vfs.xGetLastError = base->xGetLastError;
  if (base->iVersion >= 2) vfs.xCurrentTimeInt64 = base->xCurrentTimeInt64;
  if (base->iVersion >= 3) {
    vfs.xSetSystemCall = base->xSetSystemCall;
    vfs.xGetSystemCall = base->xGetSystemCall;
    vfs.xNextSystemCall = base->xNextSystemCall;
  }
  // The record may be freed only when registration fails; once registered, SQLite's VFS list
  // points into it.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
    sqlite3_free(record);
    return nullptr;
  }
  wrappersAllocated.fetch_add(1, std::memory_order_relaxed);
  return &vfs;
}

size_t KVAnalyticsSqliteVFSWrapperCount() { return wrappersAllocated.load(std::memory_order_relaxed); }

const char* KVAnalyticsSqliteVFSNameForStoreKind(int storeKind) {
  // Asked on every call, so turning the switch off later yields null even though a registered
  // wrapper stays in SQLite's list.
  if (!KVAnalyticsSQLiteVFSWrapperEnabled()) return nullptr;
  // Kind 1 maps to index 0 and kind 3 to index 2; 0 and 4 are turned away before the array is
  // read.
  if (storeKind < 1 || storeKind > static_cast<int>(std::size(kStoreKindNames))) return nullptr;
  const char* name = kStoreKindNames[storeKind - 1];
  if (sqlite3_vfs_find(name) != nullptr) return name;
  // Two first opens racing here must not register the name twice.
  platform::MutexLock lock(registrationMutex());
  // Looked up again under the lock: a thread that waited while another registered the name finds
  // it here.
  if (sqlite3_vfs_find(name) != nullptr) return name;
  // A null name asks for the current default VFS. The wrapper stays bound to that one, even if the
  // default changes later.
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return nullptr;
  return KVAnalyticsSqliteVFSRegisterWrapper(base, name) != nullptr ? name : nullptr;
}
