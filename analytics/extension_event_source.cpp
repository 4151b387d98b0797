// The extension-event source (registry function 7); contract in core_settings.h.
#include <algorithm>
#include <functional>
#include <memory>

#include "analytics/core_settings.h"
#include "analytics/event_store_factory.h"
#include "analytics/file_event_store.h"
#include "platform/files/file_coordinator.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/process/diagnostics.h"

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

// A store opened for one collection: `finish` deletes what its last fetch read (its batch's
// release calls it once the events are kept elsewhere); with `finishEmptyFetch` it runs at once
// when the fetch handed nothing out, for rows read but never handed out.
struct OpenedStore {
  std::shared_ptr<KVAnalyticsStoreProvider> store;
  std::function<void()> finish;
  bool finishEmptyFetch = false;
};

// One batch of a store, read under the coordinator of `coordinatedItem`; its release runs under
// it too.
void collectFromStore(const std::string& storePath, const std::string& coordinatedItem,
                      const std::function<OpenedStore()>& open, std::vector<KVAnalyticsExtensionEventBatch>& out,
                      Budget& budget) {
  if (budget.exhausted()) return;
  platform::Ref<platform::Error> error;
  const bool coordinated = platform::coordinateWriting(
      coordinatedItem,
      [&] {
        OpenedStore opened = open();
        if (!opened.store) return;
        const int64_t room = std::max<int64_t>(budget.maxEvents - budget.events + 1, 1);
        Ref<KVAnalyticsBatch> batch = opened.store->fetchAnalyticsEvents(static_cast<uint64_t>(room), false);
        if (!batch || batch->numberOfAnalyticsEvents() == 0) {
          if (opened.finishEmptyFetch) opened.finish();
          return;
        }
        budget.events += static_cast<int64_t>(batch->numberOfAnalyticsEvents());
        budget.bytes += static_cast<int64_t>(batch->metadata().batchByteSize);
        out.push_back({batch, [finish = opened.finish, coordinatedItem] {
                         (void)platform::coordinateWriting(coordinatedItem, [&] { finish(); });
                       }});
      },
      &error);
  if (!coordinated) {
    platform::reportDiagnostic("extension events of " + storePath + " not read: " +
                               (error ? error->localizedDescription() : std::string("no coordination")));
  }
}

// A file store (the caller, the analytics queue, serialises every use of it; it keeps no queue);
// its release deletes exactly the files it handed out.
void collectFromFileStore(const std::string& storePath, const std::string& coordinatedItem,
                          std::vector<KVAnalyticsExtensionEventBatch>& out, Budget& budget) {
  collectFromStore(
      storePath, coordinatedItem,
      [&] {
        auto store = std::make_shared<KVAnalyticsFileBasedStoreProvider>(storePath, nullptr, *KVAnalyticsCoreSettings());
        return OpenedStore{store, [store] {
                             store->removeEventsFromLastFetch();
                             (void)store->removeSerializedIdentitiesIfEmptyStore();
                           }};
      },
      out, budget);
}

// A legacy SQLite store, through the store factory (nothing while this process has no SQLite
// store to read it with). Rows a fetch read without handing them out (empty or no event) go too.
void collectFromLegacyStore(const std::string& storePath, std::vector<KVAnalyticsExtensionEventBatch>& out,
                            Budget& budget) {
  collectFromStore(
      storePath, storePath,
      [&] {
        auto store = KVAnalyticsOpenEventStoreAtPath(storePath, *KVAnalyticsCoreSettings());
        return OpenedStore{store,
                           [store] {
                             store->removeEventsFromLastFetch();
                             store->closeAnalyticsEventStore();
                           },
                           true};
      },
      out, budget);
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
    const std::string file = fs::appendPathComponent(directory, "experiment_values_for_extensions.plist");
    (void)fs::removeAbandonedTemporaryFiles(file);  // of writers killed midway
    platform::Ref<platform::Error> error;
    if (!data || !fs::writeFile(file, std::string_view(reinterpret_cast<const char*>(data->bytes().data()), data->length()),
                                /*atomically=*/true, &error)) {
      // Named with its cause (a full disk: "No space left on device").
      platform::reportDiagnostic("experiment_values_for_extensions.plist not written" +
                                 (error ? ": " + error->localizedDescription() : std::string()));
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

