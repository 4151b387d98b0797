// Dates as integer seconds, milliseconds and microseconds since 1970 (the timestamps of server
// payloads and logs), and `QMDate`, the immutable microsecond date that model objects store.
// Coercion of loosely typed JSON numbers is in json_value_coercion.h.
//
// Every conversion is defined for every input: a NaN date gives 0, dates beyond the int64
// range of the unit saturate at INT64_MIN / INT64_MAX.
#pragma once

#include <cstdint>
#include <atomic>
#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

namespace foundation {

// --- Dates from integer timestamps (`NSDate(Timestamp)`) -------------------------------------
// Milliseconds and microseconds are split into whole seconds (truncating toward zero) and the
// remainder before conversion, so large timestamps keep their sub-second part.

[[nodiscard]] platform::Ref<platform::Date> dateWithSecondsSince1970(int64_t seconds);
[[nodiscard]] platform::Ref<platform::Date> dateWithMillisecondsSince1970(int64_t milliseconds);
[[nodiscard]] platform::Ref<platform::Date> dateWithMicrosecondsSince1970(int64_t microseconds);

[[nodiscard]] platform::Ref<platform::Date> dateByAddingSeconds(const platform::Date& date,
                                                                int64_t seconds);
[[nodiscard]] platform::Ref<platform::Date> dateByAddingMilliseconds(const platform::Date& date,
                                                                     int64_t milliseconds);
[[nodiscard]] platform::Ref<platform::Date> dateByAddingMicroseconds(const platform::Date& date,
                                                                     int64_t microseconds);

// --- Integer timestamps of a date --------------------------------------------------------------

[[nodiscard]] int64_t secondsSince1970Floored(const platform::Date& date);
/// Halves round away from zero.
[[nodiscard]] int64_t secondsSince1970Rounded(const platform::Date& date);
[[nodiscard]] int64_t secondsSince1970Ceiled(const platform::Date& date);
/// The floored seconds.
[[nodiscard]] int64_t secondsSince1970(const platform::Date& date);
/// Whole seconds (truncated) × 1000 plus the rounded fraction (halves away from zero).
[[nodiscard]] int64_t millisecondsSince1970(const platform::Date& date);
/// Whole seconds (truncated) × 1,000,000 plus the rounded fraction.
[[nodiscard]] int64_t microsecondsSince1970(const platform::Date& date);

// --- QMDate ----------------------------------------------------------------------------------

/// An immutable point in time in microseconds since 1970-01-01 00:00:00 UTC. Equality and hash
/// go through `date()`, which has millisecond precision: two values in the same millisecond are
/// equal. Archives hold one entry, "microseconds" (an int64 Number).
class QMDate final : public platform::Object, public platform::Coding {
 public:
  static constexpr const char* kMicrosecondsKey = "microseconds";

  [[nodiscard]] static platform::Ref<QMDate> withMicroseconds(int64_t microseconds);
  /// Millisecond precision: microseconds = (seconds × 1000, truncated) × 1000 (saturating).
  [[nodiscard]] static platform::Ref<QMDate> withTimeInterval(double secondsSince1970);
  [[nodiscard]] static platform::Ref<QMDate> withDate(const platform::Date& date);
  /// The current time (the class method `date`).
  [[nodiscard]] static platform::Ref<QMDate> now();

  [[nodiscard]] int64_t microseconds() const { return microseconds_; }
  /// (microseconds ÷ 1000, truncated) ÷ 1000.0: millisecond precision.
  [[nodiscard]] double timeIntervalSince1970() const;
  /// The same moment as a platform date, made on first use and then kept (any thread).
  [[nodiscard]] platform::Ref<platform::Date> date() const;

  /// Writes the one entry "microseconds" (int64).
  void encodeWithCoder(platform::Coder& coder) const override;
  [[nodiscard]] std::string classForCoder() const override { return "QMDate"; }
  /// Archives hold one entry, "microseconds" → an NSNumber object of the 64-bit value. Reading
  /// also accepts the value stored inline (this tree's earlier archives); a missing entry gives 0,
  /// an object of another class fails the decoding.
  [[nodiscard]] static platform::Ref<QMDate> initWithCoder(const platform::Coder& coder);
  /// Makes "QMDate" archives decodable; idempotent, any thread.
  static void registerForCoding();

  [[nodiscard]] std::string className() const override { return "QMDate"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

  explicit QMDate(int64_t microseconds) : microseconds_(microseconds) {}

 private:
  int64_t microseconds_;
  // Made by the first caller and kept; a thread that loses the race to keep its own takes the kept
  // one. (No std::call_once here: it makes a wake-up system call after every first run, once per
  // date object.)
  mutable std::atomic<platform::Ref<platform::Date>> date_;
};

}  // namespace foundation
