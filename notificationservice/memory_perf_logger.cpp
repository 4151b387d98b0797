// Memory points on marker 0x352094: each point's data block reads the process's memory figures
// when the marker logger takes the point.
#include "notificationservice/memory_perf_logger.h"

#include "perfmarkers/mrk.h"
#include "perfmarkers/mrk_memory_annotations.h"

namespace {

// Start, points, annotations and end all go to the same shared logger, marker id and instance key,
// which is what ties them to one measurement. A change to the selector or the key has to reach
// every call here.
constexpr int64_t kSharedLogger = kMRKSharedLoggerSelector;
constexpr int32_t kInstanceKey = 0;

}  // namespace

// No other method here calls this, not even `logInitPoint`, so the caller has to start the marker
// itself.
void KoruPushmendMemoryPerfLogger::markStart() {
  mrkMarkerStartOnSharedLogger(kSharedLogger, kMarkerId, kInstanceKey);
}

void KoruPushmendMemoryPerfLogger::markEndWithAction(int16_t action) {
  mrkMarkerEndOnSharedLogger(kSharedLogger, kMarkerId, kInstanceKey, action);
}

void KoruPushmendMemoryPerfLogger::logPoint(const std::string& name,
                                            const platform::Ref<platform::Dictionary>& data) {
  // Read before the annotation block is built, so the point carries the time of this call and not
  // a later one.
  const int64_t now = halvern::perflogger::mrkSharedLogger(kSharedLogger)->currentMonotonicTimestamp();
  // `data` may be null here: the fixed-name points below pass none. The name pointer is good only
  // until this call returns when it comes from a temporary, as in `logPointStart`.
  mrkMarkerPointWithAnnotations(kSharedLogger, kMarkerId, kInstanceKey, name.c_str(), kPointLevel, now,
                                halvern::perflogger::mrkMemoryPointAnnotationsBlock(data));
}

void KoruPushmendMemoryPerfLogger::logPointStart(const std::string& name,
                                                 const platform::Ref<platform::Dictionary>& data) {
  logPoint(name + "_start", data);
}

void KoruPushmendMemoryPerfLogger::logPointEnd(const std::string& name, const platform::Ref<platform::Dictionary>& data) {
  logPoint(name + "_end", data);
}

std::string KoruPushmendMemoryPerfLogger::_contentMutatorPointName(const char* identifier) {
  // A null identifier gets a placeholder because appending a null pointer to a string is
  // undefined. Identifier "badge" gives "content_mutator_badge", recorded as
  // "content_mutator_badge_start" and "content_mutator_badge_end".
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

// The id is ignored and does not reach the marker.
void KoruPushmendMemoryPerfLogger::logDidReceiveNotificationRequestPointWithPNID(const std::string& /*pnid*/) {
  logPoint("did_receive_notification_request", nullptr);
}

void KoruPushmendMemoryPerfLogger::logContentCompleteWithExpired(bool expired) {
  // The point must come before the end, while the marker is still open.
  logPoint("content_complete", nullptr);
  // Action 3 when expired, otherwise 2.
  markEndWithAction(expired ? 3 : 2);
}

void KoruPushmendMemoryPerfLogger::annotateWithData(const platform::Ref<platform::Dictionary>& data) {
  // Nothing to annotate; the marker logger ignores a null block.
  if (!data) return;
  mrkMarkerAnnotateWithBlock(kSharedLogger, kMarkerId, kInstanceKey,
                             halvern::perflogger::mrkDictionaryAnnotationsBlock(data));
}
