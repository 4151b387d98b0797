// URLs from strings and from components.
#include "foundation/url_from_string.h"

#include <string>

#include "platform/process/process_info.h"

namespace foundation {

using platform::CharacterSet;
using platform::ProcessInfo;
using platform::Ref;
using platform::URL;
using platform::URLComponents;

namespace {

bool atLeast(long long major) { return ProcessInfo::isOperatingSystemAtLeastVersion({major, 0, 0}); }

/// The part-by-part build for versions below 16. Throws platform exceptions from the component
/// setters; the caller turns them into "no URL".
Ref<URL> buildByHand(std::string_view text) {
  URLComponents components;
  if (text.empty()) return QMURLFixingPathEncoding(&components);

  size_t pos = text.find(':');
  if (pos == 0 || pos == std::string_view::npos) return nullptr;  // no scheme
  components.setScheme(std::string(text.substr(0, pos)));
  ++pos;
  // A bare scheme such as "mailto:" ends here; anything after the colon has to start with "//", so
  // "mailto:a" yields no URL.
  if (pos == text.size()) return QMURLFixingPathEncoding(&components);

  if (text.substr(pos, 2) != "//") return nullptr;
  pos += 2;

  size_t hostEnd = text.find_first_of("/?#", pos);
  if (hostEnd == std::string_view::npos) hostEnd = text.size();
  std::string host(text.substr(pos, hostEnd - pos));
  pos = hostEnd;
  // User information, ports and IPv6 literals are not taken apart here.
  if (host.find_first_of("@:[]") != std::string::npos) return nullptr;
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix
  // of an already encoded international host name.
  if (host.rfind("xn--", 0) == 0) {
    if (!atLeast(16)) return nullptr;
    components.setEncodedHost(host);
  } else {
    components.setHost(host);
    const auto& encoded = atLeast(16) ? components.encodedHost() : components.percentEncodedHost();
    // A host that needed escaping is no host name.
    if (!encoded || *encoded != host) return nullptr;
  }

  size_t pathEnd = text.find_first_of("?#", pos);
  if (pathEnd == std::string_view::npos) pathEnd = text.size();
  std::string_view path = text.substr(pos, pathEnd - pos);
  pos = pathEnd;
  if (!path.empty()) {
    // A literal ";" survives this encoding. The setter escapes it where the platform's path set
    // lacks it, and QMURLFixingPathEncoding at the end puts it back.
    QMURLComponentsSetPercentEncodedPathIfNeeded(
        components, platform::percentEncode(path, qm_URLPathAllowedCharacterSetIncludingSemicolon()));
  }

  size_t queryEnd = text.find('#', pos);
  if (queryEnd == std::string_view::npos) queryEnd = text.size();
  if (queryEnd > pos) {
    components.setPercentEncodedQuery(platform::percentEncode(
        text.substr(pos + 1, queryEnd - pos - 1), CharacterSet::URLQueryAllowed()));
  }
  pos = queryEnd;

  if (pos < text.size()) {
    components.setPercentEncodedFragment(
        platform::percentEncode(text.substr(pos + 1), CharacterSet::URLFragmentAllowed()));
  }
  return QMURLFixingPathEncoding(&components);
}

}  // namespace

const CharacterSet& qm_URLPathAllowedCharacterSetIncludingSemicolon() {
  // Works on a copy, built once, so the platform's own set is not altered.
  static const CharacterSet set = [] {
    CharacterSet s = CharacterSet::URLPathAllowed();
    s.addCharacters(";");
    return s;
  }();
  return set;
}

Ref<URL> QMURLFromString(const Ref<platform::String>& string, bool encodeInvalidCharacters) {
  if (!string) return nullptr;
  return QMURLFromString(string->utf8(), encodeInvalidCharacters);
}

Ref<URL> QMURLFromSwiftString(const std::optional<std::string>& string) {
  if (!string) return nullptr;
  return QMURLFromString(*string, false);
}

Ref<URL> QMURLFromString(std::string_view string, bool encodeInvalidCharacters) {
  // From version 17 the platform call takes the encoding flag itself. Below that, encoding goes
  // through URLComponents, and buildByHand is reached only below 16, for text that URLComponents
  // rejects.
  if (atLeast(17)) return URL::withString(string, encodeInvalidCharacters);
  if (!encodeInvalidCharacters) return URL::withString(string);
  if (auto components = URLComponents::withString(string)) {
    return QMURLFixingPathEncoding(&*components);
  }
  if (atLeast(16)) return nullptr;
  try {
    return buildByHand(string);
  } catch (const platform::Exception&) {
    return nullptr;
  }
}

std::string QMURLComponentsPercentEncodedPath(const URLComponents& components) {
  const std::string& encoded = components.percentEncodedPath();
  if (CharacterSet::URLPathAllowed().contains(';')) return encoded;
  std::string path = components.path();
  // The decoded path has a ";" and the encoded one has none, so it must be escaped there: "/a%3Bb"
  // comes back as "/a;b". If a literal ";" is already present, the encoded path is returned
  // unchanged.
  if (path.find(';') != std::string::npos && encoded.find(';') == std::string::npos) {
    return platform::percentEncode(path, qm_URLPathAllowedCharacterSetIncludingSemicolon());
  }
  return encoded;
}

void QMURLComponentsSetPercentEncodedPathIfNeeded(URLComponents& components, std::string path) {
  // Where the platform's path set lacks ";", "/a;b" is handed on as "/a%3Bb". Other characters
  // pass through untouched, so the caller must supply a path that is already percent-encoded.
  if (!CharacterSet::URLPathAllowed().contains(';') && path.find(';') != std::string::npos) {
    std::string escaped;
    for (char c : path) {
      if (c == ';') {
        escaped += "%3B";
      } else {
        escaped.push_back(c);
      }
    }
    path = std::move(escaped);
  }
  components.setPercentEncodedPath(std::move(path));
}

Ref<URL> QMURLFixingPathEncoding(const URLComponents* components) {
  if (components == nullptr) return nullptr;
  Ref<URL> url = components->URL();
  if (!url || CharacterSet::URLPathAllowed().contains(';') || components->path().find(';') == std::string::npos) {
    return url;
  }
  std::string literal = QMURLComponentsPercentEncodedPath(*components);
  // Nothing would change, so the URL already built is returned without composing and parsing it
  // again.
  if (literal == components->percentEncodedPath()) return url;
  // Put the literal path in the path's own place: a textual search for the escaped path could
  // also match inside the host (a host "h%3B" and a path "/h%3B").
  platform::detail::URLParts parts = url->parts();
  parts.path = std::move(literal);
  // Passing false keeps this from looping: with true, versions below 17 could come back into this
  // function through URLComponents. If the literal form does not parse, the URL with the escaped
  // path is still returned.
  if (auto reparsed = QMURLFromString(platform::detail::composeURL(parts), false)) return reparsed;
  return url;
}

// A URL without a query gives null, whereas a query without any values gives an empty dictionary.
// Names and values stay percent-encoded. Items without "=" are left out and a later duplicate
// replaces an earlier one: "a=1&a=2&b" gives only a = "2".
platform::Ref<platform::Dictionary> QMQueryItemsDictionary(const platform::URL& url) {
  if (!url.query()) return nullptr;
  platform::URLComponents components;
  components.setPercentEncodedQuery(url.query());
  auto items = components.percentEncodedQueryItems();
  auto dictionary = platform::MutableDictionary::make();
  for (const auto& item : items.value_or(std::vector<platform::URLQueryItem>{}))
    if (item.value) dictionary->setObject(platform::str(*item.value), platform::str(item.name));
  return dictionary;
}

std::string QMQueryItemEncodedName(std::string_view name) {
  URLComponents components;
  // An item with no value is written as its name alone, without "=", so the whole query string is
  // the encoded name.
  components.setQueryItems(std::vector<platform::URLQueryItem>{{std::string(name), std::nullopt}});
  return components.percentEncodedQuery().value_or("");
}

namespace {

/// The query set without the characters that separate parameters of a form body.
const CharacterSet& formBodyAllowedCharacterSet() {
  static const CharacterSet set = [] {
    CharacterSet s = CharacterSet::URLQueryAllowed();
    // Left literal inside a value, "&" and "=" would read as separators, and form decoders take
    // "+" for a space.
    s.removeCharacters("&=+");
    return s;
  }();
  return set;
}

/// `text` encoded with `allowed`; text that does not encode takes the URL components' road.
std::string encodedQueryPart(std::string_view text, const CharacterSet& allowed) {
  if (std::optional<std::string> encoded = platform::addingPercentEncoding(text, allowed)) return *encoded;
  // The component encoding is decoded again so that the final pass can apply `allowed` rather than
  // the components' own rules. If either step fails, the part becomes empty text.
  std::optional<std::string> decoded = platform::percentDecode(QMQueryItemEncodedName(text));
  if (!decoded) return "";
  return platform::addingPercentEncoding(*decoded, allowed).value_or("");
}

}  // namespace

void QMAppendQueryPair(std::string& output, std::string_view name, std::optional<std::string_view> value,
                       const CharacterSet* allowed) {
  const CharacterSet& set = allowed ? *allowed : formBodyAllowedCharacterSet();
  // Appending to "a=1" the name "b" and value "x&y" with the default set gives "a=1&b=x%26y".
  if (!output.empty()) output += '&';
  output += encodedQueryPart(name, set);
  // A missing value writes the bare name, while an empty one writes "name=", so the two remain
  // distinguishable.
  if (value) {
    output += '=';
    output += encodedQueryPart(*value, set);
  }
}

}  // namespace foundation
