/*
 * Turns an error code and an optional field name into a message and wraps it in a platform error.
 * The text look-up feeds the error maker, which writes through the caller's out-pointer, and the
 * bool form only forwards to it. The constant table is all they share, so the calls need no order.
 */
#include "apimodels/runtime/errors.h"

namespace {

struct ErrorText {
  const char* withField;
  const char* withoutField;  // null: the field text with an empty name
};

// Indexed by code; entry 0 stands for every code outside the table.
constexpr ErrorText kTexts[] = {
    {"nil API store", "nil API store"},
    {"nil input", "nil input"},
    {"NSDictionary was not passed in as JSON", "NSDictionary was not passed in as JSON"},
    {"value object plugin experienced error with key %s", "value object was missing, no key found"},
    {"storable object plugin was not found for type name %s", nullptr},
    {"storable object plugin experienced error with key %s", nullptr},
    {"storable object parser returned nil for key %s", nullptr},
    {"object failed to parse for key %s", "root object failed to parse"},
    {"nil value for strong field %s", nullptr},
    {"expected a string for strong field %s", nullptr},
    {"expected a non-null value for %s", nullptr},
    {"expected a string for %s", nullptr},
    {"expected a string for enum key %s", nullptr},
    {"expected an ID (string or int) for %s", nullptr},
    {"expected an int for %s", nullptr},
    {"expected a long for %s", nullptr},
    {"expected a double for %s", nullptr},
    {"expected a bool for %s", nullptr},
    {"storable objects have not been implemented yet, key %s", nullptr},
    {"expected an object for %s", nullptr},
    {"expected an array for %s", nullptr},
    {"out-of-bounds int value for %s", nullptr},
    {"coversion to JSON is not supported for storable objects in field %s", nullptr},
};

}  // namespace

std::string QMAPIValueObjectErrorText(long long code, const char* fieldName) {
  // The upper bound is the table's last index, so a row added at the end needs it raised too, or
  // its code would read as entry 0.
  const ErrorText& entry = (code >= 1 && code <= 22) ? kTexts[code] : kTexts[0];
  // Without a name, code 7 gives "root object failed to parse", while code 10 has no such text and
  // goes on to "expected a non-null value for " with nothing after it.
  if (fieldName == nullptr && entry.withoutField != nullptr) return entry.withoutField;
  std::string text = entry.withField;
  const size_t at = text.find("%s");
  // Codes 1 and 2 have no placeholder, so a name given with them is ignored.
  if (at != std::string::npos) text.replace(at, 2, fieldName != nullptr ? fieldName : "");
  return text;
}

std::nullptr_t QMAPIValueObjectMakeError(long long code, const char* fieldName, platform::Ref<platform::Error>* error) {
  if (error == nullptr) return nullptr;
  auto userInfo = platform::MutableDictionary::make();
  userInfo->setObject(platform::str(QMAPIValueObjectErrorText(code, fieldName)),
                      platform::Error::kLocalizedDescriptionKey);
  // Must come before the assignment below, which replaces the earlier error in the out-pointer.
  if (*error) userInfo->setObject(*error, platform::Error::kUnderlyingErrorKey);
  *error = platform::Error::make(QMAPIValueObjectErrorDomain, code, userInfo);
  return nullptr;
}

bool QMAPIValueObjectReportError(long long code, const char* fieldName, platform::Ref<platform::Error>* error) {
  QMAPIValueObjectMakeError(code, fieldName, error);
  return false;
}
