// The host app's locale codes (language and region joined by "_") and the system language
// identifiers that stand for the same language: the localisation code and the model layer compare
// the app's chosen locale with the device's preferred languages through it.
#pragma once

#include "platform/objects/object.h"

/// The shared read-only table, made on the first call and kept: locale code (String) → Array of
/// one to three language identifiers (Strings), 44 entries, in the table's own order (an ordered
/// dictionary). A code that is not in it has no known identifiers.
[[nodiscard]] const platform::Ref<platform::Dictionary>& KVLocaleLanguageIdentifiers();
