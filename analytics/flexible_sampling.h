// The flexible sampling provider and the sampling configuration store, as the default provider B
// of the analytics environment functions reaches them. Upload responses give each configuration
// owner (a user) a sampling configuration: event name → rate (0 for a blocked name), or
// sub-event name → rate with "*" for the rest. It is kept in
// "<analytics directory>/kvanalyticsSamplingStoreForUid_<owner>.plist" and in a process-wide cache,
// both changed under one lock.
//
// An owner id comes from the server and names a file, so it is taken only when it matches
// [A-Za-z0-9_-]{1,64}; for any other id nothing is stored or read. Files are written atomically.
#pragma once

#include <cstdint>
#include <string_view>

#include "analytics/analytics_logging.h"
#include "platform/objects/object.h"

/// The rate of the event in the configuration of the identities' owner (the configuration
/// functions of the core logger's provider B): -2 when they all answer nil, 0 for an exempt name,
/// -1 without an entry, else the entry (a number as a signed 32-bit value; a dictionary by the
/// sub-event, else "*", else -1).
int64_t KVFlexibleSamplingRateForEvent(std::string_view eventName, std::string_view subEventName,
                                       const KVAnalyticsSerializedIdentities& identities);
/// The sampling configuration of the identities' owner (app uid, else account id, else user id of
/// the user identity): the cached one, else the owner's file read into the cache; null when none.
platform::Id KVFlexibleSamplingConfigForIdentities(const KVAnalyticsSerializedIdentities& identities);
/// The identities-release configuration function: the callee's copy of the identities is released
/// when it returns; answers null.
platform::Id KVAnalyticsReleaseSerializedIdentities(const KVAnalyticsSerializedIdentities& identities);
/// `KVAnalyticsSaveSamplingConfig`: false when `configuration` is present but not a dictionary,
/// else true. The stored form: the configuration with every name of its "blacklist" set to 0,
/// "blacklist" removed and "quorl_reserved_keyword_config_checksum" = `checksum`. With an owner id
/// it is cached and written to the owner's file (a null configuration removes both); without one,
/// every cached owner's file is removed and the cache emptied.
bool KVAnalyticsSaveSamplingConfig(const platform::Id& configuration, const platform::Ref<platform::String>& ownerID,
                                   const platform::Ref<platform::String>& checksum);

/// The checksum key of stored configurations.
inline constexpr const char* kKVAnalyticsConfigChecksumKey = "quorl_reserved_keyword_config_checksum";
/// Whether an owner id may name a sampling file: [A-Za-z0-9_-]{1,64}.
[[nodiscard]] bool KVAnalyticsIsValidSamplingOwnerID(std::string_view ownerID);
/// `KVAnalyticsSamplingStorePathForUser`: the owner's file; "" for an id that may not name one.
[[nodiscard]] std::string KVAnalyticsSamplingStorePathForUser(std::string_view ownerID);
/// Forgets the cache (tests; files stay).
void KVAnalyticsSamplingConfigCacheResetForTesting();
