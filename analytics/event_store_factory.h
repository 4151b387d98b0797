// The event-store factory: opens an analytics event store by the suffix of its path, as the core
// logger's collection of extension stores does. The legacy SQLite store lives with the other
// SQLite code (analytics/store); a process that links it installs its opener, so this library and
// the programs that use only the file stores (Pushmend) link no database.
#pragma once

#include <memory>
#include <string>

#include "analytics/experiment_values.h"
#include "analytics/file_event_store.h"

/// Opens the legacy SQLite store at a path.
using KVAnalyticsLegacyStoreOpener = std::shared_ptr<KVAnalyticsStoreProvider> (*)(
    const std::string& path, const KVAnalyticsExperimentValues& experimentValues);
/// Installs the legacy store's opener (any thread; the last one installed wins).
void KVAnalyticsInstallLegacyStoreOpener(KVAnalyticsLegacyStoreOpener opener);

/// By the path's suffix: "_event_store.sqlite3" the legacy SQLite store (null while no opener is
/// installed), "_event_store" a `KVAnalyticsFileBasedStoreProvider`, "_event_store_identity_based"
/// a `KVAnalyticsIdentityBasedFileStore`; null for any other path. The store keeps no queue: the
/// caller serialises every use of it.
[[nodiscard]] std::shared_ptr<KVAnalyticsStoreProvider> KVAnalyticsOpenEventStoreAtPath(
    const std::string& path, const KVAnalyticsExperimentValues& experimentValues);
