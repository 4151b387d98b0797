// `QMURLFromString`: payload and settings text to URLs, with one result on every supported
// operating-system version, the companions that turn URL components into a URL without losing
// literal ";" in paths, and the query-pair writer of form bodies. The URL types themselves are in
// platform/url/url.h.
//
// What depends on the version (platform::ProcessInfo):
// - 17 and later: the platform parser, which can encode invalid characters itself.
// - Earlier, without encoding: the strict parser.
// - Earlier, with encoding: URL components; when they refuse the text, nothing on 16.x and a
//   part-by-part build below 16 (scheme ":" "//" host, path, query, fragment, each encoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/object.h"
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
/// `QMURLFromSwiftString` without encoding: null for no string, else `QMURLFromString` of it with
/// encoding off.
[[nodiscard]] platform::Ref<platform::URL> QMURLFromSwiftString(const std::optional<std::string>& string);

/// The URL of `components` (null for null), keeping literal ";" in the path on platform versions
/// whose path character set would escape it: a path whose ";" came out as "%3B" is given back
/// with the literal ";". Whatever finds nothing to repair, or a repaired text that does not
/// parse, gives the components' own URL.
[[nodiscard]] platform::Ref<platform::URL> QMURLFixingPathEncoding(const platform::URLComponents* components);

/// The components' percent-encoded path, with ";" literal where the platform's path set would
/// escape it (the decoded path encoded with the set below); unchanged where the set holds ";".
[[nodiscard]] std::string QMURLComponentsPercentEncodedPath(const platform::URLComponents& components);

/// Stores an already encoded path. Where the platform's path set lacks ";" (and then refuses it
/// in a percent-encoded path) each ";" is stored as "%3B"; `QMURLFixingPathEncoding` turns it
/// back. Throws as `URLComponents::setPercentEncodedPath` for any other invalid character.
void QMURLComponentsSetPercentEncodedPathIfNeeded(platform::URLComponents& components, std::string path);

/// The URL's query items as a dictionary from item name to value, both still percent-encoded as
/// they stand in the query (a later item of the same name replaces an earlier one; an item
/// without "=" has no value and is left out). Null when the URL has no query.
[[nodiscard]] platform::Ref<platform::Dictionary> QMQueryItemsDictionary(const platform::URL& url);

/// The platform's path set, plus ";" when the platform leaves it out. Made once per process.
[[nodiscard]] const platform::CharacterSet& qm_URLPathAllowedCharacterSetIncludingSemicolon();

/// Appends "name=value" (just "name" without a value) to a query or form body being built,
/// preceded by "&" unless `output` is empty. Name and value are percent-encoded with `allowed`;
/// with no set, the query set without "&", "=" and "+", so that no name or value can add or cut
/// a parameter of the body. Text that does not encode (not well-formed, e.g. a lone surrogate)
/// goes through `QMQueryItemEncodedName`, decoded and encoded again, or becomes "".
void QMAppendQueryPair(std::string& output, std::string_view name, std::optional<std::string_view> value,
                       const platform::CharacterSet* allowed);

/// The percent-encoded query that URL components write for one item named `name` without a
/// value ("" when they write none).
[[nodiscard]] std::string QMQueryItemEncodedName(std::string_view name);

}  // namespace foundation
