// The unified store's reading: the rows as a tool sees them, the fetch of event batches and stored
// uploads, deleting, the outcome of an upload and the duplicate-id lists. Opening is in
// unified_event_store.cpp.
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
#include "analytics/store/sqlite_open.h"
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
using kvanalytics_unified_store::bindText;
using kvanalytics_unified_store::closeAfterOperationIfAsked;
using kvanalytics_unified_store::columnBlob;
using kvanalytics_unified_store::columnText;
using kvanalytics_unified_store::count;
using kvanalytics_unified_store::countForEvent;
using kvanalytics_unified_store::countForNames;
using kvanalytics_unified_store::ensureDuplicatesLoaded;
using kvanalytics_unified_store::exclusionClause;
using kvanalytics_unified_store::execute;
using kvanalytics_unified_store::experimentalPrivacyContext;
using kvanalytics_unified_store::handleSqlError;
using kvanalytics_unified_store::insertUpload;
using kvanalytics_unified_store::joinIds;
using kvanalytics_unified_store::kDeleteUploadById;
using kvanalytics_unified_store::kEventColumns;
using kvanalytics_unified_store::kMaxId;
using kvanalytics_unified_store::kOrderEventsLatency;
using kvanalytics_unified_store::kOrderOldest;
using kvanalytics_unified_store::kOrderUploadsLatency;
using kvanalytics_unified_store::kRaiseRetryCount;
using kvanalytics_unified_store::kSelectIdentityLatency;
using kvanalytics_unified_store::kSelectIdentityOldest;
using kvanalytics_unified_store::kUploadColumns;
using kvanalytics_unified_store::now;
using kvanalytics_unified_store::prepareOnce;
using kvanalytics_unified_store::queryInteger;
using kvanalytics_unified_store::addDuplicateId;
using kvanalytics_unified_store::splitNames;
using kvanalytics_unified_store::state;
using kvanalytics_unified_store::use;
using kvanalytics_unified_store::removeDuplicateIds;

namespace {
// Turns a stored payload into what a tool can show. A payload that does not decode becomes a null
// object, one that decodes but does not parse as JSON is passed on as plain text, so the row
// itself still reaches the tool in both cases.
platform::Id payloadObject(std::string_view stored, int64_t compressionType) {
  auto payload = KVAnalyticsUnifiedStoreDecodePayload(stored, compressionType,
                                                      KVAnalyticsUnifiedStoreInflateCap(KVAnalyticsUnifiedStoreSettings()));
  if (!payload) return platform::null();
  if (platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(*payload, 0, nullptr)) return parsed;
  return platform::str(*payload);
}
}  // namespace

// Works on a read-only connection of its own and leaves the shared StoreState alone, so inserts
// still waiting in that state's open transaction are not among the rows. Events come first, then
// uploads, each in id order. The callback runs while the query is being stepped, so on false it
// may already have received some rows. The problem pointer may be null.
bool KVAnalyticsUnifiedStoreReadRows(const std::string& path,
                                     const std::function<void(const platform::Ref<platform::Dictionary>&)>& row,
                                     std::string* problem) {
  sqlite3* db = KVAnalyticsSqliteOpenReadOnly(path, /*busyTimeoutMilliseconds=*/1000, problem);
  if (db == nullptr) return false;
  auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& each) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      if (problem != nullptr) *problem = sqlite3_errmsg(db);
      // After a failed prepare the statement is null, and sqlite3_finalize accepts null without
      // effect.
      sqlite3_finalize(st);
      return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) each(st);
    // The message is taken before the finalize, since a later call on the same connection can
    // replace it.
    if (rc != SQLITE_DONE && problem != nullptr) *problem = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  };
  bool ok = query(
      "SELECT id, event_name, event_timestamp, requested_latency, app_identity, device_identity, user_identity, "
      "upload_domain_type, event_payload, compression_type FROM analytics_events ORDER BY id",
      [&](sqlite3_stmt* st) {
        row(platform::mdict({{"store", "unified"},
                             {"row", static_cast<long long>(sqlite3_column_int64(st, 0))},
                             {"name", columnText(st, 1)},
                             {"time", sqlite3_column_double(st, 2)},
                             {"latency", sqlite3_column_double(st, 3)},
                             {"identities", platform::dict({{"app", columnText(st, 4)},
                                                            {"device", columnText(st, 5)},
                                                            {"user", columnText(st, 6)}})},
                             {"upload_domain_type", static_cast<long long>(sqlite3_column_int64(st, 7))},
                             {"payload", payloadObject(columnBlob(st, 8), sqlite3_column_int64(st, 9))}}));
      });
  // Uploads are read only when the events were read to the end. A failure in the first query
  // therefore keeps its own message in the problem text instead of having it overwritten by the
  // second.
  ok = ok && query(
                 "SELECT id, retry_count, events_in_upload, upload_payload, compression_type FROM analytics_uploads "
                 "ORDER BY id",
                 [&](sqlite3_stmt* st) {
                   row(platform::mdict({{"store", "upload"},
                                        {"row", static_cast<long long>(sqlite3_column_int64(st, 0))},
                                        {"retry_count", static_cast<long long>(sqlite3_column_int64(st, 1))},
                                        {"events", splitNames(columnText(st, 2))},
                                        {"payload", payloadObject(columnBlob(st, 3), sqlite3_column_int64(st, 4))}}));
                 });
  sqlite3_close_v2(db);
  return ok;
}

// --- reading ---------------------------------------------------------------------------------

void KVAnalyticsUnifiedStoreSelectFetchIdentity() {
  // Chooses the group, that is the three identities and the upload domain type, that the next
  // batches are read for. The old group is cleared first, so a failure at any later step leaves no
  // group at all, which the batch fetch takes as nothing to read. A domain type of -1 means none
  // chosen.
  StoreState& s = state();
  s.fetchApp.reset();
  s.fetchDevice.reset();
  s.fetchUser.reset();
  s.fetchUploadDomainType = -1;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return;
  // The same flag also picks the order of the event query in the batch fetch; the two choices have
  // to stay in step, or the group would be picked by one order and its events read by another.
  Use u = use(s.uploadOldestEventsFirst ? kSelectIdentityOldest : kSelectIdentityLatency, "select.identity.prepare.failed");
  if (u.statement == nullptr) return;
  sqlite3_bind_int64(u.statement, 1, s.fetchUpperBoundRowId);
  if (sqlite3_step(u.statement) != SQLITE_ROW) return;
  for (int column = 0; column < 3; ++column) {
    // All three identities are tested before the first one is stored, so the group is either
    // complete or absent. A null domain type does not stop the choice: SQLite reads a null integer
    // column as 0.
    if (sqlite3_column_type(u.statement, column) == SQLITE_NULL) return;
  }
  s.fetchApp = columnText(u.statement, 0);
  s.fetchDevice = columnText(u.statement, 1);
  s.fetchUser = columnText(u.statement, 2);
  s.fetchUploadDomainType = sqlite3_column_int64(u.statement, 3);
}

// Reads at most limit events of the chosen group into one batch. A required domain type of -1
// accepts any. Null covers several outcomes: no store file, a store that does not open, a cached
// count of 0, no group, the wrong domain type, a failed prepare, or not one readable row. The rows
// stay in the table; the batch carries their ids so that
// KVAnalyticsUnifiedStoreMoveEventsIntoUpload can delete them later.
platform::Ref<KVAnalyticsBatch> KVAnalyticsUnifiedStoreFetchEventBatch(int64_t limit, int64_t requiredUploadDomainType) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  ensureDuplicatesLoaded();
  // Ends the open insert transaction before the read, so the inserts do not stay uncommitted while
  // their events are handed out.
  KVAnalyticsUnifiedStoreCommit();
  StoreState& s = state();
  // Only a count of exactly 0 stops the fetch here. A negative count means the number is not
  // known, and the table has to be asked.
  if (!platform::fs::fileExists(s.storePath) || !KVAnalyticsUnifiedStoreOpenIfNeeded() || s.cachedEventCount == 0) {
    return nullptr;
  }
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  // The bound is kept between calls, so the successive batches of one upload are read against the
  // same limit even when events are inserted in between. A bound below 1 means none is set. It is
  // then taken from the last insert, or failing that from the query, with 0 when the query gives
  // no value. A new bound also drops the old group, which was chosen under another one.
  if (s.fetchUpperBoundRowId < 1) {
    s.fetchUpperBoundRowId = s.lastInsertedEventRowId;
    if (s.fetchUpperBoundRowId < 1) s.fetchUpperBoundRowId = queryInteger(kMaxId, "fetch.last.entry.in.db.prepare.failed").value_or(0);
    s.fetchApp.reset();
    s.fetchDevice.reset();
    s.fetchUser.reset();
    s.fetchUploadDomainType = -1;
  }
  if (!s.fetchApp || !s.fetchDevice || !s.fetchUser) KVAnalyticsUnifiedStoreSelectFetchIdentity();
  if (!s.fetchApp || !s.fetchDevice || !s.fetchUser) return nullptr;
  // The caller sees just a null batch here; it recognises this case by comparing its required type
  // with fetchUploadDomainType.
  if (requiredUploadDomainType != -1 && requiredUploadDomainType != s.fetchUploadDomainType) return nullptr;

  // The exclusion clause is part of the SQL text and can differ from call to call, which is why
  // this statement is prepared for a single use instead of being fetched by a constant as the
  // others are.
  const std::string sql = std::string(kEventColumns) + exclusionClause(false, true) +
                          (s.uploadOldestEventsFirst ? kOrderOldest : kOrderEventsLatency);
  Use u = prepareOnce(sql);
  if (u.statement == nullptr) {
    count("debug.error.select.event.query.prepare.failed");
    return nullptr;
  }
  sqlite3_stmt* st = u.statement;
  // The identities are dereferenced without a further test because the checks above returned when
  // one was missing. The positions 1 to 6 have to match the placeholders in the assembled text.
  bindText(st, 1, *s.fetchApp);
  bindText(st, 2, *s.fetchDevice);
  bindText(st, 3, *s.fetchUser);
  sqlite3_bind_int64(st, 4, s.fetchUploadDomainType);
  sqlite3_bind_int64(st, 5, s.fetchUpperBoundRowId);
  sqlite3_bind_int64(st, 6, limit);
  platform::Ref<KVAnalyticsBatch> batch;
  std::vector<int64_t> unreadable;
  const size_t cap = KVAnalyticsUnifiedStoreInflateCap(settings);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The column numbers used in this loop follow the order of kEventColumns. A change to that
    // list has to be carried through every index below.
    const int64_t id = sqlite3_column_int64(st, 0);
    const std::string name = columnText(st, 1);
    const std::string_view stored = columnBlob(st, 12);
    const int64_t compression = sqlite3_column_int64(st, 14);
    std::optional<std::string> payload;
    if (!stored.empty()) payload = KVAnalyticsUnifiedStoreDecodePayload(stored, compression, cap);
    if (!payload) {
      // An empty or undecodable payload can never be uploaded: its row goes rather than being
      // skipped on every read.
      if (!stored.empty()) {
        // A payload that is present but does not decode counts twice, once for the codec and once
        // in the general counter below. An empty one counts in the general counter alone. Any type
        // other than 2 falls under the second name, including prefixed text stored as type 0.
        count(compression == 2 ? "debug.event.error.event.payload.zstd_decompress.failed"
                               : "debug.event.error.event.payload.decompress.failed");
      }
      countForEvent("debug.event.error.event.payload.unable.to.load.from.db", name);
      // The id is only noted here; the row is deleted after the select has been released.
      unreadable.push_back(id);
      continue;
    }
    KVStructuredLogEventMetadata m;
    m.subEventName = columnText(st, 2);
    m.module = columnText(st, 3);
    m.timestamp = sqlite3_column_double(st, 4);
    m.requestedLatency = sqlite3_column_double(st, 5);
    // The insert binds no value for this field, so there is nothing to read back and it is marked
    // with -1.
    m.rawConfiguredLatencyInMs = -1;
    // SQLite integers are signed 64-bit. The insert casts the unsigned value to signed and this
    // cast undoes it bit for bit: a tag of 2^63 is stored as -2^63 and comes back as 2^63.
    m.eventTag = static_cast<uint64_t>(sqlite3_column_int64(st, 6));
    m.appliedSampleRate = static_cast<uint64_t>(sqlite3_column_int64(st, 7));
    m.eventByteSize = static_cast<uint64_t>(sqlite3_column_int64(st, 8));
    m.eventStoreRowId = id;
    m.serializedIdentities = {columnText(st, 9), columnText(st, 10), columnText(st, 11)};
    m.privacyContext.experimentalPrivacyContext = experimentalPrivacyContext(columnText(st, 13));
    m.compressionType = static_cast<uint64_t>(compression);
    m.traceID = columnText(st, 15);
    m.uploadDomainType = static_cast<uint64_t>(sqlite3_column_int64(st, 16));
    // The event receives the decoded payload, while compressionType in its metadata still tells
    // how the row was stored.
    auto event = KVAnalyticsEvent::withSerializedPayloadData(name, platform::dataOf(*payload), m);
    // The batch is created at the first readable event, so a result made up of undecodable rows
    // gives null rather than an empty batch. Its identities and domain type come from that event;
    // they hold for the later ones because the query is bound to a single group.
    if (!batch) {
      KVStructuredLogBatchMetadata bm;
      bm.batchedTimestamp = now();
      bm.eventsStoreRowIds = std::make_shared<platform::MutableArray>();
      bm.eventsInBatch = std::make_shared<platform::MutableArray>();
      bm.serializedIdentities = m.serializedIdentities;
      bm.uploadDomainType = m.uploadDomainType;
      batch = std::make_shared<KVAnalyticsBatch>(bm);
    }
    batch->appendEvent(event);
    // Row ids are added in step with the events. An event without its id here would stay in the
    // table after its upload had been stored.
    batch->logBatchMetadata()->eventsStoreRowIds->addObject(platform::num(static_cast<long long>(id)));
    countForEvent("event.fetched", name);
    // Marks a row that a caller holds while it is still in the table. The mark goes away when the
    // row is deleted.
    s.handedOut.insert(id);
  }
  // The select has to end before the delete below: SQLite leaves it undefined whether a row
  // changed during a running select still turns up in it. A failed delete is ignored, as the same
  // rows are met again by a later fetch.
  u.release();
  if (!unreadable.empty()) (void)KVAnalyticsUnifiedStoreDeleteEvents(unreadable);
  closeAfterOperationIfAsked();
  return batch;
}

// Collects the batches for one upload. They share one identity group, because the batch fetch
// keeps a group that is already chosen, and one domain type, which the first batch settles for the
// rest. With keepCurrentGroup the group of an earlier fetch is continued.
std::vector<platform::Ref<KVAnalyticsBatch>> KVAnalyticsUnifiedStoreFetchEventBatches(bool keepCurrentGroup) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  // The upper bound may still be unset at this point. The first batch fetch then sets it, clears
  // the group and chooses again, so the choice made here does not have to succeed.
  if (!keepCurrentGroup) KVAnalyticsUnifiedStoreSelectFetchIdentity();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  std::vector<platform::Ref<KVAnalyticsBatch>> batches;
  int64_t required = -1;
  uint64_t events = 0, bytes = 0;
  for (;;) {
    auto batch = KVAnalyticsUnifiedStoreFetchEventBatch(settings.maxNumberOfEventsInBatch, required);
    // Tested before the null check, because a group of another domain type also comes back as a
    // null batch. That is a normal end of the loop and must not be counted as a fetch error.
    if (required != -1 && state().fetchUploadDomainType != -1 && required != state().fetchUploadDomainType) break;
    if (!batch) {
      if (state().cachedEventCount > 0) count("debug.table.error.fetch.events.returned.null.with_non_empty_db");
      break;
    }
    batches.push_back(batch);
    if (required == -1) required = static_cast<int64_t>(batch->metadata().uploadDomainType);
    if (!settings.useMultiBatch) break;
    events += batch->metadata().numberOfEventsInBatch;
    // The limit is tested after the batch has been added, and at nine tenths of the setting to
    // leave room for the last one. With a maximum of 1000 the loop ends at 900 events or more; at
    // 899 one more batch is still read, which can carry the total past 900 by nearly a whole
    // batch. A maximum of 0 ends the loop after the first batch.
    if (events >= static_cast<uint64_t>(0.9 * static_cast<double>(settings.maxNumberOfEventsInMultiBatch))) break;
    bytes += batch->metadata().batchByteSize;
    // The same rule for the size in bytes, reached only while the number of events is still below
    // its own threshold.
    if (bytes >= static_cast<uint64_t>(0.9 * static_cast<double>(settings.maxByteSizeOfMultiBatch))) break;
  }
  return batches;
}

// Deletes rows by id and keeps the cached count and the handed-out marks in step. An empty list
// succeeds without opening the store. It starts no transaction, so within the caller's BEGIN the
// deletion is undone by a rollback, but the changes to the state are not.
bool KVAnalyticsUnifiedStoreDeleteEvents(const std::vector<int64_t>& rowIds) {
  if (rowIds.empty()) return true;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return false;
  // The ids are 64-bit integers, so they can be joined into the text without quoting.
  const std::string sql = "DELETE FROM  analytics_events WHERE id IN (" + joinIds(rowIds) + ")";
  Use u = prepareOnce(sql);
  if (u.statement == nullptr) return false;
  const int rc = sqlite3_step(u.statement);
  if (rc != SQLITE_DONE) {
    // The statement is released before the error handling, which can leave the state without a
    // connection; the move into an upload tests for that after calling this method.
    u.release();
    handleSqlError(rc, "delete.events.execute.failed");
    return false;
  }
  // The count drops by the rows actually removed, not by the ids asked for: with 10 events cached
  // and 5 ids of which 3 exist, it becomes 7. An unknown, negative count is left as it is.
  const int removed = sqlite3_changes(state().connection);
  if (state().cachedEventCount >= 0) state().cachedEventCount = std::max<int64_t>(0, state().cachedEventCount - removed);
  for (int64_t id : rowIds) state().handedOut.erase(id);
  return true;
}

bool KVAnalyticsUnifiedStoreMoveEventsIntoUpload(const std::vector<platform::Ref<KVAnalyticsBatch>>& batches,
                                                 KVAnalyticsUpload& upload) {
  // SQLite has no nested BEGIN, so the insert transaction must be finished first. If this commit
  // fails and leaves it open, the BEGIN below fails too and the method returns with the events
  // untouched.
  KVAnalyticsUnifiedStoreCommit();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return false;
  StoreState& s = state();
  std::vector<int64_t> ids;
  for (const auto& batch : batches) {
    const auto& rowIds = batch->metadata().eventsStoreRowIds;
    // A batch without an id array contributes nothing, and entries that are not numbers are passed
    // over.
    for (size_t i = 0; rowIds && i < rowIds->count(); ++i) {
      if (auto n = platform::cast<platform::Number>(rowIds->objectAtIndex(i))) ids.push_back(n->longLongValue());
    }
  }
  // Delete and insert share one transaction, so an event is stored either as its own row or inside
  // the upload. Done separately, an interruption between them would lose the events or send them
  // twice.
  if (!execute("BEGIN;")) return false;
  // Both steps below change the cached counts before the commit is known to have worked, so the
  // old values are kept for the rollback.
  const int64_t eventsBefore = s.cachedEventCount, uploadsBefore = s.cachedUploadCount;
  bool ok = KVAnalyticsUnifiedStoreDeleteEvents(ids) && s.connection != nullptr;
  int rc = SQLITE_OK;
  // The result code stays SQLITE_OK when the upload is turned down before its statement runs, for
  // instance when the payload cannot be encoded. The handler below is then not called, as there is
  // no SQL error to handle.
  if (ok) ok = insertUpload(upload, &rc) != 0;
  if (ok) ok = execute("COMMIT;");
  if (!ok) {
    if (s.connection != nullptr) {
      (void)execute("ROLLBACK;");
      s.cachedEventCount = eventsBefore;
      s.cachedUploadCount = uploadsBefore;
    }
    // SQLITE_DONE is left out as well: it means the insert worked and a later step, the commit,
    // failed.
    if (rc != SQLITE_OK && rc != SQLITE_DONE) handleSqlError(rc, "insert.upload.execute.failed");
    // The insert had already written the new row id into the upload. After the rollback that row
    // does not exist, and 0 stands for not stored.
    upload.logUploadMetadata()->uploadStoreRowId = 0;
    return false;
  }
  for (int64_t id : ids) s.handedOut.erase(id);
  closeAfterOperationIfAsked();
  return true;
}

platform::Ref<KVAnalyticsUpload> KVAnalyticsUnifiedStoreFetchUpload() {
  // Returns one stored upload and leaves its row in place; KVAnalyticsUnifiedStoreUploadSucceeded
  // deletes it once it has been sent. Null means there is nothing to send, the store could not be
  // read, or the row found was undecodable and has been given up.
  KVAnalyticsEnsureUnifiedStoreGlobals();
  ensureDuplicatesLoaded();
  KVAnalyticsUnifiedStoreCommit();
  StoreState& s = state();
  if (!platform::fs::fileExists(s.storePath) || !KVAnalyticsUnifiedStoreOpenIfNeeded()) return nullptr;
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  const std::string sql = std::string(kUploadColumns) + exclusionClause(true, false) +
                          (s.uploadOldestEventsFirst ? kOrderOldest : kOrderUploadsLatency);
  platform::Ref<KVAnalyticsUpload> upload;
  int64_t unreadable = 0;
  {
    // The inner block ends the select before the delete further down runs on the same table.
    Use u = prepareOnce(sql);
    if (u.statement == nullptr) {
      count("debug.error.select.upload.query.prepare.failed");
      return nullptr;
    }
    sqlite3_stmt* st = u.statement;
    sqlite3_bind_int64(st, 1, 1);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(st, 0);
      KVStructuredLogUploadMetadata m;
      m.batchedTimestamp = sqlite3_column_double(st, 1);
      m.isMultiBatch = sqlite3_column_int64(st, 2) != 0;
      m.numberOfEventsInUpload = static_cast<uint64_t>(sqlite3_column_int64(st, 3));
      m.numberOfBatchesInUpload = static_cast<uint64_t>(sqlite3_column_int64(st, 4));
      m.uploadByteSize = static_cast<uint64_t>(sqlite3_column_int64(st, 5));
      m.retryCount = static_cast<uint64_t>(sqlite3_column_int64(st, 6));
      m.minimumLatencyInUpload = sqlite3_column_double(st, 7);
      // The insert joined the names with commas into one text column; this takes them apart again.
      m.eventsInUpload = splitNames(columnText(st, 8));
      m.uploadStatus = 1;
      m.uploadStoreRowId = id;
      m.compressionType = static_cast<uint64_t>(sqlite3_column_int64(st, 10));
      m.uploadDomainType = static_cast<uint64_t>(sqlite3_column_int64(st, 11));
      const std::string_view stored = columnBlob(st, 9);
      std::optional<std::string> payload;
      if (!stored.empty()) payload = KVAnalyticsUnifiedStoreDecodePayload(stored, static_cast<int64_t>(m.compressionType),
                                                                           KVAnalyticsUnifiedStoreInflateCap(settings));
      if (!payload) {
        countForNames("debug.event.error.upload.payload.unable.to.load.from.db", m.eventsInUpload);
        // The id is kept for the delete after the block. Without that delete the same row could be
        // picked by each later fetch and hold up the uploads behind it. The value 0 stands for no
        // such row.
        unreadable = id;
      } else {
        upload = std::make_shared<KVAnalyticsUpload>(platform::dataOf(*payload), m);
        countForNames("debug.event.fetched.from.uploads", m.eventsInUpload);
      }
    }
  }
  if (unreadable != 0) {
    Use d = use(kDeleteUploadById, nullptr);
    if (d.statement != nullptr) {
      sqlite3_bind_int64(d.statement, 1, unreadable);
      if (sqlite3_step(d.statement) == SQLITE_DONE && s.cachedUploadCount > 0) --s.cachedUploadCount;
    }
  }
  closeAfterOperationIfAsked();
  return upload;
}

bool KVAnalyticsUnifiedStoreUploadSucceeded(int64_t uploadRowId) {
  // Removes an upload the server has accepted. When the row cannot be deleted, its id goes into
  // the duplicate list instead, so that it can be purged later. The result tells whether the
  // delete ran, not whether a row was there.
  KVAnalyticsUnifiedStoreCommit();
  ensureDuplicatesLoaded();
  if (uploadRowId <= 0) return false;
  bool deleted = false;
  if (KVAnalyticsUnifiedStoreOpenIfNeeded()) {
    Use d = use(kDeleteUploadById, nullptr);
    if (d.statement != nullptr) {
      sqlite3_bind_int64(d.statement, 1, uploadRowId);
      deleted = sqlite3_step(d.statement) == SQLITE_DONE;
      // A DELETE that matches nothing also ends with SQLITE_DONE, so the count is lowered only
      // when a row was really removed.
      if (deleted && sqlite3_changes(state().connection) > 0 && state().cachedUploadCount > 0) --state().cachedUploadCount;
    }
  }
  // The simulation takes this path even after a successful delete, which exercises the duplicate
  // list without a real failure.
  if (!deleted || KVAnalyticsShouldSimulateDuplicateEntry()) {
    // The server has it: the row must never be sent again.
    count(addDuplicateId(true, uploadRowId) ? "event.deduplication.success.duplicate.upload.store.updated"
                                            : "event.deduplication.failed.unable.to.update.duplicate.upload.id.store");
  }
  // Runs after the id has been added, so a delete that has just failed is tried again at once if
  // deduping is enabled.
  KVAnalyticsUnifiedStorePurgeDuplicates();
  closeAfterOperationIfAsked();
  return deleted;
}

std::optional<double> KVAnalyticsUnifiedStoreNextRetryDelay(double minimumLatencyInUpload) {
  return state().retryBackoff.nextDelay(minimumLatencyInUpload);
}

// Keeps the row and raises its retry count. The result tells whether that count was raised, which
// needs a matching row; a retry can be scheduled even when it was not.
bool KVAnalyticsUnifiedStoreUploadFailed(int64_t uploadRowId, double minimumLatencyInUpload) {
  KVAnalyticsUnifiedStoreCommit();
  if (uploadRowId <= 0 || !KVAnalyticsUnifiedStoreOpenIfNeeded()) return false;
  bool ok = false;
  {
    Use u = use(kRaiseRetryCount, nullptr);
    if (u.statement != nullptr) {
      sqlite3_bind_int64(u.statement, 1, uploadRowId);
      ok = sqlite3_step(u.statement) == SQLITE_DONE && sqlite3_changes(state().connection) > 0;
    }
  }
  KVAnalyticsUploadTrigger().uploadInProgress = false;
  closeAfterOperationIfAsked();
  // No delay means that the backoff offers no further attempt, and nothing is queued from here.
  if (auto delay = KVAnalyticsUnifiedStoreNextRetryDelay(minimumLatencyInUpload)) {
    // The delay is cut to whole seconds before the multiplication: 2.7 becomes 2 and then
    // 2,000,000,000, while 0.8 becomes 0.
    KVAnalyticsSharedQueue()->after(static_cast<uint64_t>(*delay) * 1000000000ull,
                                    [] { KVAnalyticsUnifiedStorePurgeAndTriggerUpload(); });
  }
  return ok;
}

// --- duplicates ------------------------------------------------------------------------------

const std::vector<int64_t>& KVAnalyticsDuplicateEventIds() {
  // The reference is to the live list in the state, which a purge shortens. A caller that needs
  // the ids across other store calls has to copy them.
  ensureDuplicatesLoaded();
  return state().duplicateEvents;
}

const std::vector<int64_t>& KVAnalyticsDuplicateUploadIds() {
  ensureDuplicatesLoaded();
  return state().duplicateUploads;
}

bool KVAnalyticsShouldSimulateDuplicateEntry() {
  // A rate of N gives one hit in N calls on average: 4 draws from 0 to 3 and hits on 0, 1 hits
  // each time, and anything below 1 turns the simulation off. The generator is seeded once and
  // then shared by later calls.
  const int64_t rate = KVAnalyticsUnifiedStoreSettings().simulateDuplicateEntriesRate;
  if (rate < 1) return false;
  static std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, rate - 1)(generator) == 0;
}

void KVAnalyticsUnifiedStorePurgeDuplicates() {
  ensureDuplicatesLoaded();
  // With deduping switched off the ids stay listed, so a purge after it is switched on still finds
  // them.
  if (!KVAnalyticsUnifiedStoreSettings().enableEventsDedupingInStore) return;
  StoreState& s = state();
  // Ends the insert transaction first, so the deletions below are not tied to whether its inserts
  // get committed.
  KVAnalyticsUnifiedStoreCommit();
  if (!s.duplicateEvents.empty()) {
    const auto size = static_cast<uint64_t>(s.duplicateEvents.size());
    // Ids leave the list only after the delete has run; after a failure they remain for the next
    // purge. The counter reports the ids listed, which can be more than the rows removed. The list
    // is copied for the removal because the removal works on that same list.
    if (KVAnalyticsUnifiedStoreDeleteEvents(s.duplicateEvents)) {
      count("event.deduplication.events.purge.success", size);
      (void)removeDuplicateIds(false, std::vector<int64_t>(s.duplicateEvents));
    } else {
      count("event.deduplication.events.purge.failed", size);
    }
  }
  // The store is opened here as well, since the branch above is skipped when no event ids are
  // listed.
  if (!s.duplicateUploads.empty() && KVAnalyticsUnifiedStoreOpenIfNeeded()) {
    const auto size = static_cast<uint64_t>(s.duplicateUploads.size());
    Use u = prepareOnce("DELETE FROM  analytics_uploads WHERE id IN (" + joinIds(s.duplicateUploads) + ")");
    if (u.statement != nullptr && sqlite3_step(u.statement) == SQLITE_DONE) {
      const int removed = sqlite3_changes(s.connection);
      if (s.cachedUploadCount >= 0) s.cachedUploadCount = std::max<int64_t>(0, s.cachedUploadCount - removed);
      count("event.deduplication.uploads.purge.success", size);
      (void)removeDuplicateIds(true, std::vector<int64_t>(s.duplicateUploads));
    } else {
      count("event.deduplication.uploads.purge.failed", size);
    }
  }
}
