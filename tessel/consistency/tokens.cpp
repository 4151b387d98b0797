// Subscription tokens (tokens.h).
#include "tessel/consistency/tokens.h"

namespace tessel::data {

// Locks the handle's weak reference, so the subscriber stays alive while its cancel runs.
void ConsistencyUpdateToken::cancel() {
  if (!handle_) return;
  if (std::shared_ptr<internal::Subscriber> subscriber = handle_->subscriber.lock()) subscriber->cancel();
}

}  // namespace tessel::data
