// `KVTimeMachine`: the clock that periodic fetches measure their intervals on. It reads the
// platform's wall clock, so a test's virtual clock drives it.
#pragma once

#include <memory>

class KVTimeMachine {
 public:
  virtual ~KVTimeMachine() = default;
  /// The process-wide instance, made on first use and never freed.
  [[nodiscard]] static std::shared_ptr<KVTimeMachine> sharedInstance();
  /// Seconds since 1970.
  [[nodiscard]] virtual double currentUnixTime() const;
};
