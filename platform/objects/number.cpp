// Number: kind-preserving storage, C-like accessors, exact comparison across kinds, and a hash
// that agrees with that comparison (1, 1.0 and true hash alike).
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/objects/object.h"

namespace platform {

namespace {

// Every int64, uint64 and double is exactly representable as a long double on the targets we
// build for (x86-64 80-bit extended, aarch64 128-bit quad), so comparisons through it are exact.
static_assert(std::numeric_limits<long double>::digits >= 64,
              "exact number comparison needs a 64-bit long double mantissa");

// Only the member that `kind` selects is read; the other arguments are ignored.
long double asLongDouble(Number::Kind kind, int64_t s, uint64_t u, double d) {
  switch (kind) {
    case Number::Kind::Bool:
    case Number::Kind::Signed: return static_cast<long double>(s);
    case Number::Kind::Unsigned: return static_cast<long double>(u);
    case Number::Kind::Double: return static_cast<long double>(d);
  }
  return 0;
}

// Each step can be undone in 64-bit arithmetic, so distinct inputs keep distinct 64-bit results.
// Zero maps to zero.
size_t mix(uint64_t x) {
  // splitmix64 finaliser: spreads small integers over the whole table.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

}  // namespace

// Bool lives in `s` as 0 or 1, which lets every switch below handle it together with Signed.
Ref<Number> Number::withBool(bool value) {
  Storage v{};
  v.s = value ? 1 : 0;
  return std::make_shared<Number>(Private{}, Kind::Bool, 'c', v);
}

// The value is widened to 64 bits; only the type code 'i' still tells it from a `withLongLong`
// number.
Ref<Number> Number::withInt(int32_t value) {
  Storage v{};
  v.s = value;
  return std::make_shared<Number>(Private{}, Kind::Signed, 'i', v);
}

Ref<Number> Number::withLongLong(int64_t value) {
  Storage v{};
  v.s = value;
  return std::make_shared<Number>(Private{}, Kind::Signed, 'q', v);
}

Ref<Number> Number::withUnsignedLongLong(uint64_t value) {
  Storage v{};
  v.u = value;
  return std::make_shared<Number>(Private{}, Kind::Unsigned, 'Q', v);
}

// Widening float to double is exact. The 'f' code is what later lets `stringValue` narrow the
// value back and print the short float text.
Ref<Number> Number::withFloat(float value) {
  Storage v{};
  v.d = value;
  return std::make_shared<Number>(Private{}, Kind::Double, 'f', v);
}

Ref<Number> Number::withDouble(double value) {
  Storage v{};
  v.d = value;
  return std::make_shared<Number>(Private{}, Kind::Double, 'd', v);
}

bool Number::boolValue() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Signed: return value_.s != 0;
    case Kind::Unsigned: return value_.u != 0;
    case Kind::Double: return value_.d != 0.0;
  }
  return false;
}

long long Number::longLongValue() const { return longLongValueOf(kind_, value_.s, value_.u, value_.d); }

long long Number::longLongValueOf(Kind kind, int64_t s, uint64_t u, double d) {
  switch (kind) {
    case Kind::Bool:
    case Kind::Signed: return s;
    case Kind::Unsigned: return static_cast<long long>(u);  // wraps like a C cast
    case Kind::Double: {
      if (std::isnan(d)) return 0;
      // Casting a double that does not fit is undefined in C++, so the range is tested first. The
      // upper bound is 2^63 itself, with `>=`, because the largest long long has no exact double;
      // -2^63 has one and is a valid result, hence the strict `<` below.
      if (d >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<long long>::min();
      return static_cast<long long>(d);
    }
  }
  return 0;
}

unsigned long long Number::unsignedLongLongValue() const {
  return unsignedLongLongValueOf(kind_, value_.s, value_.u, value_.d);
}

unsigned long long Number::unsignedLongLongValueOf(Kind kind, int64_t s, uint64_t u, double d) {
  switch (kind) {
    case Kind::Bool:
    // Negative integers wrap modulo 2^64: -1 gives 18446744073709551615.
    case Kind::Signed: return static_cast<unsigned long long>(s);
    case Kind::Unsigned: return u;
    case Kind::Double: {
      if (std::isnan(d)) return 0;
      // Negative doubles go through the signed conversion and then wrap: -1.5 truncates to -1 and
      // gives 18446744073709551615. Casting them straight to unsigned would be undefined.
      if (d < 0) return static_cast<unsigned long long>(longLongValueOf(kind, s, u, d));
      if (d >= 18446744073709551616.0) return std::numeric_limits<unsigned long long>::max();
      return static_cast<unsigned long long>(d);
    }
  }
  return 0;
}

double Number::doubleValue() const { return doubleValueOf(kind_, value_.s, value_.u, value_.d); }

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. `compare`
// therefore goes through long double instead.
double Number::doubleValueOf(Kind kind, int64_t s, uint64_t u, double d) {
  switch (kind) {
    case Kind::Bool:
    case Kind::Signed: return static_cast<double>(s);
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Double: return d;
  }
  return 0;
}

std::string Number::stringValue() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Signed: return std::to_string(value_.s);
    case Kind::Unsigned: return std::to_string(value_.u);
    case Kind::Double: {
      double d = value_.d;
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      char buf[64];
      // A float is printed at its own precision: 0.1f is stored as a double slightly above 0.1,
      // and would show those extra digits if it were not narrowed first. `to_chars` ignores the
      // locale and writes no terminator, so the text ends at `r.ptr`.
      std::to_chars_result r = type_ == 'f'
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
          : std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
  }
  return {};
}

int Number::compare(const Number& other) const {
  bool nanA = kind_ == Kind::Double && std::isnan(value_.d);
  bool nanB = other.kind_ == Kind::Double && std::isnan(other.value_.d);
  // NaN must be settled before the ordering tests below: both `<` and `>` are false for it, so it
  // would come out equal to every number.
  if (nanA || nanB) return nanA == nanB ? 0 : (nanA ? -1 : 1);
  // Going through a common wide type avoids C's mixed-sign conversion, in which a signed -1
  // compared with an unsigned 1 would turn into a huge value.
  long double a = asLongDouble(kind_, value_.s, value_.u, value_.d);
  long double b = asLongDouble(other.kind_, other.value_.s, other.value_.u, other.value_.d);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool Number::isEqual(const Object& other) const {
  const auto* n = dynamic_cast<const Number*>(&other);
  // Sharing `compare` means kind and type code play no part in equality, so `hash` must ignore
  // them too.
  return n != nullptr && compare(*n) == 0;
}

size_t Number::hash() const {
  // Equal values must hash alike whatever their kind: integral values hash as integers, other
  // doubles by their bits (-0.0 is integral and hashes as 0).
  switch (kind_) {
    case Kind::Bool:
    // Signed -1 and unsigned 18446744073709551615 get the same hash here. That is only a
    // collision; `compare` still tells them apart.
    case Kind::Signed: return mix(static_cast<uint64_t>(value_.s));
    case Kind::Unsigned: return mix(value_.u);
    case Kind::Double: {
      double d = value_.d;
      // NaNs can differ in their bits yet compare equal, so they all get one fixed hash.
      if (std::isnan(d)) return mix(0x7ff8000000000000ULL);
      if (std::trunc(d) == d) {
        // The bounds keep the cast defined, and going through int64 makes -1.0 hash like the
        // integer -1.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          return mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
        // Whole values from 2^63 up to 2^64 can equal an Unsigned number, so they hash as one.
        if (d >= 0 && d < 18446744073709551616.0) return mix(static_cast<uint64_t>(d));
      }
      // Fractions, infinities and whole values outside both ranges, such as 1e300, end here. No
      // integer kind can equal them, so the bits only have to agree between equal doubles.
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return mix(bits);
    }
  }
  return 0;
}

}  // namespace platform
