// The fetch clock; contract in time_machine.h.
#include "foundation/time_machine.h"

#include "platform/dispatch/clock.h"

std::shared_ptr<KVTimeMachine> KVTimeMachine::sharedInstance() {
  // The heap-held pointer is never deleted, so code running during static destruction can still
  // use the clock.
  static auto* shared = new std::shared_ptr<KVTimeMachine>(std::make_shared<KVTimeMachine>());
  return *shared;
}

double KVTimeMachine::currentUnixTime() const { return platform::wallSeconds(); }
