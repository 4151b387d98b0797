/*
 * Makes the record through a factory that fills its fields before finishing initialisation, and
 * supplies the table that pairs field names with members.
 */
#include "apimodels/qm_api_post_body_contents.h"

#include <mutex>

platform::Ref<QMAPIPostBodyContents> QMAPIPostBodyContents::make(platform::Id rawParameters, platform::Id parameters,
                                                                 platform::Id fileParameters, bool isSigned) {
  auto contents = std::make_shared<QMAPIPostBodyContents>();
  contents->rawParameters = std::move(rawParameters);
  contents->parameters = std::move(parameters);
  contents->fileParameters = std::move(fileParameters);
  contents->isSigned = isSigned;
  // Comes last, when the fields have their values, because the record is immutable afterwards.
  contents->finishInit();
  return contents;
}

void QMAPIPostBodyContents::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] { registerForCoding<QMAPIPostBodyContents>("QMAPIPostBodyContents"); });
}

const foundation::FieldTable& QMAPIPostBodyContents::internal_classInfo() {
  // Built on the first call and shared from then on; these names are archive keys, so changing one
  // loses that field from existing archives.
  static const auto table = foundation::FieldTable::of<QMAPIPostBodyContents>({
      foundation::field("rawParameters", &QMAPIPostBodyContents::rawParameters),
      foundation::field("parameters", &QMAPIPostBodyContents::parameters),
      foundation::field("fileParameters", &QMAPIPostBodyContents::fileParameters),
      foundation::field("isSigned", &QMAPIPostBodyContents::isSigned),
  });
  return table;
}
