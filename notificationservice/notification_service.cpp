// The notification service's pipeline: request intake, the mutator loop with its hand-over
// between the calling thread and a mutator's completion, expiry, and the single delivery of the
// content. The contract is in notification_service.h.
#include "notificationservice/notification_service.h"

#include <atomic>
#include <string_view>
#include <utility>

#include "analytics/analytics_logging.h"
#include "analytics/reliability_store.h"
#include "notificationservice/extension_state.h"
#include "notificationservice/user_perceptible_publisher.h"
#include "perfmarkers/mrk.h"
#include "platform/base/mutex.h"
#include "platform/objects/uuid.h"
#include "platform/process/process_info.h"
#include "registry/socket_records.h"

namespace {

using platform::Ref;

static_assert(sizeof(ObjectSetProviderRecord) == 16 && sizeof(PrefetchRecord) == 16);

using RequestFunction = void(const Ref<platform::NotificationRequest>& request);
using UniqueIdFunction = void(const Ref<platform::String>& uniqueId);
using UniqueIdContinuationFunction = void(const Ref<platform::String>& uniqueId,
                                          const std::function<void()>& continuation);
using NotificationIdFunction = Ref<platform::String>(const Ref<platform::NotificationRequest>& request);
using ObjectSetProviderFunction = Ref<BKObjectSet>(const Ref<platform::NotificationRequest>& request);
using ContentFunction = void(const Ref<platform::MutableNotificationContent>& content);
using ExpiredFunction = void(bool expired);
using ObjectFunction = platform::Id();
using NoArgumentFunction = void();
using DirectDeliveryFunction = void(const KVAnalyticsFlushCompletion& completion);
using MakeTokenFunction = std::shared_ptr<KVNotificationServicePrefetchToken>(
    const Ref<platform::MutableNotificationContent>& content);

constexpr int64_t kServiceSharedLogger = kMRKSharedLoggerSelector;
constexpr int32_t kServicePointLevel = 7;
constexpr int16_t kServiceEndAction = 2;
constexpr const char* kPluginIdentifierKey = "extn_notif_plugin_identifier";

std::atomic<int32_t> gTotalStarts{0};
std::atomic<int32_t> gTotalActive{0};

/// A point on the extension marker at the current time; only while the marker is active.
void markerPoint(const std::string& name) {
  mrkMarkerPointWithAnnotations(kServiceSharedLogger, KVNotificationService::kMarkerId, KVNotificationService::kMarkerInstance,
                                name.c_str(), kServicePointLevel,
                                halvern::perflogger::mrkSharedLogger(kServiceSharedLogger)->currentMonotonicTimestamp(),
                                nullptr);
}

Ref<platform::Dictionary> asDictionary(const platform::Id& object) { return platform::cast<platform::Dictionary>(object); }

/// The push's unique id: "pim" → "u", as the string value of a number or as a string.
Ref<platform::String> uniqueIdFromUserInfo(const Ref<platform::Dictionary>& userInfo) {
  auto pim = userInfo ? asDictionary(userInfo->objectForKey("pim")) : nullptr;
  if (!pim) return nullptr;
  platform::Id u = pim->objectForKey("u");
  if (auto number = platform::cast<platform::Number>(u)) return platform::str(number->stringValue());
  return platform::cast<platform::String>(u);
}

/// The user info's "pnid" as text (a number counts by its string value); null otherwise.
Ref<platform::String> pnidFromUserInfo(const Ref<platform::Dictionary>& userInfo) {
  platform::Id pnid = userInfo ? userInfo->objectForKey("pnid") : nullptr;
  if (auto number = platform::cast<platform::Number>(pnid)) return platform::str(number->stringValue());
  return platform::cast<platform::String>(pnid);
}

}  // namespace

// --- Classification ---------------------------------------------------------------------------

int KVNotificationPayloadAlertKind(const platform::Id& userInfo) {
  if (!userInfo) return 0;
  auto info = asDictionary(userInfo);
  if (!info) return 3;
  platform::Id aps = info->objectForKey("aps");
  if (!aps) return 0;
  auto apsDictionary = asDictionary(aps);
  if (!apsDictionary) return 3;
  platform::Id alert = apsDictionary->objectForKey("alert");
  if (!alert) return 0;
  if (platform::isKind<platform::Dictionary>(alert)) return 2;
  if (platform::isKind<platform::String>(alert)) return 1;
  return 3;
}

bool KVNotificationPayloadIsSilentPush(const platform::Id& userInfo) {
  if (KVNotificationPayloadAlertKind(userInfo) == 3) return true;
  auto info = asDictionary(userInfo);
  auto aps = info ? asDictionary(info->objectForKey("aps")) : nullptr;
  if (!aps) return true;
  if (aps->objectForKey("alert") || aps->objectForKey("badge") || aps->objectForKey("sound")) return false;
  // The integer value of "content-available": a number, or text read with its prefix rules.
  platform::Id available = aps->objectForKey("content-available");
  long long value = 0;
  if (auto number = platform::cast<platform::Number>(available)) {
    value = number->integerValue();
  } else if (auto text = platform::cast<platform::String>(available)) {
    value = text->integerValue();
  }
  return value == 1;
}

bool KVNotificationPayloadIsBannerlessPush(const platform::Id& userInfo) {
  switch (KVNotificationPayloadAlertKind(userInfo)) {
    case 1:
      return false;
    case 2: {
      auto alert = asDictionary(asDictionary(asDictionary(userInfo)->objectForKey("aps"))->objectForKey("alert"));
      return !alert->objectForKey("title") && !alert->objectForKey("subtitle") && !alert->objectForKey("body");
    }
    default:
      return true;
  }
}

int32_t KVNotificationServiceTotalStarts() { return gTotalStarts.load(std::memory_order_acquire); }
int32_t KVNotificationServiceTotalActive() { return gTotalActive.load(std::memory_order_acquire); }

bool KVContentMutatorShouldRunAlways(const Ref<KVPushmendPluginContent>& /*content*/) { return true; }

// --- Prefetch task ----------------------------------------------------------------------------

std::shared_ptr<KVNotificationServicePrefetchTask> KVNotificationServicePrefetchTask::make(
    std::shared_ptr<KVNotificationServicePrefetchToken> token, std::weak_ptr<KVNotificationService> handler) {
  auto task = std::shared_ptr<KVNotificationServicePrefetchTask>(new KVNotificationServicePrefetchTask());
  task->token_ = std::move(token);
  task->completionHandler_ = std::move(handler);
  std::weak_ptr<KVNotificationServicePrefetchTask> weakTask = task;
  // The token holds the task weakly: the service owns the task, the task owns the token.
  task->token_->setCompleteHandler([weakTask] {
    if (auto strong = weakTask.lock()) strong->tokenDidComplete();
  });
  return task;
}

void KVNotificationServicePrefetchTask::tokenDidComplete() {
  if (auto service = completionHandler_.lock()) service->taskDidComplete(shared_from_this());
}

// --- One mutator run --------------------------------------------------------------------------

// The state shared by the call of a mutator and its completion block. Of the two events
// "completed" and "returned", the one that comes second continues the pipeline: each side sets
// its bit with one atomic read-modify-write and looks whether the other bit was already there.
// Two plain flags would let both sides see each other's flag and both continue.
struct KVNotificationService::MutatorRun {
  static constexpr uint8_t kCompleted = 1;
  static constexpr uint8_t kReturned = 2;
  std::atomic<uint8_t> state{0};
  std::atomic<bool> completionCalled{false};
};

// --- Service ----------------------------------------------------------------------------------

std::shared_ptr<KVNotificationService> KVNotificationService::make() {
  auto service = std::shared_ptr<KVNotificationService>(new KVNotificationService());
  service->init();
  return service;
}

void KVNotificationService::init() {
  installExtensionCrashReporting();  // once per process
  annotateApplicationState("active");
  annotateExtensionState("low_power_mode", platform::str(platform::ProcessInfo::isLowPowerModeEnabled() ? "1" : "0"));
  reportExtensionState(KVExtensionState::created);

  runIdentifier_ = platform::newUUIDString();

  if (auto records = socketRecords<FunctionRecord>(0x225A5382); !records.empty()) {
    XPluginsInvokeFunctionIndex<NoArgumentFunction>(records.front().function);
  }

  // Null when the scope's name is on the block list.
  ups_ = KVUserPerceptibleBegin(kUserPerceptibleName, platform::dict({{"run_id", runIdentifier_}}));

  memoryPerfLogger_ = std::make_shared<KoruPushmendMemoryPerfLogger>();
  memoryPerfLogger_->markStart();
  memoryPerfLogger_->logInitPoint();

  if (auto records = socketRecords<FunctionPairRecord>(0x6F880763); !records.empty()) {
    XPluginsInvokeFunctionIndex<NoArgumentFunction>(records.front().second);
  }

  auto logger = halvern::perflogger::mrkSharedLogger(kServiceSharedLogger);
  mrkMarkerStart(kServiceSharedLogger, kMarkerId, kMarkerInstance, logger->currentMonotonicTimestamp(), 0);

  initializePlugins();
}

void KVNotificationService::initializePlugins() {
  markerPoint("initialize_plugins");
  memoryPerfLogger_->logInitializePluginsPoint();
  for (const Record& record : socketRecords<ContentMutatorRecord>(0x63B46E71)) contentMutatorPlugins_.push_back(&record);
  markerPoint("initializing_plugins_end");
  // Nothing runs before a request arrives.
  contentMutatorPluginIterator_ = contentMutatorPlugins_.size();
  if (auto records = socketRecords<PrefetchRecord>(0x6C23EC6A); !records.empty()) {
    runPrefetchTaskMutatorIdentifier_ = records.front().identifier;
  }
}

KVNotificationService::~KVNotificationService() { reportExtensionState(KVExtensionState::deallocated); }

void KVNotificationService::didReceiveNotificationRequest(const Ref<platform::NotificationRequest>& request,
                                                          ContentHandler contentHandler) {
  // The system never hands over a null request; there is nothing to deliver for one.
  if (!request) return;
  {
    // The content, the handler and the cleared flags appear together to `contentComplete`: an
    // expiry that came between setting the handler and clearing the completed flag would
    // otherwise deliver, and the pipeline then deliver a second time.
    platform::MutexLock lock(propertiesMutex_);
    bestAttemptContent_ = platform::cast<platform::MutableNotificationContent>(request->content()->mutableCopy());
    contentHandler_ = contentHandler;
    hasCompleted_.store(false, std::memory_order_release);
    hasExpired_.store(false, std::memory_order_release);
    requestReceived_ = true;
  }
  destroyPrefetchTask();

  Ref<platform::String> uniqueId = uniqueIdFromUserInfo(request->content()->userInfo());

  std::weak_ptr<KVNotificationService> weakSelf = weak_from_this();
  std::function<void()> continuation = [weakSelf, request, contentHandler] {
    if (auto self = weakSelf.lock()) self->didReceiveContinuation(request, contentHandler);
  };

  if (auto records = socketRecords<FunctionRecord>(0x43B769ED); !records.empty()) {
    XPluginsInvokeFunctionIndex<UniqueIdFunction>(records.front().function, uniqueId);
  }
  if (auto records = socketRecords<FunctionRecord>(0x37EF1177); !records.empty()) {
    // The plug-in runs the continuation itself, now or later.
    XPluginsInvokeFunctionIndex<UniqueIdContinuationFunction>(records.front().function, uniqueId, continuation);
  } else {
    continuation();
  }
}

void KVNotificationService::didReceiveContinuation(const Ref<platform::NotificationRequest>& request,
                                                   const ContentHandler& contentHandler) {
  reportExtensionState(KVExtensionState::notification_received);

  const int32_t starts = gTotalStarts.fetch_add(1, std::memory_order_acq_rel) + 1;
  const int32_t active = gTotalActive.fetch_add(1, std::memory_order_acq_rel) + 1;
  annotateExtensionState("extn_total_starts", platform::num(starts));
  annotateExtensionState("extn_total_active", platform::num(active));
  if (active >= 2) reportExtensionState(KVExtensionState::duplicate);

  if (auto records = socketRecords<RequestReportRecord>(0x1BF234E3); !records.empty()) {
    XPluginsInvokeFunctionIndex<RequestFunction>(records.front().willReceive, request);
  }

  markerPoint("did_receive_notification_request_with_content_handler");

  const Ref<platform::Dictionary>& userInfo = request->content()->userInfo();
  Ref<platform::String> pnid;
  if (auto records = socketRecords<FunctionRecord>(0x7F62EC02); !records.empty()) {
    pnid = XPluginsInvokeFunctionIndex<NotificationIdFunction>(records.front().function, request);
  } else {
    pnid = pnidFromUserInfo(userInfo);
  }
  if (!pnid) pnid = platform::str("-");

  const bool silent = KVNotificationPayloadIsSilentPush(userInfo);
  const bool bannerless = KVNotificationPayloadIsBannerlessPush(userInfo);

  memoryPerfLogger_->logDidReceiveNotificationRequestPointWithPNID(pnid->utf8());
  memoryPerfLogger_->annotateWithData(platform::dict({
      {"pnid", pnid},
      {"pid", platform::ProcessInfo::processIdentifier()},
      {"total_notification_count", starts},
      {"is_silent_push", silent},
      {"is_bannerless_push", bannerless},
  }));
  mrkMarkerAnnotateWithBlock(kServiceSharedLogger, kMarkerId, kMarkerInstance, [&](const MRKAnnotationAdder& add) {
    add("pnid", pnid ? platform::Id(pnid) : platform::Id(platform::str("UNKNOWN")));
    add("is_silent_push", platform::boolean(silent));
    add("is_bannerless_push", platform::boolean(bannerless));
  });

  setBestAttemptContent(platform::cast<platform::MutableNotificationContent>(request->content()->mutableCopy()));
  setContentHandler(contentHandler);
  notificationIdentifier_ = request->identifier();

  // Later providers win on an equal key.
  Ref<BKObjectSet> objectSet = BKObjectSetWithEntries(nullptr, 0);
  for (const ObjectSetProviderRecord& record : socketRecords<ObjectSetProviderRecord>(0x0C1C7CE7)) {
    objectSet = BKObjectSetMerge(objectSet,
                                 XPluginsInvokeFunctionIndex<ObjectSetProviderFunction>(record.provider, request));
  }
  {
    platform::MutexLock lock(propertiesMutex_);
    objectSet_ = objectSet;
  }

  contentMutatorPluginIterator_ = 0;
  runNextContentMutatorIfNeededWithObjectSet(objectSet);

  // Runs when the pipeline step returns, which may be before the mutators have finished.
  if (auto records = socketRecords<FunctionRecord>(0x29506B85); !records.empty()) {
    XPluginsInvokeFunctionIndex<RequestFunction>(records.front().function, request);
  }
}

void KVNotificationService::runNextContentMutatorIfNeededWithObjectSet(const Ref<BKObjectSet>& objectSet) {
  for (;;) {
    // After expiry no further mutator starts; the best attempt has been delivered.
    if (hasExpired_.load(std::memory_order_acquire)) return;
    if (contentMutatorPluginIterator_ >= contentMutatorPlugins_.size()) {
      currentActivePlugin_.store(nullptr, std::memory_order_release);
      contentComplete(false);
      return;
    }
    const Record* record = contentMutatorPlugins_[contentMutatorPluginIterator_++];
    currentActivePlugin_.store(record, std::memory_order_release);

    std::weak_ptr<KVNotificationService> weakSelf = weak_from_this();
    std::function<void()> onAsyncCompletion = [weakSelf, objectSet] {
      if (auto self = weakSelf.lock()) self->runNextContentMutatorIfNeededWithObjectSet(objectSet);
    };
    // YES: the mutator finished or was skipped within the call, so the loop goes on here. NO: its
    // completion will go on, on its own thread.
    if (!runContentMutator(record, objectSet, onAsyncCompletion)) return;
  }
}

bool KVNotificationService::runContentMutator(const Record* record, const Ref<BKObjectSet>& objectSet,
                                              const std::function<void()>& onAsyncCompletion) {
  // An expiry that came after the loop's check has delivered and cleared the content: the request
  // is over, and no mutator may be handed a null content. Nothing continues the pipeline.
  Ref<platform::MutableNotificationContent> content = bestAttemptContent();
  if (!content) return false;

  KVReliabilityWriteSharedValue(kPluginIdentifierKey, platform::str(record->identifier ? record->identifier : ""));

  auto run = std::make_shared<MutatorRun>();
  std::weak_ptr<KVNotificationService> weakSelf = weak_from_this();
  KVPushmendPluginContent::Completion completion =
      [weakSelf, run, record, onAsyncCompletion](const Ref<platform::MutableNotificationContent>& content) {
        // A mutator that completes twice would otherwise replace the delivered content again and,
        // worse, continue the pipeline a second time (skipping the next mutator's turn).
        if (run->completionCalled.exchange(true, std::memory_order_acq_rel)) return;
        KVReliabilityWriteSharedValue(kPluginIdentifierKey, nullptr);
        auto self = weakSelf.lock();
        if (self) {
          // The content is in place before the completed bit is published: the side that goes on
          // must hand the next mutator this content, not the previous one.
          if (content) self->setBestAttemptContent(content);
          self->startPrefetchTaskIfPossible(content, record->identifier);
          markerPoint(KoruPushmendMemoryPerfLogger::_contentMutatorPointName(record->identifier) + "_end");
          self->memoryPerfLogger_->logContentMutatorPointEnd(record->identifier, nullptr);
        }
        const uint8_t before = run->state.fetch_or(MutatorRun::kCompleted, std::memory_order_acq_rel);
        // Completed after `run` had returned: this thread carries the pipeline on.
        if (self && (before & MutatorRun::kReturned)) onAsyncCompletion();
      };

  auto pluginContent =
      std::make_shared<KVPushmendPluginContent>(objectSet, content, notificationIdentifier_, completion);

  markerPoint(KoruPushmendMemoryPerfLogger::_contentMutatorPointName(record->identifier) + "_start");
  memoryPerfLogger_->logContentMutatorPointStart(record->identifier, nullptr);

  if (!XPluginsInvokeFunctionIndex<KVContentMutatorShouldRunFunction>(record->shouldRun, pluginContent)) {
    markerPoint(KoruPushmendMemoryPerfLogger::_contentMutatorPointName(record->identifier) + "_skipped");
    KVReliabilityWriteSharedValue(kPluginIdentifierKey, nullptr);
    // A completion from a mutator that declined to run is ignored.
    run->completionCalled.store(true, std::memory_order_release);
    run->state.fetch_or(MutatorRun::kCompleted, std::memory_order_acq_rel);
  } else {
    XPluginsInvokeFunctionIndex<KVContentMutatorRunFunction>(record->run, pluginContent);
  }

  const uint8_t before = run->state.fetch_or(MutatorRun::kReturned, std::memory_order_acq_rel);
  return (before & MutatorRun::kCompleted) != 0;
}

void KVNotificationService::contentComplete(bool expired) {
  // A prefetch task that is still running calls back when it ends.
  if (!expired && getPrefetchTask()) return;
  Ref<platform::MutableNotificationContent> content;
  ContentHandler handler;
  {
    platform::MutexLock lock(propertiesMutex_);
    // Before any request there is nothing to deliver and no request to count as ended.
    if (!requestReceived_) return;
    // One atomic exchange: of two concurrent callers exactly one goes on.
    if (hasCompleted_.exchange(true, std::memory_order_acq_rel)) return;
    content = bestAttemptContent_;
    handler = contentHandler_;
  }

  memoryPerfLogger_->logContentCompleteWithExpired(expired);

  if (auto records = socketRecords<FunctionPairRecord>(0x6F880763); !records.empty()) {
    if (platform::Id info = XPluginsInvokeFunctionIndex<ObjectFunction>(records.front().first)) {
      mrkMarkerAnnotateWithBlock(kServiceSharedLogger, kMarkerId, kMarkerInstance,
                                 [&](const MRKAnnotationAdder& add) { add("event_count_info", info); });
    }
  }
  mrkMarkerEndWithArguments(kServiceSharedLogger, kMarkerId, kMarkerInstance, kServiceEndAction,
                            halvern::perflogger::mrkSharedLogger(kServiceSharedLogger)->currentMonotonicTimestamp());

  const int32_t active = gTotalActive.fetch_sub(1, std::memory_order_acq_rel) - 1;
  annotateExtensionState("extn_total_active", platform::num(active));

  if (auto records = socketRecords<FunctionPairRecord>(0x57172C8F); !records.empty()) {
    XPluginsInvokeFunctionIndex<ExpiredFunction>(records.front().second, expired);
  }

  if (handler) handler(content);

  completionReport(expired);

  if (auto records = socketRecords<FunctionRecord>(0x2E6BC759); !records.empty()) {
    XPluginsInvokeFunctionIndex<DirectDeliveryFunction>(records.front().function,
                                                        KVAnalyticsFlushCompletion([](bool, const platform::Id&) {}));
  }
}

void KVNotificationService::completionReport(bool expired) {
  KVUserPerceptibleEnd(ups_);
  ups_.reset();
  if (auto records = socketRecords<RequestReportRecord>(0x1BF234E3); !records.empty()) {
    XPluginsInvokeFunctionIndex<NoArgumentFunction>(records.front().didComplete);
  }
  annotateApplicationState("background");
  reportExtensionState(expired ? KVExtensionState::expired_ended : KVExtensionState::ended);
  setContentHandler(nullptr);
  setBestAttemptContent(nullptr);
}

void KVNotificationService::serviceExtensionTimeWillExpire() {
  hasExpired_.store(true, std::memory_order_release);
  reportExtensionState(KVExtensionState::expired);
  markerPoint("time_will_expire");
  memoryPerfLogger_->logTimeWillExpirePoint();

  // The mutator that started last; cleared only when the list is exhausted.
  if (const Record* record = currentActivePlugin_.load(std::memory_order_acquire)) {
    XPluginsInvokeFunctionIndex<KVContentMutatorTimeWillExpireFunction>(record->timeWillExpire);
  }
  if (auto records = socketRecords<FunctionRecord>(0x50C5F8D8); !records.empty()) {
    XPluginsInvokeFunctionIndex<ContentFunction>(records.front().function, bestAttemptContent());
  }
  contentComplete(true);
}

// --- Prefetch ---------------------------------------------------------------------------------

void KVNotificationService::startPrefetchTaskIfPossible(const Ref<platform::MutableNotificationContent>& content,
                                                       const char* completedMutation) {
  if (runPrefetchTaskMutatorIdentifier_ == nullptr) return;
  platform::MutexLock lock(prefetchTaskMutex_);
  if (activePrefetchTask_ || completedMutation == nullptr ||
      std::string_view(runPrefetchTaskMutatorIdentifier_) != std::string_view(completedMutation) || !content) {
    return;
  }
  auto records = socketRecords<PrefetchRecord>(0x6C23EC6A);
  if (records.empty()) return;
  auto copy = platform::cast<platform::MutableNotificationContent>(content->mutableCopy());
  if (auto token = XPluginsInvokeFunctionIndex<MakeTokenFunction>(records.front().makeToken, copy)) {
    activePrefetchTask_ = KVNotificationServicePrefetchTask::make(std::move(token), weak_from_this());
  }
}

std::shared_ptr<KVNotificationServicePrefetchTask> KVNotificationService::getPrefetchTask() {
  platform::MutexLock lock(prefetchTaskMutex_);
  return activePrefetchTask_;
}

void KVNotificationService::destroyPrefetchTask() {
  platform::MutexLock lock(prefetchTaskMutex_);
  activePrefetchTask_.reset();
}

void KVNotificationService::taskDidComplete(const std::shared_ptr<KVNotificationServicePrefetchTask>& task) {
  platform::MutexLock lock(prefetchTaskMutex_);
  if (!task || task != activePrefetchTask_) return;
  activePrefetchTask_.reset();
  contentComplete(false);
}

// --- Properties -------------------------------------------------------------------------------

Ref<platform::MutableNotificationContent> KVNotificationService::bestAttemptContent() const {
  platform::MutexLock lock(propertiesMutex_);
  return bestAttemptContent_;
}

Ref<BKObjectSet> KVNotificationService::objectSet() const {
  platform::MutexLock lock(propertiesMutex_);
  return objectSet_;
}

void KVNotificationService::setBestAttemptContent(Ref<platform::MutableNotificationContent> content) {
  platform::MutexLock lock(propertiesMutex_);
  bestAttemptContent_ = std::move(content);
}

void KVNotificationService::setContentHandler(ContentHandler handler) {
  platform::MutexLock lock(propertiesMutex_);
  contentHandler_ = std::move(handler);
}
