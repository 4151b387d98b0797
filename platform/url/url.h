// URLs (`NSURL`), URL components (`NSURLComponents`) with query items, and the character sets
// that percent-encoding uses (`NSCharacterSet`'s URL sets). The system's own rules for turning
// payload text into URLs are in foundation/url_from_string.h.
//
// Grammar: RFC 3986 URI references, checked strictly: a string with a character that no
// component allows (a space, a non-ASCII byte, "<", a "%" not followed by two hex digits, a
// second "#") is no URL. A port has at most five digits and is at most 65535.
//
// Character sets hold ASCII characters only: every other byte of UTF-8 text is always
// percent-encoded. Whether the path set holds ";" is a platform trait that differs between OS
// releases; it is a process-wide setting here (default: it does, as RFC 3986 allows).
//
// Components keep each part in percent-encoded form. The decoded setters encode with the
// component's allowed set; the percent-encoded setters check their input against that same set
// and throw `Exception` (kInvalidArgumentException) on a character outside it or a bad "%"
// escape, as the platform does, so callers that build components from outside text must catch.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

class CharacterSet {
 public:
  CharacterSet() = default;
  [[nodiscard]] static CharacterSet withCharacters(std::string_view ascii);

  /// ALPHA DIGIT - . _ ~ and ! $ & ' ( ) * + , ; = (and each set's own extras below).
  [[nodiscard]] static CharacterSet URLUserAllowed();
  [[nodiscard]] static CharacterSet URLPasswordAllowed();
  /// Also ":" "[" "]".
  [[nodiscard]] static CharacterSet URLHostAllowed();
  /// Also ":" "@" "/"; ";" only while `urlPathAllowedContainsSemicolon()`.
  [[nodiscard]] static CharacterSet URLPathAllowed();
  /// Also ":" "@" "/" "?".
  [[nodiscard]] static CharacterSet URLQueryAllowed();
  [[nodiscard]] static CharacterSet URLFragmentAllowed();

  [[nodiscard]] bool contains(char c) const {
    auto u = static_cast<unsigned char>(c);
    return u < 128 && bits_.test(u);
  }
  /// Adds / removes the ASCII characters of `ascii` (other bytes are ignored).
  void addCharacters(std::string_view ascii);
  void removeCharacters(std::string_view ascii);

 private:
  std::bitset<128> bits_;
};

/// Whether `CharacterSet::URLPathAllowed()` holds ";" (process-wide, any thread).
[[nodiscard]] bool urlPathAllowedContainsSemicolon();
void setURLPathAllowedContainsSemicolon(bool contains);

/// Every byte of `text` outside `allowed` becomes "%XX" (upper-case hex).
[[nodiscard]] std::string percentEncode(std::string_view text, const CharacterSet& allowed);
/// `stringByAddingPercentEncodingWithAllowedCharacters:`: `percentEncode` of well-formed text;
/// null for text that is not well-formed UTF-8 (where the platform's text holds a lone
/// surrogate, which has no UTF-8 form).
[[nodiscard]] std::optional<std::string> addingPercentEncoding(std::string_view text, const CharacterSet& allowed);
/// Decodes "%XX" escapes; null when an escape is malformed or the result is not valid UTF-8.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

namespace detail {
/// A URL reference split into its percent-encoded parts. `host` is present exactly when the
/// reference has an authority ("//"), possibly empty as in "file:///tmp".
struct URLParts {
  std::optional<std::string> scheme, user, password, host, port;
  std::string path;
  std::optional<std::string> query, fragment;
  friend bool operator==(const URLParts&, const URLParts&) = default;
};
[[nodiscard]] std::optional<URLParts> parseURL(std::string_view text);
[[nodiscard]] std::string composeURL(const URLParts& parts);
}  // namespace detail

/// An immutable, valid URL reference (absolute or relative).
class URL final : public Object {
 public:
  /// `URLWithString:`: null when `text` is not a valid URL reference.
  [[nodiscard]] static Ref<URL> withString(std::string_view text);
  /// `URLWithString:encodingInvalidCharacters:`: with the flag set, characters that the part
  /// they stand in does not allow are percent-encoded first ("a b" gives "a%20b"); a string that
  /// is still not a URL reference after that (e.g. a bad port) gives null.
  [[nodiscard]] static Ref<URL> withString(std::string_view text, bool encodingInvalidCharacters);

  [[nodiscard]] const std::string& absoluteString() const { return text_; }
  [[nodiscard]] const std::optional<std::string>& scheme() const { return parts().scheme; }
  /// Decoded; null when absent or not decodable.
  [[nodiscard]] std::optional<std::string> host() const;
  [[nodiscard]] std::optional<std::string> user() const;
  [[nodiscard]] std::optional<std::string> password() const;
  [[nodiscard]] std::optional<long> port() const;
  /// Decoded path ("" when empty or not decodable).
  [[nodiscard]] std::string path() const;
  /// Percent-encoded, as in the text.
  [[nodiscard]] const std::string& percentEncodedPath() const { return parts().path; }
  [[nodiscard]] const std::optional<std::string>& query() const { return parts().query; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return parts().fragment; }
  [[nodiscard]] const detail::URLParts& parts() const {
    return split_.load(std::memory_order_acquire) ? splitParts_ : splitText();
  }

  [[nodiscard]] std::string className() const override { return "URL"; }
  /// Equal when the texts are equal.
  [[nodiscard]] bool isEqual(const Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned) const override { return text_; }

  URL(std::string text, detail::URLParts parts) : text_(std::move(text)), splitParts_(std::move(parts)), split_(true) {}

  /// For `withString` only: text known to be a URL reference, split into parts when first asked.
  class Checked {
    friend class URL;
    Checked() = default;
  };
  URL(std::string text, Checked) : text_(std::move(text)) {}

 private:
  /// Fills `splitParts_` from the text once (any thread) and gives them.
  const detail::URLParts& splitText() const;

  std::string text_;
  // Most URLs are only kept and written out again (a thumbnail's file, a link): their parts are
  // split from the text when first asked, not when the URL is made.
  mutable detail::URLParts splitParts_;
  mutable std::atomic<bool> split_{false};
};

/// The file-system path a "file" URL names: its path, percent-decoded, when the URL has no host,
/// an empty one ("file:///tmp/a%20b" gives "/tmp/a b") or "localhost"; null for another scheme,
/// another host (a file on another machine), an empty path or a path that does not decode.
[[nodiscard]] std::optional<std::string> filePathOfURL(const URL& url);
/// Whether the URL is one that may be loaded from the web: scheme "http" or "https" (in any case)
/// and a host. URLs from outside (a push's image or avatar) are kept and fetched only when this
/// holds; a "file", "data" or any other URL is dropped.
[[nodiscard]] bool isWebURL(const URL& url);
/// Whether `host` names this machine over its loopback interface: "localhost", "127.0.0.1" or
/// "::1" (bare or in brackets, as a URL writes it), in any letter case. The one rule for what may
/// be reached only on loopback (plain http in test runs, test name overrides, a test endpoint).
[[nodiscard]] bool isLoopbackHost(std::string_view host);
/// `URLWithString:relativeToURL:` made absolute: `reference` (checked as `URL::withString` checks
/// it, with `encodingInvalidCharacters` as there) resolved against `base` as RFC 3986 section 5.2
/// does, strictly (a reference with a scheme stands as it is, dot segments removed): "#s" keeps
/// the base's path and query, "?y" its path, "g" replaces its last segment. Null when `reference`
/// is no URL reference or `base` has no scheme (a relative base has nothing to resolve against).
[[nodiscard]] Ref<URL> resolveURLReference(std::string_view reference, const URL& base,
                                           bool encodingInvalidCharacters = false);
/// For callers that take "a path or a file URL": text starting with "/", or without a URL scheme,
/// is a path and given back as it stands; a URL is read by `filePathOfURL`.
[[nodiscard]] std::optional<std::string> filePathOfPathOrURL(std::string_view text);

struct URLQueryItem {  // `NSURLQueryItem`
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

/// Mutable URL parts. A copyable value; not thread-safe.
class URLComponents {
 public:
  URLComponents() = default;
  /// `componentsWithString:`: null when `text` is not a valid URL reference.
  [[nodiscard]] static std::optional<URLComponents> withString(std::string_view text);
  [[nodiscard]] static URLComponents withURL(const platform::URL& url);

  // Decoded parts (null when absent or not decodable). The setters encode; null removes.
  [[nodiscard]] const std::optional<std::string>& scheme() const { return parts_.scheme; }
  /// Throws kInvalidArgumentException unless ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
  void setScheme(std::optional<std::string> scheme);
  [[nodiscard]] std::optional<std::string> user() const;
  void setUser(const std::optional<std::string>& user);
  [[nodiscard]] std::optional<std::string> password() const;
  void setPassword(const std::optional<std::string>& password);
  [[nodiscard]] std::optional<std::string> host() const;
  void setHost(const std::optional<std::string>& host);
  [[nodiscard]] std::optional<long> port() const;
  /// Throws kInvalidArgumentException outside 0 ... 65535.
  void setPort(std::optional<long> port);
  [[nodiscard]] std::string path() const;
  void setPath(const std::string& path);
  [[nodiscard]] std::optional<std::string> query() const;
  void setQuery(const std::optional<std::string>& query);
  [[nodiscard]] std::optional<std::string> fragment() const;
  void setFragment(const std::optional<std::string>& fragment);

  // Percent-encoded parts. The setters throw kInvalidArgumentException on invalid input.
  [[nodiscard]] const std::optional<std::string>& percentEncodedUser() const { return parts_.user; }
  void setPercentEncodedUser(std::optional<std::string> user);
  [[nodiscard]] const std::optional<std::string>& percentEncodedPassword() const {
    return parts_.password;
  }
  void setPercentEncodedPassword(std::optional<std::string> password);
  [[nodiscard]] const std::optional<std::string>& percentEncodedHost() const { return parts_.host; }
  void setPercentEncodedHost(std::optional<std::string> host);
  /// The host as it goes on the wire. The stand-in does no international-name (IDNA) mapping,
  /// so this is the percent-encoded host, and `setEncodedHost` accepts only ASCII host text
  /// without "%" escapes (an "xn--" name is such text).
  [[nodiscard]] const std::optional<std::string>& encodedHost() const { return parts_.host; }
  void setEncodedHost(std::optional<std::string> host);
  [[nodiscard]] const std::string& percentEncodedPath() const { return parts_.path; }
  void setPercentEncodedPath(std::string path);
  [[nodiscard]] const std::optional<std::string>& percentEncodedQuery() const { return parts_.query; }
  void setPercentEncodedQuery(std::optional<std::string> query);
  [[nodiscard]] const std::optional<std::string>& percentEncodedFragment() const {
    return parts_.fragment;
  }
  void setPercentEncodedFragment(std::optional<std::string> fragment);

  /// The query split at "&" into name[=value] items, decoded; null without a query.
  [[nodiscard]] std::optional<std::vector<URLQueryItem>> queryItems() const;
  /// The same items still percent-encoded, as they stand in the query (callers that must know
  /// whether a part decodes at all); null without a query.
  [[nodiscard]] std::optional<std::vector<URLQueryItem>> percentEncodedQueryItems() const;
  /// Encodes each name and value ("&", "=", "+" and "#" escaped too); null removes the query.
  /// Text that is not well-formed UTF-8 is written with U+FFFD for each byte that is not part of
  /// a well-formed sequence, as the platform converts a lone surrogate, so the query decodes.
  void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

  /// The text of the components, or null when they cannot form a URL: a path not starting with
  /// "/" after an authority, a path starting with "//" without one, a user or port without host.
  [[nodiscard]] std::optional<std::string> string() const;
  /// The URL of `string()`, or null.
  [[nodiscard]] Ref<platform::URL> URL() const;

 private:
  detail::URLParts parts_;
};

}  // namespace platform
