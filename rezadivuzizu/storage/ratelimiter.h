// The rate limiter behind consistency logging: a unit may do its rate-limited work at most once
// per period per device, and looks at its file on about one start in (period / 3 days).
//
// Rate-limiter file: the decimal text of a time in whole seconds since 1970 (optional leading
// "-", no "+", no spaces, no line end), nothing else. It holds the time of the last allowed
// check or, right after creation, a random time within the last period, so a new device waits
// up to one period for its first allowed check. The file is replaced by writing a temporary file
// beside it and renaming it over, so a reader never sees half a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rezadivuzizu {

class KVRezadiVuzizuErrorLogger;

class KVRezadiVuzizuRatelimiter {
 public:
  /// Times before this are taken for a truncated file.
  static constexpr int64_t kEarliestTimestamp = 1450000000;
  static constexpr int64_t kMinimumPeriod = 86400;        ///< one day
  static constexpr int64_t kSamplingPeriodUnit = 259200;  ///< three days

  /// `logger` (may be null) hears every failure of `check`.
  explicit KVRezadiVuzizuRatelimiter(std::shared_ptr<KVRezadiVuzizuErrorLogger> logger);
  virtual ~KVRezadiVuzizuRatelimiter();

  /// True when the caller may do its work now, and the file at `path` then holds the current
  /// time. False for a period under a day; when the file is missing (it is created with a random
  /// time in the last period); when the one-in-(period / 3 days) sampling fails (periods of 3
  /// days or more); when the file cannot be read; when its time is before kEarliestTimestamp or
  /// in the future (the file is reset to now); and while the period since the stored time has not
  /// passed. Never throws.
  [[nodiscard]] virtual bool check(const std::string& path, int64_t periodSeconds);
  /// True with probability 1/n (always for n of 0 or 1), from one process-wide generator.
  [[nodiscard]] virtual bool sampleOneIn(uint32_t n);

  /// The whole text as a signed decimal 64-bit number; -1 for anything else or on overflow.
  [[nodiscard]] static int64_t parseTimestamp(const std::string& text);

 protected:
  /// Seconds since 1970 now; tests move it.
  [[nodiscard]] virtual int64_t now() const;

 private:
  /// Writes the decimal text of `time`; on failure reports `what` + the system's text.
  bool writeTimestamp(const std::string& path, int64_t time, const char* what);

  std::shared_ptr<KVRezadiVuzizuErrorLogger> logger_;
};

}  // namespace rezadivuzizu
