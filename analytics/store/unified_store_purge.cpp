// The unified store's purging (expired and excess rows) and the purge-and-trigger step that starts
// upload cycles. Opening is in unified_event_store.cpp.
#include "analytics/store/unified_event_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>
#include <utility>

#include "analytics/debuglog/debug_log.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/retry_backoff.h"
#include "analytics/store/sqlite_vfs.h"
#include "analytics/store/unified_store_internal.h"
#include "perfmarkers/scoped_annotation.h"
#include "platform/codable/codable.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/checksum.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "registry/socket_records.h"

using kvanalytics_unified_store::StoreState;
using kvanalytics_unified_store::Use;
using kvanalytics_unified_store::closeAfterOperationIfAsked;
using kvanalytics_unified_store::count;
using kvanalytics_unified_store::handleSqlError;
using kvanalytics_unified_store::kDeleteExcessEvents;
using kvanalytics_unified_store::kDeleteExcessEventsFallback;
using kvanalytics_unified_store::kDeleteExcessUploads;
using kvanalytics_unified_store::kDeleteExcessUploadsFallback;
using kvanalytics_unified_store::kDeleteExpiredEvents;
using kvanalytics_unified_store::kDeleteExpiredUploads;
using kvanalytics_unified_store::kExpiredEventCount;
using kvanalytics_unified_store::kExpiredUploadCount;
using kvanalytics_unified_store::kExpiredUploadEvents;
using kvanalytics_unified_store::kFallbackPurgeCap;
using kvanalytics_unified_store::now;
using kvanalytics_unified_store::queryInteger;
using kvanalytics_unified_store::resetFetchCursor;
using kvanalytics_unified_store::state;
using kvanalytics_unified_store::triggerState;
using kvanalytics_unified_store::use;

// --- purging ---------------------------------------------------------------------------------

KVAnalyticsUploadTriggerState& KVAnalyticsUploadTrigger() { return triggerState(); }

// Deletes events, then uploads, stored before now minus the expiry interval. The comparison is
// strict: with now at 1000000 and an interval of 600000 the cutoff is 400000, and a row stamped
// exactly 400000 stays.
void KVAnalyticsUnifiedStorePurgeExpired() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  KVAnalyticsUnifiedStoreCommit();
  StoreState& s = state();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const double cutoff = now() - static_cast<double>(s.expiryIntervalSeconds);
  // A query without a result reads as 0 and skips the delete. The count uses the same cutoff as
  // the delete below, because it supplies the amount for the cache and the counters.
  const int64_t m = queryInteger(kExpiredEventCount, "fetch.expired.event.count.prepare.failed", cutoff).value_or(0);
  if (m > 0) {
    Use u = use(kDeleteExpiredEvents, "delete.expired.event.prepare.failed");
    if (u.statement == nullptr) {
      count("debug.event.purge.expired.failed.event.store", m);
    } else {
      sqlite3_bind_double(u.statement, 1, cutoff);
      const int rc = sqlite3_step(u.statement);
      if (rc == SQLITE_DONE) {
        // A negative cached count means not known, so it is left alone rather than adjusted; a
        // known one never drops below 0.
        if (s.cachedEventCount >= 0) s.cachedEventCount = std::max<int64_t>(0, s.cachedEventCount - m);
        count("event.not_processed.purged.expired", m);
      } else {
        count("debug.event.purge.expired.failed.event.store", m);
        // The statement must be given up before the error handler runs, since that may close the
        // connection and set the file aside. After release the guard's destructor does nothing.
        u.release();
        handleSqlError(rc, "delete.expired.event.execute.failed");
      }
    }
  }
  // Error handling in the event half may have closed the store, so it is opened again if needed
  // before the uploads are queried.
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const int64_t n = queryInteger(kExpiredUploadCount, "fetch.expired.upload.count.prepare.failed", cutoff).value_or(0);
  if (n > 0) {
    // The event total has to be read while the rows still exist. Two expired uploads holding 30
    // and 20 events lower the cached upload count by 2 but add 50 to the purge counter; a failed
    // delete counts the 2 uploads instead.
    const int64_t e = queryInteger(kExpiredUploadEvents, "fetch.expired.event.count.in.upload.prepare.failed", cutoff).value_or(0);
    Use u = use(kDeleteExpiredUploads, "delete.expired.upload.prepare.failed");
    if (u.statement == nullptr) {
      count("debug.uploads.purge.expired.failed.upload.store", n);
    } else {
      sqlite3_bind_double(u.statement, 1, cutoff);
      const int rc = sqlite3_step(u.statement);
      if (rc == SQLITE_DONE) {
        if (s.cachedUploadCount >= 0) s.cachedUploadCount = std::max<int64_t>(0, s.cachedUploadCount - n);
        count("event.not_processed.purged.expired.from.upload.store", e);
      } else {
        count("debug.uploads.purge.expired.failed.upload.store", n);
        u.release();
        handleSqlError(rc, "delete.expired.upload.execute.failed");
      }
    }
  }
  // Both statement guards ended with their blocks, so neither holds a statement if the connection
  // is closed here.
  closeAfterOperationIfAsked();
}

namespace {
// Deletes the `k` oldest rows through the primary statement or, where this SQLite has no LIMIT
// on DELETE, the fallback (capped at 5000 rows per call). Answers the rows removed.
int64_t purgeOldest(int64_t k, const char* primary, const char* fallback, int64_t StoreState::*cachedField,
                    const char* (&counters)[2], const std::string& reason) {
  StoreState& s = state();
  // The lambda changes the caller's k, so the bind and the failure counters below use the capped
  // number. Asked for 7000 rows, the fallback deletes at most 5000 and leaves the rest to a later
  // purge.
  Use u = [&] {
    Use first = use(primary, nullptr);
    if (first.statement != nullptr) return first;
    k = std::min(k, kFallbackPurgeCap);
    return use(fallback, nullptr);
  }();
  if (u.statement == nullptr) {
    count(counters[1], k);
    return 0;
  }
  sqlite3_bind_int64(u.statement, 1, k);
  const int rc = sqlite3_step(u.statement);
  if (rc != SQLITE_DONE) {
    count(counters[1], k);
    u.release();
    handleSqlError(rc, reason);
    return 0;
  }
  // Read straight after the step, as a later write on this connection would replace the value. It
  // is the real number of rows deleted, which can be below k when the table holds fewer.
  const int64_t removed = sqlite3_changes(s.connection);
  if (s.*cachedField >= 0) s.*cachedField = std::max<int64_t>(0, s.*cachedField - removed);
  count(counters[0], removed);
  return removed;
}
}  // namespace

// Trims each table once its row count reaches the maximum, down to the lower minimum, so that not
// every new row causes another purge. With a maximum of 10000 and a minimum of 8000, 9999 events
// are left alone and 10000 lose the 2000 with the lowest ids.
void KVAnalyticsUnifiedStorePurgeExcess() {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  KVAnalyticsUnifiedStoreCommit();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const int64_t n = KVAnalyticsUnifiedStoreEventCount();
  if (n >= 0 && n >= settings.maxNumberOfEventsBeforePurge) {
    const int64_t k = n - settings.minNumberOfEventsAfterPurge;
    static const char* counters[2] = {"event.not_processed.purged.excess", "debug.event.purge.excess.failed.event.store"};
    // The check for a positive k matters: SQLite takes a negative LIMIT as no limit, so a minimum
    // set above the current count would otherwise empty the table.
    if (k > 0) (void)purgeOldest(k, kDeleteExcessEvents, kDeleteExcessEventsFallback, &StoreState::cachedEventCount, counters,
                                 "delete.excess.event.execute.failed");
  }
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  const int64_t h = KVAnalyticsUnifiedStoreUploadCount();
  if (h >= 0 && h >= settings.maxNumberOfUploadsBeforePurge) {
    const int64_t k = h - settings.minNumberOfUploadsAfterPurge;
    static const char* counters[2] = {"event.not_processed.purged.excess.from.upload.store",
                                      "debug.uploads.purge.excess.failed.upload.store"};
    if (k > 0) (void)purgeOldest(k, kDeleteExcessUploads, kDeleteExcessUploadsFallback, &StoreState::cachedUploadCount,
                                 counters, "delete.excess.upload.execute.failed");
  }
  closeAfterOperationIfAsked();
}

// Takes whole mebibytes, and each lower bound belongs to the larger class: 99 is still below
// 100mb, while 100 falls in the next range and 1024 in the 1gb one.
const char* KVAnalyticsUnifiedStoreUsageCounter(uint64_t mebibytes) {
  if (mebibytes < 100) return "db.usage.less_than_100mb";
  if (mebibytes < 500) return "db.usage.larger_than_100mb.less_than_500mb";
  if (mebibytes < 1024) return "db.usage.larger_than_500mb.less_than_1gb";
  if (mebibytes < 5120) return "db.usage.larger_than_1gb.less_than_5gb";
  return "db.usage.larger_than_5gb";
}

void KVAnalyticsUnifiedStoreResetRetryBackoff() { state().retryBackoff.reset(); }

void KVAnalyticsEnsureUploadSetUp() {
  if (state().uploadSetUp) return;
  // Set before the call, so that a nested call during set-up returns at once instead of starting
  // it again.
  state().uploadSetUp = true;
  KVAnalyticsUploadSetUp();
}

// Purges, reports disk usage and then starts an upload cycle or records that one is wanted. Called
// off the shared queue, it posts itself there and returns before any of this has happened.
void KVAnalyticsUnifiedStorePurgeAndTriggerUpload() {
  if (!KVAnalyticsIsOnSharedQueue()) {
    KVAnalyticsSharedQueue()->async([] { KVAnalyticsUnifiedStorePurgeAndTriggerUpload(); });
    return;
  }
  KVAnalyticsEnsureUnifiedStoreGlobals();
  KVAnalyticsEnsureUploadSetUp();
  KVAnalyticsUnifiedStorePurgeExpired();
  // The setting covers only the excess and duplicate purges; expired rows are purged regardless.
  if (!KVAnalyticsUnifiedStoreSettings().disableEventPurging) {
    KVAnalyticsUnifiedStorePurgeExcess();
    KVAnalyticsUnifiedStorePurgeDuplicates();
  }
  // Events read in an earlier cycle but never moved into an upload become readable again for the
  // next one.
  resetFetchCursor();
  uint64_t total = 0;
  const std::string directory = platform::fs::deletingLastPathComponent(state().storePath);
  if (auto names = platform::fs::contentsOfDirectory(directory)) {
    for (const std::string& name : *names) {
      // Matching by prefix also counts files that extend this name, not just one exact file. If
      // the directory cannot be listed, the total stays 0 and lands in the smallest class.
      if (!name.starts_with("KVAnalyticsUnifiedEventStore")) continue;
      auto status = platform::fs::fileStatus(platform::fs::appendPathComponent(directory, name));
      if (status && status->isRegularFile) total += status->size;
    }
  }
  // The shift rounds down to whole mebibytes, so 104857599 bytes give 99 and one byte more gives
  // 100.
  count(KVAnalyticsUnifiedStoreUsageCounter(total >> 20));
  KVAnalyticsUploadTriggerState& trigger = KVAnalyticsUploadTrigger();
  // A pause takes precedence over a running cycle. Both cases keep just a flag, so several
  // triggers in the meantime merge into one remembered request.
  if (trigger.uploadsPaused) {
    trigger.uploadRequestedWhilePaused = true;
  } else if (trigger.uploadInProgress) {
    trigger.uploadPendingAfterCurrent = true;
  } else {
    // Marked before the cycle starts, so a trigger arriving while it runs is noted as pending
    // rather than starting a second cycle.
    trigger.uploadInProgress = true;
    KVAnalyticsRunUploadCycle();
  }
}
