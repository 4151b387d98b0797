/*
 * Packs a failed JSON read into an Error whose user info names the model class, the property and
 * the JSON concerned. Both public setters build it through makeError and differ only in whether
 * the error already in the caller's slot is carried along. With a null slot neither builds
 * anything.
 */
#include "apimodels/models/json_coding_error.h"

namespace apimodels {

namespace {

platform::Ref<platform::Error> makeError(const std::string& className, const std::string& propertyName,
                                         const platform::Id& json, QMJSONCodingErrorCode code,
                                         const platform::Ref<platform::Error>& underlying) {
  auto info = platform::MutableDictionary::make();
  info->setObject(platform::str("Failed to parse " + className), platform::Error::kLocalizedDescriptionKey);
  info->setObject(json ? json : platform::Id(platform::null()), kQMJSONCodingErrorJSONKey);
  info->setObject(platform::str(className), kQMJSONCodingErrorClassNameKey);
  info->setObject(propertyName.empty() ? platform::Id(platform::null()) : platform::Id(platform::str(propertyName)),
                  kQMJSONCodingErrorPropertyNameKey);
  // The key is left out when there is no cause, so its presence alone tells a reader that one
  // exists.
  if (underlying) info->setObject(underlying, platform::Error::kUnderlyingErrorKey);
  return platform::Error::make(kQMJSONCodingErrorDomain, code, info);
}

}  // namespace

void QMSetJSONCodingError(platform::Ref<platform::Error>* error, const std::string& className,
                          const std::string& propertyName, const platform::Id& json, QMJSONCodingErrorCode code) {
  if (error) *error = makeError(className, propertyName, json, code, nullptr);
}

void QMSetJSONCodingErrorWithUnderlyingError(platform::Ref<platform::Error>* error, const std::string& className,
                                             const std::string& propertyName, const platform::Id& json,
                                             QMJSONCodingErrorCode code) {
  if (!error) return;
  // The old error has to be taken out before the assignment below replaces it. For codes other
  // than InvalidContent it is dropped rather than reported as a cause.
  platform::Ref<platform::Error> underlying = code == kQMJSONCodingErrorInvalidContent ? *error : nullptr;
  *error = makeError(className, propertyName, json, code, underlying);
}

}  // namespace apimodels
