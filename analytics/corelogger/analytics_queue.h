// The machinery around the core logger: the analytics queue's set-up with its start-up hold and
// timed suspensions, the event scheduler that turns "upload in n seconds" requests into calls of
// each upload context's upload function, and the upload pause switch.
//
// The queue itself is the store's `KVAnalyticsSharedQueue` ("com.halvern.analytics"); the core
// logger prepares it once (`KVAnalyticsPrepareSharedQueue`): its quality of service and target,
// and the hold of the first seconds of the process, during which logged events wait on it. Store
// tools that never make a core logger use the queue without that hold.
#pragma once

#include <functional>
#include <string>

#include "platform/dispatch/queue.h"

/// The upload context of the core logger.
inline constexpr const char* kKVAnalyticsCoreLoggerContext = "KVAnalyticsCoreLoggerContext";
/// The start-up hold when socket 0x319B945D has no record (seconds).
inline constexpr double kKVAnalyticsDefaultStartupDelay = 10.0;

/// The analytics queue, prepared once: background quality of service on the background global
/// queue, or the default class on the default global queue when the settings ask for a
/// high-priority queue (or the debug session for real-time upload); then suspended for the
/// start-up delay (socket 0x319B945D's seconds, else 10 s). Later calls just return the queue.
const platform::dispatch::QueuePtr& KVAnalyticsPrepareSharedQueue(bool highPriority);
/// Whether the queue has been prepared as high priority (false before it is prepared).
[[nodiscard]] bool KVAnalyticsSharedQueueIsHighPriority();

/// Timed suspension of the analytics queue. A delay of 0 (or less) suspends nothing. A
/// suspension asked while another one holds the queue is counted and honoured after it (the queue
/// stays held for its full time then), so no request is lost. A timed resume posted on the
/// high-priority global queue ends its own suspension only.
void KVAnalyticsSuspendAnalyticsQueue(double seconds);
/// Ends the current suspension now (a counted one waiting behind it then starts); nothing when the
/// queue is not held. The first resume marks start-up as completed.
void KVAnalyticsResumeAnalyticsQueue();
/// True while a timed suspension holds the queue (`suspendedForStartup`).
[[nodiscard]] bool KVAnalyticsAnalyticsQueueSuspended();
/// True once the queue was resumed at least once (`startupCompleted`).
[[nodiscard]] bool KVAnalyticsStartupCompleted();
/// Suspensions asked while another held the queue and not yet honoured.
[[nodiscard]] size_t KVAnalyticsPendingSuspensions();
/// Tests: puts the queue back as a process that has just prepared it finds it: start-up not
/// completed, no waiting suspension, and, once prepared, held for the start-up delay again.
/// Before the first preparation it changes nothing but those flags (preparing holds the queue).
void KVAnalyticsRestartStartupHoldForTesting();

/// The event scheduler's serial queue "com.halvern.analytics.context.eventSchedulerQueue".
[[nodiscard]] const platform::dispatch::QueuePtr& KVAnalyticsEventSchedulerQueue();
/// Registers (or replaces) an upload context; its pending delay starts at "none". Asynchronous,
/// on the scheduler queue.
void KVAnalyticsRegisterUploadContext(const std::string& name, platform::dispatch::QueuePtr target,
                                      std::function<void()> upload);
/// Removes a context (asynchronously, on the scheduler queue).
void KVAnalyticsRemoveUploadContext(const std::string& name);
/// Schedules the context's upload after `delaySeconds`: false (nothing done) for a negative
/// delay. On the scheduler queue: an unknown context does nothing; 0 runs the upload on the
/// context's target queue at once; a positive delay is taken when nothing is pending or when it is
/// shorter than the pending one, and then fires once after that delay. Triggers are never
/// cancelled: a shorter request adds a second trigger, and both fire.
bool KVAnalyticsScheduleUpload(const std::string& contextName, double delaySeconds);

/// `unsafelyPauseAnalyticsLogUploads`: on the analytics queue (re-posted there when called
/// elsewhere), when not paused: pauses uploads and schedules the automatic resume after
/// `pauseSeconds` on the analytics queue.
void KVAnalyticsPauseUploads(double pauseSeconds);
/// `resumeAnalyticsLogUploads`: on the analytics queue, when paused: clears the pause and, when an
/// upload was requested meanwhile, runs the purge-and-trigger step at once.
void KVAnalyticsResumeUploads();
