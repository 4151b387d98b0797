// The language and writing-direction override applied at start-up, and the debug terminal logger
// hook. Both run as registry start-up hooks (load-time start-up of the notification service).
#include "localisation/language_override.h"

#include "localisation/i18n_context.h"
#include "platform/app/user_defaults.h"

void KVInitLanguageOverride(int32_t /*argc*/, char** /*argv*/) {
  auto defaults = platform::UserDefaults::standard();
  if (defaults->boolForKey(kKVRTLOverrideKey)) {
    defaults->setBool(true, kNSForceRightToLeftWritingDirection);
    defaults->removeObjectForKey(kNSForceLeftToRightWritingDirection);
    defaults->synchronize();
    return;
  }
  defaults->removeObjectForKey(kNSForceRightToLeftWritingDirection);
  defaults->removeObjectForKey(kNSForceLeftToRightWritingDirection);
  defaults->synchronize();
  // The user's in-app language choice holds only while the device's preferred language is the
  // one it was made under: after a change in the phone's settings it is dropped. Without a
  // context there is nothing to compare with, and the choice is kept rather than lost.
  auto preferred = KORUI18NContext::preferredLocalizationContext();
  auto previous = KORUI18NContext::previousPreferredLanguageIdentifier();
  if (preferred && (!previous || preferred->languageIdentifier() != *previous)) {
    defaults->removeObjectForKey(kKVInternalLanguageOverride);
    defaults->synchronize();
  }
  platform::Ref<KORUI18NContext> override;
  if (auto stored = defaults->stringForKey(kKVInternalLanguageOverride); stored && !stored->utf8().empty())
    override = KORUI18NContext::contextWithLocaleIdentifier(stored->utf8());
  KVSetLanguageOverrideContext(std::move(override));
}

void QMSetupDebugTerminalLoggerIfNeeded(int32_t /*argc*/, char** /*argv*/) {}
