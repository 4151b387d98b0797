// The core logger's re-logging of what app extensions stored, through the extension-event source
// of socket 0x52E8164D (analytics/core_settings.h).
#include <memory>

#include "analytics/corelogger/analytics_queue.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/event_store_factory.h"
#include "analytics/store/persistent_store_provider.h"
#include "analytics/store/unified_event_store.h"
#include "platform/formats/json.h"
#include "registry/socket_records.h"

using platform::Ref;

namespace {
constexpr double kRelogRequestedLatency = 10.0;
}  // namespace

namespace {

// Re-logs one pass of the source's batches; answers the number of events handed to the logger.
size_t relogOnce(KVAnalyticsCoreLogger& logger) {
  // The source reads the legacy SQLite stores older extensions left with the store this logger links.
  KVAnalyticsInstallLegacyStoreOpener(&KVAnalyticsOpenPersistentStore);
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x52E8164D);
  if (records.empty() || records.front().function == -1) return 0;
  auto batches = XPluginsInvokeFunctionIndex<KVAnalyticsExtensionEventSourceFunction>(records.front().function);
  size_t count = 0;
  for (const auto& entry : batches) {
    for (const Ref<KVAnalyticsEvent>& event : entry.batch->events()) {
      KVStructuredLogEventMetadata metadata;
      metadata.timestamp = event->metadata().timestamp;
      metadata.eventTag = event->metadata().eventTag;
      metadata.appliedSampleRate = event->metadata().appliedSampleRate;
      metadata.privacyContext = event->metadata().privacyContext;
      metadata.requestedLatency = kRelogRequestedLatency;
      metadata.serializedIdentities = entry.batch->metadata().serializedIdentities;
      Ref<platform::Dictionary> payload;
      if (auto text = platform::cast<platform::String>(event->serializedEventPayloadString())) {
        payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text->utf8()));
      } else {
        payload = platform::cast<platform::Dictionary>(event->serializedEventPayloadString());
      }
      logger.logEvent(event->eventName(), payload, metadata);
      ++count;
    }
  }
  if (!batches.empty()) {
    // Behind the re-logged events on the analytics queue: once they are committed, the
    // extensions' copies go.
    KVAnalyticsSharedQueue()->async([batches = std::move(batches)] {
      KVAnalyticsUnifiedStoreCommit();
      for (const auto& entry : batches) entry.release();
    });
  }
  return count;
}

}  // namespace

void KVAnalyticsRelogExtensionEvents(KVAnalyticsCoreLogger& logger) { (void)relogOnce(logger); }

size_t KVAnalyticsRelogAllExtensionEvents(KVAnalyticsCoreLogger& logger, size_t maxPasses) {
  size_t total = 0;
  for (size_t pass = 0; pass < maxPasses; ++pass) {
    size_t n = 0;
    KVAnalyticsSharedQueue()->sync([&] { n = relogOnce(logger); });
    if (n == 0) break;
    total += n;
    // The releases of this pass run before the next pass reads the stores again.
    KVAnalyticsSharedQueue()->sync([] {});
  }
  return total;
}

void KVAnalyticsCoreLogger::processExtensionEvents() {
  if (!KVAnalyticsCoreSettings()->enableProcessingExtensionEvents) return;
  auto self = self_.lock();
  KVAnalyticsSharedQueue()->async([self] { KVAnalyticsRelogExtensionEvents(*self); });
}
