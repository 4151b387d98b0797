// The language and writing-direction override applied at start-up, and the debug terminal logger
// hook. Both run as registry start-up hooks (load-time start-up of the notification service).
#include "localisation/language_override.h"

#include "platform/core/user_defaults.h"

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
  // The stored language override ("kKVInternalLanguageOverride") is dropped only when the
  // current localisation context refuses it. No context exists in this build to refuse it, so it
  // is kept: removing it here would lose the user's choice on every start.
}

void QMSetupDebugTerminalLoggerIfNeeded(int32_t /*argc*/, char** /*argv*/) {}
