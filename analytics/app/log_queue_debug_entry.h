// The debug entries of the analytics log queue, and the builder of the entry that says a start-up
// event was queued. The log queue's debug logging calls a builder only when it writes an entry.
#pragma once

#include <functional>
#include <string>

#include "analytics/qm_analytics_event.h"
#include "platform/objects/object.h"

/// `QMAnalyticsLogQueueDebugEntry`.
struct QMAnalyticsLogQueueDebugEntry {
  std::string message;
  std::string category;
  platform::Ref<platform::Dictionary> annotations;
  bool queued = false;
};

/// `QMAnalyticsLogQueueResumed`: whether the start-up log queue (the analytics queue) has been
/// resumed, read under the mutex that guards it.
[[nodiscard]] bool QMAnalyticsLogQueueResumed();

/// The builder of the queued start-up entry of `event`: {the event's name, "Queued Startup
/// event", no annotations, queued while the log queue has not been resumed (read when the entry
/// is built)}.
[[nodiscard]] std::function<QMAnalyticsLogQueueDebugEntry()> QMAnalyticsQueuedStartupEntryBuilder(
    platform::Ref<QMAnalyticsEvent> event);
