// URLs from strings and from components.
#include "foundation/url_from_string.h"

#include <string>

#include "platform/core/process_info.h"

namespace foundation {

using platform::CharacterSet;
using platform::ProcessInfo;
using platform::Ref;
using platform::URL;
using platform::URLComponents;

namespace {

bool atLeast(long long major) { return ProcessInfo::isOperatingSystemAtLeastVersion({major, 0, 0}); }

/// Stores an already encoded path; a literal ";" is escaped where the platform's path set lacks
/// it, because the platform then refuses it in a percent-encoded path.
void setPercentEncodedPathKeepingSemicolons(URLComponents& components, std::string path) {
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

/// The part-by-part build for versions below 16. Throws platform exceptions from the component
/// setters; the caller turns them into "no URL".
Ref<URL> buildByHand(std::string_view text) {
  URLComponents components;
  if (text.empty()) return QMURLFromComponents(&components);

  size_t pos = text.find(':');
  if (pos == 0 || pos == std::string_view::npos) return nullptr;  // no scheme
  components.setScheme(std::string(text.substr(0, pos)));
  ++pos;
  if (pos == text.size()) return QMURLFromComponents(&components);

  if (text.substr(pos, 2) != "//") return nullptr;
  pos += 2;

  size_t hostEnd = text.find_first_of("/?#", pos);
  if (hostEnd == std::string_view::npos) hostEnd = text.size();
  std::string host(text.substr(pos, hostEnd - pos));
  pos = hostEnd;
  // User information, ports and IPv6 literals are not taken apart here.
  if (host.find_first_of("@:[]") != std::string::npos) return nullptr;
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
    setPercentEncodedPathKeepingSemicolons(
        components, platform::percentEncode(path, QMURLPathAllowedCharacterSet()));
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
  return QMURLFromComponents(&components);
}

}  // namespace

const CharacterSet& QMURLPathAllowedCharacterSet() {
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

Ref<URL> QMURLFromString(std::string_view string, bool encodeInvalidCharacters) {
  if (atLeast(17)) return URL::withString(string, encodeInvalidCharacters);
  if (!encodeInvalidCharacters) return URL::withString(string);
  if (auto components = URLComponents::withString(string)) {
    return QMURLFromComponents(&*components);
  }
  if (atLeast(16)) return nullptr;
  try {
    return buildByHand(string);
  } catch (const platform::Exception&) {
    return nullptr;
  }
}

Ref<URL> QMURLFromComponents(const URLComponents* components) {
  if (components == nullptr) return nullptr;
  Ref<URL> url = components->URL();
  std::string path = components->path();
  if (!url || CharacterSet::URLPathAllowed().contains(';') || path.find(';') == std::string::npos) {
    return url;
  }
  const std::string& current = components->percentEncodedPath();
  std::string repaired = current.find(';') != std::string::npos
                             ? current
                             : platform::percentEncode(path, QMURLPathAllowedCharacterSet());
  if (repaired == current) return url;
  // Put the repaired path in the path's own place: a textual search for the old path could
  // also match inside the host (a host "h%3B" and a path "/h%3B").
  platform::detail::URLParts parts = url->parts();
  parts.path = repaired;
  if (auto reparsed = QMURLFromString(platform::detail::composeURL(parts), false)) return reparsed;
  return url;
}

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

}  // namespace foundation
