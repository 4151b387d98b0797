// The analytics settings record (`KVAnalyticsExperimentValues`): every tunable of the analytics
// subsystem in one plain value, with its two sets of defaults and its dictionary form, and the
// companion record of replaceable environment functions (`KVAnalyticsEnvironmentFunctions`).
//
// Loggers and stores copy the record by value into their own instance and never share a mutable
// copy. Its dictionary form is what the host app writes as "experiment_values_for_extensions.plist"
// and what extensions read back through `KVAnalyticsExperimentValuesFromDictionary`.
#pragma once

#include <cstdint>
#include <string_view>

#include "analytics/analytics_logging.h"
#include "platform/objects/object.h"

/// The settings record. Member initialisers give the default-constructed values; object members
/// hold immutable collections (null = no collection). The comment after a member is its key in
/// the dictionary form; members without one are never written or read there.
struct KVAnalyticsExperimentValues {
  platform::Ref<platform::Set> topLevelEventBlockList;  // "top_level_event_block_list"
  bool bufferEventsDuringStartup = true;  // "buffer_events_during_startup"
  bool disableLogging = false;  // "disable_logging"
  bool enableSampling = true;  // "enable_sampling"
  bool flipDefaultSamplingRateToZero = false;  // "flip_default_sampling_rate_to_zero"
  platform::Ref<platform::Set> samplingAllowList;  // "sampling_allow_list"
  platform::Ref<platform::Set> samplingDisallowList;  // "sampling_disallow_list"
  bool checkForEventThrottling = true;  // "check_for_event_throttling"
  bool throttleEvent = true;  // "throttle_event"
  int64_t throttleEventRate = 60;  // "throttle_event_rate"
  platform::Ref<platform::Set> doNotThrottleEventsList;  // "do_not_throttle_events"
  bool shouldLogThrottledError = false;
  platform::Ref<platform::Dictionary> throttlingConfig;  // "throttling_config"
  bool shouldSendBeacon = true;  // "should_send_beacon"
  int64_t beaconSendInterval = 97;  // "beacon_send_interval"
  bool isExternalBuild = true;  // "is_external_build"
  bool useMultiBatch = true;  // "use_multi_batch"
  int64_t maxNumberOfEventsInBatch = 50;  // "max_number_of_events_in_batch"
  int64_t maxNumberOfEventsInMultiBatch = 75;  // "max_number_of_events_in_multi_batch"
  int64_t maxByteSizeOfMultiBatch = 204800;  // "max_byte_size_of_multi_batch"
  double defaultRegularEventRequestedLatency = 300.0;  // "default_regular_latency"
  double defaultRealtimeEventRequestedLatency = 0.0;  // "default_realtime_latency"
  platform::Ref<platform::Dictionary> quorlEventLatencyOverrides;  // "quorl_event_latency_overrides"
  platform::Ref<platform::Dictionary> sessionlessLatencyConfig;  // "sessionless_latency_config"
  platform::Ref<platform::Set> regularDefaultLatencyExemptList;  // "regular_default_latency_exempt_list"
  platform::Ref<platform::Set> realtimeDefaultLatencyExemptList;  // "realtime_default_latency_exempt_list"
  uint64_t storeOptions = 0;  // "event_store_options"
  bool enableTresslineLogger = false;  // "enable_tress_line_logger"
  int64_t eventExpiryIntervalInDays = 7;  // "event_expiry_interval_in_days"
  int64_t maxNumberOfEventsBeforePurge = 25000;  // "max_number_of_events_before_purge"
  int64_t minNumberOfEventsAfterPurge = 20000;  // "min_number_of_events_after_purge"
  int64_t maxNumberOfUploadsBeforePurge = 1000;  // "max_number_of_failed_uploads_before_purge"
  int64_t minNumberOfUploadsAfterPurge = 750;  // "min_number_of_failed_uploads_after_purge"
  bool dispatchNetworkRequestsOnMainQueue = false;
  bool attributeIdentitiesToEventsDuringStartup = true;
  bool beginSessionOnAppForeground = false;
  bool beginSessionOnlyOnUserSwitch = false;
  bool performFlushOnAppBackground = false;  // "perform_flush_on_app_background"
  int64_t safeCopyFunction = 2;
  bool pauseAnalyticsOnBackground = false;  // "pause_analytics_on_background"
  bool delayAnalyticsQueueOnHighVolume = false;  // "delay_analytics_queue_on_high_volume"
  bool disableAppLifecycleCallbacksAtUserSessionScope = false;  // "disable_app_lifecycle_callbacks_at_user_session_scope"
  bool enableLegacyMigration = false;  // "enable_legacy_migration"
  bool enableProdHealthCounters = true;
  bool uploadOldestEventsFirst = false;  // "upload_oldest_events_first"
  bool captureEventsInBackground = false;  // "capture_events_in_background"
  bool handleAppStateChangeInBackground = false;  // "handle_app_state_change_in_background"
  bool enableHighPriorityAnalyticsQueue = false;
  bool immediatelyResumeKVanalyticsAfterStartup = false;
  bool enableIdentityScopedAnalytics = false;
  platform::Ref<platform::Set> lsLegacyEvents;
  bool enableRoutingLSLegacyEvents = false;
  bool enableDeepCopyDuringStartup = false;
  bool enableIdToNameMappingInKVAnalytics = false;
  bool enableLogForIdToNameMappedPayload = false;
  bool attachACSClaimToBatches = false;  // "attach_acs_claim_to_batches"
  int64_t acsTokenFetchTimeout = 5;  // "acs_token_fetch_timeout"
  bool convertEnumWithCString = false;
  platform::Ref<platform::Set> deIdentifiedEvents;  // "deidentified_events"
  bool enableProcessingExtensionEvents = true;
  bool enableEventsDedupingInStore = true;  // "enable_events_deduping_in_store"
  int64_t simulateDuplicateEntriesRate = 0;  // "simulate_duplicate_entries_rate"
  platform::Ref<platform::Set> fullyFederatedAnalyticsEvents;  // "fully_federated_events"
  platform::Ref<platform::Set> partiallyFederatedAnalyticsEvents;  // "partially_federated_events"
  bool peakLatencyMultiplierEnabled = false;  // "peak_latency_multiplier_enabled"
  double peakLatencyMultiplier = 1.0;  // "peak_latency_multiplier"
  int64_t peakLatencyMultiplierStartMinutesSinceMidnightUTC = 630;  // "peak_latency_multiplier_start_minutes_since_midnight_utc"
  int64_t peakLatencyMultiplierEndMinutesSinceMidnightUTC = 780;  // "peak_latency_multiplier_end_minutes_since_midnight_utc"
  bool enableEventStreaming = false;  // "enable_event_streaming"
  platform::Ref<platform::Set> eventsEligibleForStreaming;  // "events_eligible_for_streaming"
  int64_t eventStreamingTimeout = 5;  // "event_streaming_timeout"
  platform::Ref<platform::String> velmarAmbientState;
  bool disableEventPurging = false;
  platform::Ref<platform::Set> velmarStatefulEvents;  // "velmar_stateful_events"
  platform::Ref<platform::Array> velmarExperimentTags;  // "velmar_experiment_tags"
  int64_t analyticsUploadPauseInterval = 5;  // "analytics_upload_pause_interval"
  int64_t healthCountersUploadPauseInterval = 5;  // "health_counters_upload_pause_interval"
  bool handleInvalidResponsesAsFailedUploadsInNSE = true;  // "handle_invalid_responses_as_failed_uploads_in_nse"
  bool shouldCompressBody = false;  // "should_compress_body"
  bool enableAnalyticsEventTraceId = false;  // "enable_analytics_event_trace_id"
  bool enableAnalyticsEventTraceIdDeduping = false;  // "enable_analytics_event_trace_id_deduping"
  bool disableBase64EncodingOfCompressedPayload = false;  // "disable_base64_encoding_of_compressed_payload"
  bool performDBWipeOnError = true;  // "perform_db_wipe_on_error"
  bool performFlushOnBothAppFgBg = false;  // "perform_flush_on_both_app_fg_bg"
  bool enableZstdCompression = false;  // "enable_zstd_compression"
  bool enableVerboseDebugHealthLogs = false;
  bool enableDataQualityExperiment = false;  // "enable_data_quality_experiment"
  int64_t prodHealthCountersUploadInterval = 8;  // "prod_health_counters_upload_interval"
  int64_t tarnelClientSignalsUploadInterval = 1;  // "tarnel_client_signals_upload_interval"
  bool enableTresslineHealthCounters = true;  // "enable_tress_line_hc"
  bool enableTresslineCollectionConstraints = true;  // "enable_tress_line_cc"
  bool enableTresslineFailOpenSampling = true;  // "enable_tress_line_fail_open"
  platform::Ref<platform::Set> velmarIDFAEventsList;  // "velmar_idfa_events_list"
  platform::Ref<platform::Dictionary> velmarUploadDomainForEventConfig;  // "velmar_upload_domain_for_event_config"
  bool enableIDFATrackingDomain = false;  // "enable_idfa_tracking_domain"
  bool extractAppUidFromKVUserSession = false;
  bool enableIDFATrackingDomainForAllEvents = false;
  bool enforceMaxEventByteSizeFiltering = false;  // "enforce_max_event_byte_size_filtering"
  bool enableEventLevelPurgeHealthCounters = true;  // "enable_event_level_purge_health_counters"
  int64_t maxEventByteSize = 1048576;  // "max_event_byte_size"
  int64_t deviceIDRetrieveTimeThresholdInMilliseconds = 5000;  // "device_id_retrieve_time_threshold_in_milliseconds"
  bool clearStreamingProvidersOnUserLogout = false;  // "clear_streaming_providers_on_user_logout"
  bool tresslineLegacyMRK = false;  // "tressline_legacy_mrk"
  bool startStreamInSetup = false;  // "start_stream_in_setup"
  bool tresslineCleanupIdentities = false;  // "tressline_cleanup_identities"
  bool enableVacuumQuery = false;  // "enable_vacuum_query"
  int64_t tresslineMaxNumberOfEvents = 50;  // "tressline_max_number_of_events"
  bool enableTresslineCompression = true;  // "enable_tressline_compression"
};

/// The default-constructed record, made once per process (never destroyed).
[[nodiscard]] const KVAnalyticsExperimentValues& KVAnalyticsDefaultConstructedExperimentValues();

/// The process-wide shared defaults, built once on first use from the shared-default values;
/// then, when the settings-override socket 0x50133D15 has a record, its function's complete record
/// replaces them (asked once). The core logger reads these until it is given another record.
[[nodiscard]] const KVAnalyticsExperimentValues& KVAnalyticsSharedDefaultExperimentValues();

/// The shared-default values themselves, without asking the override socket.
[[nodiscard]] KVAnalyticsExperimentValues KVAnalyticsMakeSharedDefaultExperimentValues();

/// The function of socket 0x50133D15: answers the complete record that replaces the shared
/// defaults.
using KVAnalyticsExperimentValuesOverrideFunction = KVAnalyticsExperimentValues (*)();

/// One entry per keyed member (86), under its key: sets as arrays of their members, booleans as
/// boolean numbers, signed integers as 64-bit numbers, `storeOptions` as an unsigned number,
/// doubles as double numbers, dictionaries and arrays as they are. Null collections are left out.
[[nodiscard]] platform::Ref<platform::Dictionary> KVAnalyticsExperimentValuesDictionary(
    const KVAnalyticsExperimentValues& values);

/// The record for a dictionary: starts from the default-constructed record; each known key sets
/// its member (a boolean member takes the value's boolean value, an integer member its integer
/// value, a double member its double value, a set member a set of the array's elements, a
/// dictionary or array member the value itself). Unknown keys are ignored, and so is a value of a
/// kind the member cannot take (a dictionary for a boolean, a string for a set), which keeps the
/// member's default. A null dictionary gives the default-constructed record.
[[nodiscard]] KVAnalyticsExperimentValues KVAnalyticsExperimentValuesFromDictionary(
    const platform::Ref<platform::Dictionary>& dictionary);

// ---------------------------------------------------------------------------------------------
// Environment functions

/// The three configuration functions of a sampling provider. The first answers the provider's
/// configuration for the identities (or null); the other two answer null.
struct KVAnalyticsGetSamplingConfigFunctions {
  using Function = platform::Id (*)(const KVAnalyticsSerializedIdentities& identities);
  Function first = nullptr;
  Function second = nullptr;
  Function third = nullptr;
};

/// A sampling provider: rate, configuration functions and update.
struct KVAnalyticsSamplingProviderFunctions {
  /// (event name, sub-event name, identities) → rate, or a negative value for none.
  using RateFunction = int64_t (*)(std::string_view eventName, std::string_view subEventName,
                                   const KVAnalyticsSerializedIdentities& identities);
  /// (configuration or null, owner id or null, checksum or null) → saved.
  using UpdateFunction = bool (*)(const platform::Id& configuration,
                                  const platform::Ref<platform::String>& ownerID,
                                  const platform::Ref<platform::String>& checksum);
  RateFunction rate = nullptr;
  KVAnalyticsGetSamplingConfigFunctions configuration;
  UpdateFunction update = nullptr;
};

/// The replaceable functions handed to the core logger with the settings: 14 entries in order
/// (clock, logging hook, beacon interval, default sampling rate, then providers A and B).
struct KVAnalyticsEnvironmentFunctions {
  /// → seconds since 1970.
  using ClockFunction = double (*)();
  /// (event name, module, payload block): logs an event with a default metadata record whose
  /// module is the given one.
  using LoggingHookFunction = void (*)(const std::string& eventName, const std::string& module,
                                       const KVAnalyticsPayloadBlock& payloadBlock);
  /// (settings of the logger) → events per beacon, 0 = off.
  using BeaconIntervalFunction = int64_t (*)(const KVAnalyticsExperimentValues& values);
  /// (event name) → rate, or a negative value for none.
  using DefaultSamplingRateFunction = int64_t (*)(std::string_view eventName);

  ClockFunction clock = nullptr;
  LoggingHookFunction loggingHook = nullptr;
  BeaconIntervalFunction beaconInterval = nullptr;
  DefaultSamplingRateFunction defaultSamplingRate = nullptr;
  KVAnalyticsSamplingProviderFunctions providerA;
  KVAnalyticsSamplingProviderFunctions providerB;
};

/// The default functions: the platform clock, the shared core logger's hook, the beacon rule, the
/// default rate table of socket 0x46C4B47B, provider A from socket 0x43BC8B21 (all null when that
/// socket is empty) and provider B, the flexible sampling provider with the sampling
/// configuration store.
[[nodiscard]] KVAnalyticsEnvironmentFunctions KVAnalyticsDefaultEnvironmentFunctions();

/// `base` with each of the 14 entries replaced where `overrides` has a non-null one.
[[nodiscard]] KVAnalyticsEnvironmentFunctions KVAnalyticsEnvironmentFunctionsMerging(
    const KVAnalyticsEnvironmentFunctions& base, const KVAnalyticsEnvironmentFunctions& overrides);

// The default entries, callable on their own.

/// The current time, seconds since 1970.
double KVAnalyticsEnvironmentCurrentTime();
/// Logs through the shared core logger (`KVAnalyticsSharedCoreLogger`) with a default metadata
/// record carrying `module`; nothing happens while no core logger is installed.
void KVAnalyticsEnvironmentLogEvent(const std::string& eventName, const std::string& module,
                                    const KVAnalyticsPayloadBlock& payloadBlock);
/// 0 unless `shouldSendBeacon`; `beaconSendInterval` for external builds, and for other builds
/// too while the logging host is the default one (no other host can be configured yet).
int64_t KVAnalyticsEnvironmentBeaconInterval(const KVAnalyticsExperimentValues& values);
/// Binary search by name in the sorted {name, rate} rows of socket 0x46C4B47B; -3 when the name
/// is absent.
int64_t KVAnalyticsDefaultSamplingRateForEvent(std::string_view eventName);
