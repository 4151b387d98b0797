// `KVTimeMachine`: the clock that periodic fetches measure their intervals on, and the process's
// time source (`KVTimeMachineProvider`). It reads the platform's clocks, so a test's virtual clock
// drives it.
#pragma once

#include <memory>

class KVTimeMachine {
 public:
  virtual ~KVTimeMachine() = default;
  /// The process-wide instance, made on first use and never freed.
  [[nodiscard]] static std::shared_ptr<KVTimeMachine> sharedInstance();
  /// Seconds since 1970.
  [[nodiscard]] virtual double currentUnixTime() const;
  /// Seconds of the media (monotonic) clock.
  [[nodiscard]] virtual double currentMediaTime() const;
};
