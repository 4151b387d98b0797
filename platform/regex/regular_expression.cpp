/*
 * Compiles a Perl-syntax pattern with Boost once, in make, and counts its matches in a text
 * afterwards. The header only declares Compiled, so the Boost type stays in here. Neither Boost
 * failure leaves as an exception: a pattern that does not compile gives null and an Error, and a
 * search that gives up counts as 0.
 */
#include "platform/regex/regular_expression.h"

#include <boost/regex.hpp>

namespace platform {

struct RegularExpression::Compiled {
  boost::regex regex;
};

RegularExpression::RegularExpression(std::string pattern, std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled)) {}

// Defaulted here, where Compiled is complete: unique_ptr cannot delete an incomplete type.
RegularExpression::~RegularExpression() = default;

Ref<RegularExpression> RegularExpression::make(std::string_view pattern, unsigned options, Ref<Error>* error) {
  boost::regex::flag_type flags = boost::regex::perl;
  if (options & kCaseInsensitive) flags |= boost::regex::icase;
  try {
    auto compiled = std::make_unique<Compiled>(Compiled{boost::regex(pattern.begin(), pattern.end(), flags)});
    return std::make_shared<RegularExpression>(std::string(pattern), std::move(compiled));
  } catch (const boost::regex_error& failure) {
    if (error) {
      *error = Error::make("NSCocoaErrorDomain", 2048, dict({{"NSInvalidValue", std::string(pattern)},
                                                             {"NSDebugDescription", failure.what()}}));
    }
    return nullptr;
  }
}

size_t RegularExpression::numberOfMatches(std::string_view text) const {
  size_t count = 0;
  try {
    boost::cregex_iterator it(text.data(), text.data() + text.size(), compiled_->regex);
    // Each search resumes after the last match: "aa" in "aaaa" counts 2, not 3.
    for (boost::cregex_iterator end; it != end; ++it) ++count;
  } catch (const std::runtime_error&) {
    // Boost gives up on matches that take too long (its complexity limit): no match.
    return 0;
  }
  return count;
}

}  // namespace platform
