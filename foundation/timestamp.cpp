// Integer timestamps of dates and `QMDate`.
#include "foundation/timestamp.h"

#include <cmath>
#include <mutex>

#include "foundation/checked_numbers.h"

namespace foundation {

using platform::Date;
using platform::Ref;

namespace {

// Quotient and remainder carry the same sign, so their sum also holds before 1970: -1500 ms
// arrives as -1 and -500 and gives -1 - 0.5 = -1.5 s.
Ref<Date> dateFromParts(int64_t wholeSeconds, int64_t remainder, double unitsPerSecond) {
  return Date::withTimeIntervalSince1970(static_cast<double>(wholeSeconds) +
                                         static_cast<double>(remainder) / unitsPerSecond);
}

/// whole × unitsPerSecond + round(fraction × unitsPerSecond), saturating.
int64_t scaledTimestamp(double interval, int64_t unitsPerSecond) {
  // NaN has to leave first, since it would pass through trunc and the subtraction unchanged.
  if (std::isnan(interval)) return 0;
  double whole = std::trunc(interval);
  // Infinity minus infinity is NaN, so an infinite interval gets a zero fraction and its whole
  // part alone saturates.
  double fraction = std::isinf(interval) ? 0.0 : interval - whole;
  int64_t scaled = saturatingMultiply(saturatingInt64(whole), unitsPerSecond);
  // A fraction that rounds up to a full second carries through the addition: 1.9996 s in
  // milliseconds is 1000 + round(999.6) = 2000. Before 1970 both terms are negative: -1.5 s gives
  // -1000 - 500 = -1500.
  return saturatingAdd(scaled, saturatingInt64(std::round(fraction * unitsPerSecond)));
}

}  // namespace

Ref<Date> dateWithSecondsSince1970(int64_t seconds) {
  return Date::withTimeIntervalSince1970(static_cast<double>(seconds));
}

Ref<Date> dateWithMillisecondsSince1970(int64_t milliseconds) {
  return dateFromParts(milliseconds / 1000, milliseconds % 1000, 1000.0);
}

Ref<Date> dateWithMicrosecondsSince1970(int64_t microseconds) {
  return dateFromParts(microseconds / 1000000, microseconds % 1000000, 1000000.0);
}

Ref<Date> dateByAddingSeconds(const Date& date, int64_t seconds) {
  return Date::withTimeIntervalSince1970(date.timeIntervalSince1970() + static_cast<double>(seconds));
}

Ref<Date> dateByAddingMilliseconds(const Date& date, int64_t milliseconds) {
  return Date::withTimeIntervalSince1970(date.timeIntervalSince1970() +
                                         static_cast<double>(milliseconds) / 1000.0);
}

// The sum is formed in a double, whose steps near 1.7e9 seconds are about 0.24 microseconds, so
// the result can be off by a fraction of a microsecond.
Ref<Date> dateByAddingMicroseconds(const Date& date, int64_t microseconds) {
  return Date::withTimeIntervalSince1970(date.timeIntervalSince1970() +
                                         static_cast<double>(microseconds) / 1000000.0);
}

// Floor, round and ceil differ most visibly before 1970: -0.5 s gives -1 here, -1 rounded and 0
// ceiled.
int64_t secondsSince1970Floored(const Date& date) {
  return saturatingInt64(std::floor(date.timeIntervalSince1970()));
}

int64_t secondsSince1970Rounded(const Date& date) {
  return saturatingInt64(std::round(date.timeIntervalSince1970()));
}

int64_t secondsSince1970Ceiled(const Date& date) {
  return saturatingInt64(std::ceil(date.timeIntervalSince1970()));
}

int64_t secondsSince1970(const Date& date) { return secondsSince1970Floored(date); }

// Not interchangeable with secondsSince1970 before 1970: -0.25 s is -250 ms, which integer
// division by 1000 turns into 0, while the floored seconds are -1.
int64_t millisecondsSince1970(const Date& date) {
  return scaledTimestamp(date.timeIntervalSince1970(), 1000);
}

int64_t microsecondsSince1970(const Date& date) {
  return scaledTimestamp(date.timeIntervalSince1970(), 1000000);
}

// --- QMDate ----------------------------------------------------------------------------------

Ref<QMDate> QMDate::withMicroseconds(int64_t microseconds) {
  return std::make_shared<QMDate>(microseconds);
}

Ref<QMDate> QMDate::withTimeInterval(double secondsSince1970) {
  // Digits below a millisecond are dropped, not rounded: 1.2345678 s becomes 1234 ms and is stored
  // as 1234000 microseconds.
  int64_t milliseconds = saturatingInt64(secondsSince1970 * 1000.0);
  return withMicroseconds(saturatingMultiply(milliseconds, 1000));
}

Ref<QMDate> QMDate::withDate(const Date& date) { return withTimeInterval(date.timeIntervalSince1970()); }

// Goes through withDate, so the stored microseconds are a multiple of 1000.
Ref<QMDate> QMDate::now() { return withDate(*Date::now()); }

double QMDate::timeIntervalSince1970() const {
  // The integer division comes first and drops the last three digits: 1234567 gives 1234 and then
  // 1.234 s, although microseconds() still returns 1234567.
  return static_cast<double>(microseconds_ / 1000) / 1000.0;
}

Ref<Date> QMDate::date() const {
  if (auto kept = date_.load(std::memory_order_acquire)) return kept;
  auto made = Date::withTimeIntervalSince1970(timeIntervalSince1970());
  Ref<Date> kept;
  // The exchange succeeds only while the slot is still null. On failure it writes the stored
  // pointer into `kept`, so racing callers all return the same Date object.
  return date_.compare_exchange_strong(kept, made, std::memory_order_acq_rel) ? made : kept;
}

void QMDate::encodeWithCoder(platform::Coder& coder) const {
  // Stores the full microsecond value, so an archive keeps digits that date() and equality ignore.
  coder.encodeObject(platform::Number::withLongLong(microseconds_), kMicrosecondsKey);
}

Ref<QMDate> QMDate::initWithCoder(const platform::Coder& coder) {
  // Archives written by earlier builds of this tree hold the value inline, not as an object.
  if (!coder.containsObjectForKey(kMicrosecondsKey)) return withMicroseconds(coder.decodeInt64(kMicrosecondsKey));
  auto value = platform::cast<platform::Number>(coder.decodeObjectOfClass("NSNumber", kMicrosecondsKey));
  return withMicroseconds(value ? value->longLongValue() : 0);
}

void QMDate::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The name has to stay equal to what classForCoder() returns, so that the class written and
    // the class registered agree.
    platform::CodingRegistry::registerClass(
        "QMDate", "NSObject", [](const platform::Coder& coder) -> platform::Id { return initWithCoder(coder); });
  });
}

bool QMDate::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  const auto* d = dynamic_cast<const QMDate*>(&other);
  return d != nullptr && date()->isEqual(*d->date());
}

// Must follow the same route as isEqual. Hashing microseconds_ would separate 1000100 and 1000900,
// which both reduce to 1.0 s and compare equal.
size_t QMDate::hash() const { return date()->hash(); }

std::string QMDate::descriptionWithIndent(unsigned level) const {
  return date()->descriptionWithIndent(level);
}

}  // namespace foundation
