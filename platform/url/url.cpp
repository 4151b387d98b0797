// URL parsing and composition, the URL character sets, and URL components. Everything works on
// bytes: ASCII structure characters decide the parts, other bytes are only ever escaped.
#include "platform/url/url.h"

#include "platform/objects/text_trim.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

#include "platform/base/mutex.h"

namespace platform {
namespace {

// Parses, composes and resolves URL text and edits its parts. A text is first tried in one scan
// for plain URLs; others are split at their structure characters and checked part by part. Parts
// are stored still percent-encoded, and the getters decode them on demand. A URL may hold only its
// text until its parts are needed, while URLComponents edits parts directly and has to compose and
// reparse them before it gives out a string.
constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

std::atomic<bool>& pathSemicolonSetting() {
  // A local static is made on first use, so other static initialisers can call this too.
  // URLPathAllowed reads the value each time it builds a set, so sets built earlier do not change.
  static std::atomic<bool> value{true};
  return value;
}

CharacterSet unreservedAndSubDelims() {
  CharacterSet set = CharacterSet::withCharacters(kAlpha);
  set.addCharacters(kDigits);
  set.addCharacters("-._~");
  set.addCharacters(kSubDelims);
  return set;
}

// The grammar's own sets (RFC 3986), used to check a whole URL; the settable platform sets
// above only govern what components encode and accept.
struct Grammar {
  CharacterSet userinfo, regName, ipLiteral, pchar, path, queryOrFragment;
  // The sets build on each other: path is pchar plus "/", and queryOrFragment is path plus "?".
  // None holds "%", because isPercentEncoded and encodeInvalid treat escapes separately.
  Grammar() {
    userinfo = unreservedAndSubDelims();
    userinfo.addCharacters(":");
    regName = unreservedAndSubDelims();
    ipLiteral = unreservedAndSubDelims();
    ipLiteral.addCharacters(":");
    pchar = unreservedAndSubDelims();
    pchar.addCharacters(":@");
    path = pchar;
    path.addCharacters("/");
    queryOrFragment = path;
    queryOrFragment.addCharacters("?");
  }
};

const Grammar& grammar() {
  static const Grammar g;
  return g;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers must check isHex first, since any other byte falls through to the last line and gives a
// meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

/// Every byte is in `allowed` or starts a well-formed "%XX" escape.
bool isPercentEncoded(std::string_view text, const CharacterSet& allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: in "a%4", i is 1 and i + 2 equals the size 3, so the
      // text is refused.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed.contains(text[i])) {
      return false;
    }
  }
  return true;
}

/// Escapes bytes outside `allowed`, keeping well-formed escapes as they are.
std::string encodeInvalid(std::string_view text, const CharacterSet& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Text that is already escaped is not escaped twice: "%41" stays as it is, while the lone "%"
    // in "100%" becomes "%25".
    if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 2;
    } else if (c != '%' && allowed.contains(c)) {
      out.push_back(c);
    } else {
      // Where char is signed, a byte above 127 is negative, and shifting it would index outside
      // kHex.
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// What each byte may be, as bits: a letter, a character of a scheme, and a plain byte (one that
// decides nothing about a URL's structure beyond ":" and "/", and that a scheme's remainder, a
// host name and a path all allow: unreserved characters, sub-delimiters, ":" and "/").
constexpr uint8_t kLetter = 1, kSchemeByte = 2, kPlainByte = 4;
// Computed at compile time, with one set of flags per byte value. "%", "?", "#", "@" and the
// square brackets get no bit, and that is what sends texts containing them to the full parse.
constexpr auto kURLBytes = [] {
  std::array<uint8_t, 256> bits{};
  const auto mark = [&](std::string_view chars, uint8_t bit) {
    for (char c : chars) bits[static_cast<unsigned char>(c)] |= bit;
  };
  mark(kAlpha, kLetter | kSchemeByte | kPlainByte);
  mark(kDigits, kSchemeByte | kPlainByte);
  mark("+-.", kSchemeByte);
  mark("-._~", kPlainByte);
  mark(kSubDelims, kPlainByte);
  mark(":/", kPlainByte);
  return bits;
}();

bool isValidScheme(std::string_view s) {
  // The empty check protects s[0]. A letter must come first, so "a1" is a scheme and "1a" is not.
  if (s.empty() || !(kURLBytes[static_cast<unsigned char>(s[0])] & kLetter)) return false;
  for (char c : s) {
    if (!(kURLBytes[static_cast<unsigned char>(c)] & kSchemeByte)) return false;
  }
  return true;
}

/// Whether every byte of `text` is a plain byte. Eight at a time without a branch per byte: URL
/// texts are mostly plain throughout.
bool isPlainURLText(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    // The plain bit survives the AND only if all eight entries have it, so one test covers eight
    // bytes.
    const uint8_t all = kURLBytes[bytes[i]] & kURLBytes[bytes[i + 1]] & kURLBytes[bytes[i + 2]] &
                        kURLBytes[bytes[i + 3]] & kURLBytes[bytes[i + 4]] & kURLBytes[bytes[i + 5]] &
                        kURLBytes[bytes[i + 6]] & kURLBytes[bytes[i + 7]];
    if (!(all & kPlainByte)) return false;
  }
  // Takes the last bytes, seven at most. Starting from the plain bit makes an empty tail, and so
  // an empty text, count as plain.
  uint8_t all = kPlainByte;
  for (; i < text.size(); ++i) all &= kURLBytes[bytes[i]];
  return (all & kPlainByte) != 0;
}

bool isValidPort(std::string_view port) {
  // Five digits keep the value at 99999 or less, so neither this sum nor the later std::stol in
  // portValue can overflow. An empty port passes; 65536 does not.
  if (port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// The views point into the text that was split, so a Split must not outlive it. An absent part
// differs from an empty one: "a?" has an empty query, "a" has none.
struct Split {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query, fragment;
};

/// Splits a reference at its structure characters. `strictScheme`: a ":" in the first segment
/// that does not end a valid scheme makes the text no reference at all (RFC 3986 4.2).
std::optional<Split> split(std::string_view text, bool strictScheme) {
  Split s;
  // The fragment is cut off first and the query second, because a fragment may contain "?" and
  // both may contain ":" or "/". "a#b?c" gives the path "a" and the fragment "b?c".
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    s.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    s.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  auto colon = text.find(':');
  auto slash = text.find('/');
  // A ":" after the first "/" belongs to the path, so "a/b:c" has no scheme.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (isValidScheme(text.substr(0, colon))) {
      s.scheme = text.substr(0, colon);
      text = text.substr(colon + 1);
    } else if (strictScheme) {
      return std::nullopt;
    }
  }
  if (text.substr(0, 2) == "//") {
    auto end = text.find('/', 2);
    // The length leaves out the two slashes: in "//h/p", end is 3, so the authority is the one
    // byte "h", and the path keeps its leading "/".
    s.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  s.path = text;
  return s;
}

const std::optional<std::string> kNone;

void requireEncoded(const std::optional<std::string>& text, const CharacterSet& allowed,
                    const char* what) {
  // An absent text passes, which lets the setters clear a part with nullopt.
  if (text && !isPercentEncoded(*text, allowed)) {
    throw Exception(kInvalidArgumentException,
                    std::string("invalid characters in percent-encoded ") + what);
  }
}

// The result is nullopt both for an absent part and for one that does not decode, so callers
// cannot tell the two apart.
std::optional<std::string> decodeOptional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return percentDecode(*text);
}

std::optional<std::string> encodeOptional(const std::optional<std::string>& text, const CharacterSet& allowed) {
  if (!text) return std::nullopt;
  return percentEncode(*text, allowed);
}

std::optional<long> portValue(const std::optional<std::string>& port) {
  if (!port || port->empty()) return std::nullopt;
  return std::stol(*port);  // at most five digits: checked when stored
}

}  // namespace

// --- Character sets --------------------------------------------------------------------------

CharacterSet CharacterSet::withCharacters(std::string_view ascii) {
  CharacterSet set;
  set.addCharacters(ascii);
  return set;
}

void CharacterSet::addCharacters(std::string_view ascii) {
  for (char c : ascii) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 128 up are ignored, so only ASCII can enter a set through here.
    if (u < 128) bits_.set(u);
  }
}

void CharacterSet::removeCharacters(std::string_view ascii) {
  for (char c : ascii) {
    auto u = static_cast<unsigned char>(c);
    if (u < 128) bits_.reset(u);
  }
}

// ":" is left out because it separates user and password in the composed text: the user "a:b" is
// stored as "a%3Ab".
CharacterSet CharacterSet::URLUserAllowed() { return unreservedAndSubDelims(); }
CharacterSet CharacterSet::URLPasswordAllowed() { return unreservedAndSubDelims(); }

CharacterSet CharacterSet::URLHostAllowed() {
  CharacterSet set = unreservedAndSubDelims();
  set.addCharacters(":[]");
  return set;
}

CharacterSet CharacterSet::URLPathAllowed() {
  CharacterSet set = unreservedAndSubDelims();
  set.addCharacters(":@/");
  // The setting reaches the URLComponents path setters through this set. Parsing uses grammar(),
  // which accepts ";" in a path either way.
  if (!urlPathAllowedContainsSemicolon()) set.removeCharacters(";");
  return set;
}

CharacterSet CharacterSet::URLQueryAllowed() {
  CharacterSet set = unreservedAndSubDelims();
  set.addCharacters(":@/?");
  return set;
}

CharacterSet CharacterSet::URLFragmentAllowed() { return URLQueryAllowed(); }

bool urlPathAllowedContainsSemicolon() { return pathSemicolonSetting().load(); }
void setURLPathAllowedContainsSemicolon(bool contains) { pathSemicolonSetting().store(contains); }

// Unlike encodeInvalid, this gives "%" no special treatment: with a set that lacks it, "%20"
// becomes "%2520". Pass it unescaped text.
std::string percentEncode(std::string_view text, const CharacterSet& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (allowed.contains(c)) {
      out.push_back(c);
    } else {
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::optional<std::string> addingPercentEncoding(std::string_view text, const CharacterSet& allowed) {
  // percentEncode works byte by byte and would escape malformed UTF-8 without complaint, so the
  // text is checked here.
  if (!isValidUTF8(text)) return std::nullopt;
  return percentEncode(text, allowed);
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // One malformed escape fails the whole text; nothing decoded so far is returned.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  // This has to wait until the bytes are joined, since one character may span several escapes:
  // "%C3%A9" decodes to one letter, while "%FF" is well formed but gives nullopt.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

// --- Parsing ---------------------------------------------------------------------------------

namespace {

/// The structure of the most common URL texts ("file:///var/...", "https://host/a/b",
/// "scheme:path"), found in one scan: text of plain bytes only (no escape, query, fragment, user
/// info or IP literal) whose host, if any, has no port. Each such text is a URL reference, split
/// exactly as the full parse below splits it; false for any other text, which the full parse then
/// reads (or refuses). `s` is meaningful only when true.
bool splitPlainURL(std::string_view text, Split& s) {
  if (!isPlainURLText(text)) return false;
  const size_t colon = text.find(':');
  const size_t slash = text.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (!isValidScheme(text.substr(0, colon))) return false;  // no URL: the full parse says so
    s.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    const size_t end = text.find('/', 2);
    s.authority = text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    // User info and IP literals need "@" or "[", which are not plain bytes, so ":" is the only
    // character left that could divide the authority.
    if (s.authority->find(':') != std::string_view::npos) return false;  // a port
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  s.path = text;
  return true;
}

std::optional<detail::URLParts> partsOfPlainURL(std::string_view text) {
  Split s;
  if (!splitPlainURL(text, s)) return std::nullopt;
  detail::URLParts parts;
  if (s.scheme) parts.scheme = std::string(*s.scheme);
  if (s.authority) parts.host = std::string(*s.authority);
  parts.path = std::string(s.path);
  return parts;
}

}  // namespace

namespace detail {

std::optional<URLParts> parseURL(std::string_view text) {
  // A nullopt here only means that the text is not plain, so it goes on to the full parse and is
  // not refused yet.
  if (std::optional<URLParts> plain = partsOfPlainURL(text)) return plain;
  auto s = split(text, /*strictScheme=*/true);
  if (!s) return std::nullopt;
  const Grammar& g = grammar();
  URLParts parts;
  if (s->scheme) parts.scheme = std::string(*s->scheme);
  if (s->authority) {
    std::string_view auth = *s->authority;
    // The last "@" ends the user info. An earlier one stays inside it and fails the check, so
    // "a@b@h" is refused.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      if (!isPercentEncoded(userinfo, g.userinfo)) return std::nullopt;
      // Only the first ":" divides, so "u:p:q" gives the user "u" and the password "p:q".
      if (auto c = userinfo.find(':'); c != std::string_view::npos) {
        parts.user = std::string(userinfo.substr(0, c));
        parts.password = std::string(userinfo.substr(c + 1));
      } else {
        parts.user = std::string(userinfo);
      }
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth;
    std::string_view rest;
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The brackets stay in the stored host, so composeURL can write it back unchanged.
      host = auth.substr(0, close + 1);
      rest = auth.substr(close + 1);
      std::string_view inner = host.substr(1, host.size() - 2);
      // isPercentEncoded lets well-formed escapes through, so "%" inside the brackets has to be
      // excluded separately.
      if (inner.empty() || !isPercentEncoded(inner, g.ipLiteral) ||
          inner.find('%') != std::string_view::npos) {
        return std::nullopt;
      }
    } else {
      auto c = auth.find(':');
      host = auth.substr(0, c);
      // rest keeps its ":", which tells "h:" (an empty port) from "h" (no port).
      rest = c == std::string_view::npos ? std::string_view() : auth.substr(c);
      if (!isPercentEncoded(host, g.regName)) return std::nullopt;
    }
    if (!rest.empty()) {
      // Also refuses text stuck to an IP literal, as in "[::1]x", where rest begins with "x".
      if (rest[0] != ':' || !isValidPort(rest.substr(1))) return std::nullopt;
      parts.port = std::string(rest.substr(1));
    }
    parts.host = std::string(host);
  }
  if (!isPercentEncoded(s->path, g.path)) return std::nullopt;
  parts.path = std::string(s->path);
  if (s->query) {
    if (!isPercentEncoded(*s->query, g.queryOrFragment)) return std::nullopt;
    parts.query = std::string(*s->query);
  }
  if (s->fragment) {
    if (!isPercentEncoded(*s->fragment, g.queryOrFragment)) return std::nullopt;
    parts.fragment = std::string(*s->fragment);
  }
  return parts;
}

std::string composeURL(const URLParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.host) {
    out += "//";
    if (p.user || p.password) {
      out += p.user.value_or("");
      // An empty password still writes its ":", so "u:@h" reads back as the same parts.
      if (p.password) out += ":" + *p.password;
      out += "@";
    }
    out += *p.host;
    if (p.port) out += ":" + *p.port;
  }
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace detail

// --- URL -------------------------------------------------------------------------------------

Ref<URL> URL::withString(std::string_view text) {
  // A plain text is already known to be a URL, so it is stored without its parts, and splitText
  // finds them when they are needed.
  if (Split plain; splitPlainURL(text, plain)) return std::make_shared<URL>(std::string(text), Checked());
  auto parts = detail::parseURL(text);
  if (!parts) return nullptr;
  return std::make_shared<URL>(std::string(text), std::move(*parts));
}

const detail::URLParts& URL::splitText() const {
  // One mutex serves every URL object, so first splits of different URLs wait for each other.
  static platform::Mutex splitting;
  platform::MutexLock lock(splitting);
  // Tested under the lock, because another thread may have finished the split while this one
  // waited. The mutex already gives the ordering, so a relaxed load is enough.
  if (!split_.load(std::memory_order_relaxed)) {
    splitParts_ = detail::parseURL(text_).value_or(detail::URLParts());  // checked when made: always a URL
    // Must follow the write to splitParts_: the release store publishes the parts to a thread that
    // reads the flag with acquire ordering and skips the lock.
    split_.store(true, std::memory_order_release);
  }
  return splitParts_;
}

Ref<URL> URL::withString(std::string_view text, bool encodingInvalidCharacters) {
  if (!encodingInvalidCharacters) return withString(text);
  // split gives nullopt only under strictScheme, so s holds a value here.
  auto s = split(text, /*strictScheme=*/false);
  const Grammar& g = grammar();
  std::string fixed;
  if (s->scheme) fixed += std::string(*s->scheme) + ":";
  if (s->authority) {
    CharacterSet authority = g.userinfo;
    // These characters mark structure inside the authority; without them "u@h" would turn into
    // "u%40h" and lose its user.
    authority.addCharacters("@[]");
    fixed += "//" + encodeInvalid(*s->authority, authority);
  }
  fixed += encodeInvalid(s->path, g.path);
  if (s->query) fixed += "?" + encodeInvalid(*s->query, g.queryOrFragment);
  if (s->fragment) fixed += "#" + encodeInvalid(*s->fragment, g.queryOrFragment);
  return withString(fixed);
}

std::optional<std::string> URL::host() const { return decodeOptional(parts().host); }
std::optional<std::string> URL::user() const { return decodeOptional(parts().user); }
std::optional<std::string> URL::password() const { return decodeOptional(parts().password); }
std::optional<long> URL::port() const { return portValue(parts().port); }
// The path is not optional, so one that does not decode reads as "" here, where the other getters
// give nullopt.
std::string URL::path() const { return percentDecode(parts().path).value_or(""); }

bool isWebURL(const URL& url) {
  if (!url.scheme()) return false;
  if (!equalsIgnoringASCIICase(*url.scheme(), "http") && !equalsIgnoringASCIICase(*url.scheme(), "https")) return false;
  const std::optional<std::string> host = url.host();
  return host && !host->empty();
}

bool isLoopbackHost(std::string_view host) {
  // parseURL keeps the brackets of an IP literal, so the bracketed form is listed next to the bare
  // address.
  for (const char* loopback : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
    if (equalsIgnoringASCIICase(host, loopback)) return true;
  }
  return false;
}

std::optional<std::string> filePathOfURL(const URL& url) {
  if (!url.scheme() || !equalsIgnoringASCIICase(*url.scheme(), "file")) return std::nullopt;
  const std::optional<std::string>& host = url.parts().host;
  if (host && !host->empty() && !equalsIgnoringASCIICase(*host, "localhost")) return std::nullopt;
  if (url.percentEncodedPath().empty()) return std::nullopt;
  return percentDecode(url.percentEncodedPath());
}

std::optional<std::string> filePathOfPathOrURL(std::string_view text) {
  if (text.starts_with("/")) return std::string(text);
  Ref<URL> url = URL::withString(text);
  // Text that is no URL or has no scheme is taken as a relative path. Past this point, a scheme
  // other than "file" gives nullopt.
  if (!url || !url->scheme()) return std::string(text);
  return filePathOfURL(*url);
}

namespace {

// RFC 3986 section 5.2.4: "." and ".." segments removed from a path, the input consumed from the
// left as the section's loop does.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // Removes the last segment with its slash: "/a/b" becomes "/a". Without a slash everything goes.
  const auto dropLastSegment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Three bytes leave the second slash to start the next segment. For "/a/b/../c", out is
      // "/a/b" when "/../c" is reached; it drops to "/a", and "/c" follows, giving "/a/c".
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading "/" moves together with its segment. At least one
      // byte is consumed, so the loop ends.
      const size_t end = in.find('/', 1);
      const size_t length = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, length));
      in.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

Ref<URL> resolveURLReference(std::string_view reference, const URL& base, bool encodingInvalidCharacters) {
  Ref<URL> parsed = URL::withString(reference, encodingInvalidCharacters);
  // A reference cannot be resolved against a base without a scheme, even if the reference has its
  // own; the result is null.
  if (!parsed || !base.scheme()) return nullptr;
  const detail::URLParts& r = parsed->parts();
  const detail::URLParts& b = base.parts();
  detail::URLParts t;
  // A reference with a scheme takes nothing from the base, even when both schemes are the same.
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.host) {
      t = r;
      t.path = removeDotSegments(r.path);
    } else {
      // User, password, host and port are inherited together; a reference with its own host takes
      // none of them.
      t.user = b.user;
      t.password = b.password;
      t.host = b.host;
      t.port = b.port;
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          t.path = removeDotSegments(r.path);
        } else if (b.host && b.path.empty()) {  // section 5.2.3: merge with an empty base path
          t.path = removeDotSegments("/" + r.path);
        } else {
          const size_t slash = b.path.rfind('/');
          // The reference replaces what follows the last "/" of the base path: "../c" against
          // "/a/b" makes "/a/../c", which reduces to "/c".
          t.path = removeDotSegments((slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path);
        }
        t.query = r.query;
      }
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference alone; the base's is never inherited.
  t.fragment = r.fragment;
  // Composed first, because the next line moves t into the new object.
  std::string text = detail::composeURL(t);
  return std::make_shared<URL>(std::move(text), std::move(t));
}

bool URL::isEqual(const Object& other) const {
  const auto* url = dynamic_cast<const URL*>(&other);
  return url != nullptr && url->text_ == text_;
}

size_t URL::hash() const { return std::hash<std::string>{}(text_); }

// --- URL components --------------------------------------------------------------------------

std::optional<URLComponents> URLComponents::withString(std::string_view text) {
  auto parts = detail::parseURL(text);
  if (!parts) return std::nullopt;
  URLComponents c;
  c.parts_ = std::move(*parts);
  return c;
}

URLComponents URLComponents::withURL(const platform::URL& url) {
  URLComponents c;
  // The parts are copied, so later edits leave the URL unchanged.
  c.parts_ = url.parts();
  return c;
}

void URLComponents::setScheme(std::optional<std::string> scheme) {
  // A scheme cannot carry escapes, so invalid text throws instead of being encoded; nullopt
  // removes the scheme.
  if (scheme && !isValidScheme(*scheme)) {
    throw Exception(kInvalidArgumentException, "invalid characters in scheme");
  }
  parts_.scheme = std::move(scheme);
}

std::optional<std::string> URLComponents::user() const { return decodeOptional(parts_.user); }
void URLComponents::setUser(const std::optional<std::string>& user) {
  parts_.user = encodeOptional(user, CharacterSet::URLUserAllowed());
}
std::optional<std::string> URLComponents::password() const {
  return decodeOptional(parts_.password);
}
void URLComponents::setPassword(const std::optional<std::string>& password) {
  parts_.password = encodeOptional(password, CharacterSet::URLPasswordAllowed());
}
std::optional<std::string> URLComponents::host() const { return decodeOptional(parts_.host); }
void URLComponents::setHost(const std::optional<std::string>& host) {
  // The host set contains ":" and the brackets, so "[::1]" is stored unchanged.
  parts_.host = encodeOptional(host, CharacterSet::URLHostAllowed());
}
std::optional<long> URLComponents::port() const { return portValue(parts_.port); }
void URLComponents::setPort(std::optional<long> port) {
  // Checked before conversion, so that the stored text has at most five digits, as portValue
  // expects.
  if (port && (*port < 0 || *port > 65535)) {
    throw Exception(kInvalidArgumentException, "port out of range");
  }
  parts_.port = port ? std::optional(std::to_string(*port)) : kNone;
}
std::string URLComponents::path() const { return percentDecode(parts_.path).value_or(""); }
void URLComponents::setPath(const std::string& path) {
  // "?" and "#" are outside the set, so they are escaped and stay in the path: "/a?b" is stored as
  // "/a%3Fb".
  parts_.path = percentEncode(path, CharacterSet::URLPathAllowed());
}
std::optional<std::string> URLComponents::query() const { return decodeOptional(parts_.query); }
void URLComponents::setQuery(const std::optional<std::string>& query) {
  parts_.query = encodeOptional(query, CharacterSet::URLQueryAllowed());
}
std::optional<std::string> URLComponents::fragment() const {
  return decodeOptional(parts_.fragment);
}
void URLComponents::setFragment(const std::optional<std::string>& fragment) {
  parts_.fragment = encodeOptional(fragment, CharacterSet::URLFragmentAllowed());
}

void URLComponents::setPercentEncodedUser(std::optional<std::string> user) {
  // The percent-encoded setters store the text exactly as given. The check throws before the
  // assignment, so a refused text leaves the old part in place.
  requireEncoded(user, CharacterSet::URLUserAllowed(), "user");
  parts_.user = std::move(user);
}
void URLComponents::setPercentEncodedPassword(std::optional<std::string> password) {
  requireEncoded(password, CharacterSet::URLPasswordAllowed(), "password");
  parts_.password = std::move(password);
}
void URLComponents::setPercentEncodedHost(std::optional<std::string> host) {
  requireEncoded(host, CharacterSet::URLHostAllowed(), "host");
  parts_.host = std::move(host);
}
void URLComponents::setEncodedHost(std::optional<std::string> host) {
  // requireEncoded would accept a well-formed escape, so any "%" is refused first.
  if (host && host->find('%') != std::string::npos) {
    throw Exception(kInvalidArgumentException, "invalid characters in encoded host");
  }
  requireEncoded(host, CharacterSet::URLHostAllowed(), "host");
  parts_.host = std::move(host);
}
void URLComponents::setPercentEncodedPath(std::string path) {
  // This uses the settable path set, so a literal ";" throws while that setting is off.
  requireEncoded(path, CharacterSet::URLPathAllowed(), "path");
  parts_.path = std::move(path);
}
void URLComponents::setPercentEncodedQuery(std::optional<std::string> query) {
  requireEncoded(query, CharacterSet::URLQueryAllowed(), "query");
  parts_.query = std::move(query);
}
void URLComponents::setPercentEncodedFragment(std::optional<std::string> fragment) {
  requireEncoded(fragment, CharacterSet::URLFragmentAllowed(), "fragment");
  parts_.fragment = std::move(fragment);
}

std::optional<std::vector<URLQueryItem>> URLComponents::percentEncodedQueryItems() const {
  if (!parts_.query) return std::nullopt;
  std::vector<URLQueryItem> items;
  std::string_view query = *parts_.query;
  // An empty query gives an empty list, an absent one nullopt. Without this return, the loop would
  // add one item with an empty name.
  if (query.empty()) return items;
  for (size_t start = 0;;) {
    size_t end = query.find('&', start);
    std::string_view item = query.substr(start, end == std::string_view::npos ? end : end - start);
    URLQueryItem out;
    auto eq = item.find('=');
    // Only the first "=" divides: "a=b=c" has the value "b=c", "a=" has an empty value, and "a"
    // has none.
    out.name = std::string(item.substr(0, eq));
    if (eq != std::string_view::npos) out.value = std::string(item.substr(eq + 1));
    items.push_back(std::move(out));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
  // Splitting comes before decoding, so an escaped separator stays inside its item: "a=1%262"
  // gives the value "1&2".
  auto items = percentEncodedQueryItems();
  if (!items) return std::nullopt;
  // A part that does not decode is kept as it stands.
  for (auto& item : *items) {
    if (auto name = percentDecode(item.name)) item.name = std::move(*name);
    if (item.value) {
      if (auto value = percentDecode(*item.value)) item.value = std::move(*value);
    }
  }
  return items;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
  if (!items) {
    parts_.query.reset();
    return;
  }
  CharacterSet allowed = CharacterSet::URLQueryAllowed();
  // A literal "&" or "=" in a name or value would be read back as a separator, and form decoders
  // commonly read "+" as a space, so these are escaped.
  allowed.removeCharacters("&=+#");
  std::string query;
  for (const auto& item : *items) {
    // An empty first name without a value leaves query empty, so the address test decides whether
    // a separator is due: the names "" and "b" give "&b".
    if (!query.empty() || &item != &items->front()) query += "&";
    query += percentEncode(utf8Repaired(item.name), allowed);
    if (item.value) query += "=" + percentEncode(utf8Repaired(*item.value), allowed);
  }
  // An empty list leaves a query that is present but empty, written as a bare "?"; only nullopt
  // removes it.
  parts_.query = std::move(query);
}

std::optional<std::string> URLComponents::string() const {
  // composeURL writes these parts only along with a host, so the text would lose them.
  if (!parts_.host && (parts_.user || parts_.password || parts_.port)) return std::nullopt;
  std::string text = detail::composeURL(parts_);
  // Whatever the parts hold, the text must read back as the same parts; otherwise it is not
  // the URL these components describe (e.g. "//" at the start of a path without authority).
  auto reparsed = detail::parseURL(text);
  if (!reparsed || !(*reparsed == parts_)) return std::nullopt;
  return text;
}

Ref<platform::URL> URLComponents::URL() const {
  auto text = string();
  // string() has already parsed the text successfully, so null here means that the parts do not
  // form a URL.
  if (!text) return nullptr;
  return platform::URL::withString(*text);
}

}  // namespace platform
