// The event metadata record, the extension logger over the identity-based file store, and
// the registry functions 9 and 27.
#include "analytics/analytics_logging.h"

#include <cstdio>
#include <utility>

#include "analytics/analytics_batch.h"
#include "analytics/analytics_event.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/experiment_values.h"
#include "analytics/extension_batch_upload.h"
#include "analytics/file_event_store.h"
#include "analytics/identities.h"
#include "analytics/retry_backoff.h"
#include "analytics/trace_entries.h"
#include "foundation/host_app_identity.h"
#include "foundation/user_defaults_interface.h"
#include "platform/app/bundle.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/formats/property_list.h"
#include "platform/process/diagnostics.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/extension_experiments.h"
#include "session/keychain/keychain_item.h"
#include "support/json/json_serialization.h"

// Each of the three members is compared by value through platform::isEqual, so two contexts that
// hold different but equal objects are equal.
bool KVAnalyticsPrivacyContext::operator==(const KVAnalyticsPrivacyContext& other) const {
  return platform::isEqual(experimentalPrivacyContext, other.experimentalPrivacyContext) &&
         platform::isEqual(ipfProduct, other.ipfProduct) && platform::isEqual(mcpProductId, other.mcpProductId);
}

// An empty experimental dictionary counts as no content, while ipfProduct and mcpProductId count
// as soon as they are present: a boxed 0 is still content, because the reference is tested and not
// the number.
bool KVAnalyticsPrivacyContext::hasContent() const {
  return (experimentalPrivacyContext && !experimentalPrivacyContext->empty()) || ipfProduct || mcpProductId;
}

// Lays the caller's log options over an existing record. Most fields are simply overwritten, even
// by an empty option. The tag bits, the timestamp and the privacy context are merged, so values
// already in the record can survive there.
void KVStructuredLogEventMetadataApplyLogOptions(KVStructuredLogEventMetadata& metadata,
                                                 const KVStructuredLogEventConfig& options) {
  metadata.subEventName = options.subEventName;
  metadata.module = options.module;
  // The tag bits are added and none is cleared: a record with 0x1 and options with 0x4 give 0x5.
  metadata.eventTag |= options.eventTag;
  metadata.requestedLatency = options.requestedLatency;
  // Zero or a negative number means that no time was given, and the record keeps the timestamp it
  // has.
  if (options.timestamp > 0) metadata.timestamp = options.timestamp;
  metadata.loggedDuringStartup = options.loggedDuringStartup;
  metadata.serializedIdentities = options.serializedIdentities;
  // An absent or empty dictionary leaves the record's context as it is. Otherwise the record takes
  // a copy, so that it does not share the caller's object.
  if (options.experimentalPrivacyContext && !options.experimentalPrivacyContext->empty()) {
    metadata.privacyContext.experimentalPrivacyContext =
        platform::cast<platform::Dictionary>(options.experimentalPrivacyContext->copy());
  }
  // Tests whether the option is present, not its value, so a product number of 0 is recorded too.
  if (options.ipfProduct) {
    metadata.privacyContext.ipfProduct = platform::num(static_cast<unsigned>(*options.ipfProduct));
  }
}

namespace {
// Guards the pointer below, which is read and replaced from any thread.
platform::Mutex gCoreLoggerMutex;
std::shared_ptr<KVAnalyticsLogging>* gCoreLogger = new std::shared_ptr<KVAnalyticsLogging>();  // never destroyed
}  // namespace

// The shared_ptr is copied under the lock, so a caller's logger stays alive even when another
// thread installs a different one right after. The result is null until a logger has been set.
std::shared_ptr<KVAnalyticsLogging> KVAnalyticsSharedCoreLogger() {
  platform::MutexLock lock(gCoreLoggerMutex);
  return *gCoreLogger;
}

void KVAnalyticsSetSharedCoreLogger(std::shared_ptr<KVAnalyticsLogging> logger) {
  platform::MutexLock lock(gCoreLoggerMutex);
  *gCoreLogger = std::move(logger);
}


// ---------------------------------------------------------------------------------------------
// The extension logger

namespace {

using platform::Ref;
namespace fs = platform::fs;
namespace dispatch = platform::dispatch;

// Bit 31 of the event tag, set on each event logged here: a tag of 0x4 is stored as 0x80000004.
constexpr uint64_t kExtensionEventTag = 0x80000000ull;
constexpr const char* kErrorDomain = "KVAnalyticsForExtensions";

// A missing bundle and an empty identifier both give "(unknown)", so the folder names built from
// the result never lack this part.
std::string identifierOr(const Ref<platform::Bundle>& bundle) {
  std::string id = bundle ? bundle->bundleIdentifier() : std::string();
  return id.empty() ? "(unknown)" : id;
}


// The reason travels as plain text under the underlying-error key, and the code is always 0.
// Callers can tell these errors apart by that text alone.
Ref<platform::Error> flushError(const char* reason) {
  return platform::Error::make(kErrorDomain, 0, platform::dict({{"NSUnderlyingErrorKey", reason}}));
}

// When several plug-ins are registered for a socket, the first record wins and the rest are
// ignored. nullopt means there is no plug-in, which most callers here treat as a step to skip; a
// flush without an uploader fails instead.
std::optional<int32_t> firstFunction(std::span<const FunctionRecord> records) {
  if (records.empty()) return std::nullopt;
  return records.front().function;
}

}  // namespace

// Worked out once per process. An empty string, meaning no usable app group container, is
// remembered as well and is not tried again.
std::string KVAnalyticsAppGroupAnalyticsDirectory() {
  static const std::string base = [] {
    auto group = foundation::KORUAppGroupCreate("app");
    if (!group || group->containerPath().empty()) return std::string();
    Ref<platform::Bundle> main = platform::Bundle::mainBundle();
    // An extension runs from a bundle whose path ends in "appex". It looks up the app that
    // contains it, so the app and its extensions arrive at the same folder.
    Ref<platform::Bundle> app = fs::pathExtension(main->bundlePath()) == "appex" ? KVKeychainContainingAppBundle() : main;
    // The folder name is part of the on-disk layout, spelling included. Another spelling would
    // leave the events already stored behind in the old folder.
    return fs::appendPathComponent(fs::appendPathComponent(group->containerPath(), "kva_extentions_event_store"),
                                   identifierOr(app));
  }();
  return base;
}

// Uses the app group's defaults, and falls back to the process's standard defaults when there is
// no group or no suite. The choice is made at the first call and kept for the life of the process.
const std::shared_ptr<foundation::KVUserDefaultsInterface>& KVAnalyticsExtensionExperimentDefaults() {
  static const auto* defaults = new std::shared_ptr<foundation::KVUserDefaultsInterface>([] {
    auto group = foundation::KORUAppGroupCreate("app");
    Ref<platform::UserDefaults> suite = group ? group->userDefaults() : nullptr;
    return std::make_shared<foundation::KVPlatformUserDefaults>(suite ? suite : platform::UserDefaults::standard());
  }());
  return *defaults;
}

std::string KVAnalyticsCurrentUserID() { return KVAnalyticsUserIDOf(KVAnalyticsCurrentUserIdentity()); }

// A non-empty appUID wins, then userID, then the empty string, which stands for no known user.
std::string KVAnalyticsUserIDOf(const KVAnalyticsUserIdentity& identity) {
  if (identity.appUID && !identity.appUID->empty()) return *identity.appUID;
  return identity.userID.value_or(std::string());
}

std::string KVAnalyticsForExtensions::defaultStoreRoot() {
  static const std::string root = [] {
    const std::string base = KVAnalyticsAppGroupAnalyticsDirectory();
    if (base.empty()) return std::string();
    // Here the running bundle's own identifier is used, not the containing app's. An extension
    // "demo.push" thus gets "demo.push_event_store_identity_based" inside the shared folder, apart
    // from the stores of its siblings.
    return fs::appendPathComponent(base, identifierOr(platform::Bundle::mainBundle()) + "_event_store_identity_based");
  }();
  return root;
}

// The instance must be owned by a shared_ptr, because logging and flushing call shared_from_this.
std::shared_ptr<KVAnalyticsForExtensions> KVAnalyticsForExtensions::sharedAnalytics() {
  // Never destroyed: queued work may still reach it while the process exits.
  static const auto* shared =
      new std::shared_ptr<KVAnalyticsForExtensions>(std::make_shared<KVAnalyticsForExtensions>(defaultStoreRoot()));
  return *shared;
}

// An empty storePath gives a logger without a store: it still accepts events, but counts each one
// as not persisted.
KVAnalyticsForExtensions::KVAnalyticsForExtensions(const std::string& storePath)
    : processingQueue_(dispatch::Queue::create("com.halvern.analytics_for_extensions.context.processingQueue",
                                               dispatch::QueueAttributes::serial(dispatch::QoS::Utility))),
      retryBackoff_(std::make_unique<KVAnalyticsRetryBackoff>()) {
  // The queue is marked with its own address, which is how flushWithCompletion recognises that it
  // already runs on this queue.
  processingQueue_->setSpecific(processingQueue_.get(), processingQueue_.get());
  // Stays null when there is no store path, when the file cannot be read or when it does not hold
  // a dictionary. The experiment values are then built from null.
  Ref<platform::Dictionary> settings;
  if (!storePath.empty()) {
    // The settings file lies beside the store folder, not in it: for "/g/app/x_store" it is
    // "/g/app/experiment_values_for_extensions.plist".
    const std::string file =
        fs::appendPathComponent(fs::deletingLastPathComponent(storePath), "experiment_values_for_extensions.plist");
    // The host app's experiment values for the extensions; a larger file is refused, never read.
    constexpr uint64_t kMaxSettingsFileBytes = 4 << 20;
    platform::Ref<platform::Error> readError;
    if (auto bytes = fs::readFile(file, {.maxBytes = kMaxSettingsFileBytes, .finalLink = fs::FinalLink::refuse},
                                  &readError)) {
      settings = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*bytes));
    } else {
      platform::reportRefusedRead(file, readError);
    }
  }
  experimentValues_ = std::make_unique<KVAnalyticsExperimentValues>(KVAnalyticsExperimentValuesFromDictionary(settings));
  // Must be set before the store is made, since the store receives these values in its
  // constructor.
  experimentValues_->storeOptions = 1;
  if (!storePath.empty()) {
    store_ = std::make_shared<KVAnalyticsIdentityBasedFileStore>(storePath, processingQueue_, *experimentValues_);
    // A weak reference, so that the queued clean-up does not keep the store alive. On the serial
    // queue it runs ahead of events logged later. Unparsable files go first, so a store left with
    // nothing can be removed in the same run.
    std::weak_ptr<KVAnalyticsIdentityBasedFileStore> weakStore = store_;
    processingQueue_->async([weakStore] {
      if (auto store = weakStore.lock()) {
        store->removeUnparsableEventFiles();
        store->removeEmptyStores();
      }
    });
  }
}

KVAnalyticsForExtensions::~KVAnalyticsForExtensions() = default;

// True means the event is dropped. The choice depends on the user and not on the single event: at
// rate 10, user 20 keeps every event of that name (20 % 10 = 0) and user 12 loses them all (12 %
// 10 = 2). An event without a configured rate is kept; with a rate but no known user it is
// dropped.
bool KVAnalyticsForExtensions::shouldSampleEvent(const std::string& name) {
  platform::MutexLock lock(samplingMutex_);
  if (!samplingConfig_) return false;
  auto rate = platform::cast<platform::Number>(samplingConfig_->objectForKey(name));
  if (!rate) return false;
  if (!userID_ || userID_->empty()) return true;
  const uint64_t u = static_cast<uint64_t>(platform::str(*userID_)->longLongValue());
  const uint64_t r = rate->unsignedLongLongValue();
  // A rate of 0 would divide by zero: it keeps the event for user 0 only, as u % 0 = u reads.
  if (r == 0) return u != 0;
  return u % r != 0;
}

// Filtering, sampling, the payload block and event creation run on the caller's thread; storing
// and flushing follow on the processing queue. The caller gets no result: a refused event shows up
// in counters at most.
void KVAnalyticsForExtensions::logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                                               KVAnalyticsPayloadBlock payloadBlock) {
  if (name.empty()) {
    KVAnalyticsIncrementDebugCounter("extension.event.incoming.eventName.empty", name);
    return;
  }
  // Without a filter plug-in the rate is 1. A plug-in that answers 0 drops the event here, before
  // the payload block has run, and any other answer is recorded as the applied sample rate.
  uint64_t sampleRate = 1;
  if (auto filter = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x501BEF62))) {
    sampleRate = XPluginsInvokeFunctionIndex<uint64_t(const std::string&)>(*filter, name);
    if (sampleRate == 0) return;
  }
  // Works on a copy of the caller's record. The caller's timestamp and identities are replaced by
  // the current time and the current user; its tag bits are kept.
  KVStructuredLogEventMetadata stored = metadata;
  stored.timestamp = platform::Date::now()->timeIntervalSince1970();
  stored.eventTag |= kExtensionEventTag;
  stored.appliedSampleRate = sampleRate;
  // One read of the current user serves both the event's identities and the sampling check.
  const KVAnalyticsUserIdentity identity = KVAnalyticsCurrentUserIdentity();
  stored.serializedIdentities = {KVAnalyticsAppIdentity(), std::string(), KVAnalyticsSerializeUserIdentity(identity)};

  {
    platform::MutexLock lock(samplingMutex_);
    const std::string user = KVAnalyticsUserIDOf(identity);
    // The sampling settings are read when the user differs from the last one seen, not for each
    // event. New settings for the same user therefore take effect in a later process or after a
    // change of user.
    if (!userID_ || *userID_ != user) {
      userID_ = user;
      if (!user.empty()) {
        const auto& defaults = KVAnalyticsExtensionExperimentDefaults();
        auto text = platform::cast<platform::String>(KORUExtensionsExperimentReadValue(
            defaults, "nse_analytics_sampling_config", user, platform::isKind<platform::String>, true));
        // A missing setting is read as "{}", and empty text gives an empty dictionary without
        // parsing. Neither holds a rate, so no event is sampled out.
        const std::string json = text ? text->utf8() : std::string("{}");
        samplingConfig_ = json.empty() ? platform::Dictionary::make()
                                       : platform::cast<platform::Dictionary>(
                                             support::json::QMJSONSerialization::JSONObjectWithData(json, 0, nullptr));
        auto enabled = KORUExtensionsExperimentNumberValue(defaults, "nse_analytics_sampling_enabled", user, true);
        isSamplingEnabled_ = enabled && enabled->boolValue();
      }
    }
    // Decided before payloadBlock is called, so a dropped event never pays for building its
    // payload.
    if (isSamplingEnabled_ && shouldSampleEvent(name)) {
      KVAnalyticsIncrementDebugCounter(KVAnalyticsLifecycleCounterName(KVAnalyticsLifecycleCounter::FiltersSampling),
                                       stored.serializedIdentities, name, metadata.traceID, nullptr);
      return;
    }
  }

  // The given payload and the two reserved keys, made into a frozen dictionary at once (a reserved
  // key the payload already has keeps its place and takes the new value).
  Ref<platform::Dictionary> given = payloadBlock ? payloadBlock() : nullptr;
  platform::Dictionary::Entries entries;
  entries.reserve((given ? given->count() : 0) + 2);
  if (given) given->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    entries.emplace_back(key, value);
  });
  // The module key is added when there is a module, the latency key every time: a payload of one
  // entry with module "feed" ends up with three.
  if (!metadata.module.empty()) {
    entries.emplace_back(platform::str("quorl_reserved_keyword_module"), platform::str(metadata.module));
  }
  entries.emplace_back(platform::str("quorl_reserved_keyword_requested_latency"), platform::num(metadata.requestedLatency));
  Ref<platform::Dictionary> frozen = platform::Dictionary::make(entries);

  // The result may be null, for instance when the transform drops the event. That is checked on
  // the queue, after both observers have been called, so they also hear of events that are never
  // stored.
  Ref<KVAnalyticsEvent> event = KVAnalyticsEvent::withPayload(name, frozen, stored);
  if (auto observer = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x3ED09BA9))) {
    XPluginsInvokeFunctionIndex<void(const std::string&, const Ref<platform::Dictionary>&, int)>(*observer, name, frozen, 0);
  }
  // The logger is held weakly but the store strongly: if the logger is gone when the block runs,
  // the event is still stored, and just the echo and the flush are left out.
  std::weak_ptr<KVAnalyticsForExtensions> weakSelf =
      std::static_pointer_cast<KVAnalyticsForExtensions>(shared_from_this());
  processingQueue_->async([weakSelf, name, event, store = store_] {
    if (auto observer = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x00EA21B6))) {
      XPluginsInvokeFunctionIndex<void(const std::string&)>(*observer, name);
    }
    if (!event) return;
    auto self = weakSelf.lock();
    if (self && self->echoToStandardError()) {
      // Builds and caches the event JSON. The cache has no lock, so this belongs on the processing
      // queue, where the event is also handed to the store.
      if (Ref<platform::Data> data = event->serializedEventData()) {
        std::string line(data->bytes().begin(), data->bytes().end());
        line += "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
      }
    }
    if (store) {
      store->insertAnalyticsEvent(event);
    } else {
      KVAnalyticsIncrementDebugCounter("event.not_processed.persist.failed.lite.file",
                                       event->metadata().serializedIdentities, name);
      // Without a usable container root no group has a folder: the root's line tells it once.
      platform::reportContainerStoreFailure(platform::Container::rootPath(),
                                              "analytics: event \"" + name + "\" not stored: the program belongs to no app group");
    }
    // Every event asks for a flush. While one is running the request returns at once, and the
    // running flush keeps fetching until the store has nothing more to give.
    if (self) self->flush();
  });
}

void KVAnalyticsForExtensions::flush() { flushWithCompletion(nullptr); }

void KVAnalyticsForExtensions::flushWithCompletion(const KVAnalyticsFlushCompletion& completion) {
  flushWithCompletion(completion, true);
}

void KVAnalyticsForExtensions::flushWithCompletion(const KVAnalyticsFlushCompletion& completion, bool needsBackgroundTask) {
  // On the processing queue the flush starts directly, within the current block. From elsewhere it
  // is queued, and the block holds the logger until it has run.
  if (dispatch::getSpecific(processingQueue_.get()) == processingQueue_.get()) {
    flushOnQueue(completion, needsBackgroundTask);
    return;
  }
  auto self = std::static_pointer_cast<KVAnalyticsForExtensions>(shared_from_this());
  processingQueue_->async([self, completion, needsBackgroundTask] { self->flushOnQueue(completion, needsBackgroundTask); });
}

// Wraps a flush in a background activity when one is wanted and the plug-in exists. Runs on the
// processing queue, where isFlushing_ is read and written.
void KVAnalyticsForExtensions::flushOnQueue(const KVAnalyticsFlushCompletion& completion, bool needsBackgroundTask) {
  // Checked before an activity is begun, so a refused request takes none. The completion gets
  // false with a null error, which tells it from a real failure.
  if (isFlushing_) {
    if (completion) completion(false, nullptr);
    return;
  }
  auto records = socketRecordsIfDeclared<FunctionTripleRecord>(0x1E49EA7F);
  if (!needsBackgroundTask || records.empty()) {
    flushPass(completion);
    return;
  }
  using Begin = platform::Id(const std::string&, const std::function<void()>&);
  using End = void(const platform::Id&);
  const int32_t end = records.front().second;
  // Taken and forgotten in one step by whichever of the expiry and the final answer comes first.
  struct Held {
    platform::Mutex mutex;
    platform::Id activity;
    platform::Id take() {
      platform::MutexLock lock(mutex);
      return std::exchange(activity, nullptr);
    }
  };
  // Shared by the expiry callback and the final answer, which may come on different threads.
  // take() empties it, so the activity is ended once.
  auto held = std::make_shared<Held>();
  platform::Id activity = XPluginsInvokeFunctionIndex<Begin>(records.front().first, "FlushLogsInExtension", [held, end] {
    if (platform::Id taken = held->take()) XPluginsInvokeFunctionIndex<End>(end, taken);
  });
  // No activity was granted; the flush goes ahead without one.
  if (!activity) {
    flushPass(completion);
    return;
  }
  {
    // The activity is known only after the begin call has returned. An expiry that came before
    // this point found nothing to take and ended nothing.
    platform::MutexLock lock(held->mutex);
    held->activity = activity;
  }
  // If the expiry has already taken the activity, the caller is told of failure whatever the
  // uploads achieved. Otherwise the activity is ended before the caller's completion runs.
  flushPass([held, end, completion](bool success, const platform::Id& error) {
    platform::Id taken = held->take();
    if (!taken) {
      if (completion) completion(false, flushError("Invalid background task identifier."));
      return;
    }
    XPluginsInvokeFunctionIndex<End>(end, taken);
    if (completion) completion(success, error);
  });
}

// Sends one batch. A flush is a chain of such passes: fetch, upload, batchAnswered, then the next
// pass, until a fetch gives null and endFlush reports the outcome.
void KVAnalyticsForExtensions::flushPass(const KVAnalyticsFlushCompletion& completion) {
  if (isFlushing_) {
    if (completion) completion(false, nullptr);
    return;
  }
  auto uploader = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x40D12708));
  if (!uploader) {
    if (completion) completion(false, flushError("No plugin is provided for AnalyticsForExtensionsBatchUploaderSocket."));
    return;
  }
  isFlushing_ = true;
  auto count = KORUExtensionsExperimentNumberValue(KVAnalyticsExtensionExperimentDefaults(), "nse_event_batch_upload_count", KVAnalyticsCurrentUserID(), true);
  // Five events per batch unless the experiment sets a number. A negative setting is raised to 0
  // before the unsigned cast, which would turn -1 into a huge count.
  const int64_t batchSize = count ? count->longLongValue() : 5;
  Ref<KVAnalyticsBatch> batch =
      store_ ? store_->fetchAnalyticsEvents(static_cast<uint64_t>(std::max<int64_t>(batchSize, 0)), false) : nullptr;
  // Nothing left to send: this is the normal end of a flush. The flag is cleared before endFlush,
  // so that the completion can start a new flush.
  if (!batch) {
    isFlushing_ = false;
    KVAnalyticsNoteProcessedExtensionEvents();
    endFlush(completion);
    return;
  }
  KVAnalyticsNoteInitiatedFlush();
  auto self = std::static_pointer_cast<KVAnalyticsForExtensions>(shared_from_this());
  // The callback holds the logger and the batch until the uploader answers. It goes back to the
  // processing queue first, because the flush state and the store are used there.
  XPluginsInvokeFunctionIndex<KVAnalyticsExtensionBatchUploadFunction>(
      *uploader, batch, experimentValues_.get(),
      KVAnalyticsFlushCompletion([self, batch, completion](bool success, const platform::Id& error) {
        self->processingQueue_->async(
            [self, batch, completion, success, error] { self->batchAnswered(batch, success, error, completion); });
      }));
}

// Settles the batch of the last fetch and starts the next pass. The store calls name no batch, so
// no other fetch may come between the upload and this answer; isFlushing_ sees to that.
void KVAnalyticsForExtensions::batchAnswered(const Ref<KVAnalyticsBatch>& batch, bool success, const platform::Id& error,
                                             const KVAnalyticsFlushCompletion& completion) {
  if (success) {
    store_->removeEventsFromLastFetch();
    retryBackoff_->reset();
  } else if (KVAnalyticsIsPermanentUploadRejection(error)) {
    // Refused for good: sent again it would be refused again, and as the oldest batch it would
    // be first in every flush.
    store_->removeEventsFromLastFetch();
    ++rejectedBatches_;
    const long long status = platform::cast<platform::Error>(error)->code();
    if (const auto& names = batch->eventsInBatch()) {
      for (const auto& name : *names) {
        KVAnalyticsIncrementDebugCounter("extension.event.upload.rejected", platform::describe(name));
      }
    }
    platform::reportDiagnostic("analytics: the logging endpoint refused a batch (" +
                               std::to_string(batch->numberOfAnalyticsEvents()) + " events) with status " +
                               std::to_string(status) + "; the batch is dropped");
  } else {
    // Kept for a later flush; this flush goes on with the other stores. A NO without an error
    // is no proof of delivery, so those events stay too.
    store_->holdBackStoreOfLastFetch();
    // Keeps the error of the first failed batch, even a null one; later failures do not replace
    // it.
    if (!flushFailed_) flushError_ = error;
    flushFailed_ = true;
  }
  // Must be cleared first, or the next pass would be refused as a second flush. That pass asks for
  // no background activity, since the completion passed along still holds any activity begun at
  // the start.
  isFlushing_ = false;
  flushWithCompletion(completion, false);
}

void KVAnalyticsForExtensions::endFlush(const KVAnalyticsFlushCompletion& completion) {
  // Both values are taken and reset in one go, so the next flush starts without the failures of
  // this one.
  const bool failed = std::exchange(flushFailed_, false);
  const platform::Id error = std::exchange(flushError_, nullptr);
  if (failed) {
    // The kept batches wait out the back-off, held back from the flushes that later events start
    // meanwhile, then are tried again. An extension usually ends before: the next process (the
    // next push) starts with every store and tries them at its first flush. From 600 s on nothing
    // is scheduled and the next flush tries them.
    if (auto delay = retryBackoff_->nextDelay(0)) {
      std::weak_ptr<KVAnalyticsForExtensions> weak = std::static_pointer_cast<KVAnalyticsForExtensions>(shared_from_this());
      // The delay is in seconds and the queue counts nanoseconds: 5 becomes 5000000000. The weak
      // reference lets the logger go away during the wait.
      processingQueue_->after(static_cast<uint64_t>(*delay) * 1000000000ull, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->store_) self->store_->releaseHeldBackStores();
        self->flush();
      });
    } else if (store_) {
      store_->releaseHeldBackStores();
    }
  }
  // One batch kept back makes the whole flush answer false, even when others were delivered.
  // Batches refused for good do not count as failures here.
  if (completion) completion(!failed, error);
}

void KVAnalyticsForExtensions::setEchoToStandardError(bool echo) { echo_ = echo; }

bool KVAnalyticsForExtensions::echoToStandardError() const { return echo_; }

platform::Id KVAnalyticsSharedExtensionLogger() { return KVAnalyticsForExtensions::sharedAnalytics(); }

// Merges calls that come close together. Each call queues a block that sets the flag, and that
// block queues a second one that checks it. Three calls in a row set the flag three times before
// the first check; that check clears it and flushes, and the other two find nothing to do.
void KVAnalyticsForExtensionsDirectDelivery(const KVAnalyticsFlushCompletion& completion) {
  static const auto* queue =
      new dispatch::QueuePtr(dispatch::Queue::createSerial("KVAnalyticsForExtensionsDirectDeliveryPluginQueue"));
  static bool moreDataAvailable = false;  // on that queue only
  // Passes a single tag and message to the diagnostics plug-in, and does nothing when none is
  // registered.
  auto report = [](const std::string& tag, const std::string& message) {
    if (auto diagnostics = firstFunction(socketRecordsIfDeclared<FunctionRecord>(0x256F086E))) {
      XPluginsInvokeFunctionIndex<void(const std::string&, const Ref<platform::Dictionary>&)>(
          *diagnostics, "direct_delivery_events", platform::dict({{tag, message}}));
    }
  };
  (*queue)->async([completion, report] {
    moreDataAvailable = true;
    (*queue)->async([completion, report] {
      report("flushQueuedAnalyticsEventsIfNeeded", "moreDataAvailable: " + std::to_string(moreDataAvailable ? 1 : 0));
      // An earlier check has already started the flush for this call. The completion gets success
      // at once, without waiting for that flush to finish.
      if (!moreDataAvailable) {
        if (completion) completion(true, nullptr);
        return;
      }
      // Cleared before the flush begins, so a call that arrives while it runs sets the flag again
      // and gets a flush request of its own.
      moreDataAvailable = false;
      KVAnalyticsForExtensions::sharedAnalytics()->flushWithCompletion(
          [completion, report](bool success, const platform::Id& error) {
            report("flushWithCompletion", "success: " + std::to_string(success ? 1 : 0) +
                                              " error: " + (error ? error->description() : std::string("(null)")));
            if (completion) completion(success, error);
          });
    });
  });
}
