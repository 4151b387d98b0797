// Dynamic image-URL parameters and the smart-fetch size.
#include "liveactivity/dynamic_image_url.h"

#include <charconv>
#include <cmath>
#include <memory>

namespace QuilletDynamicImageURLStringUtils {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Decimal or scientific notation, whole text: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits].
std::optional<double> parseDouble(std::string_view text) {
  // The grammar is walked by hand first, because from_chars alone would also accept "inf" and
  // "nan". "1.", ".5" and "1e3" pass; ".", "1e" and " 1" do not.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t start = i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so one on either side is enough; this
  // also refuses an empty text or a lone sign, which makes text[0] safe to read at the end.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  // from_chars takes no "+"; the sign is put back below.
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  // A text can fit the grammar and still fail here: "1e999" is out of the double range.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return text[0] == '-' ? -value : value;
}

// from_chars reads a leading "-" itself but no "+", so the plus is dropped first. Without the
// check after it, "+-5" would be read as -5. Empty text and values beyond 64 bits come back as
// errors.
std::optional<int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so the result has at least one element: "" gives one empty part and "1x"
// gives "1" and "". Callers rely on this to refuse stray separators. The parts are views into the
// text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

/// "W" "x" "H", both numbers greater than 0.
std::optional<platform::Size> parseSize(std::string_view text) {
  const auto parts = split(text, 'x');
  if (parts.size() != 2) return std::nullopt;
  const auto width = parseDouble(parts[0]);
  const auto height = parseDouble(parts[1]);
  if (!width || !height || !(*width > 0) || !(*height > 0)) return std::nullopt;
  return platform::Size{*width, *height};
}

}  // namespace

platform::Ref<CSTPParam> CSTPParam::withString(std::string_view text) {
  if (!text.starts_with(kDynamicURLMaxImageSize)) return nullptr;
  std::string rest;
  // One pass from left to right: "mx1080x1920" leaves "1080x1920". An "mx" formed only by a
  // removal stays in the rest, so "mx1mmxx2" leaves "1mx2", which parseSize then refuses.
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(kDynamicURLMaxImageSize)) {
      i += kDynamicURLMaxImageSize.size();
    } else {
      rest.push_back(text[i++]);
    }
  }
  if (rest.size() < 3) return nullptr;
  const auto size = parseSize(rest);
  if (!size) return nullptr;
  return std::make_shared<CSTPParam>(*size);
}

platform::Ref<CTPParam> CTPParam::withString(std::string_view text) {
  const auto components = split(text, '_');
  if (components.size() > 2) return nullptr;
  std::optional<CTPSize> size;
  std::optional<CTPQuality> quality;
  int sizes = 0, qualities = 0;
  for (std::string_view component : components) {
    // An empty component, from an empty text or a stray "_" as in "q75_", gets the kind '\0' and
    // ends in the refusing branch.
    const char kind = component.empty() ? '\0' : component[0];
    if (kind == 'p' || kind == 's') {
      // The shortest size is four characters, such as "p1x2". Counting before parsing refuses a
      // second size even when it equals the first.
      if (++sizes > 1 || component.size() <= 3) return nullptr;
      const auto parsed = parseSize(component.substr(1));
      if (!parsed) return nullptr;
      size = CTPSize{*parsed, kind == 'p' ? CTPSizeMode::p : CTPSizeMode::s};
    } else if (kind == 'q') {
      if (++qualities > 1) return nullptr;
      const auto value = parseInteger(component.substr(1));
      if (!value || *value < 1 || *value > 100) return nullptr;
      quality = CTPQuality{*value};
    } else {
      return nullptr;
    }
  }
  return std::make_shared<CTPParam>(size, quality);
}

// 2 lies outside the values of CTPSizeMode, so a missing size cannot be confused with s (0) or p
// (1).
int64_t CTPParam::sizeMode() const { return size_ ? static_cast<int64_t>(size_->mode) : 2; }

}  // namespace QuilletDynamicImageURLStringUtils

platform::Size QuilletSmartFetchUtils::scaleWithViewPortSizeInPixels(platform::Size viewport,
                                                                     const std::vector<int64_t>& allowlist) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double larger = std::max(viewport.width, viewport.height);
  // The comparisons are negated so that NaN, which fails every comparison, is refused too. The
  // 2^63 bound must come before the cast to int64_t, which is undefined for larger values, and the
  // empty check before back().
  if (!(viewport.width > 0) || !(viewport.height > 0) || !std::isfinite(viewport.width) ||
      !std::isfinite(viewport.height) || !(larger < kTwoTo63) || allowlist.empty()) {
    return {0, 0};
  }
  const auto m = static_cast<int64_t>(larger);
  // The last entry stands unless the loop finds one large enough. With 480, 1080, 1440, a 1080.9
  // by 700 viewport truncates to 1080 and gets 1080; one 2000 wide gets 1440.
  int64_t side = allowlist.back();
  for (int64_t entry : allowlist) {
    if (entry >= m) {
      side = entry;
      break;
    }
  }
  return {static_cast<double>(side), static_cast<double>(side)};
}
