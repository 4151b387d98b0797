#include "support/brindle/uri.h"

#include <boost/regex.hpp>

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "platform/objects/text_trim.h"

namespace brindle {
namespace {

// Perl syntax; "^" and "$" anchor at the ends of the text only, never at line breaks.
constexpr auto kSyntax = boost::regex::perl | boost::regex::no_mod_m;

// A URI is "([a-zA-Z][a-zA-Z0-9+.-]*):([^?#]*)(?:\?([^#]*))?(?:#(.*))?" as a whole. Everything after
// the colon always fits the last three groups (the rest up to the first "?" or "#", the query up
// to the first "#" after it, the fragment to the end), so only the scheme needs the expression.
const boost::regex& schemeExpression() {
  static const boost::regex re("[a-zA-Z][a-zA-Z0-9+.-]*:", kSyntax);
  return re;
}
const boost::regex& authorityExpression() {
  static const boost::regex re("(?:([^@:]*)(?::([^@]*))?@)?(\\[[^\\]]*\\]|[^\\[:]*)(?::(\\d*))?", kSyntax);
  return re;
}
std::string group(const boost::match_results<std::string_view::const_iterator>& m, int i) {
  return m[i].matched ? std::string(m[i].first, m[i].second) : std::string();
}

}  // namespace

Uri::Uri(std::string_view text) {
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_search(text.begin(), text.end(), m, schemeExpression(), boost::match_continuous)) {
    throw std::invalid_argument("invalid URI: " + std::string(text));
  }
  const size_t colon = static_cast<size_t>(m[0].length()) - 1;
  scheme_ = platform::asciiLowercase(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // "//([^/]*)(/.*)?": the authority runs to the next "/", the path is the rest.
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (slash != std::string_view::npos) path_ = std::string(rest.substr(slash));
    boost::match_results<std::string_view::const_iterator> p;
    if (!boost::regex_match(authority.begin(), authority.end(), p, authorityExpression())) {
      throw std::invalid_argument("invalid URI authority: " + std::string(authority));
    }
    username_ = group(p, 1);
    password_ = group(p, 2);
    host_ = group(p, 3);
    const std::string port = group(p, 4);
    if (!port.empty()) {
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_);
      if (ec != std::errc() || end != port.data() + port.size()) {
        throw std::invalid_argument("invalid URI port: " + port);
      }
    }
  } else {
    path_ = std::string(rest);
  }
}

// The pairs that "(^|&)([^=&]*)=?([^=&]*)(?=(&|$))" finds: each match starts at the text's start
// or at an "&" and must reach the next "&" or the end, so it covers exactly one "&"-separated
// segment, and only a segment holding at most one "=" can match. Walking the segments gives the
// same pairs without the cost of a backtracking search per pair.
std::vector<std::pair<std::string, std::string>> Uri::getQueryParams() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest(query_);
  for (bool more = true; more;) {
    const size_t amp = rest.find('&');
    more = amp != std::string_view::npos;
    const std::string_view segment = rest.substr(0, amp);
    if (more) rest.remove_prefix(amp + 1);
    const size_t eq = segment.find('=');
    if (eq == 0 || segment.empty()) continue;
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(segment), std::string());
    } else if (segment.find('=', eq + 1) == std::string_view::npos) {
      pairs.emplace_back(std::string(segment.substr(0, eq)), std::string(segment.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace brindle
