// The errors of value-object construction: domain "QMAPIValueObjectErrorDomain", one fixed text
// per code. Every new error keeps the error the out-pointer held before as its underlying error,
// so a failure deep in a nested value chains outwards to the root's "root object failed to parse".
#pragma once

#include <string>

#include "platform/objects/object.h"

inline constexpr const char* QMAPIValueObjectErrorDomain = "QMAPIValueObjectErrorDomain";

// The code's text with `fieldName` (may be null) put in; "nil API store" for codes outside 1-22.
[[nodiscard]] std::string QMAPIValueObjectErrorText(long long code, const char* fieldName);
// Writes the error when `error` is non-null; always returns null.
std::nullptr_t QMAPIValueObjectMakeError(long long code, const char* fieldName, platform::Ref<platform::Error>* error);
// The same, for callers that return a bool: always false.
bool QMAPIValueObjectReportError(long long code, const char* fieldName, platform::Ref<platform::Error>* error);
