// The unified store's writing: committing, inserting events and uploads, and the payload encoding
// they share with the readers. Opening is in unified_event_store.cpp.
#include "analytics/store/unified_event_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include "platform/files/lock_wait.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/checksum.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "registry/socket_records.h"

using kvanalytics_unified_store::StoreState;
using kvanalytics_unified_store::Use;
using kvanalytics_unified_store::bindText;
using kvanalytics_unified_store::closeAfterOperationIfAsked;
using kvanalytics_unified_store::countForEvent;
using kvanalytics_unified_store::execute;
using kvanalytics_unified_store::handleSqlError;
using kvanalytics_unified_store::hasOption;
using kvanalytics_unified_store::insertUpload;
using kvanalytics_unified_store::kInsertEvent;
using kvanalytics_unified_store::kMaxInsertsPerTransaction;
using kvanalytics_unified_store::noticeRollback;
using kvanalytics_unified_store::now;
using kvanalytics_unified_store::privacyContextText;
using kvanalytics_unified_store::queueCommit;
using kvanalytics_unified_store::state;
using kvanalytics_unified_store::use;
using kvanalytics_unified_store::zstdThroughPlugin;

namespace {

std::optional<std::string> zlibAtLevel9(std::string_view payload) { return platform::zlibCompress(payload, 9); }
// The compressor in use, held in an atomic so that it can be replaced while another thread is
// encoding.
std::atomic<std::optional<std::string> (*)(std::string_view)> gZlib{zlibAtLevel9};

}  // namespace

void kvanalytics_unified_store::useZlibForTesting(std::optional<std::string> (*compress)(std::string_view payload)) {
  // Null puts the normal compressor back.
  gZlib.store(compress != nullptr ? compress : zlibAtLevel9);
}

// --- payloads --------------------------------------------------------------------------------

std::optional<KVAnalyticsEncodedPayload> KVAnalyticsUnifiedStoreEncodePayload(std::string_view payload,
                                                                            const KVAnalyticsExperimentValues& settings) {
  // Chooses how a payload is stored and reports it as the compression type: 0 for text, 1 for zlib
  // bytes, 2 for zstd bytes. Decoding relies on that number, so it must be stored next to the
  // bytes. No result means that compression failed in one of the two binary forms, and the callers
  // then do not store the payload.
  if ((settings.storeOptions & KVAnalyticsStoreOptionCompressPayloads) == 0) return KVAnalyticsEncodedPayload{std::string(payload), 0};
  if (!settings.disableBase64EncodingOfCompressedPayload) {
    // A payload of 1024 bytes stays plain and one of 1025 is compressed. For short text the gain
    // is easily eaten up by base64, which turns every 3 bytes into 4 characters.
    if (payload.size() <= 1024) return KVAnalyticsEncodedPayload{std::string(payload), 0};
    auto compressed = gZlib.load()(payload);
    // Plain text is a valid type 0 value, so a failed compression costs space here and not the
    // payload.
    if (!compressed) return KVAnalyticsEncodedPayload{std::string(payload), 0};
    // The type stays 0 although the content is compressed; the prefix alone tells the decoder to
    // undo base64 and inflate.
    return KVAnalyticsEncodedPayload{
        kKVAnalyticsCompressedPayloadPrefix +
            platform::base64Encode(std::vector<uint8_t>(compressed->begin(), compressed->end())),
        0};
  }
  if (settings.enableZstdCompression) {
    auto compressed = zstdThroughPlugin(payload, true);
    if (!compressed) return std::nullopt;
    return KVAnalyticsEncodedPayload{std::move(*compressed), 2};
  }
  auto compressed = gZlib.load()(payload);
  if (!compressed) return std::nullopt;
  return KVAnalyticsEncodedPayload{std::move(*compressed), 1};
}

// The reverse of the encoding. Any type other than 1 and 2 is read as text, which is returned
// unchanged unless it starts with the prefix. No result means the content could not be decoded,
// and the fetches delete such rows.
std::optional<std::string> KVAnalyticsUnifiedStoreDecodePayload(std::string_view stored, int64_t compressionType,
                                                               size_t maxBytes) {
  if (compressionType == 2) return zstdThroughPlugin(stored, false);
  // Window bits 47: a zlib or a gzip header.
  if (compressionType == 1) return platform::inflateStream(stored, 47, maxBytes);
  const std::string_view prefix = kKVAnalyticsCompressedPayloadPrefix;
  if (!stored.starts_with(prefix)) return std::string(stored);
  auto bytes = platform::base64Decode(stored.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  return platform::inflateStream(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), 47, maxBytes);
}

size_t KVAnalyticsUnifiedStoreInflateCap(const KVAnalyticsExperimentValues& settings) {
  // Four times the multi-batch limit, but at least 1 MiB: a limit of 100,000 gives 400,000 and is
  // raised to 1,048,576, while 1,000,000 gives 4,000,000. A limit of 0 or less also ends at 1 MiB.
  const int64_t cap = settings.maxByteSizeOfMultiBatch > 0 ? settings.maxByteSizeOfMultiBatch * 4 : 0;
  return static_cast<size_t>(std::max<int64_t>(cap, 1 << 20));
}

// --- writing ---------------------------------------------------------------------------------

namespace {

/// How long an insert waits in all for the other writers of the store (the app group's processes)
/// before its event counts as lost. Each attempt waits the connection's busy timeout.
constexpr auto kMaximumWriteLockWait = std::chrono::seconds(120);

/// Starts the transaction the inserts go into, taking the store's write lock at once. A deferred
/// transaction would take it at its first insert, where SQLite gives up as soon as the busy
/// timeout has passed, and the event would be lost while the store was only busy: the lock is
/// asked for again until kMaximumWriteLockWait has passed. False when no transaction could be
/// started (the insert then runs on its own).
bool beginWriteTransaction() {
  // A program's lock deadline (platform/files/lock_wait.h) ends the wait sooner.
  const auto deadline = platform::fs::lockWaitEnd(kMaximumWriteLockWait);
  for (;;) {
    // Calls SQLite directly because the result code is needed to tell a busy store from other
    // errors.
    const int rc = sqlite3_exec(state().connection, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    // The low byte is the primary code, so the extended forms of busy match too:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. The deadline is looked at
    // after an attempt, so at least one is made even if it has already passed.
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

bool KVAnalyticsUnifiedStoreCommit() {
  StoreState& s = state();
  // Having nothing to commit counts as success. The readers rely on this and call the method
  // without first asking whether a transaction is open.
  if (!s.inTransaction || s.connection == nullptr) return true;
  if (execute("COMMIT;")) {
    s.inTransaction = false;
    s.insertsInTransaction = 0;
    return true;
  }
  // A commit that failed (busy) leaves the transaction open; it is retried by the next commit.
  // One that ended it without committing lost its inserts.
  noticeRollback();
  return false;
}

// The insert raises this when the store does not open or when its statement fails to prepare or
// run. Events turned away for a missing identity or an unusable payload are not included.
uint64_t KVAnalyticsUnifiedStoreLostEventWrites() { return state().lostEventWrites; }

// Stores one event and returns its row id, or 0 when it was not stored. Inside a transaction the
// id is given out before the commit, so a later rollback can still take the row away.
int64_t KVAnalyticsUnifiedStoreInsertEvent(KVAnalyticsEvent& event) {
  KVAnalyticsEnsureUnifiedStoreGlobals();
  StoreState& s = state();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  const std::string name = event.eventName().value_or("");
  const auto& ids = event.metadata().serializedIdentities;
  // Events are fetched by the three identities together, so one that lacks any of them is refused
  // before the store is opened.
  if (ids.appIdentity.empty() || ids.deviceIdentity.empty() || ids.userIdentity.empty()) return 0;
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) {
    ++s.lostEventWrites;
    return 0;
  }
  auto payloadText = platform::cast<platform::String>(event.serializedEventPayloadString());
  if (!payloadText) {
    countForEvent("event.not_processed.serialized.payload.null", name);
    return 0;
  }
  auto encoded = KVAnalyticsUnifiedStoreEncodePayload(payloadText->utf8(), settings);
  if (!encoded) {
    countForEvent(settings.enableZstdCompression ? "event.not_processed.zstd_compressed.payload.null"
                                                 : "event.not_processed.zlib_compressed.payload.null",
                  name);
    return 0;
  }
  // The first insert opens the transaction and later ones join it until a commit. If it cannot be
  // started, inTransaction stays false, the insert is committed by SQLite on its own, and no
  // commit is queued below.
  if (!s.inTransaction) {
    if (beginWriteTransaction()) {
      s.inTransaction = true;
      s.insertsInTransaction = 0;
    }
  }
  int64_t rowId = 0;
  {
    Use u = use(kInsertEvent, "insert.event.prepare.failed");
    if (u.statement == nullptr) {
      countForEvent("event.not_processed.persist.failed.unified.sql.prepare", name);
      ++s.lostEventWrites;
    } else {
      KVStructuredLogEventMetadata& m = *event.logEventMetadata();
      // Set before the binds, because the type is bound from the metadata and must describe the
      // encoded bytes.
      m.compressionType = encoded->compressionType;
      sqlite3_stmt* st = u.statement;
      bindText(st, 1, name);
      bindText(st, 2, m.subEventName);
      bindText(st, 3, m.module);
      sqlite3_bind_double(st, 4, m.timestamp);
      sqlite3_bind_double(st, 5, m.requestedLatency);
      sqlite3_bind_int64(st, 6, static_cast<int64_t>(m.eventTag));
      sqlite3_bind_int64(st, 7, static_cast<int64_t>(m.appliedSampleRate));
      sqlite3_bind_int64(st, 8, static_cast<int64_t>(m.eventByteSize));
      bindText(st, 9, ids.appIdentity);
      bindText(st, 10, ids.deviceIdentity);
      bindText(st, 11, ids.userIdentity);
      // SQLITE_STATIC makes SQLite read the bytes in place. The encoded payload is declared
      // outside this block and so outlives the statement; moving it inside, after the statement,
      // would break that.
      sqlite3_bind_blob(st, 12, encoded->bytes.data(), static_cast<int>(encoded->bytes.size()), SQLITE_STATIC);
      sqlite3_bind_double(st, 13, m.storedTimestamp > 0 ? m.storedTimestamp : now());
      const std::string privacy = privacyContextText(m.privacyContext);
      bindText(st, 14, privacy);
      sqlite3_bind_int64(st, 15, static_cast<int64_t>(m.compressionType));
      bindText(st, 16, m.traceID);
      sqlite3_bind_int64(st, 17, static_cast<int64_t>(m.uploadDomainType));
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) {
        // SQLite keeps the last row id per connection, so it is read before anything else can
        // insert on this one.
        rowId = sqlite3_last_insert_rowid(s.connection);
        // The fetch takes its upper bound from this value, which spares it the query for the
        // largest id.
        s.lastInsertedEventRowId = rowId;
        m.eventStoreRowId = rowId;
        if (s.cachedEventCount >= 0) ++s.cachedEventCount;
        countForEvent("event.persisted", name);
      } else {
        countForEvent("event.not_processed.persist.failed.unified.sql.insert", name);
        ++s.lostEventWrites;
        // Some errors, a full disk among them, can make SQLite roll back the whole transaction,
        // earlier inserts included. The state has to learn of that before the error handling goes
        // on.
        noticeRollback();
        u.release();
        handleSqlError(rc, "insert.event.execute.failed");
        return 0;
      }
    }
  }
  if (s.inTransaction) {
    // A failed prepare adds nothing to the number, but the transaction is still open and gets its
    // commit all the same. With batching on, reaching the maximum commits at once; otherwise the
    // commit is queued.
    if (rowId > 0) ++s.insertsInTransaction;
    if (hasOption(KVAnalyticsStoreOptionBatchInsertsInTransactions) &&
        s.insertsInTransaction >= kMaxInsertsPerTransaction) {
      KVAnalyticsUnifiedStoreCommit();
    } else {
      queueCommit();
    }
  }
  closeAfterOperationIfAsked();
  return rowId;
}

namespace kvanalytics_unified_store {
// The upload insert inside whatever transaction the caller holds; the row id, or 0.
int64_t insertUpload(KVAnalyticsUpload& upload, int* rcOut) {
  // Neither commits nor handles SQL errors, since the caller may have more steps in the same
  // transaction. The result code is written only once the statement has run, so callers start it
  // at SQLITE_OK to tell a refused payload from an SQL error.
  StoreState& s = state();
  const auto& settings = KVAnalyticsUnifiedStoreSettings();
  KVStructuredLogUploadMetadata& m = *upload.logUploadMetadata();
  const auto& data = upload.serializedUploadData();
  std::string payload;
  // The bytes are preferred, and the string form is used only when there are none.
  if (data) {
    payload.assign(reinterpret_cast<const char*>(data->bytes().data()), data->length());
  } else if (auto text = upload.serializedUploadString()) {
    payload = text->utf8();
  } else {
    countForNames("event.not_retried.upload.serialized.payload.null", m.eventsInUpload);
    return 0;
  }
  auto encoded = KVAnalyticsUnifiedStoreEncodePayload(payload, settings);
  if (!encoded) {
    countForNames(settings.enableZstdCompression ? "event.not_retried.upload.zstd_compressed.payload.null"
                                                 : "event.not_retried.upload.zlib_compressed.payload.null",
                  m.eventsInUpload);
    return 0;
  }
  // An upload row without bytes would be taken as undecodable by the fetch and deleted there, so
  // it is refused here.
  if (encoded->bytes.empty()) {
    countForNames("event.not_retried.upload.compressed.payload.null", m.eventsInUpload);
    return 0;
  }
  Use u = use(kInsertUpload, "insert.upload.prepare.failed");
  if (u.statement == nullptr) {
    countForNames("event.not_processed.upload.persist.failed.unified.sql.prepare", m.eventsInUpload);
    return 0;
  }
  m.compressionType = encoded->compressionType;
  std::string names;
  if (m.eventsInUpload) {
    for (size_t i = 0; i < m.eventsInUpload->count(); ++i) {
      // Builds the comma-separated form the readers split again: the names a and b are stored as
      // "a,b".
      if (i > 0) names += ',';
      names += platform::describe(m.eventsInUpload->objectAtIndex(i));
    }
  }
  sqlite3_stmt* st = u.statement;
  sqlite3_bind_double(st, 1, m.batchedTimestamp);
  sqlite3_bind_int64(st, 2, m.isMultiBatch ? 1 : 0);
  sqlite3_bind_int64(st, 3, static_cast<int64_t>(m.numberOfEventsInUpload));
  sqlite3_bind_int64(st, 4, static_cast<int64_t>(m.numberOfBatchesInUpload));
  sqlite3_bind_int64(st, 5, static_cast<int64_t>(m.uploadByteSize));
  sqlite3_bind_int64(st, 6, static_cast<int64_t>(m.retryCount));
  sqlite3_bind_double(st, 7, m.minimumLatencyInUpload);
  bindText(st, 8, names);
  // Here SQLite makes its own copy of the bytes, unlike in the event insert.
  sqlite3_bind_blob(st, 9, encoded->bytes.data(), static_cast<int>(encoded->bytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 10, 1);
  sqlite3_bind_double(st, 11, m.storedTimestamp > 0 ? m.storedTimestamp : now());
  sqlite3_bind_int64(st, 12, static_cast<int64_t>(m.compressionType));
  sqlite3_bind_int64(st, 13, static_cast<int64_t>(m.uploadDomainType));
  const int rc = sqlite3_step(st);
  // Written on success too, as SQLITE_DONE, so a caller cannot take every value other than
  // SQLITE_OK for an error.
  if (rcOut != nullptr) *rcOut = rc;
  if (rc != SQLITE_DONE) {
    countForNames("event.not_processed.upload.persist.failed.unified.sql.insert", m.eventsInUpload);
    return 0;
  }
  // The metadata is marked as stored only after the insert has worked. A caller that rolls back
  // afterwards has to reset the row id and the cached count itself.
  m.uploadStatus = 1;
  m.uploadStoreRowId = sqlite3_last_insert_rowid(s.connection);
  if (s.cachedUploadCount >= 0) ++s.cachedUploadCount;
  countForNames("event.upload.persisted", m.eventsInUpload);
  return m.uploadStoreRowId;
}
}  // namespace kvanalytics_unified_store

int64_t KVAnalyticsUnifiedStoreInsertUpload(KVAnalyticsUpload& upload) {
  // Commits the waiting events first, so the upload is inserted outside their transaction and a
  // failure here does not affect them.
  KVAnalyticsUnifiedStoreCommit();
  if (!KVAnalyticsUnifiedStoreOpenIfNeeded()) return 0;
  int rc = SQLITE_OK;
  const int64_t rowId = insertUpload(upload, &rc);
  // Both conditions are needed: a success also leaves a code other than SQLITE_OK, and a payload
  // refused before the statement ran leaves no SQL error to handle.
  if (rowId == 0 && rc != SQLITE_OK) handleSqlError(rc, "insert.upload.execute.failed");
  closeAfterOperationIfAsked();
  return rowId;
}
