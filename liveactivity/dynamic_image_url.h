// Size and quality parameters of dynamic image URLs ("mx1080x1920", "p1080x1920_q75"), and the
// square image size to fetch for a viewport from an allow-list of sizes. Parameter texts come
// from URLs, so every malformed one is refused (null) rather than read in part.
//
// Numbers: a floating-point number is the whole text in decimal or scientific notation with an
// optional sign (no spaces, no "inf", "nan" or hexadecimal, and none out of the double range);
// an integer is the whole text as decimal digits with an optional sign.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"
#include "platform/runtime/geometry.h"

namespace QuilletDynamicImageURLStringUtils {

/// A maximum image size: "mx" then width "x" height, both greater than 0.
class CSTPParam final : public platform::Object {
 public:
  static constexpr std::string_view kDynamicURLMaxImageSize = "mx";

  /// `initWithString:`: null unless the text starts with "mx" and, with every "mx" removed, is
  /// at least 3 characters of exactly two numbers greater than 0 joined by "x".
  [[nodiscard]] static platform::Ref<CSTPParam> withString(std::string_view text);

  [[nodiscard]] platform::Size size() const { return size_; }
  [[nodiscard]] std::string className() const override { return "QuilletDynamicImageURLStringUtils.CSTPParam"; }

  explicit CSTPParam(platform::Size size) : size_(size) {}

 private:
  platform::Size size_;
};

/// How a size was written: "s" (0) or "p" (1).
enum class CTPSizeMode : int64_t { s = 0, p = 1 };

struct CTPSize {
  platform::Size size;
  CTPSizeMode mode = CTPSizeMode::s;
};

struct CTPQuality {
  int64_t value = 0;  // 1 to 100
};

/// A size and/or quality: at most two "_"-separated components, at most one size ("p" or "s",
/// then width "x" height, both greater than 0) and at most one quality ("q", then 1 to 100).
class CTPParam final : public platform::Object {
 public:
  /// `initWithString:`: null for any other text, a component of neither kind included.
  [[nodiscard]] static platform::Ref<CTPParam> withString(std::string_view text);

  [[nodiscard]] const std::optional<CTPSize>& size() const { return size_; }
  [[nodiscard]] const std::optional<CTPQuality>& quality() const { return quality_; }
  /// The size's mode, or 2 without a size.
  [[nodiscard]] int64_t sizeMode() const;
  [[nodiscard]] std::string className() const override { return "QuilletDynamicImageURLStringUtils.CTPParam"; }

  CTPParam(std::optional<CTPSize> size, std::optional<CTPQuality> quality) : size_(size), quality_(quality) {}

 private:
  std::optional<CTPSize> size_;
  std::optional<CTPQuality> quality_;
};

}  // namespace QuilletDynamicImageURLStringUtils

class QuilletSmartFetchUtils final : public platform::Object {
 public:
  /// The square size to fetch for a viewport (pixels): the first allow-list entry at least the
  /// larger side (truncated), else the last entry. (0, 0) for an empty list, or a side that is
  /// not greater than 0, not finite, or not below 2^63 (which has no integer value). An unsorted
  /// list is walked in its own order.
  [[nodiscard]] static platform::Size scaleWithViewPortSizeInPixels(platform::Size viewport,
                                                                    const std::vector<int64_t>& allowlist);
  [[nodiscard]] std::string className() const override { return "QuilletSmartFetchUtils"; }
};
