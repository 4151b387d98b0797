// The read coercions the tree wrappers' typed getters apply to the values they read.
#pragma once

#include "platform/objects/object.h"

// Anything but an array (nil included) gives a new empty array; an array gives a new array
// without its null objects.
platform::Ref<platform::Array> XQCoerceArray(const platform::Id& value);
// A number as it is; a string parsed as a plain decimal number (an optional sign, digits, and
// optionally "." and more digits; nothing else, no spaces), nil when it does not parse; anything
// else nil.
platform::Ref<platform::Number> XQCoerceNumber(const platform::Id& value);
// A string as it is; anything else nil.
platform::Ref<platform::String> XQCoerceString(const platform::Id& value);
// Nil (or anything but an array) gives an empty array; an empty array or one of numbers only is
// returned as it is; otherwise a new array keeping numbers, replacing strings by their parsed
// number (dropping those that do not parse) and dropping everything else, order kept.
platform::Ref<platform::Array> XQCoerceNumberArray(const platform::Id& value);
// The null object gives nil; anything else is returned as it is.
platform::Id XQNullToNil(const platform::Id& value);
