/*
 * Picks the text of one translated string and reports where it came from. The public lookup asks
 * the override plug-in first and then at most one translation source, chosen by whether a bundle
 * was passed and by the language-pack flag. The answer and its tag travel together to the end,
 * where the source hook and the caller learn the tag. Plug-ins are reached through socket records:
 * a slot of -1 is skipped and the first filled one is called.
 */
#include "localisation/kvt_sources.h"

#include "localisation/i18n_context.h"
#include "registry/socket_records.h"
#include "session/trace_scope.h"

namespace {

std::optional<std::string> overrideText(const std::string& hashKey) {
  for (const FunctionRecord& record : socketRecords<FunctionRecord>(0x5612FFD3)) {
    if (record.function == -1) continue;
    return XPluginsInvokeFunctionIndex<KVLocalizedStringOverrideFunction>(record.function, hashKey);
  }
  return std::nullopt;
}

std::optional<std::string> downloadableText(const std::optional<std::string>& hashKey, KVVariationArguments arguments,
                                            const platform::Ref<KORUI18NContext>& context) {
  for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x30452C20)) {
    if (record.second == -1) continue;
    // A missing hash key goes to the plug-in as an empty string, so the downloadable pack is asked
    // even then.
    return XPluginsInvokeFunctionIndex<KVDownloadableLanguagePackLookupFunction>(record.second, hashKey.value_or(""),
                                                                                 arguments, context);
  }
  return std::nullopt;
}

}  // namespace

bool KVDownloadableLanguagePackInUse(const platform::Ref<KORUI18NContext>& context) {
  for (const FunctionPairRecord& record : socketRecords<FunctionPairRecord>(0x30452C20)) {
    // This slot is tested apart from the second one, which downloadableText uses, so the two
    // functions may come from different records.
    if (record.first == -1) continue;
    return XPluginsInvokeFunctionIndex<KVDownloadableLanguagePackInUseFunction>(record.first, context);
  }
  return false;
}

std::string KVSharedLocaleLocalizedString(const std::string& englishText, const platform::Ref<platform::Bundle>& bundle,
                                          platform::Ref<KORUI18NContext> context, KVVariationArguments arguments,
                                          const std::optional<std::string>& hashKey, unsigned languagePackFlag,
                                          const char** sourceTag) {
  session::TraceScope scope("KVSharedLocaleLocalizedString");
  if (!context) context = KORUI18NContext::currentContext();

  std::optional<std::string> answer;
  const char* tag = kKVSourceTagDefaultedEnUS;
  if (hashKey) {
    answer = overrideText(*hashKey);
    if (answer) tag = kKVSourceTagQuickContentExperiment;
  }
  if (!answer) {
    if (!bundle) {
      answer = downloadableText(hashKey, arguments, context);
      if (answer) tag = kKVSourceTagDownloadableLanguagePack;
    } else if (languagePackFlag != 0) {
      // A miss in the language pack ends in the English text; the strings tables below are not
      // tried. The locale is the context's own, else the default context's, else en_US.
      std::optional<std::string> kvLocale = context->kvLocaleString();
      if (!kvLocale) kvLocale = KORUI18NContext::defaultContext()->kvLocaleString();
      if (hashKey)
        answer = KVBundledLanguagePackLoader::sharedInstance().getStringByHash(*hashKey, arguments, bundle,
                                                                               kvLocale.value_or("en_US"));
      if (answer) tag = kKVSourceTagBundledLanguagePack;
    } else if (hashKey) {
      // Passing the sentinel as the fallback value tells a missing key apart from a real
      // translation.
      std::string native = bundle->localizedStringForKey(*hashKey, kKVNativeBundleNoValue);
      if (native != kKVNativeBundleNoValue) {
        answer = std::move(native);
        tag = kKVSourceTagNativeBundle;
      }
    }
  }
  std::string result = answer ? std::move(*answer) : englishText;

  for (const FunctionRecord& record : socketRecords<FunctionRecord>(0x572BC33A)) {
    if (record.function == -1) continue;
    XPluginsInvokeFunctionIndex<KVLocalizedStringSourceHookFunction>(record.function, hashKey, context->kvLocaleString(),
                                                                     tag, arguments);
    break;
  }
  if (sourceTag != nullptr) *sourceTag = tag;
  return result;
}
