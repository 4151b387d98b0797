// `QMServerPushStateHandler`: the state of the server push phase, recorded as crash annotations
// so that a crash report tells which phase the process was in. Its annotations are written on a
// private serial queue; a handler gone before that queue runs writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

class QMServerPushStateHandler final : public std::enable_shared_from_this<QMServerPushStateHandler> {
 public:
  /// A handler with both request counters and the time of the last C1 push at -1 and the phase
  /// "init"; its four annotations ("request_since_last_C1", "request_since_last_canary",
  /// "time_of_last_C1", "qm_push_phase") are then written on its queue.
  /// `target` (tests) is the queue the private queue runs its work on; a global queue by default.
  [[nodiscard]] static std::shared_ptr<QMServerPushStateHandler> make(platform::dispatch::QueuePtr target = nullptr);

  [[nodiscard]] int64_t requestsSinceLastC1() const { return requestsSinceLastC1_; }
  [[nodiscard]] int64_t requestsSinceLastCanary() const { return requestsSinceLastCanary_; }
  [[nodiscard]] const platform::dispatch::QueuePtr& queue() const { return queue_; }

  explicit QMServerPushStateHandler(platform::dispatch::QueuePtr target = nullptr);

 private:
  int64_t requestsSinceLastC1_ = -1;
  int64_t requestsSinceLastCanary_ = -1;
  platform::dispatch::QueuePtr queue_;
  platform::Ref<platform::Number> timeOfLastC1Push_ = platform::num(-1);  // written as its description
  [[maybe_unused]] int64_t currentPushPhase_ = 0;  // part of the handler's state; only the string is annotated
  std::string currentPushPhaseString_ = "init";
};
