// Memory points on marker 0x352094: each point's data block reads the process's memory figures
// when the marker logger takes the point.
#include "notificationservice/memory_perf_logger.h"

#include "perfmarkers/mrk.h"
#include "platform/dispatch/memory_figures.h"

namespace {

constexpr int64_t kSharedLogger = kMRKSharedLoggerSelector;
constexpr int32_t kInstanceKey = 0;

void addDictionaryEntries(const MRKAnnotationAdder& add, const platform::Ref<platform::Dictionary>& data) {
  if (!data) return;
  data->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    // Marker annotations are keyed by text; other keys have no name to give.
    if (auto text = platform::cast<platform::String>(key)) add(text->utf8().c_str(), value);
  });
}

}  // namespace

void KoruPushmendMemoryPerfLogger::markStart() {
  mrkMarkerStartOnSharedLogger(kSharedLogger, kMarkerId, kInstanceKey);
}

void KoruPushmendMemoryPerfLogger::markEndWithAction(int16_t action) {
  mrkMarkerEndOnSharedLogger(kSharedLogger, kMarkerId, kInstanceKey, action);
}

void KoruPushmendMemoryPerfLogger::logPoint(const std::string& name,
                                            const platform::Ref<platform::Dictionary>& data) {
  const int64_t now = halvern::perflogger::mrkSharedLogger(kSharedLogger)->currentMonotonicTimestamp();
  mrkMarkerPointWithAnnotations(kSharedLogger, kMarkerId, kInstanceKey, name.c_str(), kPointLevel, now,
                                [data](const MRKAnnotationAdder& add) {
                                  const platform::MemoryFigures figures =
                                      platform::memoryFigures();
                                  add("dirty_mem_b", platform::num(static_cast<unsigned long long>(figures.footprintBytes)));
                                  add("remaining_memory_b",
                                      platform::num(static_cast<unsigned long long>(figures.remainingBytes)));
                                  add("compressed_mem_b",
                                      platform::num(static_cast<unsigned long long>(figures.compressedBytes)));
                                  addDictionaryEntries(add, data);
                                });
}

void KoruPushmendMemoryPerfLogger::logPointStart(const std::string& name,
                                                 const platform::Ref<platform::Dictionary>& data) {
  logPoint(name + "_start", data);
}

void KoruPushmendMemoryPerfLogger::logPointEnd(const std::string& name, const platform::Ref<platform::Dictionary>& data) {
  logPoint(name + "_end", data);
}

std::string KoruPushmendMemoryPerfLogger::_contentMutatorPointName(const char* identifier) {
  return std::string("content_mutator_") + (identifier ? identifier : "(null)");
}

void KoruPushmendMemoryPerfLogger::logContentMutatorPointStart(const char* identifier,
                                                               const platform::Ref<platform::Dictionary>& data) {
  logPointStart(_contentMutatorPointName(identifier), data);
}

void KoruPushmendMemoryPerfLogger::logContentMutatorPointEnd(const char* identifier,
                                                             const platform::Ref<platform::Dictionary>& data) {
  logPointEnd(_contentMutatorPointName(identifier), data);
}

void KoruPushmendMemoryPerfLogger::logInitPoint() { logPoint("init", nullptr); }

void KoruPushmendMemoryPerfLogger::logInitializePluginsPoint() { logPoint("initialize_plugins", nullptr); }

void KoruPushmendMemoryPerfLogger::logTimeWillExpirePoint() { logPoint("time_will_expire", nullptr); }

void KoruPushmendMemoryPerfLogger::logDidReceiveNotificationRequestPointWithPNID(const std::string& /*pnid*/) {
  logPoint("did_receive_notification_request", nullptr);
}

void KoruPushmendMemoryPerfLogger::logContentCompleteWithExpired(bool expired) {
  logPoint("content_complete", nullptr);
  markEndWithAction(expired ? 3 : 2);
}

void KoruPushmendMemoryPerfLogger::annotateWithData(const platform::Ref<platform::Dictionary>& data) {
  // Nothing to annotate; the marker logger ignores a null block.
  if (!data) return;
  mrkMarkerAnnotateWithBlock(kSharedLogger, kMarkerId, kInstanceKey,
                             [data](const MRKAnnotationAdder& add) { addDictionaryEntries(add, data); });
}
