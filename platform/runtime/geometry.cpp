// Boxed geometry values.
#include "platform/runtime/geometry.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// "%g" keeps six significant digits and drops trailing zeros: 1.0 gives "1", 0.5 gives "0.5" and
// 1234567 gives "1.23457e+06". The text is for reading, not for getting the exact value back.
std::string text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Folds one field into the running hash `h`. The shifted copies of `h` make the order of the
// fields matter, so {1, 2} and {2, 1} do not simply cancel out to one hash.
size_t mix(size_t h, double v) {
  // -0.0 == 0.0, so both must hash alike.
  size_t x = std::hash<double>{}(v == 0 ? 0.0 : v);
  return h ^ (x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}

// Holds the number that tells the decoder which structure follows. These numbers are the archive's
// own and differ from the variant's index (a range is 4 here but index 0 in Storage), so
// reordering Storage leaves old archives readable.
constexpr const char* kKindKey = "NS.special";

std::string fieldKey(size_t index) { return "NS.v" + std::to_string(index); }

}  // namespace

void Value::encodeWithCoder(Coder& coder) const {
  // Writes the kind, then the fields by position: the third one lands under "NS.v2". The decoder
  // in registerForCoding reads by the same positions, so the two lists must change together.
  auto put = [&coder](int32_t kind, std::initializer_list<double> fields) {
    coder.encodeInt32(kind, kKindKey);
    size_t i = 0;
    for (double f : fields) coder.encodeDouble(f, fieldKey(i++));
  };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Range>) {
          // A range does not go through `put`: its fields are 64-bit integers, and a double holds
          // those exactly only up to 2^53. The casts to int64 and back keep every bit, even for
          // values above the signed maximum.
          coder.encodeInt32(4, kKindKey);
          coder.encodeInt64(static_cast<int64_t>(s.location), "NS.location");
          coder.encodeInt64(static_cast<int64_t>(s.length), "NS.length");
        } else if constexpr (std::is_same_v<T, Point>) {
          put(1, {s.x, s.y});
        } else if constexpr (std::is_same_v<T, Size>) {
          put(2, {s.width, s.height});
        } else if constexpr (std::is_same_v<T, Rect>) {
          put(3, {s.origin.x, s.origin.y, s.size.width, s.size.height});
        } else if constexpr (std::is_same_v<T, AffineTransform>) {
          put(5, {s.a, s.b, s.c, s.d, s.tx, s.ty});
        } else if constexpr (std::is_same_v<T, EdgeInsets>) {
          put(6, {s.top, s.left, s.bottom, s.right});
        } else {
          // Offset is the one alternative left here. A structure newly added to Storage would land
          // in this branch too, and needs its own above it.
          put(7, {s.horizontal, s.vertical});
        }
      },
      value_);
}

void Value::registerForCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    CodingRegistry::registerClass("NSValue", "NSObject", [](const Coder& coder) -> Id {
      // Holds `coder` by reference, which is enough since it is used only during this decoding
      // call.
      auto v = [&coder](size_t i) { return coder.decodeDouble(fieldKey(i)); };
      switch (coder.decodeInt32(kKindKey)) {
        case 1: return Value::with(Point{v(0), v(1)});
        case 2: return Value::with(Size{v(0), v(1)});
        case 3: return Value::with(Rect{{v(0), v(1)}, {v(2), v(3)}});
        case 4:
          return Value::with(Range{static_cast<uint64_t>(coder.decodeInt64("NS.location")),
                                   static_cast<uint64_t>(coder.decodeInt64("NS.length"))});
        case 5: return Value::with(AffineTransform{v(0), v(1), v(2), v(3), v(4), v(5)});
        case 6: return Value::with(EdgeInsets{v(0), v(1), v(2), v(3)});
        case 7: return Value::with(Offset{v(0), v(1)});
        default: return nullptr;
      }
    });
  });
}

// The variant compares its index before its fields, so Point{1, 2} and Size{1, 2} are unequal
// although their numbers agree. An object of another class fails the cast and is unequal as well.
bool Value::isEqual(const Object& other) const {
  const auto* v = dynamic_cast<const Value*>(&other);
  return v != nullptr && v->value_ == value_;
}

size_t Value::hash() const {
  // Starting from the index sets kinds with equal fields apart: Point{1, 2} starts from 1 and
  // Size{1, 2} from 2.
  size_t h = value_.index();
  std::visit(
      [&h](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Range>) {
          // Large integers may round to the same double (2^53 and 2^53 + 1 do). That only makes
          // two unequal ranges share a hash; equal ranges still hash alike.
          h = mix(mix(h, static_cast<double>(s.location)), static_cast<double>(s.length));
        } else if constexpr (std::is_same_v<T, Point>) {
          h = mix(mix(h, s.x), s.y);
        } else if constexpr (std::is_same_v<T, Size>) {
          h = mix(mix(h, s.width), s.height);
        } else if constexpr (std::is_same_v<T, Rect>) {
          h = mix(mix(mix(mix(h, s.origin.x), s.origin.y), s.size.width), s.size.height);
        } else if constexpr (std::is_same_v<T, EdgeInsets>) {
          h = mix(mix(mix(mix(h, s.top), s.left), s.bottom), s.right);
        } else if constexpr (std::is_same_v<T, Offset>) {
          h = mix(mix(h, s.horizontal), s.vertical);
        } else {
          // AffineTransform is what remains here, unlike in encodeWithCoder, where the last branch
          // is Offset.
          for (double f : {s.a, s.b, s.c, s.d, s.tx, s.ty}) h = mix(h, f);
        }
      },
      value_);
  return h;
}

std::string Value::descriptionWithIndent(unsigned) const {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Range>) {
          return "NSRange: {" + std::to_string(s.location) + ", " + std::to_string(s.length) + "}";
        } else if constexpr (std::is_same_v<T, Point>) {
          return "NSPoint: {" + text(s.x) + ", " + text(s.y) + "}";
        } else if constexpr (std::is_same_v<T, Size>) {
          return "NSSize: {" + text(s.width) + ", " + text(s.height) + "}";
        } else if constexpr (std::is_same_v<T, Rect>) {
          return "NSRect: {{" + text(s.origin.x) + ", " + text(s.origin.y) + "}, {" +
                 text(s.size.width) + ", " + text(s.size.height) + "}}";
        } else if constexpr (std::is_same_v<T, EdgeInsets>) {
          return "UIEdgeInsets: {" + text(s.top) + ", " + text(s.left) + ", " + text(s.bottom) + ", " +
                 text(s.right) + "}";
        } else if constexpr (std::is_same_v<T, Offset>) {
          return "UIOffset: {" + text(s.horizontal) + ", " + text(s.vertical) + "}";
        } else {
          // The identity transform reads "CGAffineTransform: {{1, 0, 0, 1}, {0, 0}}".
          return "CGAffineTransform: {{" + text(s.a) + ", " + text(s.b) + ", " + text(s.c) + ", " +
                 text(s.d) + "}, {" + text(s.tx) + ", " + text(s.ty) + "}}";
        }
      },
      value_);
}

}  // namespace platform
