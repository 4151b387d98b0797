// The structured post body a request may carry for the server-facing layers: the raw parameters,
// the parameters as sent, the file parameters and whether the body is signed. An immutable record
// (devirtualized_value_object.h) archived under "QMAPIPostBodyContents" with each field under its
// name; the three object fields are required, so an archive lacking one decodes to nil.
#pragma once

#include <string>

#include "foundation/devirtualized_value_object.h"
#include "platform/objects/object.h"

class QMAPIPostBodyContents final : public foundation::QMDevirtualizedValueObject {
 public:
  platform::Id rawParameters;
  platform::Id parameters;
  platform::Id fileParameters;
  bool isSigned = false;

  /// initWithRawParameters:parameters:fileParameters:isSigned: (objects copied).
  [[nodiscard]] static platform::Ref<QMAPIPostBodyContents> make(platform::Id rawParameters, platform::Id parameters,
                                                                 platform::Id fileParameters, bool isSigned);

  /// Registers the class with the keyed unarchiver (once; any thread).
  static void registerCodingClass();

  static const foundation::FieldTable& internal_classInfo();
  [[nodiscard]] const foundation::FieldTable& fieldTable() const override {
    return classInfo<QMAPIPostBodyContents>();
  }
  [[nodiscard]] std::string className() const override { return "QMAPIPostBodyContents"; }
};
