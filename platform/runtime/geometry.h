// Geometry structures and the boxed value (`NSValue`) that carries one inside an object graph,
// e.g. when a value object's rectangle field is written to a keyed archive.
//
// Archived form (class "NSValue"): "NS.special" (int32) names the structure (1 point, 2 size,
// 3 rect, 4 range, 5 affine transform, 6 edge insets, 7 offset), followed by its fields in
// declaration order as doubles under "NS.v0", "NS.v1", ... (a range: int64 "NS.location" and
// "NS.length"). An unknown kind decodes as nothing.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

namespace platform {

struct Range {  // `NSRange`
  uint64_t location = 0;
  uint64_t length = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
struct Point {  // `CGPoint`
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {  // `CGSize`
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Rect {  // `CGRect`
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct EdgeInsets {  // `UIEdgeInsets`
  double top = 0, left = 0, bottom = 0, right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};
struct Offset {  // `UIOffset`
  double horizontal = 0, vertical = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};
struct AffineTransform {  // `CGAffineTransform`
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

/// An immutable boxed structure. Equality compares the kind and every field exactly (so a value
/// holding NaN is unequal to itself, as the fields are).
class Value final : public Object, public Coding {
 public:
  using Storage = std::variant<Range, Point, Size, Rect, EdgeInsets, Offset, AffineTransform>;

  explicit Value(Storage value) : value_(value) {}
  [[nodiscard]] static Ref<Value> with(Storage value) { return std::make_shared<Value>(value); }

  [[nodiscard]] const Storage& storage() const { return value_; }
  /// The boxed structure when it is a `T`, else null.
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value_);
  }

  /// Makes "NSValue" archives decodable (`CodingRegistry`); idempotent, any thread.
  static void registerForCoding();
  [[nodiscard]] std::string classForCoder() const override { return "NSValue"; }
  void encodeWithCoder(Coder& coder) const override;

  [[nodiscard]] std::string className() const override { return "Value"; }
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  /// e.g. "NSRect: {{1, 2}, {3, 4}}", "NSRange: {0, 5}".
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override;

 private:
  Storage value_;
};

}  // namespace platform
