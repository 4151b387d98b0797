// Translated-string sources: where the text of one kvt string comes from. The sources are asked in
// a fixed order and the first answer wins: an override plug-in (socket 0x5612FFD3), a downloadable
// language pack (socket 0x30452C20), the language pack of the localisation bundle, the bundle's
// own strings tables; the English source text is the last resort. Which source answered (its tag)
// is told to the source hook (socket 0x572BC33A). All three sockets are empty in Pushmend.
#pragma once

#include <optional>
#include <string>

#include "localisation/languagepacks/language_pack.h"
#include "platform/app/bundle.h"

class KORUI18NContext;

inline constexpr const char* kKVSourceTagQuickContentExperiment = "quick_content_experiment";
inline constexpr const char* kKVSourceTagDownloadableLanguagePack = "downloadable_language_pack";
inline constexpr const char* kKVSourceTagBundledLanguagePack = "bundled_language_pack";
inline constexpr const char* kKVSourceTagNativeBundle = "native_bundle";
inline constexpr const char* kKVSourceTagDefaultedEnUS = "defaulted_en_us";
/// What a bundle's strings table answers for a key it does not hold.
inline constexpr const char* kKVNativeBundleNoValue = "___NO_VALUE___";

// Signatures of the plug-in functions the sources call.
/// 0x5612FFD3, first listed function: the override text of a hash key, or nullopt.
using KVLocalizedStringOverrideFunction = std::optional<std::string>(const std::string& hashKey);
/// 0x30452C20, first slot: whether a downloadable pack is in use.
using KVDownloadableLanguagePackInUseFunction = bool(const platform::Ref<KORUI18NContext>& context);
/// 0x30452C20, second slot: the downloadable pack's text, or nullopt.
using KVDownloadableLanguagePackLookupFunction = std::optional<std::string>(
    const std::string& hashKey, KVVariationArguments arguments, const platform::Ref<KORUI18NContext>& context);
/// 0x572BC33A, first listed function: told the hash key, the KV locale, the source tag and the
/// arguments of every answer.
using KVLocalizedStringSourceHookFunction = void(const std::optional<std::string>& hashKey,
                                                 const std::optional<std::string>& kvLocale, const char* sourceTag,
                                                 KVVariationArguments arguments);

/// The text of one kvt string: the first source that answers, else `englishText`.
/// `bundle` null: the downloadable pack only. `context` null: the current context.
/// `languagePackFlag` non-zero: the bundle's language pack rather than its strings tables.
/// `sourceTag`, when given, receives the tag of the source that answered.
[[nodiscard]] std::string KVSharedLocaleLocalizedString(const std::string& englishText,
                                                        const platform::Ref<platform::Bundle>& bundle,
                                                        platform::Ref<KORUI18NContext> context,
                                                        KVVariationArguments arguments,
                                                        const std::optional<std::string>& hashKey,
                                                        unsigned languagePackFlag, const char** sourceTag = nullptr);

/// Whether the downloadable pack of socket 0x30452C20 is in use (its first function); false when
/// the socket is empty.
[[nodiscard]] bool KVDownloadableLanguagePackInUse(const platform::Ref<KORUI18NContext>& context);
