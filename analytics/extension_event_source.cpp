// The extension-event source (registry function 7); contract in core_settings.h.
#include <algorithm>
#include <memory>

#include "analytics/core_settings.h"
#include "analytics/event_store_factory.h"
#include "analytics/file_event_store.h"
#include "platform/core/diagnostics.h"
#include "platform/core/file_coordinator.h"
#include "platform/core/file_system.h"
#include "platform/core/property_list.h"

namespace fs = platform::fs;
using platform::Ref;

namespace {

struct Budget {
  int64_t maxEvents;
  int64_t maxBytes;
  int64_t events = 0;
  int64_t bytes = 0;
  [[nodiscard]] bool exhausted() const { return events > maxEvents || bytes > maxBytes; }
};

// One batch of a file store, read under the store's coordinator; its release deletes exactly the
// files it handed out.
void collectFromFileStore(const std::string& storePath, const std::string& coordinatedItem,
                          std::vector<KVAnalyticsExtensionEventBatch>& out, Budget& budget) {
  if (budget.exhausted()) return;
  const auto settings = KVAnalyticsCoreSettings();
  platform::Ref<platform::Error> error;
  const bool coordinated = platform::coordinateWriting(
      coordinatedItem,
      [&] {
        // The caller (the analytics queue) serialises every use of the store; it keeps no queue.
        auto store = std::make_shared<KVAnalyticsFileBasedStoreProvider>(storePath, nullptr, *settings);
        const int64_t room = std::max<int64_t>(budget.maxEvents - budget.events + 1, 1);
        Ref<KVAnalyticsBatch> batch = store->fetchAnalyticsEvents(static_cast<uint64_t>(room), false);
        if (!batch || batch->numberOfAnalyticsEvents() == 0) return;
        budget.events += static_cast<int64_t>(batch->numberOfAnalyticsEvents());
        budget.bytes += static_cast<int64_t>(batch->metadata().batchByteSize);
        out.push_back({batch, [store, coordinatedItem] {
                         (void)platform::coordinateWriting(coordinatedItem, [&] {
                           store->removeEventsFromLastFetch();
                           (void)store->removeSerializedIdentitiesIfEmptyStore();
                         });
                       }});
      },
      &error);
  if (!coordinated) {
    platform::reportDiagnostic("extension events of " + storePath + " not read: " +
                               (error ? error->localizedDescription() : std::string("no coordination")));
  }
}

// One batch of a legacy SQLite store, read and released under the file's coordinator. Rows the
// fetch read without handing them out (empty or no event) are deleted at once.
void collectFromLegacyStore(const std::string& storePath, std::vector<KVAnalyticsExtensionEventBatch>& out,
                            Budget& budget) {
  if (budget.exhausted()) return;
  const auto settings = KVAnalyticsCoreSettings();
  platform::Ref<platform::Error> error;
  const bool coordinated = platform::coordinateWriting(
      storePath,
      [&] {
        std::shared_ptr<KVAnalyticsStoreProvider> store = KVAnalyticsOpenEventStoreAtPath(storePath, *settings);
        if (!store) return;  // this process has no SQLite store to read it with
        const int64_t room = std::max<int64_t>(budget.maxEvents - budget.events + 1, 1);
        Ref<KVAnalyticsBatch> batch = store->fetchAnalyticsEvents(static_cast<uint64_t>(room), false);
        if (!batch || batch->numberOfAnalyticsEvents() == 0) {
          store->removeEventsFromLastFetch();
          store->closeAnalyticsEventStore();
          return;
        }
        budget.events += static_cast<int64_t>(batch->numberOfAnalyticsEvents());
        budget.bytes += static_cast<int64_t>(batch->metadata().batchByteSize);
        out.push_back({batch, [store, storePath] {
                         (void)platform::coordinateWriting(storePath, [&] {
                           store->removeEventsFromLastFetch();
                           store->closeAnalyticsEventStore();
                         });
                       }});
      },
      &error);
  if (!coordinated) {
    platform::reportDiagnostic("extension events of " + storePath + " not read: " +
                               (error ? error->localizedDescription() : std::string("no coordination")));
  }
}

std::vector<std::string> sortedEntries(const std::string& directory) {
  auto names = fs::contentsOfDirectory(directory);
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

bool isDirectory(const std::string& path) {
  bool directory = false;
  return fs::fileExists(path, &directory) && directory;
}

}  // namespace

std::vector<KVAnalyticsExtensionEventBatch> KVAnalyticsExtensionEventSource() {
  std::vector<KVAnalyticsExtensionEventBatch> out;
  const std::string directory = KVAnalyticsAppGroupAnalyticsDirectory();
  if (directory.empty()) return out;
  const auto settings = KVAnalyticsCoreSettings();
  // The extensions read the host's settings from here; written whole or not at all.
  if (fs::createDirectory(directory)) {
    auto data = platform::PropertyListSerialization::dataWithPropertyList(
        KVAnalyticsExperimentValuesDictionary(*settings), platform::PropertyListSerialization::Format::Binary);
    if (!data || !fs::writeFile(fs::appendPathComponent(directory, "experiment_values_for_extensions.plist"),
                                std::string_view(reinterpret_cast<const char*>(data->bytes().data()), data->length()))) {
      platform::reportDiagnostic("experiment_values_for_extensions.plist not written");
    }
  }
  Budget budget{settings->maxNumberOfEventsInMultiBatch, settings->maxByteSizeOfMultiBatch};
  const std::string identitySuffix = std::string(".") + kKVAnalyticsIdentityStoreExtension;
  for (const std::string& name : sortedEntries(directory)) {
    if (budget.exhausted()) break;
    const std::string path = fs::appendPathComponent(directory, name);
    if (name.ends_with("_event_store.sqlite3")) {
      if (auto status = fs::fileStatus(path); status && status->isRegularFile) collectFromLegacyStore(path, out, budget);
      continue;
    }
    if (!isDirectory(path)) continue;
    if (name.ends_with("_event_store_identity_based")) {
      // The identityless store in the root, then each identity store, all under the root's lock.
      collectFromFileStore(path, path, out, budget);
      for (const std::string& entry : sortedEntries(path)) {
        if (!entry.ends_with(identitySuffix)) continue;
        const std::string store = fs::appendPathComponent(path, entry);
        if (isDirectory(store)) collectFromFileStore(store, path, out, budget);
      }
    } else if (name.ends_with("_event_store")) {
      collectFromFileStore(path, path, out, budget);
    }
  }
  return out;
}

