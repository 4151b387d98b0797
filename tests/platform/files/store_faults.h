// The two sweeps every store's write goes through, over the file-call test layer (file_faults.h):
//
//   expectNthCallSweep: the write with its call N failed, for N = 1, 2, ... until it runs
//     untouched, once with each way a failed fsync leaves the file (file_faults.h). After each
//     failure a fresh reader finds the old value or the new one, whole; a write that reported the
//     value stored did store it; no file is left in the store's folder that neither the old state
//     nor a plain write leaves there (a temporary file).
//   expectPowerLossAtEveryCall: the write with the power cut just before its call N, for every N,
//     and once more after it returned: first with every unsynced change lost, then over a few
//     hundred seeds (more until one cut garbled a sector), each cutting at one of those points and
//     keeping a random part of the unsynced changes (a rename without the bytes before it, a torn
//     write, the sector a torn write was writing garbled). After each cut a fresh reader
//     finds the old value or the new one, whole; once the write reported the value stored (for a
//     durable store), the new one; and, with every unsynced change lost, no file the write leaves
//     nowhere else (a temporary file whose name reached the disk).
//
// A store describes itself as a StoreWrite; its test calls both sweeps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "tests/platform/files/file_faults.h"

namespace platform::testing {

struct StoreWrite {
  /// The store's folder: every file the store writes lies under it.
  std::string folder;
  /// Puts the store into its old state, with plain file calls (no layer installed yet).
  std::function<void()> prepare;
  /// The write of the new value; whether the store reported it stored.
  std::function<bool()> write;
  /// False for a write that reports nothing (its result is then not looked at: only old-or-new
  /// is checked).
  bool reportsOutcome = true;
  /// The value as a reader opening the store afresh finds it ("" or any other text when the
  /// store reads back neither the old value nor the new one).
  std::function<std::string()> readBack;
  std::string oldValue, newValue;
  /// How many failures the store reported (a diagnostic line, a logged error) since `prepare`;
  /// unset when it reports them only through `write`'s result. A failed write reports one.
  std::function<int()> failureReports;
  /// Whether a write that reported the value stored promises it survives a power cut.
  bool durable = true;
  /// The fewest calls the write makes (guards against a write that never reaches the files).
  int minCalls = 3;
  /// Whether another process writes the bytes (a download's transfer process): this one's calls
  /// only make, sync and name the file, so no cut of them can tear a write.
  bool bytesWrittenElsewhere = false;
  /// A file (path relative to `folder`) that a power cut may leave besides the expected ones; unset:
  /// none may be left.
  std::function<bool(const std::string&)> mayRemain;
};

/// Every path under `folder` (relative, sorted; folders end in '/').
inline std::vector<std::string> treeUnder(const std::string& folder, const std::string& prefix = "") {
  std::vector<std::string> paths;
  for (const std::string& name : fs::contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
    bool isDirectory = false;
    const std::string path = fs::appendPathComponent(folder, name);
    if (!fs::fileExists(path, &isDirectory)) continue;
    paths.push_back(prefix + name + (isDirectory ? "/" : ""));
    if (isDirectory) {
      for (std::string& inner : treeUnder(path, prefix + name + "/")) paths.push_back(std::move(inner));
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

/// The files the old state and a plain write of the new value leave in the store's folder.
inline std::set<std::string> expectedFiles(const StoreWrite& store) {
  store.prepare();
  std::vector<std::string> before = treeUnder(store.folder);
  EXPECT_TRUE(store.write() || !store.reportsOutcome) << "the write works without faults";
  EXPECT_EQ(store.readBack(), store.newValue);
  std::set<std::string> allowed(before.begin(), before.end());
  for (std::string& path : treeUnder(store.folder)) allowed.insert(std::move(path));
  return allowed;
}

inline void expectOnlyExpectedFiles(const StoreWrite& store, const std::set<std::string>& allowed) {
  for (const std::string& path : treeUnder(store.folder)) {
    EXPECT_TRUE(allowed.count(path) || (store.mayRemain && store.mayRemain(path))) << "left behind: " << path;
  }
}

inline void expectOldOrNew(const StoreWrite& store, const std::string& now) {
  EXPECT_TRUE(now == store.oldValue || now == store.newValue)
      << "reads back neither the old value nor the new one: \"" << now.substr(0, 200) << "\"";
}

inline void expectNthCallSweep(const StoreWrite& store) {
  const std::set<std::string> allowed = expectedFiles(store);
  for (const unsigned seed : {0u, 1u}) {
    SCOPED_TRACE(seed == 0 ? "a failed fsync keeps the old length" : "a failed fsync leaves zeros past the old end");
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " failed");
      ASSERT_LT(n, 500) << "the write never ran to its end";
      store.prepare();
      bool stored = false;
      std::string failedCall;
      {
        FileFaults faults;
        faults.setSeed(seed);
        faults.failNthCall(n, EIO);
        stored = store.write() && store.reportsOutcome;
        if (store.failureReports) {
          EXPECT_EQ(store.failureReports(), stored ? 0 : 1) << "failures reported";
        }
        if (!faults.fired()) {
          EXPECT_TRUE(stored || !store.reportsOutcome) << "the untouched write reported a failure";
          break;
        }
        failedCall = fileCallName(*faults.firedCall());
      }
      SCOPED_TRACE(failedCall);
      const std::string now = store.readBack();
      if (stored) {
        EXPECT_EQ(now, store.newValue) << "reported stored, but the store reads back otherwise";
      } else {
        expectOldOrNew(store, now);
      }
      expectOnlyExpectedFiles(store, allowed);
    }
    EXPECT_GT(n, store.minCalls) << "every step of the write was failed once";
  }
  store.prepare();  // the next sweep starts from the old state
}

/// The seeded cuts expectPowerLossAtEveryCall makes after its sweep.
inline constexpr unsigned kPowerLossSeeds = 300;

/// The write with the power cut before its call `n` (past its last call: after it returned), the
/// cut keeping what `seed` chooses of the unsynced changes; checks what the store holds then.
/// Whether the cut came before the write returned. Adds the sectors the cut garbled to `garbled`.
inline bool expectPowerLossAt(const StoreWrite& store, const std::string& root, const std::set<std::string>& allowed,
                              int n, unsigned seed, int* garbled = nullptr) {
  store.prepare();
  FileFaults faults;
  struct Tally {
    const FileFaults& faults;
    int* garbled;
    ~Tally() {
      if (garbled) *garbled += faults.garbledSectors();
    }
  } tally{faults, garbled};
  faults.setSeed(seed);
  faults.recordPowerLoss(root);
  faults.cutPowerAtCall(n);
  const bool stored = store.write() || !store.reportsOutcome;
  if (!faults.powerCut()) {
    EXPECT_TRUE(stored) << "the untouched write reported a failure";
    faults.cutPower();  // after the write returned
    const std::string now = store.readBack();
    if (store.durable) {
      EXPECT_EQ(now, store.newValue) << "reported stored, but a power cut afterwards loses it";
    } else {
      expectOldOrNew(store, now);
    }
    return false;
  }
  faults.powerOn();
  expectOldOrNew(store, store.readBack());
  // A temporary file's name that reached the disk with its other unsynced changes is the next
  // start's to remove; with every unsynced change lost, only a synced one is.
  if (seed == 0) expectOnlyExpectedFiles(store, allowed);
  return true;
}

/// `root` is an existing folder holding the store's folder (taken as durable when recording starts).
inline void expectPowerLossAtEveryCall(const StoreWrite& store, const std::string& root) {
  const std::set<std::string> allowed = expectedFiles(store);
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE("power cut before call " + std::to_string(n));
    ASSERT_LT(n, 500) << "the write never ran to its end";
    if (!expectPowerLossAt(store, root, allowed, n, 0)) break;
  }
  EXPECT_GT(n, store.minCalls) << "the power was cut at every step of the write";
  // n - 1 calls: a cut before each, and one after the write returned.
  // Past the usual seeds, more until a cut garbled a sector (a store whose writes lie unsynced
  // before few of its calls meets one later), at most as many again three times.
  int garbled = 0;
  const bool tornWrites = !store.bytesWrittenElsewhere;
  for (unsigned seed = 1;
       (seed <= kPowerLossSeeds || (tornWrites && garbled == 0 && seed <= 4 * kPowerLossSeeds)) && !::testing::Test::HasFailure();
       ++seed) {
    const int at = 1 + static_cast<int>(seed % static_cast<unsigned>(n));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", power cut before call " + std::to_string(at));
    (void)expectPowerLossAt(store, root, allowed, at, seed, &garbled);
  }
  if (tornWrites && !::testing::Test::HasFailure()) {
    EXPECT_GT(garbled, 0) << "no cut garbled the sector a torn write was writing";
  }
  store.prepare();
}

}  // namespace platform::testing
