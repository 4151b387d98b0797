// The retry schedule of failed analytics uploads, shared by the unified store's upload cycle and
// the extension logger's flush: delay = backoff x max(minimum latency, 10 s), the backoff doubling
// with each scheduled retry (from 1), nothing scheduled from 600 s on (the upload then waits for
// the next regular trigger), and back to 1 after an accepted upload.
#pragma once

#include <optional>

/// Not locked: each owner uses its own on its serial queue.
class KVAnalyticsRetryBackoff {
 public:
  /// The delay of the next retry in seconds, doubling the backoff; nullopt (and the backoff left
  /// as it is) once the delay would reach 600 s.
  [[nodiscard]] std::optional<double> nextDelay(double minimumLatency);
  /// After an accepted upload: the next failure waits the shortest delay again.
  void reset() { backoff_ = 1; }

 private:
  double backoff_ = 1;
};
