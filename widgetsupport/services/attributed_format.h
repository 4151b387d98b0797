// Attributed-string formats and trimming: "%@" and positional "%N$@" specifiers replaced by
// attributed-string arguments that keep their own attributes, and trimming by a character set.
#pragma once

#include <functional>
#include <vector>

#include "platform/objects/object.h"
#include "platform/text/attributed_string.h"

namespace widgetsupport {

using platform::Ref;

/// `initWithFormat:attributes:formatArguments:`. The format (with `attributes` on all of it)
/// with each "%@" replaced by the next argument and each "%N$@" by argument N (from 1), each
/// inserted text carrying exactly its argument's attributes; "%%" becomes "%", any other "%"
/// stays. Null for a null format, a specifier without its argument, or an argument that is not
/// an attributed string. The result is immutable.
[[nodiscard]] Ref<platform::AttributedString> attributedStringWithFormat(const Ref<platform::String>& format,
                                                                         const Ref<platform::Dictionary>& attributes,
                                                                         const Ref<platform::Array>& formatArguments);
/// The number of arguments a format reads: its "%@" and "%N$@" specifiers ("%%" skipped).
[[nodiscard]] size_t attributedFormatArgumentCount(const platform::String& format);
/// `initWithFormat:attributes:` with its argument list: reads as many of `arguments` as the
/// format has specifiers; null when there are fewer, or when one read is not an attributed
/// string (the rest are never looked at).
[[nodiscard]] Ref<platform::AttributedString> attributedStringWithFormatArguments(
    const Ref<platform::String>& format, const Ref<platform::Dictionary>& attributes,
    const std::vector<platform::Id>& arguments);

using CharacterTest = std::function<bool(char32_t)>;
/// The part from the first character outside the set to the end of the last one outside it; the
/// whole string when every character is in the set.
[[nodiscard]] Ref<platform::AttributedString> qm_attributedStringByTrimming(const Ref<platform::AttributedString>& string,
                                                                            const CharacterTest& inSet);

}  // namespace widgetsupport
