// Debug entries of the analytics log queue; contract in log_queue_debug_entry.h.
#include "analytics/app/log_queue_debug_entry.h"

#include "analytics/corelogger/analytics_queue.h"

bool QMAnalyticsLogQueueResumed() { return KVAnalyticsStartupCompleted(); }

// The closure shares ownership of the event, so the name can still be read when the builder runs
// much later; a null event gives an empty message.
std::function<QMAnalyticsLogQueueDebugEntry()> QMAnalyticsQueuedStartupEntryBuilder(platform::Ref<QMAnalyticsEvent> event) {
  return [event = std::move(event)] {
    return QMAnalyticsLogQueueDebugEntry{event ? event->name() : std::string(), "Queued Startup event",
                                         platform::Dictionary::make(), !QMAnalyticsLogQueueResumed()};
  };
}
