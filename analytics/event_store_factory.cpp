/*
 * Opens an event store of the kind its path's suffix names, taking the SQLite kind from an opener
 * held in one atomic pointer, so that installing and opening may happen on different threads.
 */
#include "analytics/event_store_factory.h"

#include <atomic>

namespace {
std::atomic<KVAnalyticsLegacyStoreOpener> legacyOpener{nullptr};
}  // namespace

void KVAnalyticsInstallLegacyStoreOpener(KVAnalyticsLegacyStoreOpener opener) {
  legacyOpener.store(opener, std::memory_order_release);
}

std::shared_ptr<KVAnalyticsStoreProvider> KVAnalyticsOpenEventStoreAtPath(const std::string& path,
                                                                          const KVAnalyticsExperimentValues& experimentValues) {
  if (path.ends_with("_event_store.sqlite3")) {
    // Loaded once, so the null check and the call see the same opener even if another is installed
    // meanwhile.
    const KVAnalyticsLegacyStoreOpener opener = legacyOpener.load(std::memory_order_acquire);
    return opener != nullptr ? opener(path, experimentValues) : nullptr;
  }
  if (path.ends_with("_event_store")) {
    return std::make_shared<KVAnalyticsFileBasedStoreProvider>(path, nullptr, experimentValues);
  }
  if (path.ends_with("_event_store_identity_based")) {
    return std::make_shared<KVAnalyticsIdentityBasedFileStore>(path, nullptr, experimentValues);
  }
  return nullptr;
}
