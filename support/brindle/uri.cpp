#include "support/brindle/uri.h"

#include <boost/regex.hpp>

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace brindle {
namespace {

// Perl syntax; "^" and "$" anchor at the ends of the text only, never at line breaks.
constexpr auto kSyntax = boost::regex::perl | boost::regex::no_mod_m;

const boost::regex& uriExpression() {
  static const boost::regex re("([a-zA-Z][a-zA-Z0-9+.-]*):([^?#]*)(?:\\?([^#]*))?(?:#(.*))?", kSyntax);
  return re;
}
const boost::regex& authorityAndPathExpression() {
  static const boost::regex re("//([^/]*)(/.*)?", kSyntax);
  return re;
}
const boost::regex& authorityExpression() {
  static const boost::regex re("(?:([^@:]*)(?::([^@]*))?@)?(\\[[^\\]]*\\]|[^\\[:]*)(?::(\\d*))?", kSyntax);
  return re;
}
const boost::regex& queryExpression() {
  static const boost::regex re("(^|&)([^=&]*)=?([^=&]*)(?=(&|$))", kSyntax);
  return re;
}

std::string group(const boost::match_results<std::string_view::const_iterator>& m, int i) {
  return m[i].matched ? std::string(m[i].first, m[i].second) : std::string();
}

}  // namespace

Uri::Uri(std::string_view text) {
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_match(text.begin(), text.end(), m, uriExpression())) {
    throw std::invalid_argument("invalid URI: " + std::string(text));
  }
  scheme_ = group(m, 1);
  for (char& c : scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest(text.data() + (m[2].first - text.begin()), static_cast<size_t>(m[2].length()));
  query_ = group(m, 3);
  fragment_ = group(m, 4);

  boost::match_results<std::string_view::const_iterator> a;
  if (boost::regex_match(rest.begin(), rest.end(), a, authorityAndPathExpression())) {
    const std::string_view authority(rest.data() + (a[1].first - rest.begin()), static_cast<size_t>(a[1].length()));
    path_ = group(a, 2);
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

std::vector<std::pair<std::string, std::string>> Uri::getQueryParams() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string& q = query_;
  for (boost::sregex_iterator it(q.begin(), q.end(), queryExpression()), end; it != end; ++it) {
    const auto& m = *it;
    if (m[2].length() == 0) continue;
    pairs.emplace_back(m[2].str(), m[3].str());
  }
  return pairs;
}

}  // namespace brindle
