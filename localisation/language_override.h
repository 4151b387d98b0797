// Start-up hooks of localisation that the load-time start-up runs through the plug-in registry
// (socket 0x00EF6EC0): the language and writing-direction override kept in the standard user
// defaults, and the debug terminal logger hook.
#pragma once

#include <cstdint>

/// The standard user-defaults keys the override reads and writes.
inline constexpr const char* kKVRTLOverrideKey = "kKVRTLOverrideKey";
inline constexpr const char* kKVInternalLanguageOverride = "kKVInternalLanguageOverride";
inline constexpr const char* kNSForceRightToLeftWritingDirection = "NSForceRightToLeftWritingDirection";
inline constexpr const char* kNSForceLeftToRightWritingDirection = "NSForceLeftToRightWritingDirection";

/// Function 32, start-up hook "KVInitLanguageOverride" (argument count and vector; Pushmend passes
/// 0 and null, and neither is read). When the boolean "kKVRTLOverrideKey" is set, forces
/// right-to-left: sets "NSForceRightToLeftWritingDirection" to YES, removes
/// "NSForceLeftToRightWritingDirection" and synchronizes. Otherwise removes both writing-direction
/// keys and synchronizes; removes "kKVInternalLanguageOverride" unless the preferred-localisation
/// context's language is the one recorded at the previous launch; then makes the stored override
/// (a locale identifier, if any) the language override context that function 31 returns.
void KVInitLanguageOverride(int32_t argc, char** argv);

/// Function 150, start-up hook "QMSetupDebugTerminalLoggerIfNeeded": nothing to set up in an app
/// extension.
void QMSetupDebugTerminalLoggerIfNeeded(int32_t argc, char** argv);
