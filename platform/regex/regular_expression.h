// Regular expressions (`NSRegularExpression`): a pattern compiled once and matched against text
// in Perl syntax ("\z" is the end of the input, "^" the start of the text unless the pattern says
// otherwise). Matching is bounded: a pattern whose matching runs away counts as no match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/object.h"

namespace platform {

class RegularExpression final : public Object {
 public:
  enum Options : unsigned { kCaseInsensitive = 1u << 0 };

  /// The compiled pattern, or null with `error` ("NSCocoaErrorDomain" 2048) when it does not
  /// compile.
  [[nodiscard]] static Ref<RegularExpression> make(std::string_view pattern, unsigned options = 0,
                                                   Ref<Error>* error = nullptr);
  ~RegularExpression() override;

  /// Non-overlapping matches in `text` (UTF-8).
  [[nodiscard]] size_t numberOfMatches(std::string_view text) const;

  [[nodiscard]] const std::string& pattern() const { return pattern_; }
  [[nodiscard]] std::string className() const override { return "RegularExpression"; }

  struct Compiled;
  RegularExpression(std::string pattern, std::unique_ptr<Compiled> compiled);

 private:
  std::string pattern_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace platform
