#include "apimodels/qm_api_post_body_contents.h"

#include <mutex>

void QMAPIPostBodyContents::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass(
        "QMAPIPostBodyContents", "NSObject", [](const platform::Coder& coder) -> platform::Id {
          auto fields = platform::cast<platform::Dictionary>(coder.decodeObjectOfClass("NSDictionary", "fields"));
          return std::make_shared<QMAPIPostBodyContents>(std::move(fields));
        });
  });
}

void QMAPIPostBodyContents::encodeWithCoder(platform::Coder& coder) const {
  if (fields_) coder.encodeObject(fields_, "fields");
}
