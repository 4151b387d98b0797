// Localisation bundles: the "<identifier>.lproj" directory of a bundle that serves a locale
// context best. Bundles that ship their files Zstandard-compressed (".zst") are expanded once
// into Documents/locales/<app version>_<build>/<identifier>.lproj, and the expanded copy is used.
// Choices are cached per bundle and identifier for the life of the process, under one lock that
// also covers the expansion, so concurrent callers never expand the same bundle twice.
#pragma once

#include <cstddef>
#include <string>

#include "platform/app/bundle.h"

class KORUI18NContext;

/// The largest file that an expansion writes. A ".zst" file that inflates beyond it stops the
/// expansion, and the compressed bundle is used as found.
inline constexpr std::size_t kKVLocaleMaxInflatedFileSize = 64u << 20;

/// The localisation bundle of `bundle` for the first of the context's derivative identifiers
/// (most specific first, "en" last) that has one; null when none has. `context` null: the current
/// context. `matchedIdentifier`, when given, receives the identifier that matched ("" for none).
[[nodiscard]] platform::Ref<platform::Bundle> KVCoreLocaleGetLocalizationBundleFromBundleGivenI18NContext(
    const platform::Ref<platform::Bundle>& bundle, const platform::Ref<KORUI18NContext>& context,
    std::string* matchedIdentifier = nullptr);

/// The localisation bundle of `bundle` for one identifier: "en" as found, any other expanded when
/// it holds ".zst" files (the source bundle when expansion fails); null when it has none. Cached.
[[nodiscard]] platform::Ref<platform::Bundle> KVCoreLocaleLocalizationBundleForIdentifier(
    const platform::Ref<platform::Bundle>& bundle, const std::string& identifier);

/// Forgets the cached choices and the version key, as a fresh process would start.
void KVCoreLocaleResetLocalizationBundlesForTesting();
