/*
 * Builds the per-user analytics objects and carries their events to the process-wide core logger.
 * An event enters through QMApplicationAnalytics, which adds the radio type and passes it to its
 * dispatcher's batched or no-latency logger. That adapter turns it into structured metadata plus a
 * payload block, and logs it in place or through the shared queue. App state notifications drive
 * sessions, the upload timer and the core logger's state. Objects are kept per serialised identity
 * for the life of the process, and events logged before the shared object exists wait in the
 * deferred logger.
 */
#include "analytics/app/application_analytics.h"

#include <map>

#include "analytics/core_settings.h"
#include "analytics/corelogger/analytics_queue.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/experiment_values.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/upload_endpoint.h"
#include "foundation/process_environment.h"
#include "networking/analytics_network_configurator.h"
#include "networking/auth_header_manager.h"
#include "networking/network_connection_manager.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/thread_name.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/startup_configs.h"
#include "session/analytics_dependency_map.h"
#include "session/app_device_id.h"
#include "session/scoped_objects.h"

namespace {

constexpr uint64_t kCriticalListSpecifier = 0x008302690002017BULL;
// The code here only reads this key. A dictionary stored under it takes effect at the first read
// of the experiment values in a process.
constexpr const char* kExperimentValuesDefaultsKey = "QMAnalytics_KVAnalyticsCoreLoggerExpValues";

std::shared_ptr<KVAnalyticsCoreLogger> coreLogger() { return KVAnalyticsCoreLogger::sharedAnalyticsCoreLogger(); }

// Allocated once and never deleted, like the other function statics below, so threads and
// notification callbacks still running while the process exits do not meet a destroyed object.
platform::Mutex& startupTraceMutex() {
  static auto* mutex = new platform::Mutex;
  return *mutex;
}
QMAnalyticsStartupTraceObserver& startupTraceObserver() {
  static auto* observer = new QMAnalyticsStartupTraceObserver;
  return *observer;
}
// Copies the observer under the lock and calls it after the lock is released, so an observer may
// itself install another one without deadlocking. A replaced observer can therefore still receive
// a call that was already under way.
void recordStartupTrace(const char* note, const std::string& eventName) {
  QMAnalyticsStartupTraceObserver observer;
  {
    platform::MutexLock lock(startupTraceMutex());
    observer = startupTraceObserver();
  }
  if (observer) observer(note, eventName);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Processing queue

const std::shared_ptr<QMAnalyticsProcessingQueue>& QMAnalyticsProcessingQueue::shared() {
  static const auto* queue = new std::shared_ptr<QMAnalyticsProcessingQueue>(
      std::make_shared<QMAnalyticsProcessingQueue>(platform::dispatch::Queue::createSerial("com.corvane.analytics")));
  return *queue;
}

QMAnalyticsProcessingQueue::QMAnalyticsProcessingQueue(platform::dispatch::QueuePtr serialQueue)
    : dispatchQueue_(std::move(serialQueue)) {}

// The count goes up before the block is queued and down after it has run, so it covers waiting and
// running blocks alike. The queued lambda holds the queue object, which keeps the counter alive
// until the last decrement. A null queue drops the block without running it, while a null block
// still passes through and leaves the count balanced.
void QMAnalyticsProcessingQueueEnqueue(const std::shared_ptr<QMAnalyticsProcessingQueue>& queue,
                                       std::function<void()> block) {
  if (!queue) return;
  queue->taskCount_.fetch_add(1);
  queue->dispatchQueue_->async([queue, block = std::move(block)] {
    if (block) block();
    queue->taskCount_.fetch_sub(1);
  });
}

// ---------------------------------------------------------------------------------------------
// Will-enter-foreground helper

QMApplicationWillEnterForegroundCriticalEventsHelper& QMApplicationWillEnterForegroundCriticalEventsHelper::sharedInstance() {
  // The critical list is read once, on first use, so a configuration value that arrives later has
  // no effect in this process. The observer token can be dropped and the raw pointer captured
  // because the helper is never deleted.
  static auto* helper = [] {
    const std::string list = KVRezadiVuzizuStartupConfigs::getInstance()->getString(
        mc_string_param_t{kCriticalListSpecifier}, "");
    auto* made = new QMApplicationWillEnterForegroundCriticalEventsHelper(list);
    // The platform's notification reaches the critical listeners before all others.
    (void)platform::NotificationCenter::defaultCenter().addObserver(
        platform::UIApplicationWillEnterForegroundNotification, nullptr, nullptr,
        [made](const platform::Notification&) { made->announceWillEnterForeground(); });
    return made;
  }();
  return *helper;
}

// Splits the list on commas without trimming. For "A,BC" the first pass finds the comma at 1 and
// stores "A", then start becomes 2, no comma is found, and substr runs to the end and stores "BC".
// Spaces stay part of a name, and "A," stores "A" and an empty name. An empty list is handled
// first, because the loop would otherwise store one empty entry.
QMApplicationWillEnterForegroundCriticalEventsHelper::QMApplicationWillEnterForegroundCriticalEventsHelper(
    const std::string& criticalList) {
  if (criticalList.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t comma = criticalList.find(',', start);
    criticalPathsToInclude_.push_back(criticalList.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Matches the whole name, case included, so a list entry has to be exactly what
// listenerClassName() returns.
bool QMApplicationWillEnterForegroundCriticalEventsHelper::isClassCriticalToIncludeInWillEnterForeground(
    const std::string& className) const {
  return std::find(criticalPathsToInclude_.begin(), criticalPathsToInclude_.end(), className) !=
         criticalPathsToInclude_.end();
}

// This announcer and the next are function statics, not members, so the listeners in them are
// shared by the whole process.
QMApplicationWillEnterForegroundCriticalEventsHelper::Announcer&
QMApplicationWillEnterForegroundCriticalEventsHelper::criticalAnnouncer() {
  static auto* announcer = new Announcer;
  return *announcer;
}

QMApplicationWillEnterForegroundCriticalEventsHelper::Announcer&
QMApplicationWillEnterForegroundCriticalEventsHelper::willEnterForegroundAnnouncer() {
  static auto* announcer = new Announcer;
  return *announcer;
}

// The class name picks the announcer here and again on removal. listenerClassName() must therefore
// return the same text for the life of a listener, or removal would look in the wrong announcer
// and leave it registered.
void QMApplicationWillEnterForegroundCriticalEventsHelper::addWillEnterForegroundListener(
    const std::shared_ptr<QMApplicationWillEnterForegroundCriticalEventsListener>& listener) {
  if (!listener) return;
  if (isClassCriticalToIncludeInWillEnterForeground(listener->listenerClassName())) {
    criticalAnnouncer().addListener(listener);
  } else {
    willEnterForegroundAnnouncer().addListener(listener);
  }
}

void QMApplicationWillEnterForegroundCriticalEventsHelper::removeWillEnterForegroundListener(
    const std::shared_ptr<QMApplicationWillEnterForegroundCriticalEventsListener>& listener) {
  if (!listener) return;
  if (isClassCriticalToIncludeInWillEnterForeground(listener->listenerClassName())) {
    criticalAnnouncer().removeListener(listener);
  } else {
    willEnterForegroundAnnouncer().removeListener(listener);
  }
}

// The order is the point of the class: listeners on the critical list hear of the foreground
// change before the ordinary ones.
void QMApplicationWillEnterForegroundCriticalEventsHelper::announceWillEnterForeground() {
  using L = QMApplicationWillEnterForegroundCriticalEventsListener;
  criticalAnnouncer().announce(&L::applicationWillEnterForegroundListener);
  willEnterForegroundAnnouncer().announce(&L::applicationWillEnterForegroundListener);
}

// ---------------------------------------------------------------------------------------------
// Generic configuration

platform::Ref<platform::Dictionary> QMAnalyticsCoreLoggerExperimentValuesDictionary() {
  // A dictionary in the user defaults replaces the built-in values as a whole. The two are not
  // merged, so a key missing from the stored dictionary is missing from the result too. The choice
  // is made once per process.
  static const auto* values = new platform::Ref<platform::Dictionary>([] {
    platform::Ref<platform::Dictionary> made =
        KVAnalyticsExperimentValuesDictionary(KVAnalyticsSharedDefaultExperimentValues());
    if (auto stored = platform::UserDefaults::standard()->dictionaryForKey(kExperimentValuesDefaultsKey)) made = stored;
    return made;
  }());
  return *values;
}

// The experiment values are not a parameter: each configuration takes the process-wide dictionary,
// so two configurations cannot differ in them.
QMAnalyticsGenericConfiguration::QMAnalyticsGenericConfiguration(std::optional<std::string> clientToken,
                                                                 std::optional<std::string> appID,
                                                                 std::optional<std::string> deviceID,
                                                                 std::optional<std::string> userID,
                                                                 bool useSharedContainer, bool multiBatchEnabled,
                                                                 uint64_t batchSize)
    : clientToken_(std::move(clientToken)),
      appID_(std::move(appID)),
      deviceID_(std::move(deviceID)),
      userID_(std::move(userID)),
      useSharedContainer_(useSharedContainer),
      multiBatchEnabled_(multiBatchEnabled),
      experimentValues_(QMAnalyticsCoreLoggerExperimentValuesDictionary()),
      batchSize_(batchSize) {}

std::string QMAnalyticsAppIDProvider() {
  static const auto* value = new std::string(foundation::KVLoggingAppIDFromInfoPlist());
  return *value;
}

// The first answer is kept for the process, including an empty one, so a token that becomes
// available after the first call is not picked up.
std::string QMAnalyticsClientTokenProvider() {
  // No built-in placeholder token: without the plug-in's token the configuration carries "".
  static const auto* value = new std::string(KVAnalyticsClientToken().value_or(""));
  return *value;
}

std::string QMAnalyticsDeviceIDProvider() {
  static const auto* value = new std::string(QMAppDeviceID());
  return *value;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle manager

namespace {

// The callers in the lifecycle manager pass 1 on entering the foreground and 2 on resigning
// active. With the setting on, the call returns before the core logger has changed state, which
// keeps that work off the thread that delivers the notification.
void toggleCoreLoggerState(unsigned state) {
  if (KVAnalyticsCoreSettings()->handleAppStateChangeInBackground) {
    platform::dispatch::globalQueue()->async([state] { coreLogger()->toggleState(state); });
  } else {
    coreLogger()->toggleState(state);
  }
}

}  // namespace

// A factory is needed because registering as a foreground listener takes a shared_ptr, which a
// constructor cannot give out. Resigning comes straight from the notification centre, while
// entering the foreground comes through the critical-events helper, so its place in the order
// depends on the critical list. The resign lambda captures nothing and does not depend on the
// manager's lifetime.
std::shared_ptr<QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager> QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager::make() {
  std::shared_ptr<QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager> manager(new QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager);
  manager->resignToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::UIApplicationWillResignActiveNotification, nullptr, nullptr,
      [](const platform::Notification&) { toggleCoreLoggerState(2); });
  QMApplicationWillEnterForegroundCriticalEventsHelper::sharedInstance().addWillEnterForegroundListener(manager);
  return manager;
}

QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager::~QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager() {
  platform::NotificationCenter::defaultCenter().removeObserver(resignToken_);
}

void QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager::applicationWillEnterForegroundListener() {
  toggleCoreLoggerState(1);
}

// ---------------------------------------------------------------------------------------------
// Core-logger adapter

void QMAnalyticsSetStartupTraceObserver(QMAnalyticsStartupTraceObserver observer) {
  platform::MutexLock lock(startupTraceMutex());
  startupTraceObserver() = std::move(observer);
}

// Construction takes two steps because the time-spent tracker, the notification lambda and the
// lifecycle manager are set up around a finished shared_ptr.
std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> QMAnalyticsUsingKVAnalyticsCoreLogger::make(
    const KVAnalyticsUserIdentity& identity) {
  std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> adapter(new QMAnalyticsUsingKVAnalyticsCoreLogger(identity));
  adapter->timeSpent_ = QMTimeSpent::make(adapter->queue_->underlyingQueue(), adapter);
  std::weak_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> weak = adapter;
  // The weak pointer keeps the notification centre from owning the adapter; a strong one would
  // stop the destructor, which removes this observer, from ever running.
  adapter->resignToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::UIApplicationWillResignActiveNotification, nullptr, nullptr, [weak](const platform::Notification&) {
        if (auto strong = weak.lock()) strong->endSession();
      });
  // Without a manager, this adapter does not toggle the core logger on app state changes. Its own
  // resign observer above is registered either way, so the session still ends.
  if (!KVAnalyticsCoreSettings()->disableAppLifecycleCallbacksAtUserSessionScope) {
    adapter->lifecycleManager_ = QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager::make();
  }
  return adapter;
}

// The identity is serialised once here, so an adapter stands for one user for its whole life.
// Another user needs another adapter, which QMApplicationAnalyticsForIdentity provides.
QMAnalyticsUsingKVAnalyticsCoreLogger::QMAnalyticsUsingKVAnalyticsCoreLogger(const KVAnalyticsUserIdentity& identity)
    : userIdentity_(identity),
      serializedUserIdentity_(KVAnalyticsSerializeUserIdentity(identity)),
      queue_(QMAnalyticsProcessingQueue::shared()) {}

QMAnalyticsUsingKVAnalyticsCoreLogger::~QMAnalyticsUsingKVAnalyticsCoreLogger() {
  platform::NotificationCenter::defaultCenter().removeObserver(resignToken_);
}

// Asks for 300 s of latency, the same value a default metadata record has, so the event may wait
// and be batched.
void QMAnalyticsUsingKVAnalyticsCoreLogger::logEvent(const platform::Ref<QMAnalyticsEvent>& event) {
  logThroughCoreLogger(event, 300.0);
}

void QMAnalyticsUsingKVAnalyticsCoreLogger::logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) {
  logThroughCoreLogger(event, 0.0);
}

// Turns an event into log options at the call and hands a block to one of three routes: queued
// during start-up, queued in the background, or run in place. Whatever must reflect the moment of
// the call is read before the block is made. Null events and events without a name are dropped.
void QMAnalyticsUsingKVAnalyticsCoreLogger::logThroughCoreLogger(const platform::Ref<QMAnalyticsEvent>& event,
                                                                 double latency) {
  if (!event || event->name().empty()) return;
  const KVAnalyticsExperimentValues& settings = *KVAnalyticsCoreSettings();
  KVStructuredLogEventConfig config;
  config.module = event->module();
  config.eventTag = static_cast<uint64_t>(event->tags());
  config.requestedLatency = latency;
  // Taking the event's own time means a wait on the queue does not shift it. A time of 0 or less
  // leaves the record at 0, which the logger then stamps itself.
  config.timestamp = event->time();
  // Read now and not in the block, so an event captured during start-up keeps the mark even if
  // start-up has finished by the time the block runs.
  config.loggedDuringStartup = !KVAnalyticsStartupCompleted();
  auto identities = [this] {
    return KVAnalyticsSerializedIdentities{KVAnalyticsAppIdentity(), "", serializedUserIdentity_};
  };
  // With the setting on, the event gets the app identity known at the time of the call. Otherwise
  // the block reads it when it runs, which for a queued event can be later. The device identity is
  // left empty in both cases.
  if (settings.attributeIdentitiesToEventsDuringStartup) config.serializedIdentities = identities();

  const std::string name = event->name();
  const std::optional<std::string> appUID = userIdentity_.appUID;
  const bool identitiesEarly = settings.attributeIdentitiesToEventsDuringStartup;
  // The block is mutable because it may still write the identities into its own copy of the
  // options. It takes the core logger only when it runs, and drops the event if there is none.
  auto log = [event, name, appUID, config, identitiesEarly, identities]() mutable {
    if (!identitiesEarly) config.serializedIdentities = identities();
    KVStructuredLogEventMetadata metadata;
    KVStructuredLogEventMetadataApplyLogOptions(metadata, config);
    auto logger = coreLogger();
    if (!logger) return;
    // Runs only if the logger builds the event. The extras are copied first, so adding "pk" does
    // not alter the event that other code still holds. An event that brings its own "pk" keeps it;
    // otherwise the key gets the app uid, or an explicit null when the identity has none, so the
    // key is present in each payload.
    logger->logUntypedEvent(name, metadata, [event, appUID]() -> platform::Ref<platform::Dictionary> {
      auto payload = platform::cast<platform::MutableDictionary>(event->extra()->mutableCopy());
      if (!payload->objectForKey("pk")) {
        payload->setObject(appUID ? platform::Id(platform::str(*appUID)) : platform::Id(platform::Null::null()), "pk");
      }
      return payload;
    });
  };
  // The identities must not keep this adapter alive past its owner: they are computed from copies.
  if (settings.bufferEventsDuringStartup && !KVAnalyticsStartupCompleted()) {
    recordStartupTrace("Captured Startup event", name);
    KVAnalyticsSharedQueue()->async([log, name]() mutable {
      recordStartupTrace("Queued Startup event", name);
      log();
    });
  } else if (settings.captureEventsInBackground) {
    KVAnalyticsSharedQueue()->async([log]() mutable { log(); });
  } else {
    log();
  }
}

// Structured events go straight to the core logger with the caller's metadata. Unlike
// logThroughCoreLogger, this path adds no identities and no "pk" and does no start-up queueing.
void QMAnalyticsUsingKVAnalyticsCoreLogger::logUntypedEvent(const std::string& name,
                                                            const KVStructuredLogEventMetadata& metadata,
                                                            KVAnalyticsPayloadBlock payloadBlock) {
  if (auto logger = coreLogger()) logger->logUntypedEvent(name, metadata, std::move(payloadBlock));
}

void QMAnalyticsUsingKVAnalyticsCoreLogger::logTimeSpentWithTimeStamp(double secondsSince1970) {
  // The block holds the tracker weakly, so a time stamp still queued when the adapter goes away is
  // dropped and does not prolong the tracker's life.
  std::weak_ptr<QMTimeSpent> timeSpent = timeSpent_;
  KVAnalyticsSharedQueue()->async([timeSpent, secondsSince1970] {
    if (auto strong = timeSpent.lock()) strong->update(secondsSince1970);
  });
}

// The user ID argument is ignored, since the adapter is already bound to one identity. Starting a
// session means resetting the time-spent tracker on the processing queue. The completion runs
// there after the reset, and also when the tracker is already gone.
void QMAnalyticsUsingKVAnalyticsCoreLogger::beginSession(const std::optional<std::string>&,
                                                         std::function<void()> completion) {
  std::weak_ptr<QMTimeSpent> timeSpent = timeSpent_;
  QMAnalyticsProcessingQueueEnqueue(queue_, [timeSpent, completion = std::move(completion)] {
    if (auto strong = timeSpent.lock()) strong->reset();
    if (completion) completion();
  });
}

// Calls save on the caller's thread instead of queueing it, so the call has been made before a
// resign or terminate handler returns.
void QMAnalyticsUsingKVAnalyticsCoreLogger::endSession() { timeSpent_->save(); }

// This and the forwarding calls below act on the one core logger of the process. Pausing, resuming
// or toggling through one user's adapter therefore affects the events of all users.
void QMAnalyticsUsingKVAnalyticsCoreLogger::flush() { coreLogger()->flush(); }
void QMAnalyticsUsingKVAnalyticsCoreLogger::resumeAnalyticsQueue() { coreLogger()->resumeAnalyticsQueue(); }
void QMAnalyticsUsingKVAnalyticsCoreLogger::unsafelyPauseAnalyticsLogUploads() {
  coreLogger()->unsafelyPauseAnalyticsLogUploads();
}
void QMAnalyticsUsingKVAnalyticsCoreLogger::resumeAnalyticsLogUploads() { coreLogger()->resumeAnalyticsLogUploads(); }
void QMAnalyticsUsingKVAnalyticsCoreLogger::unsafelyPauseHealthCountersUploads() {
  coreLogger()->unsafelyPauseHealthCountersUploads();
}
void QMAnalyticsUsingKVAnalyticsCoreLogger::resumeHealthCountersUploads() { coreLogger()->resumeHealthCountersUploads(); }
void QMAnalyticsUsingKVAnalyticsCoreLogger::suspendAnalyticsQueueWithDelay(double seconds) {
  coreLogger()->suspendAnalyticsQueueWithDelay(seconds);
}
void QMAnalyticsUsingKVAnalyticsCoreLogger::toggleState(unsigned state) { coreLogger()->toggleState(state); }
uint64_t QMAnalyticsUsingKVAnalyticsCoreLogger::samplingRateForEvent(const std::string& name,
                                                                      const std::string& subEventName) const {
  return coreLogger()->samplingRateForEvent(name, subEventName);
}
void QMAnalyticsUsingKVAnalyticsCoreLogger::logCounter(const std::string& counterName) { coreLogger()->logCounter(counterName); }
void QMAnalyticsUsingKVAnalyticsCoreLogger::logCounter(const std::string& counterName, double value) {
  coreLogger()->logCounter(counterName, value);
}
void QMAnalyticsUsingKVAnalyticsCoreLogger::logCounter(const std::string& counterName, double value,
                                                       const std::string& eventName) {
  coreLogger()->logCounter(counterName, value, eventName);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher, structured and deferred loggers

QMAnalyticsDispatcher::QMAnalyticsDispatcher(std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> batchedLogger,
                                             std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> noLatencyLogger,
                                             bool enableLogFileCompression)
    : batchedLogger_(std::move(batchedLogger)), noLatencyLogger_(std::move(noLatencyLogger)) {
  if (enableLogFileCompression && batchedLogger_) batchedLogger_->enableLogFileCompression();
}

// Runs the payload block at once, on the caller's thread, so the payload reflects the moment of
// the call. Only the name, module, payload entries and tag bits pass into the event. The requested
// latency is not carried over, so the caller has to choose between immediate and batched logging
// from the metadata itself. A null block or null payload gives an event without added entries.
platform::Ref<QMAnalyticsEvent> QMAnalyticsEventFromStructuredCall(const std::string& name,
                                                                  const KVStructuredLogEventMetadata& metadata,
                                                                  const KVAnalyticsPayloadBlock& payloadBlock) {
  auto event = QMAnalyticsEventMake(name, metadata.module);
  if (payloadBlock) {
    if (auto entries = payloadBlock()) event->addEntriesFromDictionary(entries);
  }
  event->addTag(static_cast<int64_t>(metadata.eventTag));
  return event;
}

void QMAnalyticsStructuredLogger::logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                                                  KVAnalyticsPayloadBlock payloadBlock) {
  auto event = QMAnalyticsEventFromStructuredCall(name, metadata, payloadBlock);
  if (!logger_) return;
  // Only a latency of exactly 0 counts as immediate; 0.5 s, for example, takes the batched path.
  if (metadata.requestedLatency == 0.0) {
    logger_->logEventImmediately(event);
  } else {
    logger_->logEvent(event);
  }
}

const std::shared_ptr<QMAnalyticsDeferredLogger>& QMAnalyticsDeferredLogger::shared() {
  static const auto* logger = new std::shared_ptr<QMAnalyticsDeferredLogger>(std::make_shared<QMAnalyticsDeferredLogger>());
  return *logger;
}

// Forwards once a logger is attached and buffers until then, with no limit on the buffer. The lock
// is held during the forwarded call, so a new event cannot slip in ahead of the replay in
// QMAnalyticsDeferredLoggerAttach. The attached logger must not call back into this object from
// that call.
void QMAnalyticsDeferredLogger::logEvent(const platform::Ref<QMAnalyticsEvent>& event) {
  platform::MutexLock lock(lock_);
  if (logger_) {
    logger_->logEvent(event);
  } else {
    events_.push_back(event);
  }
}

void QMAnalyticsDeferredLogger::logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) {
  platform::MutexLock lock(lock_);
  if (logger_) {
    logger_->logEventImmediately(event);
  } else {
    // Kept apart from the ordinary events so the replay can still send these through
    // logEventImmediately.
    hipriEvents_.push_back(event);
  }
}

// Only events are buffered. This call and the ones below, down to addEventObserver, are dropped
// when no logger is attached yet and are not replayed later.
void QMAnalyticsDeferredLogger::logTimeSpentForModule(const std::string& module) {
  platform::MutexLock lock(lock_);
  if (logger_) logger_->logTimeSpentForModule(module);
}

void QMAnalyticsDeferredLogger::handleApplicationDidBecomeActive() {
  platform::MutexLock lock(lock_);
  if (logger_) logger_->handleApplicationDidBecomeActive();
}

void QMAnalyticsDeferredLogger::handleApplicationWillResignActive() {
  platform::MutexLock lock(lock_);
  if (logger_) logger_->handleApplicationWillResignActive();
}

void QMAnalyticsDeferredLogger::uploadEvents() {
  platform::MutexLock lock(lock_);
  if (logger_) logger_->uploadEvents();
}

void QMAnalyticsDeferredLogger::addEventObserver(const platform::Id& observer) {
  platform::MutexLock lock(lock_);
  if (logger_) logger_->addEventObserver(observer);
}

// The first logger wins: a second attach, or a null logger, changes nothing. The backlog is
// replayed under the lock, ordinary events first and then the immediate ones. Each list keeps its
// order, but the order between the two lists is lost. The buffers are then released, since with a
// logger set nothing is added to them again.
void QMAnalyticsDeferredLoggerAttach(QMAnalyticsDeferredLogger& deferred, std::shared_ptr<QMAnalyticsEventLoggingProtocol> logger) {
  platform::MutexLock lock(deferred.lock_);
  if (deferred.logger_ || !logger) return;
  deferred.logger_ = std::move(logger);
  for (const auto& event : deferred.events_) deferred.logger_->logEvent(event);
  deferred.events_.clear();
  deferred.events_.shrink_to_fit();
  for (const auto& event : deferred.hipriEvents_) deferred.logger_->logEventImmediately(event);
  deferred.hipriEvents_.clear();
  deferred.hipriEvents_.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------
// Application analytics

std::shared_ptr<QMApplicationAnalytics> QMApplicationAnalytics::make(const std::string& appUID,
                                                                     std::shared_ptr<QMAnalyticsDispatcher> dispatcher) {
  std::shared_ptr<QMApplicationAnalytics> analytics(new QMApplicationAnalytics);
  // Must be set before startUploadTimer below, which takes the weak pointer for its timer block
  // from here. If it were still empty, each tick would find no object and upload nothing.
  analytics->self_ = analytics;
  analytics->immediateActiveSeconds_ = std::make_unique<QMImmediateActiveSeconds>();
  analytics->analyticsDispatcher_ = std::move(dispatcher);
  analytics->networkConnectionManager_ = QMNetworkConnectionManager::sharedManager();
  analytics->userID_ = appUID;
  analytics->immediateActiveSeconds_->setUserID(analytics->userID_);
  // The session starts at creation, without waiting for the next did-become-active notification.
  // The dispatcher and its batched logger must not be null, as they are used here and later
  // without a check.
  analytics->analyticsDispatcher_->batchedLogger()->beginSession(analytics->userID_, nullptr);

  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<QMApplicationAnalytics> weak = analytics;
  // Registers a member function as a handler. The weak capture keeps the notification centre from
  // owning the object, and the token is kept so the destructor can unregister it.
  auto observe = [&](const char* name, void (QMApplicationAnalytics::*handler)()) {
    analytics->tokens_.push_back(center.addObserver(name, nullptr, nullptr, [weak, handler](const platform::Notification&) {
      if (auto strong = weak.lock()) ((*strong).*handler)();
    }));
  };
  observe(platform::UIApplicationDidBecomeActiveNotification, &QMApplicationAnalytics::handleApplicationDidBecomeActive);
  // Entering the foreground goes through the helper and not through observe, so the critical list
  // can decide whether this class hears of it early.
  QMApplicationWillEnterForegroundCriticalEventsHelper::sharedInstance().addWillEnterForegroundListener(analytics);
  observe(platform::UIApplicationWillResignActiveNotification, &QMApplicationAnalytics::handleApplicationWillResignActive);
  observe(platform::UIApplicationWillTerminateNotification, &QMApplicationAnalytics::handleApplicationWillTerminate);
  observe(kQMAnalyticsSharewellDidBecomeActiveNotificationName, &QMApplicationAnalytics::handleSharewellDidBecomeActive);
  observe(kQMAnalyticsSharewellWillResignActiveNotificationName, &QMApplicationAnalytics::handleSharewellWillResignActive);
  observe(kQMAnalyticsSharewellDidExposeExperimentsNotificationName,
          &QMApplicationAnalytics::handleSharewellDidExposeExperiments);
  observe(kQMAnalyticsCellarDidBecomeActiveNotificationName, &QMApplicationAnalytics::handleCellarDidBecomeActive);
  observe(kQMAnalyticsHoltanDidBecomeActiveNotificationName, &QMApplicationAnalytics::handleHoltanDidBecomeActive);

  // The delegate belongs to the policy class and not to this object, so each newly made analytics
  // object installs a fresh one for the whole process.
  KVFlexibleSamplingPolicy::setSamplingConfigurationDelegate(std::make_shared<QMAnalyticsSamplingPolicyConfigurationDelegate>());

  // Both values have to be in place before startUploadTimer, which does nothing while periodic
  // upload is off and reads the interval (in seconds) when it creates the timer.
  analytics->periodicUploadEnabled_ = true;
  analytics->periodicUploadTimeInterval_ = 120;
  analytics->startUploadTimer();
  analytics->isCellarEnabled_ = analytics->isHoltanEnabled_ = false;
  return analytics;
}

QMApplicationAnalytics::~QMApplicationAnalytics() {
  for (auto token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
  if (uploadTimer_) uploadTimer_->setSuspended(true);
}

// The common path of the event entry points of this class. The event is changed in place: the
// radio type is the one at the time of logging and is left out when there is no network
// information.
void QMApplicationAnalytics::prepareAndLog(const platform::Ref<QMAnalyticsEvent>& event, bool immediate) {
  if (!event) return;
  if (networkConnectionManager_) {
    if (auto info = networkConnectionManager_->currentNetworkInfo()) {
      // An empty radio type is passed as null, so QMAnalyticsRadioType sees one form of "unknown".
      const std::string radio = QMAnalyticsRadioType(info->networkReachabilityStatus(),
                                                     info->radioType().empty() ? nullptr : info->radioType().c_str());
      event->setString(platform::str(radio), "radio_type");
    }
  }
  if (immediate) {
    analyticsDispatcher_->noLatencyLogger()->logEventImmediately(event);
  } else {
    analyticsDispatcher_->batchedLogger()->logEvent(event);
  }
  // Posts a copy of what was logged for listeners inside the app, only while one of the two flags
  // is on; both start off in make. The extras come from the event itself, so they include
  // "radio_type" but not a "pk" that the adapter adds to its own copy of the payload.
  if (isCellarEnabled_ || isHoltanEnabled_) {
    platform::Ref<platform::Dictionary> extras = event->extra();
    // Observers can count on an "extras" entry, as an event without extras gets an empty
    // dictionary.
    if (!extras) extras = platform::Dictionary::make();
    const std::string threadName = platform::isMainThread() ? "main" : platform::currentThreadName();
    platform::NotificationCenter::defaultCenter().post(
        kQMAnalyticsCaptureNotificationName, nullptr,
        platform::dict({{"event_name", event->name()},
                        {"container_module", event->module()},
                        {"extras", platform::Id(extras)},
                        {"thread_name", threadName}}));
  }
}

void QMApplicationAnalytics::logEvent(const platform::Ref<QMAnalyticsEvent>& event) { prepareAndLog(event, false); }
void QMApplicationAnalytics::logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) { prepareAndLog(event, true); }

// The requested latency is reduced to a yes or no. With 0 the event goes to the no-latency logger;
// with 60 it goes to the batched one, whose logEvent asks for 300 s, so the 60 itself is not
// passed on.
void QMApplicationAnalytics::logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                                             KVAnalyticsPayloadBlock payloadBlock) {
  prepareAndLog(QMAnalyticsEventFromStructuredCall(name, metadata, payloadBlock), metadata.requestedLatency == 0.0);
}

void QMApplicationAnalytics::logTimeSpentForModule(const std::string& module) {
  logTimeSpentForModule(module, KVAnalyticsEnvironmentCurrentTime());
}

// One time value serves both the session tracker and the active-seconds report, so the two agree.
// The report receives this object as the logger to use.
void QMApplicationAnalytics::logTimeSpentForModule(const std::string& module, double now) {
  analyticsDispatcher_->batchedLogger()->logTimeSpentWithTimeStamp(now);
  if (immediateActiveSeconds_) QMImmediateActiveSecondsReport(*immediateActiveSeconds_, module, *this, now);
}

// The cast drops the const of the shared object type, because the announcer takes listeners that
// it may change.
void QMApplicationAnalytics::addEventObserver(const platform::Id& observer) {
  announcer_.addListener(std::const_pointer_cast<platform::Object>(observer));
}

// Does nothing when a timer already exists, so repeated foreground notifications do not stack up
// timers. The block holds the object weakly, so a running timer does not keep it alive, and it
// fires on the main queue.
void QMApplicationAnalytics::startUploadTimer() {
  if (!periodicUploadEnabled_ || uploadTimer_) return;
  std::weak_ptr<QMApplicationAnalytics> weak = self_;
  uploadTimer_ = KVTimer::initWithBlock(
      [weak] {
        if (auto strong = weak.lock()) strong->uploadNow();
      },
      static_cast<double>(periodicUploadTimeInterval_), 0, 0, platform::dispatch::mainQueue(), true, 3);
  if (uploadTimer_) uploadTimer_->setSuspended(false);
}

// Clearing the pointer matters as much as suspending: startUploadTimer refuses to run while a
// timer is set.
void QMApplicationAnalytics::stopUploadTimer() {
  if (uploadTimer_) uploadTimer_->setSuspended(true);
  uploadTimer_ = nullptr;
}

void QMApplicationAnalytics::uploadNow() {
  uploadEvents();
  analyticsDispatcher_->noLatencyLogger()->uploadEventsIfNecessary();
}

void QMApplicationAnalytics::handleApplicationDidBecomeActive() {
  analyticsDispatcher_->batchedLogger()->beginSession(userID_, nullptr);
  analyticsDispatcher_->noLatencyLogger()->uploadEventsIfNecessary();
}

// The timer stops first so no periodic upload starts while the app is inactive, and the session is
// saved before the upload is requested. The adapter observes the same notification and also ends
// its session, so save can be reached twice for one resign.
void QMApplicationAnalytics::handleApplicationWillResignActive() {
  stopUploadTimer();
  analyticsDispatcher_->batchedLogger()->endSession();
  analyticsDispatcher_->batchedLogger()->uploadEvents();
  analyticsDispatcher_->noLatencyLogger()->uploadEventsIfNecessary();
}

void QMApplicationAnalytics::handleApplicationWillTerminate() { analyticsDispatcher_->batchedLogger()->endSession(); }

// Creates the timer again after handleApplicationWillResignActive removed it. While the timer is
// still running, only the foreground time changes.
void QMApplicationAnalytics::applicationWillEnterForegroundListener() {
  if (immediateActiveSeconds_) immediateActiveSeconds_->setLastForegroundTime(KVAnalyticsEnvironmentCurrentTime());
  startUploadTimer();
}

// Treated as entering the foreground and becoming active in one step: the foreground time, the
// timer and a new session.
void QMApplicationAnalytics::handleSharewellDidBecomeActive() {
  applicationWillEnterForegroundListener();
  analyticsDispatcher_->batchedLogger()->beginSession(userID_, nullptr);
}

void QMApplicationAnalytics::handleSharewellWillResignActive() { handleApplicationWillResignActive(); }

// Uploads now and begins a full interval afresh. If 100 of the 120 s had passed, the old timer
// would fire again 20 s after this upload; stopping and starting it makes the next one come 120 s
// later. The work runs on the main thread, where the timer fires too, so it does not overlap a
// tick.
void QMApplicationAnalytics::handleSharewellDidExposeExperiments() {
  auto work = [weak = self_] {
    auto strong = weak.lock();
    if (!strong) return;
    strong->stopUploadTimer();
    strong->uploadNow();
    strong->startUploadTimer();
  };
  if (platform::isMainThread()) {
    work();
  } else {
    platform::dispatch::mainQueue()->async(work);
  }
}

// The forwarding calls from here on use the batched logger only. In the objects built by
// QMApplicationAnalyticsForIdentity that is the same adapter as the no-latency logger.
void QMApplicationAnalytics::uploadEvents() { analyticsDispatcher_->batchedLogger()->uploadEvents(); }
void QMApplicationAnalytics::flush() { analyticsDispatcher_->batchedLogger()->flush(); }
void QMApplicationAnalytics::toggleState(unsigned state) { analyticsDispatcher_->batchedLogger()->toggleState(state); }
void QMApplicationAnalytics::suspendAnalyticsQueueWithDelay(double seconds) {
  analyticsDispatcher_->batchedLogger()->suspendAnalyticsQueueWithDelay(seconds);
}
void QMApplicationAnalytics::resumeAnalyticsQueue() { analyticsDispatcher_->batchedLogger()->resumeAnalyticsQueue(); }
void QMApplicationAnalytics::unsafelyPauseAnalyticsLogUploads() {
  analyticsDispatcher_->batchedLogger()->unsafelyPauseAnalyticsLogUploads();
}
void QMApplicationAnalytics::resumeAnalyticsLogUploads() { analyticsDispatcher_->batchedLogger()->resumeAnalyticsLogUploads(); }
void QMApplicationAnalytics::unsafelyPauseHealthCountersUploads() {
  analyticsDispatcher_->batchedLogger()->unsafelyPauseHealthCountersUploads();
}
void QMApplicationAnalytics::resumeHealthCountersUploads() {
  analyticsDispatcher_->batchedLogger()->resumeHealthCountersUploads();
}
void QMApplicationAnalytics::logCounter(const std::string& counterName) {
  analyticsDispatcher_->batchedLogger()->logCounter(counterName);
}
void QMApplicationAnalytics::logCounter(const std::string& counterName, double value) {
  analyticsDispatcher_->batchedLogger()->logCounter(counterName, value);
}
void QMApplicationAnalytics::logCounter(const std::string& counterName, double value, const std::string& eventName) {
  analyticsDispatcher_->batchedLogger()->logCounter(counterName, value, eventName);
}
uint64_t QMApplicationAnalytics::samplingRateForEvent(const std::string& name, const std::string& subEventName) const {
  return analyticsDispatcher_->batchedLogger()->samplingRateForEvent(name, subEventName);
}

// ---------------------------------------------------------------------------------------------
// Analytics by identity and the registry functions

std::shared_ptr<QMApplicationAnalytics> QMApplicationAnalyticsForIdentity(const KVAnalyticsUserIdentity& identity) {
  static auto* mutex = new platform::Mutex;
  static auto* map = new std::map<std::string, std::shared_ptr<QMApplicationAnalytics>>;
  const std::string key = KVAnalyticsSerializeUserIdentity(identity);
  platform::MutexLock lock(*mutex);
  auto& entry = (*map)[key];
  if (!entry) {
    auto adapter = QMAnalyticsUsingKVAnalyticsCoreLogger::make(identity);
    // One adapter fills both roles, so batched and immediate events differ only in the latency
    // they ask for, 300 s or 0.
    auto dispatcher = std::make_shared<QMAnalyticsDispatcher>(adapter, adapter, false);
    entry = QMApplicationAnalytics::make(identity.appUID.value_or("0"), dispatcher);
  }
  return entry;
}

platform::Id QMApplicationAnalyticsForIdentityObject(const platform::Id& identity) {
  KVAnalyticsUserIdentity record;
  if (auto object = platform::cast<KVAnalyticsUserIdentityObject>(identity)) {
    record = object->asStruct();
  } else {
    // Anything that is not an identity object falls back to the logged-in user instead of failing.
    record = KVAnalyticsLoggedInUserIdentity(std::nullopt);
  }
  return QMApplicationAnalyticsForIdentity(record);
}

namespace {

// The analytics object of a user key made afresh: configuration, identity, the object of that
// identity.
std::shared_ptr<QMApplicationAnalytics> makeSessionAnalytics(const std::shared_ptr<QMUserSession>& session,
                                                             const std::string& userKey) {
  std::shared_ptr<QMAnalyticsGenericConfiguration> configuration;
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x4FE68134);
  // A function index of -1 means the record names no function. Only the first record is looked at.
  if (!records.empty() && records.front().function != -1) {
    configuration = XPluginsInvokeFunctionIndex<QMAnalyticsGenericConfigurationFunction>(
        records.front().function, userKey, session ? session->launcherSet() : nullptr);
  }
  // Also reached when the plug-in function was called but returned null, so the code below can
  // rely on a configuration.
  if (!configuration) {
    configuration = std::make_shared<QMAnalyticsGenericConfiguration>(
        QMAnalyticsClientTokenProvider(), QMAnalyticsAppIDProvider(), QMAnalyticsDeviceIDProvider(), userKey, false, false);
  }

  KVAnalyticsUserIdentity identity;
  // The identity follows the configuration, not userKey. A plug-in that returns another user ID
  // therefore decides whose analytics object is returned.
  identity.appUID = configuration->userID();
  if (auto manager = session ? QMUserSessionAuthHeaderManager(session) : nullptr) {
    if (auto claim = manager->loggingClaimHeader()) identity.analyticsClaim = std::string(claim->view());
  }
  // A non-empty override replaces a claim taken from the session; an empty one leaves that claim
  // as it is.
  if (auto overridden = foundation::KVE2EFeatureOverride("ANALYTICS_CLAIM"); overridden && !overridden->utf8().empty()) {
    identity.analyticsClaim = overridden->utf8();
  }
  return QMApplicationAnalyticsForIdentity(identity);
}

}  // namespace

// A null session and a session without a key both map to "0", the uid of the logged-out user. The
// dependency map is asked by user key, with makeSessionAnalytics as the way to make a missing
// entry. That block refers to local variables, so it is valid only during this call.
std::shared_ptr<QMApplicationAnalytics> QMUserSessionAnalyticsLoggerInitializer(const std::shared_ptr<QMUserSession>& session) {
  std::string userKey = session ? session->pk() : std::string();
  if (userKey.empty()) userKey = "0";
  return platform::cast<QMApplicationAnalytics>(QMUserScopedAnalyticsDependencyMap::sharedInstance().loggerForUserPK(
      userKey, [&]() -> platform::Id { return makeSessionAnalytics(session, userKey); }));
}

// A null session gives null here, whereas the initializer itself would give the object for "0".
// The result is kept as a value of the session, so the initializer is there for the first request.
std::shared_ptr<QMApplicationAnalytics> QMUserSessionAnalyticsLoggerForSession(const std::shared_ptr<QMUserSession>& session) {
  if (!session) return nullptr;
  return session->valueWithInitializer<QMApplicationAnalytics>(&QMUserSessionAnalyticsLoggerInitializer);
}

// The logged-out user's object, made on the first call. That call also attaches it to the deferred
// logger, so events buffered there are replayed now and later ones go straight through. This all
// happens inside the initialisation of a static, so nothing reached from it may call this function
// again.
platform::Id QMApplicationAnalyticsShared() {
  static const auto* shared = new std::shared_ptr<QMApplicationAnalytics>([] {
    KVAnalyticsUserIdentity loggedOut;
    loggedOut.appUID = "0";
    auto analytics = QMApplicationAnalyticsForIdentity(loggedOut);
    QMAnalyticsDeferredLoggerAttach(*QMAnalyticsDeferredLogger::shared(), analytics);
    QMAnalyticsNetworkConfiguratorSetFamilyDeviceIDLogBlock(QMAnalyticsModuleLogBlock(analytics));
    return analytics;
  }());
  return *shared;
}

// The block holds the logger weakly, so whoever stores it does not keep the logger alive. Calls
// after the logger is gone are dropped, as are those with an empty name or a null payload. An
// empty but non-null payload is still logged.
std::function<void(const std::string&, const platform::Ref<platform::Dictionary>&)> QMAnalyticsModuleLogBlock(
    std::weak_ptr<QMAnalyticsLoggerBatched> logger) {
  return [logger = std::move(logger)](const std::string& name, const platform::Ref<platform::Dictionary>& payload) {
    if (name.empty() || !payload) return;
    auto target = logger.lock();
    if (!target) return;
    auto event = QMAnalyticsEventMake(name, std::string("qmanalytics"));
    event->addEntriesFromDictionary(payload);
    target->logEvent(event);
  };
}

// Three registry entries return the same object; callers differ only in which of its interfaces
// they use.
platform::Id QMApplicationAnalyticsSharedLogger() { return QMApplicationAnalyticsShared(); }
platform::Id QMApplicationAnalyticsSharedStructuredLogger() { return QMApplicationAnalyticsShared(); }
platform::Id QMApplicationAnalyticsSharedShimLogger() { return QMApplicationAnalyticsShared(); }
