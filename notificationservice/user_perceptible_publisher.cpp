// Begin and end of user-perceptible scopes in the extension, and the publication of the open
// scopes after each change.
//
// Queues: the active list (perfmarkers/user_perceptible.cpp) is touched only on the serial data
// queue, synchronously for the caller, so a begin or end is complete when the call returns. The
// latest published state is written only on the serial plug-in queue. Markers and listener
// plug-ins are reached only from the main thread.
#include "notificationservice/user_perceptible_publisher.h"

#include <optional>

#include "analytics/reliability_store.h"
#include "crashreporting/crash_annotations.h"
#include "perfmarkers/mrk.h"
#include "perfmarkers/mrk_memory_annotations.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_name.h"
#include "platform/formats/json.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/startup_configs.h"

namespace {

namespace dispatch = platform::dispatch;

using ScopeListener = void(const platform::Id& scope);
using ListListener = void(const platform::Ref<platform::Array>& scopes);

constexpr int64_t kPublisherSharedLogger = kMRKSharedLoggerSelector;
constexpr int32_t kPublisherPointLevel = 7;
constexpr int16_t kPublisherEndAction = 2;
constexpr const char* kAnnotationKey = "user_perceptibles";
constexpr const char* kBlockListParameter = "ios_user_perceptibles.blocklist_names";

// --- Queues ---------------------------------------------------------------------------------

const dispatch::QueuePtr& dataQueue() {
  static const dispatch::QueuePtr queue = [] {
    auto created = dispatch::Queue::createSerial("com.halvern.user.perceptible.data.queue");
    // The queue is its own specific value under its own address, so code can tell it runs on it.
    created->setSpecific(created.get(), created.get());
    return created;
  }();
  return queue;
}

const dispatch::QueuePtr& pluginQueue() {
  static const dispatch::QueuePtr queue = dispatch::Queue::createSerial("com.halvern.user.perceptible.plugin.queue");
  return queue;
}

// sync onto the data queue, or run inline when already on it (sync would be a deadlock).
void onDataQueue(const std::function<void()>& block) {
  const dispatch::QueuePtr& queue = dataQueue();
  if (dispatch::getSpecific(queue.get()) == queue.get()) {
    block();
  } else {
    queue->sync(block);
  }
}

// --- Block list -----------------------------------------------------------------------------

// Process-wide state below is never destroyed: queued publishing may still run while the
// process exits, after static destructors have started.
struct BlockListState {
  platform::Mutex mutex;
  std::optional<std::vector<std::string>> names KV_GUARDED_BY(mutex);  // read once
};
BlockListState& blockList() {
  static auto* state = new BlockListState();
  return *state;
}

std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    // An empty entry ("a,,b", or the empty default) names no scope.
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// --- Latest published state -----------------------------------------------------------------

struct LatestState {
  platform::Mutex mutex;
  std::string json KV_GUARDED_BY(mutex);  // written on the plug-in queue
  platform::Ref<platform::Array> list KV_GUARDED_BY(mutex);  // written on the plug-in queue
};
LatestState& latest() {
  static auto* state = new LatestState();
  return *state;
}

// --- Publishing -----------------------------------------------------------------------------

// The open scopes as dictionaries, in list order. Runs on the data queue.
platform::Ref<platform::Array> snapshotActiveList() {
  auto list = std::make_shared<platform::MutableArray>();
  for (const auto& scope : upsActiveScopes()) list->addObject(scope->makeFrozenUPS()->dictionaryRepresentation());
  return std::static_pointer_cast<platform::Array>(list->copy());
}

MRKAnnotationAdderBlock scopeData(const std::shared_ptr<KVFrozenUPS>& scope) {
  return [scope](const MRKAnnotationAdder& add) {
    halvern::perflogger::mrkDictionaryAnnotationsBlock(scope->metadata)(add);
    add("user_perceptible_name", platform::str(scope->name));
  };
}

void notifyOnMainThread(const platform::Ref<platform::Array>& list, const std::shared_ptr<KVFrozenUPS>& began,
                        const std::shared_ptr<KVFrozenUPS>& ended) {
  if (began) {
    const int32_t instanceKey = static_cast<int32_t>(began->instanceKey);
    mrkMarkerPointByName(kPublisherSharedLogger, kKVUserPerceptibleMarkerId, began->identifier.c_str(), kPublisherPointLevel,
                         scopeData(began));
    const int64_t now = halvern::perflogger::mrkSharedLogger(kPublisherSharedLogger)->currentMonotonicTimestamp();
    mrkMarkerStart(kPublisherSharedLogger, kKVUserPerceptibleMarkerId, instanceKey, now, 0);
    mrkMarkerAnnotateWithBlock(kPublisherSharedLogger, kKVUserPerceptibleMarkerId, instanceKey, scopeData(began));
    for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x3BDFEC67)) {
      XPluginsInvokeFunctionIndex<ScopeListener>(record.second, platform::Id(began));
    }
  }
  for (const FunctionRecord& record : socketRecords<FunctionRecord>(0x1A5C5DB2)) {
    XPluginsInvokeFunctionIndex<ListListener>(record.function, list);
  }
  if (ended) {
    mrkMarkerEndOnSharedLogger(kPublisherSharedLogger, kKVUserPerceptibleMarkerId, static_cast<int32_t>(ended->instanceKey),
                               kPublisherEndAction);
    for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x3BDFEC67)) {
      XPluginsInvokeFunctionIndex<ScopeListener>(record.first, platform::Id(ended));
    }
  }
}

void publish(const platform::Ref<platform::Array>& list, const std::shared_ptr<KVFrozenUPS>& began,
             const std::shared_ptr<KVFrozenUPS>& ended) {
  // An empty list publishes "no text", which clears the annotation and the bug-report value.
  std::optional<std::string> json;
  if (!list->empty()) {
    try {
      json = platform::JSONSerialization::stringWithJSONObject(list);
    } catch (const platform::Exception&) {
      // Metadata that JSON cannot carry: publish nothing rather than a partial text.
    }
  }

  pluginQueue()->async([json, list] {
    platform::MutexLock lock(latest().mutex);
    latest().json = json.value_or("");
    latest().list = list;
  });

  platform::Id text = json ? platform::Id(platform::str(*json)) : nullptr;
  KVReliabilityWriteSharedValue(kAnnotationKey, text);
  if (auto bugReport = KVBugReportData::sharedInstance()) bugReport->setDataValue(text, kAnnotationKey);

  if (platform::isMainThread()) {
    notifyOnMainThread(list, began, ended);
  } else {
    dispatch::mainQueue()->async([list, began, ended] { notifyOnMainThread(list, began, ended); });
  }
}

}  // namespace

bool KVUserPerceptibleIsBlocked(const std::string& name) {
  platform::MutexLock lock(blockList().mutex);
  if (!blockList().names) {
    blockList().names = splitNames(KVRezadiVuzizuStartupConfigs::getInstance()->getString_XStackIncompatibleButUsedAcrossKVAndQM(
        kBlockListParameter, ""));
  }
  for (const auto& blocked : *blockList().names) {
    if (blocked == name) return true;
  }
  return false;
}

std::shared_ptr<KVUserPerceptible> KVUserPerceptibleBegin(const std::string& name,
                                                          const platform::Ref<platform::Dictionary>& metadata) {
  if (KVUserPerceptibleIsBlocked(name)) return nullptr;
  auto scope = std::make_shared<KVUserPerceptible>(name, metadata);
  std::shared_ptr<KVFrozenUPS> frozen;
  platform::Ref<platform::Array> list;
  onDataQueue([&] {
    upsActiveListAdd(scope);
    scope->begin();
    frozen = scope->makeFrozenUPS();
    list = snapshotActiveList();
  });
  publish(list, frozen, nullptr);
  return scope;
}

void KVUserPerceptibleEnd(const platform::Id& scope) {
  auto ups = platform::cast<KVUserPerceptible>(scope);
  if (!ups) return;
  std::shared_ptr<KVFrozenUPS> frozen;
  platform::Ref<platform::Array> list;
  onDataQueue([&] {
    // Freezes before ending (the frozen copy keeps the instance key) and ends with source 2; a
    // scope that is not in the list (never begun here, or ended before) is left alone.
    upsActiveListRemove(ups, &frozen, nullptr);
    if (frozen) list = snapshotActiveList();
  });
  if (frozen) publish(list, nullptr, frozen);
}

std::string KVUserPerceptibleLatestPublishedJSON() {
  platform::MutexLock lock(latest().mutex);
  return latest().json;
}

platform::Ref<platform::Array> KVUserPerceptibleLatestPublishedList() {
  platform::MutexLock lock(latest().mutex);
  return latest().list;
}

void KVUserPerceptibleSetBlockListForTesting(const std::vector<std::string>& names) {
  platform::MutexLock lock(blockList().mutex);
  blockList().names = names;
}

void KVUserPerceptiblePublisherWaitForTesting() { pluginQueue()->sync([] {}); }
