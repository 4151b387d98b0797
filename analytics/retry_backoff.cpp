// The retry schedule of failed uploads; contract in retry_backoff.h.
#include "analytics/retry_backoff.h"

#include <algorithm>

std::optional<double> KVAnalyticsRetryBackoff::nextDelay(double minimumLatency) {
  const double delay = backoff_ * std::max(minimumLatency, 10.0);
  if (delay >= 600) return std::nullopt;
  backoff_ *= 2;
  return delay;
}
