// The two upload payloads built from batches: the single-batch payload ("micro_batch") that the
// extension batch uploader sends, and the multi-batch payload ("unified_micro_batch") built from
// the batches the core store hands out. Also the sequence values they carry and the small request
// dictionaries they share.
#pragma once

#include <cstdint>
#include <vector>

#include "analytics/analytics_batch.h"
#include "analytics/experiment_values.h"
#include "analytics/identities.h"
#include "platform/app/user_defaults.h"
#include "platform/objects/object.h"

/// The single-batch payload (`KVAnalyticsSingleBatchPayload`), 15 members in a fixed order:
/// "seq" (1 for the first payload of the process, then 2, ...), "time", "app_id", "device_id",
/// "session_id" (one random UUID per process), "log_type", "channel" ("micro_batch"),
/// "event_count", "protocol_ver", "data" (each event's JSON text, with tag bit 32 set on every
/// event first), "config_version", "bundle_id", "analytics_id" (new per payload), "app_ver",
/// "os_build_number". A null batch gives an empty "data". Call from one queue at a time.
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsSingleBatchPayload(const platform::Ref<KVAnalyticsBatch>& batch,
                                                                                const KVAnalyticsExperimentValues& settings);

/// The multi-batch upload (`KVAnalyticsMultiBatchUpload`): one batch object per batch under
/// "batches", "request_info" and "config"; null for no batches and when the payload cannot be
/// written (counted per event). With a beacon interval (of `environment`) of 1 or more every batch
/// carries "event_seq", the persisted event sequence number before it, which then advances by the
/// batch's events. Runs on the analytics queue. The config plug-in (socket 0x5A64705F, second
/// entry) is required: the process stops without it.
[[nodiscard]] platform::Ref<KVAnalyticsUpload> KVAnalyticsMultiBatchUpload(
    const std::vector<platform::Ref<KVAnalyticsBatch>>& batches, const KVAnalyticsExperimentValues& settings,
    const KVAnalyticsEnvironmentFunctions& environment);

/// The persisted event sequence number: loaded under its mutex from the standard defaults
/// ("KVAnalyticsEventSequenceNumberStorageKey", 0 when absent) whenever it is needed while 0.
[[nodiscard]] uint64_t KVAnalyticsEventSequenceNumber();
/// Advances it by `count` and writes it back; answers the value before the advance.
uint64_t KVAnalyticsAdvanceEventSequenceNumber(uint64_t count);
/// Keeps the number in `defaults` instead of the standard defaults (null: the standard ones again)
/// and forgets the value held in memory, so the next use reads it from there (tests).
void KVAnalyticsUseEventSequenceNumberDefaultsForTesting(platform::Ref<platform::UserDefaults> defaults);

/// The config plug-in's signature (socket 0x5A64705F, second entry): (app, device and user
/// identity strings, batch) → dictionary merged into the payload's "config".
using KVAnalyticsBatchConfigFunction = platform::Ref<platform::Dictionary>(const std::string& appIdentity,
                                                                          const std::string& deviceIdentity,
                                                                          const std::string& userIdentity,
                                                                          const platform::Ref<KVAnalyticsBatch>& batch);
/// Registry function 15: the sampling configuration block of batch payloads: {"config_checksum":
/// the checksum kept with the identities' sampling configuration, "" while none is stored;
/// "config_version": "v2"}.
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsSamplingConfigForBatch(const std::string& appIdentity,
                                                                                   const std::string& deviceIdentity,
                                                                                   const std::string& userIdentity,
                                                                                   const platform::Ref<KVAnalyticsBatch>& batch);
