// Shared-logger access, the interface's default bodies and the free functions.
#include "perfmarkers/mrk.h"


#include "perfmarkers/mrk_factory.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"

namespace halvern::perflogger {

namespace {

// Chooses the process-wide marker logger and routes the free functions to it. A lookup returns the
// installed logger if there is one, the empty logger while the shared logger is being set up, and
// the factory's otherwise. Most default method bodies reduce shorthand calls to the pure virtual
// ones, so a logger that implements those gets the shorthands too. The mutex guards the installed
// pointer alone.
platform::Mutex gLoggerMutex;
// The logger installed in place of the factory's; never destroyed, since markers may still be logged while the process exits.
std::shared_ptr<MRKBase>& installed() KV_REQUIRES(gLoggerMutex) {
  static auto* logger = new std::shared_ptr<MRKBase>();
  return *logger;
}

}  // namespace

int64_t MRKBase::currentMonotonicTimestamp() { return platform::markerMillis(); }

bool MRKBase::markerStart(int32_t markerId, int32_t instanceKey, int64_t timestamp) {
  return markerStartWithAutoEnd(markerId, 1, instanceKey, timestamp);
}

void MRKBase::markerAnnotateWithBlock(int32_t markerId, int32_t instanceKey, const MRKAnnotationsBlock& block) {
  // Testing for an active marker first spares running the block when its result would be dropped.
  if (!block || !isMarkerActive(markerId, instanceKey)) return;
  for (auto& a : block()) markerAnnotate(markerId, a.key, std::move(a.value), instanceKey);
}

void MRKBase::markerPoint(int32_t markerId, std::string_view name, int32_t level, int32_t instanceKey,
                          int64_t timestamp) {
  markerPointWithAnnotations(markerId, name, {}, level, 0, instanceKey, timestamp);
}

void MRKBase::logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                              MRKAnnotations annotations) {
  logInstantEvent(markerId, typeName, level, 2, std::move(annotations));
}

void MRKBase::logInstantEventWithBlock(int32_t markerId, const std::string& typeName, int32_t level,
                                       const MRKAnnotationsBlock& block) {
  // There is no active-marker test here, so a non-null block runs on each call; a null one gives
  // an event without annotations.
  logInstantEvent(markerId, typeName, level, 2, block ? block() : MRKAnnotations{});
}

std::shared_ptr<MRKBase> mrkEmptyLogger() {
  static const auto* empty = new std::shared_ptr<MRKBase>(std::make_shared<MRKBaseEmpty>());
  return *empty;
}

// The lock is released before the factory is called, so code that runs there can look up the
// shared logger without blocking on this mutex. The returned shared_ptr keeps its logger alive for
// the caller even if another is installed meanwhile. The selector has no effect on an installed
// logger.
std::shared_ptr<MRKBase> mrkSharedLogger(int64_t loggerSelector) {
  {
    platform::MutexLock lock(gLoggerMutex);
    if (installed()) return installed();
  }
  // Markers logged while this thread makes the factory or the engine would wait for themselves.
  if (mrkIsSettingUpSharedLogger()) return mrkEmptyLogger();
  return mrkLoggerFactory()->getLogger(loggerSelector);
}

void mrkInstallSharedLogger(std::shared_ptr<MRKBase> logger) {
  platform::MutexLock lock(gLoggerMutex);
  installed() = std::move(logger);
}

}  // namespace halvern::perflogger

using halvern::perflogger::mrkSharedLogger;

bool mrkMarkerStartOnSharedLogger(int64_t loggerSelector, int32_t markerId, int32_t instanceKey) {
  return mrkSharedLogger(loggerSelector)->markerStart(markerId, instanceKey, -1);
}

bool mrkMarkerStart(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, int64_t timestamp, int autoEnd) {
  // Any nonzero flag is passed on as 1, so 5 and 1 mean the same to the logger.
  return mrkSharedLogger(loggerSelector)->markerStartWithAutoEnd(markerId, autoEnd != 0 ? 1 : 0, instanceKey, timestamp);
}

void mrkMarkerEndOnSharedLogger(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, int16_t actionId) {
  mrkSharedLogger(loggerSelector)->markerEnd(markerId, actionId, instanceKey, -1);
}

void mrkMarkerEndWithArguments(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, int16_t actionId,
                               int64_t timestamp) {
  mrkSharedLogger(loggerSelector)->markerEnd(markerId, actionId, instanceKey, timestamp);
}

void mrkMarkerPointWithAnnotations(int64_t loggerSelector, int32_t markerId, int32_t instanceKey, const char* name,
                                   int32_t level, int64_t timestamp, const MRKAnnotationAdderBlock& block) {
  // Checked first, because building a string_view from a null pointer is undefined.
  if (!name) return;
  if (!mrkSharedLogger(loggerSelector)->isMarkerActive(markerId, instanceKey)) return;
  auto annotations = halvern::perflogger::mrkCollectAnnotations(block);
  mrkSharedLogger(loggerSelector)
      ->markerPointWithAnnotations(markerId, std::string_view(name), std::move(annotations), level, 0, instanceKey,
                                   timestamp);
}

void mrkMarkerPointByName(int64_t loggerSelector, int32_t markerId, const char* name, int32_t level,
                          const MRKAnnotationAdderBlock& block) {
  if (!name) return;
  // The lambda holds its own copy of the block and collects when the logger calls it. It is
  // non-null even around a null block, for which mrkCollectAnnotations returns an empty list.
  mrkSharedLogger(loggerSelector)->logInstantEventWithBlock(markerId, name, level, [block] {
    return halvern::perflogger::mrkCollectAnnotations(block);
  });
}

void mrkMarkerAnnotateWithBlock(int64_t loggerSelector, int32_t markerId, int32_t instanceKey,
                                const MRKAnnotationAdderBlock& block) {
  // The wrapper below is non-null whatever it holds, so the logger's own null test could not catch
  // this case.
  if (!block) return;
  mrkSharedLogger(loggerSelector)->markerAnnotateWithBlock(markerId, instanceKey, [block] {
    return halvern::perflogger::mrkCollectAnnotations(block);
  });
}
