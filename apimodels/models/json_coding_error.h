// The errors of the hand-written models' JSON readers (`valueWithJSONDictionary:error:`): domain
// "QMJSONCodingErrorDomain", with the model class, the failing property and the JSON that failed
// in the user info.
#pragma once

#include <string>

#include "platform/objects/object.h"

namespace apimodels {

inline constexpr const char* kQMJSONCodingErrorDomain = "QMJSONCodingErrorDomain";
inline constexpr const char* kQMJSONCodingErrorJSONKey = "QMJSONCodingErrorJSON";
inline constexpr const char* kQMJSONCodingErrorClassNameKey = "QMJSONCodingErrorClassName";
inline constexpr const char* kQMJSONCodingErrorPropertyNameKey = "QMJSONCodingErrorPropertyName";

enum QMJSONCodingErrorCode : long long {
  /// A required scalar or string field is missing or has the wrong type.
  kQMJSONCodingErrorMissingValue = 0,
  /// A required enumeration string or list is missing or has the wrong type.
  kQMJSONCodingErrorMissingEnumOrList = 1,
  /// A field is present but its content is refused (a list element, a number outside its values).
  kQMJSONCodingErrorInvalidContent = 2,
  /// The input is not a dictionary (property "dictionary").
  kQMJSONCodingErrorNotADictionary = 4,
};

/// Stores in `*error` (nothing when `error` is null) an error of `code` whose user info holds
/// "Failed to parse <className>" as its localized description, `json` (the null singleton for
/// null), the class name and `propertyName` (the null singleton when empty).
void QMSetJSONCodingError(platform::Ref<platform::Error>* error, const std::string& className,
                          const std::string& propertyName, const platform::Id& json, QMJSONCodingErrorCode code);
/// The same; for code 2 the error `*error` already holds, if any, goes under the underlying-error
/// key.
void QMSetJSONCodingErrorWithUnderlyingError(platform::Ref<platform::Error>* error, const std::string& className,
                                             const std::string& propertyName, const platform::Id& json,
                                             QMJSONCodingErrorCode code);

}  // namespace apimodels
