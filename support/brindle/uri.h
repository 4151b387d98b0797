// brindle::Uri: a URL split into scheme (lower-cased), user, password, host, port, path, query and
// fragment, with the query's (name, value) pairs in URL order.
//
// The text must match scheme ":" rest ["?" query] ["#" fragment] as a whole; a rest starting with
// "//" carries an authority ([user[:password]@]host[:port]) and the path after it, any other rest
// is the path. Failures throw std::invalid_argument with "invalid URI: ", "invalid URI authority: "
// or "invalid URI port: " followed by the offending text. The expressions are compiled once per
// process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle {

class Uri {
 public:
  explicit Uri(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& host() const { return host_; }
  // 0 when the URL names no port.
  uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  const std::string& fragment() const { return fragment_; }

  // The query split at "&" into (name, value) pairs in order ("n" alone gives an empty value);
  // pairs with an empty name are left out.
  std::vector<std::pair<std::string, std::string>> getQueryParams() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  uint16_t port_ = 0;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

}  // namespace brindle
