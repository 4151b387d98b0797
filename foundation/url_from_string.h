// `QMURLFromString`: payload and settings text to URLs, with one result on every supported
// operating-system version, and the companion that turns URL components into a URL without
// losing literal ";" in paths. The URL types themselves are in platform/url/url.h.
//
// What depends on the version (platform::ProcessInfo):
// - 17 and later: the platform parser, which can encode invalid characters itself.
// - Earlier, without encoding: the strict parser.
// - Earlier, with encoding: URL components; when they refuse the text, nothing on 16.x and a
//   part-by-part build below 16 (scheme ":" "//" host, path, query, fragment, each encoded).
#pragma once

#include <string_view>

#include "platform/core/object.h"
#include "platform/url/url.h"

namespace foundation {

/// The URL for `string`, or null: for a null string, text the chosen parser rejects, and (built
/// by hand below 16) a missing scheme or "//", a host with "@", ":", "[" or "]", an encoded
/// international ("xn--") host below 16, a host that does not survive encoding, or any platform
/// exception while building.
[[nodiscard]] platform::Ref<platform::URL> QMURLFromString(const platform::Ref<platform::String>& string,
                                                           bool encodeInvalidCharacters);
[[nodiscard]] platform::Ref<platform::URL> QMURLFromString(std::string_view string,
                                                           bool encodeInvalidCharacters);

/// The URL of `components` (null for null), keeping literal ";" in the path on platform versions
/// whose path character set would escape it.
[[nodiscard]] platform::Ref<platform::URL> QMURLFromComponents(
    const platform::URLComponents* components);

/// The URL's query items as a dictionary from item name to value, both still percent-encoded as
/// they stand in the query (a later item of the same name replaces an earlier one; an item
/// without "=" has no value and is left out). Null when the URL has no query.
[[nodiscard]] platform::Ref<platform::Dictionary> QMQueryItemsDictionary(const platform::URL& url);

/// The platform's path set, plus ";" when the platform leaves it out. Made once per process.
[[nodiscard]] const platform::CharacterSet& QMURLPathAllowedCharacterSet();

}  // namespace foundation
