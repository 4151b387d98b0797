/*
 * Checks that the analytics stores reach SQLite through a VFS wrapper laid over the default one,
 * and that the wrapper forwards file calls. The first tests go through the stores: an insert or
 * fetch opens the database, and the wrapper is then looked up by its registered name. The last
 * ones call the wrapper's function pointers directly, one of them over a downgraded copy of the
 * default VFS whose close can be told to fail. Registrations last for the process while the
 * database folder is removed around the store tests, so the checks allow for wrappers registered
 * earlier.
 */
#include "analytics/store/sqlite_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "analytics/analytics_test_plugins.h"
#include "analytics/store/persistent_store_provider.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/store/vfs/vfs_switch.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"

namespace fs = platform::fs;

namespace analytics_vfs_test {
namespace {
std::vector<std::string>& activities() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace
bool wrapperEnabled() { return true; }
// The name is recorded before the block runs, so an activity started inside another is listed
// after it: the insert comes first, then the open it causes.
void performActivity(const std::string& name, const std::function<void()>& block) {
  activities().push_back(name);
  block();
}
std::vector<std::string> performedActivities() { return activities(); }
void clearActivities() { activities().clear(); }
}  // namespace analytics_vfs_test

namespace {

// Fixed at the first call: the temporary folder moves with the container root, which is set to it.
const std::string& directory() {
  static const std::string path = fs::temporaryDirectory() + "sqlite-vfs-test-" + std::to_string(::getpid());
  return path;
}

platform::Ref<KVAnalyticsEvent> event(const std::string& name) {
  KVStructuredLogEventMetadata m;
  m.timestamp = 1000;
  m.serializedIdentities = {"app", "device", "user"};
  return KVAnalyticsEvent::withSerializedPayloadData(name, platform::dataOf("{\"k\":1}"), m);
}

// SQLite answers this file control with the topmost VFS of the connection, so a wrapped connection
// yields the wrapper and not the default beneath it.
sqlite3_vfs* vfsOf(sqlite3* db) {
  sqlite3_vfs* vfs = nullptr;
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  return vfs;
}

// The analytics folder is fixed by the first use in the process, so the container root is this
// process's folder before any test runs.
class ContainerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { platform::Container::setRootPath(directory()); }
  void TearDown() override { (void)fs::removeItem(directory()); }
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test's, so the
// object must not be deleted here.
[[maybe_unused]] ::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ContainerEnvironment);

class SqliteVFSTest : public ::testing::Test {
 protected:
  // The result is ignored because the folder may not exist yet.
  void SetUp() override { (void)fs::removeItem(directory()); }
  void TearDown() override { (void)fs::removeItem(directory()); }
};

TEST_F(SqliteVFSTest, TheFirstOpenRegistersTheWrapperAndLaterOpensReuseIt) {
  // The wrapper is registered once per process: only the first open of the process finds none.
  const bool registeredBefore = sqlite3_vfs_find("kvsql_analytics_quorl") != nullptr;
  const size_t allocatedBefore = KVAnalyticsSqliteVFSWrapperCount();
  analytics_vfs_test::clearActivities();
  const std::string path = fs::appendPathComponent(directory(), "a_event_store.sqlite3");
  auto first = std::make_shared<KVAnalyticsPersistentStoreProvider>(path, nullptr, KVAnalyticsExperimentValues{});
  first->insertAnalyticsEvent(event("one"));
  sqlite3_vfs* wrapper = sqlite3_vfs_find("kvsql_analytics_quorl");
  ASSERT_NE(wrapper, nullptr);
  EXPECT_NE(sqlite3_vfs_find(nullptr), wrapper);  // not made the default
  ASSERT_NE(first->connection(), nullptr);
  EXPECT_EQ(vfsOf(first->connection()), wrapper);
  // Each operation, and the open inside it, holds a background activity of its name.
  EXPECT_EQ(analytics_vfs_test::performedActivities(),
            (std::vector<std::string>{"PersistentStoreProvider.InsertAnalyticsEvent", "PersistentStoreProvider.OpenCreate"}));
  const size_t allocated = KVAnalyticsSqliteVFSWrapperCount();
  // The count grows by one only if this test caused the registration; with the wrapper already
  // present, after another store test for instance, the expected growth is 0.
  EXPECT_EQ(allocated, allocatedBefore + (registeredBefore ? 0 : 1));

  // A second store, and the same one reopened, read and write through the same wrapper.
  auto second = std::make_shared<KVAnalyticsPersistentStoreProvider>(fs::appendPathComponent(directory(), "b_event_store.sqlite3"),
                                                                     nullptr, KVAnalyticsExperimentValues{});
  second->insertAnalyticsEvent(event("two"));
  EXPECT_EQ(vfsOf(second->connection()), wrapper);
  // Closing first makes the fetch reopen the file, so event "one" has to come back from disk and
  // the reopen must not allocate another wrapper.
  first->closeAnalyticsEventStore();
  auto batch = first->fetchAndRemoveAnalyticsEvents(10);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events().front()->eventName(), "one");
  EXPECT_EQ(KVAnalyticsSqliteVFSWrapperCount(), allocated);
  EXPECT_STREQ(KVAnalyticsSqliteVFSNameForStoreKind(1), "kvsql_analytics_quorl");
  EXPECT_EQ(KVAnalyticsSqliteVFSWrapperCount(), allocated);

  // The wrapper's file state is the default's plus three words; the version is the default's.
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // SQLite allocates szOsFile bytes for each file it opens, so this size must cover the default's
  // state and the wrapper's own words; with 8-byte pointers the difference is 24.
  EXPECT_EQ(wrapper->szOsFile, base->szOsFile + static_cast<int>(3 * sizeof(void*)));
  EXPECT_EQ(wrapper->iVersion, base->iVersion);
  EXPECT_EQ(wrapper->xCurrentTimeInt64, base->xCurrentTimeInt64);
}

TEST_F(SqliteVFSTest, TheUnifiedStoreOpensThroughTheWrapper) {
  sqlite3_vfs* used = nullptr;
  // A failed ASSERT inside the lambda returns only from the lambda. The pointer then stays null,
  // and the check after the sync fails too.
  KVAnalyticsSharedQueue()->sync([&] {
    KVAnalyticsUnifiedStoreResetForTesting();
    ASSERT_TRUE(KVAnalyticsUnifiedStoreOpenIfNeeded());
    auto e = event("unified");
    EXPECT_GT(KVAnalyticsUnifiedStoreInsertEvent(*e), 0);
    KVAnalyticsUnifiedStoreCommit();
    EXPECT_EQ(KVAnalyticsUnifiedStoreEventCount(), 1);
    used = sqlite3_vfs_find("kvsql_analytics_quorl");
    KVAnalyticsUnifiedStoreResetForTesting();
  });
  EXPECT_NE(used, nullptr);
}

TEST(SqliteVFSNamesTest, TheTableOfKinds) {
  EXPECT_STREQ(KVAnalyticsSqliteVFSNameForStoreKind(2), "kvsql_analytics_graphql");
  EXPECT_STREQ(KVAnalyticsSqliteVFSNameForStoreKind(3), "kvsql_analytics_qmdatabase");
  EXPECT_EQ(KVAnalyticsSqliteVFSNameForStoreKind(0), nullptr);
  EXPECT_EQ(KVAnalyticsSqliteVFSNameForStoreKind(4), nullptr);
}

// --- a wrapped VFS of the tests' own ----------------------------------------------------------

// The default VFS as an older SQLite would offer it (structure version 1), whose files carry a
// version-1 method table, and whose close fails once when asked to.
struct OldVFS {
  sqlite3_vfs vfs{};
  // One table serves the files opened through this VFS, so it must outlive them; each open fills
  // it again from the real file's table.
  sqlite3_io_methods methods{};
  int failingCloses = 0;
  // Counts attempts, including those made to fail.
  int closes = 0;
  int (*realClose)(sqlite3_file*) = nullptr;
};
// Built once and never freed, so pointers to its VFS and method table stay valid until the process
// ends.
OldVFS& oldVFS() {
  static OldVFS* old = [] {
    auto* o = new OldVFS();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    std::memcpy(&o->vfs, base, sizeof(sqlite3_vfs));
    // The 64-bit time call came with structure version 2 and the system-call members with version
    // 3. They are cleared as well as versioned out, so a stale pointer from the copy cannot be
    // picked up.
    o->vfs.iVersion = 1;
    o->vfs.xCurrentTimeInt64 = nullptr;
    o->vfs.xSetSystemCall = nullptr;
    o->vfs.xGetSystemCall = nullptr;
    o->vfs.xNextSystemCall = nullptr;
    o->vfs.zName = "kv_test_old_default";
    // The copied link would still point into SQLite's list of registered VFSes, to which this copy
    // does not belong.
    o->vfs.pNext = nullptr;
    o->vfs.pAppData = base;
    o->vfs.xOpen = [](sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
      auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
      // The real VFS is passed instead of self, because the default's xOpen may read its own
      // pAppData, and in this copy that field holds the base pointer.
      const int rc = real->xOpen(real, name, file, flags, out);
      // A null table means the open left nothing to close, so there is nothing to replace.
      if (file->pMethods != nullptr) {
        OldVFS& o = oldVFS();
        std::memcpy(&o.methods, file->pMethods, sizeof(sqlite3_io_methods));
        // Only the version is lowered: the copied slots for shared memory and fetch keep whatever
        // the real table had. A wrapper must therefore go by iVersion and not by whether a slot is
        // null.
        o.methods.iVersion = 1;
        o.realClose = file->pMethods->xClose;
        o.methods.xClose = [](sqlite3_file* f) {
          OldVFS& old = oldVFS();
          ++old.closes;
          if (old.failingCloses > 0) {
            --old.failingCloses;
            // Returns before the real close, so the underlying file stays open and the same handle
            // can be closed again.
            return SQLITE_IOERR_CLOSE;
          }
          return old.realClose(f);
        };
        file->pMethods = &o.methods;
      }
      return rc;
    };
    return o;
  }();
  return *old;
}

TEST(SqliteVFSWrapperTest, AVersionOneDefaultGivesAVersionOneWrapperAndFileTable) {
  OldVFS& old = oldVFS();
  sqlite3_vfs* wrapper = KVAnalyticsSqliteVFSRegisterWrapper(&old.vfs, "kv_test_wrapper_v1");
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(sqlite3_vfs_find("kv_test_wrapper_v1"), wrapper);
  EXPECT_EQ(wrapper->iVersion, 1);
  EXPECT_EQ(wrapper->xCurrentTimeInt64, nullptr);
  EXPECT_EQ(wrapper->xSetSystemCall, nullptr);
  EXPECT_EQ(wrapper->xNextSystemCall, nullptr);
  EXPECT_EQ(wrapper->xAccess, old.vfs.xAccess);

  const std::string path = fs::temporaryDirectory() + "sqlite-vfs-v1-" + std::to_string(::getpid());
  // Called without SQLite's core, xOpen needs the caller to provide szOsFile bytes, and the buffer
  // must live until the file is closed.
  std::vector<char> state(static_cast<size_t>(wrapper->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(state.data());
  int outFlags = 0;
  ASSERT_EQ(wrapper->xOpen(wrapper, path.c_str(), file,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &outFlags),
            SQLITE_OK);
  ASSERT_NE(file->pMethods, nullptr);
  EXPECT_EQ(file->pMethods->iVersion, 1);
  EXPECT_EQ(file->pMethods->xShmMap, nullptr);
  EXPECT_EQ(file->pMethods->xFetch, nullptr);
  // Reads and writes reach the wrapped file.
  ASSERT_EQ(file->pMethods->xWrite(file, "abcd", 4, 0), SQLITE_OK);
  char back[4] = {};
  ASSERT_EQ(file->pMethods->xRead(file, back, 4, 0), SQLITE_OK);
  EXPECT_EQ(std::string(back, 4), "abcd");
  sqlite3_int64 size = 0;
  ASSERT_EQ(file->pMethods->xFileSize(file, &size), SQLITE_OK);
  EXPECT_EQ(size, 4);

  // A failed close keeps the method table, so the retried close forwards again.
  old.failingCloses = 1;
  old.closes = 0;
  // The first close uses up the one planned failure, leaving failingCloses at 0; the second
  // reaches the real close. Both are counted, hence 2 below.
  EXPECT_EQ(file->pMethods->xClose(file), SQLITE_IOERR_CLOSE);
  ASSERT_NE(file->pMethods, nullptr);
  EXPECT_EQ(file->pMethods->xClose(file), SQLITE_OK);
  EXPECT_EQ(file->pMethods, nullptr);
  EXPECT_EQ(old.closes, 2);
  (void)fs::removeItem(path);
}

TEST(SqliteVFSWrapperTest, AFailedOpenLeavesNoMethodTable) {
  sqlite3_vfs* wrapper = sqlite3_vfs_find("kvsql_analytics_graphql");
  // When no earlier test has registered this wrapper, asking for the name of kind 2 does so, which
  // lets the test run alone or in any order.
  if (wrapper == nullptr) {
    ASSERT_NE(KVAnalyticsSqliteVFSNameForStoreKind(2), nullptr);
    wrapper = sqlite3_vfs_find("kvsql_analytics_graphql");
  }
  ASSERT_NE(wrapper, nullptr);
  // Filling the state with 'x' makes pMethods start as a non-null garbage pointer, so the final
  // check passes only if the open itself clears it. SQLite calls xClose through a non-null table
  // even after a failed open, and garbage there would crash.
  std::vector<char> state(static_cast<size_t>(wrapper->szOsFile), 'x');
  auto* file = reinterpret_cast<sqlite3_file*>(state.data());
  int outFlags = 0;
  // The parent folder does not exist, so the open fails.
  const std::string missing = fs::temporaryDirectory() + "no-such-directory-" + std::to_string(::getpid()) + "/db";
  EXPECT_NE(wrapper->xOpen(wrapper, missing.c_str(), file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &outFlags),
            SQLITE_OK);
  EXPECT_EQ(file->pMethods, nullptr);
}

}  // namespace
