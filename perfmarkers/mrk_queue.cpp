// The marker queue.
#include "perfmarkers/mrk_queue.h"

namespace halvern::perflogger::internal {

platform::dispatch::QueuePtr createPerfLoggerQueue() {
  return platform::dispatch::Queue::createSerial(kPerfLoggerQueueLabel);
}

}  // namespace halvern::perflogger::internal
