// The unified event and upload store: one SQLite database per process
// ("<Application Support>/<bundle id>/analytics/unified_micro_batch/KVAnalyticsUnifiedEventStore.sqlite")
// holding the events waiting to be batched (`analytics_events`) and the uploads waiting to be sent
// or re-sent (`analytics_uploads`).
//
// The store is a set of free functions over process-wide state. Every function must run on the
// shared analytics queue (`KVAnalyticsSharedQueue`); that queue serialises all access, so the
// state has no lock of its own.
//
// What the store promises beyond its file layout:
// - Durability: write-ahead logging with "synchronous = NORMAL". Inserts are grouped in one
//   transaction only while they follow each other on the queue: an insert queues a commit behind
//   itself, and every other store operation commits first. `KVAnalyticsStoreOptionBatchInsertsInTransactions`
//   caps a group at 10 inserts.
// - Nothing leaves the store before the server has it: event reads do not delete. The events of an
//   upload leave in the same transaction that stores the upload (`KVAnalyticsUnifiedStoreMoveEventsIntoUpload`);
//   a stored upload stays until `KVAnalyticsUnifiedStoreUploadSucceeded`, and a failed attempt
//   raises its `retry_count` (`KVAnalyticsUnifiedStoreUploadFailed`).
// - Only a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) is ever given up: it is closed and moved
//   aside with its "-wal" and "-shm" files, and a fresh store is made. Busy, permission and
//   full-disk errors keep the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_batch.h"
#include "analytics/analytics_event.h"
#include "analytics/experiment_values.h"
#include "platform/dispatch/queue.h"

/// Bits of the `storeOptions` setting.
enum KVAnalyticsStoreOption : uint64_t {
  KVAnalyticsStoreOptionCloseAfterEachOperation = 0x1,
  KVAnalyticsStoreOptionConfigureOnReopen = 0x2,
  KVAnalyticsStoreOptionSynchronousOff = 0x4,  // taken as "synchronous = NORMAL": OFF can corrupt on power loss
  KVAnalyticsStoreOptionVacuumOnOpen = 0x8,
  KVAnalyticsStoreOptionBatchInsertsInTransactions = 0x10,
  KVAnalyticsStoreOptionWalAutocheckpoint = 0x20,
  KVAnalyticsStoreOptionCompressPayloads = 0x40,
  KVAnalyticsStoreOptionAutoVacuumFull = 0x80,
  KVAnalyticsStoreOptionAutoVacuumIncremental = 0x100,
  KVAnalyticsStoreOptionCreateIndexes = 0x200,
};

inline constexpr int64_t kKVAnalyticsUnifiedStoreUserVersion = 4;
inline constexpr const char* kKVAnalyticsCompressedPayloadPrefix = "kva_zlib_b64:";

/// The serial queue "com.halvern.analytics", created on first use; it carries itself as its
/// queue-specific value under `KVAnalyticsSharedQueueKey()`.
[[nodiscard]] const platform::dispatch::QueuePtr& KVAnalyticsSharedQueue();
[[nodiscard]] const void* KVAnalyticsSharedQueueKey();
[[nodiscard]] bool KVAnalyticsIsOnSharedQueue();

/// The process-wide settings the store reads: the shared defaults (which a host's override socket
/// replaces) until the core logger is given another record.
[[nodiscard]] const KVAnalyticsExperimentValues& KVAnalyticsUnifiedStoreSettings();
/// Replaces the record the store reads (analytics queue only). Values copied at initialisation
/// (expiry interval, fetch order) take effect after the next reset of the store state.
void KVAnalyticsUnifiedStoreUseSettings(const KVAnalyticsExperimentValues& values);

// --- connection ------------------------------------------------------------------------------

void KVAnalyticsEnsureUnifiedStoreGlobals();
/// The database file's path.
[[nodiscard]] std::string KVAnalyticsUnifiedStorePath();
/// Opens (creating, configuring and migrating) when closed; true when a connection is open.
bool KVAnalyticsUnifiedStoreOpenIfNeeded();
/// Why the last open failed, as one text (a full disk: "No space left on device"); empty when
/// none failed since the last one that succeeded.
[[nodiscard]] std::string KVAnalyticsUnifiedStoreOpenFailure();
/// Commits an open transaction, finalises the cached statements and closes the connection.
void KVAnalyticsUnifiedStoreClose();
/// Runs one SQL text without result rows; true on success. A null text answers false.
bool KVAnalyticsUnifiedStoreExecute(const char* sql, const char* queryName, bool openIfClosed);

/// True for the result codes (extended ones too) of a file SQLite found damaged: SQLITE_CORRUPT and
/// SQLITE_NOTADB. Only these give a database file up.
[[nodiscard]] bool KVAnalyticsSqliteResultIsDamage(int resultCode);
/// Moves a closed database file and its "-wal" and "-shm" files aside together, to the same names
/// with ".damaged" after the database's name (replacing an earlier set-aside); true when all moved.
bool KVAnalyticsMoveDamagedDatabaseAside(const std::string& path);

/// The open database's `user_version`; -1 without a connection.
[[nodiscard]] int64_t KVAnalyticsUnifiedStoreUserVersion();

/// Reads the database at `path` without changing it (read-only connection, no migration): each
/// event row, then each upload row, as a dictionary with its payload decoded. Events:
/// {"store": "unified", "row", "name", "time", "latency", "identities": {"app", "device", "user"},
/// "upload_domain_type", "payload"}; uploads: {"store": "upload", "row", "retry_count", "events"
/// (names), "payload"}. A payload that is JSON is given parsed, else as text (null when it cannot
/// be decoded). False, with `problem` set, when the file cannot be read as a database.
bool KVAnalyticsUnifiedStoreReadRows(const std::string& path,
                                     const std::function<void(const platform::Ref<platform::Dictionary>&)>& row,
                                     std::string* problem);

/// Row counts (-1 when unknown or no connection); the first two are cached while known.
[[nodiscard]] int64_t KVAnalyticsUnifiedStoreEventCount();
[[nodiscard]] int64_t KVAnalyticsUnifiedStoreUploadCount();
[[nodiscard]] int64_t KVAnalyticsUnifiedStoreEventsInUploadsCount();

// --- payloads --------------------------------------------------------------------------------

/// The stored form of a payload and its `compression_type`; nullopt when the chosen compression
/// fails (type 2 always while the Zstandard plug-in socket is empty).
struct KVAnalyticsEncodedPayload {
  std::string bytes;
  uint64_t compressionType = 0;
};
[[nodiscard]] std::optional<KVAnalyticsEncodedPayload> KVAnalyticsUnifiedStoreEncodePayload(
    std::string_view payload, const KVAnalyticsExperimentValues& settings);
/// The payload of stored bytes; nullopt when they cannot be decoded. Inflation stops at
/// `maxBytes`.
[[nodiscard]] std::optional<std::string> KVAnalyticsUnifiedStoreDecodePayload(std::string_view stored,
                                                                             int64_t compressionType, size_t maxBytes);
/// The inflation cap the store uses: 4 × `maxByteSizeOfMultiBatch` (at least 1 MiB).
[[nodiscard]] size_t KVAnalyticsUnifiedStoreInflateCap(const KVAnalyticsExperimentValues& settings);

// --- writing ---------------------------------------------------------------------------------

/// Stores the event; the row id goes into its metadata's `eventStoreRowId`. Events without all
/// three identities are not stored. Answers the row id (0 when nothing was stored).
int64_t KVAnalyticsUnifiedStoreInsertEvent(KVAnalyticsEvent& event);
/// Ends an open insert transaction; true when no insert is left uncommitted (none was open, or
/// the commit went through). A busy commit keeps the transaction for the next commit.
bool KVAnalyticsUnifiedStoreCommit();
/// How many events this process handed to `KVAnalyticsUnifiedStoreInsertEvent` with all three
/// identities that never reached a commit: the store could not be opened, the insert failed, or
/// the transaction holding it ended without committing. What relies on events being stored (a
/// writer that reports them committed) checks that this stays unchanged.
[[nodiscard]] uint64_t KVAnalyticsUnifiedStoreLostEventWrites();
/// Stores an upload (`upload_status` 1, `retry_count` = its retry count); the row id goes into its
/// metadata. Answers the row id (0 on failure).
int64_t KVAnalyticsUnifiedStoreInsertUpload(KVAnalyticsUpload& upload);

// --- reading ---------------------------------------------------------------------------------

/// Batches of one identity group, up to one upload's worth. The rows stay in the store (and are
/// not read again this cycle) until they are moved into an upload.
[[nodiscard]] std::vector<platform::Ref<KVAnalyticsBatch>> KVAnalyticsUnifiedStoreFetchEventBatches(bool keepCurrentGroup);
/// One batch of at most `limit` events of the current group; `requiredUploadDomainType` -1 takes any.
[[nodiscard]] platform::Ref<KVAnalyticsBatch> KVAnalyticsUnifiedStoreFetchEventBatch(int64_t limit,
                                                                                    int64_t requiredUploadDomainType);
void KVAnalyticsUnifiedStoreSelectFetchIdentity();
/// In one transaction: deletes the events of `batches` and stores `upload`. False (and nothing
/// changed) when any step fails.
bool KVAnalyticsUnifiedStoreMoveEventsIntoUpload(const std::vector<platform::Ref<KVAnalyticsBatch>>& batches,
                                                 KVAnalyticsUpload& upload);
/// One stored upload for a (re)send; it stays stored until `KVAnalyticsUnifiedStoreUploadSucceeded`.
[[nodiscard]] platform::Ref<KVAnalyticsUpload> KVAnalyticsUnifiedStoreFetchUpload();
/// The server has the upload: deletes its row; when that fails the id joins the duplicate-upload
/// list so it is never sent again.
bool KVAnalyticsUnifiedStoreUploadSucceeded(int64_t uploadRowId);
/// An attempt failed: raises the row's `retry_count`, ends the upload cycle and schedules the
/// next purge-and-trigger after `KVAnalyticsUnifiedStoreNextRetryDelay`. False when the row is
/// gone or the update fails.
bool KVAnalyticsUnifiedStoreUploadFailed(int64_t uploadRowId, double minimumLatencyInUpload = 0);
/// The retry schedule: backoff × max(minimum latency, 10 s), the backoff doubling after each
/// scheduled retry (starting at 1); nullopt, and nothing scheduled, from 600 s on.
[[nodiscard]] std::optional<double> KVAnalyticsUnifiedStoreNextRetryDelay(double minimumLatencyInUpload);
/// Deletes events by row id (integers only); true for an empty list.
bool KVAnalyticsUnifiedStoreDeleteEvents(const std::vector<int64_t>& rowIds);

// --- duplicates ------------------------------------------------------------------------------

/// The duplicate-id lists (row ids that must not be read again), loaded once from
/// "duplicateEventStoreStrIds.plist" and "duplicateUploadStoreStrIds.plist"; an entry that is not
/// a decimal int64 is dropped.
[[nodiscard]] const std::vector<int64_t>& KVAnalyticsDuplicateEventIds();
[[nodiscard]] const std::vector<int64_t>& KVAnalyticsDuplicateUploadIds();
[[nodiscard]] bool KVAnalyticsShouldSimulateDuplicateEntry();
void KVAnalyticsUnifiedStorePurgeDuplicates();

// --- purging and the upload trigger -----------------------------------------------------------

struct KVAnalyticsUploadTriggerState {
  bool uploadsPaused = false;
  bool uploadRequestedWhilePaused = false;
  bool uploadInProgress = false;
  bool uploadPendingAfterCurrent = false;
};
/// The process-wide trigger flags (analytics queue only).
[[nodiscard]] KVAnalyticsUploadTriggerState& KVAnalyticsUploadTrigger();

void KVAnalyticsUnifiedStorePurgeExpired();
void KVAnalyticsUnifiedStorePurgeExcess();
/// Purges, resets the fetch cursor, counts the disk usage and starts an upload cycle unless paused
/// or running. Off the analytics queue it re-dispatches itself there.
void KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
/// The disk-usage counter name for a size in MiB.
[[nodiscard]] const char* KVAnalyticsUnifiedStoreUsageCounter(uint64_t mebibytes);

/// The upload set-up (upload_cycle.cpp), run once per process by the purge-and-trigger step: the
/// back-off back to 1, the trigger flags cleared, the four handlers of
/// "KVAnalyticsBatchUploadContext" registered on the request-handler queue.
void KVAnalyticsUploadSetUp();
/// One upload cycle (upload_cycle.cpp, analytics queue): a multi-batch upload of stored events
/// moved into an upload row (or a stored upload first, with `uploadOldestEventsFirst`), handed to
/// the network configurator; the handlers end the cycle. With nothing to send it ends at once and
/// runs a trigger that came meanwhile.
void KVAnalyticsRunUploadCycle();
/// Runs the upload set-up unless it has run (analytics queue); the purge-and-trigger step calls it
/// first, so a pause set after it holds.
void KVAnalyticsEnsureUploadSetUp();
/// The retry back-off starts again from 1 (after an accepted upload).
void KVAnalyticsUnifiedStoreResetRetryBackoff();

/// Closes the store and forgets all process-wide state (tests only; on the analytics queue).
void KVAnalyticsUnifiedStoreResetForTesting();
