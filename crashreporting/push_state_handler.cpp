// Push-state handler; contract in push_state_handler.h.
#include "crashreporting/push_state_handler.h"

#include "analytics/crash_annotation_broadcaster.h"

// Constructing a handler directly writes no annotations; `make` queues them.
QMServerPushStateHandler::QMServerPushStateHandler(platform::dispatch::QueuePtr target)
    : queue_(platform::dispatch::Queue::createSerial("com.halvern.exceptionhandler.pushstate", std::move(target))) {}

std::shared_ptr<QMServerPushStateHandler> QMServerPushStateHandler::make(platform::dispatch::QueuePtr target) {
  auto handler = std::make_shared<QMServerPushStateHandler>(std::move(target));
  // A weak reference needs an owning shared_ptr, which does not exist yet inside the constructor,
  // so the first write is queued here.
  std::weak_ptr<QMServerPushStateHandler> weak = handler;
  handler->queue_->async([weak] {
    // The locked pointer keeps the handler alive until all four annotations are written.
    auto self = weak.lock();
    if (!self) return;
    // An untouched counter of -1 is written as the text "-1".
    KVCrashAnnotationBroadcast("request_since_last_C1", std::to_string(self->requestsSinceLastC1_), 1);
    KVCrashAnnotationBroadcast("request_since_last_canary", std::to_string(self->requestsSinceLastCanary_), 1);
    KVCrashAnnotationBroadcast("time_of_last_C1", self->timeOfLastC1Push_->description(), 1);
    KVCrashAnnotationBroadcast("qm_push_phase", self->currentPushPhaseString_, 1);
  });
  return handler;
}
