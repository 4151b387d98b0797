// GraphQL errors (graphql_errors.h).
#include "graphqlmodel/model/graphql_errors.h"

#include <mutex>

namespace {

// The object under `key` when it is a `T`, else nil; the coding goes on either way.
template <class T>
platform::Ref<T> decodeOptional(const platform::Coder& coder, std::string_view key) {
  // Strings are allowed everywhere so that an array of them decodes and a string where an array
  // belongs reads as nil rather than failing the whole object.
  return platform::cast<T>(coder.decodeObjectOfClassesOrNull({"NSArray", "NSString"}, key));
}

}  // namespace

// The strings given to decodeOptional are the archive's keys and must stay the same as those in
// encodeWithCoder; a key that differs reads back as nil without any error.
void XQGraphQLModelError::registerCodingClass() {
  static std::once_flag once;
  // A second call does nothing, and a thread that arrives during the first call waits until the
  // class is registered.
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass(
        "XQGraphQLModelError", "NSObject", [](const platform::Coder& coder) -> platform::Id {
          return std::make_shared<XQGraphQLModelError>(decodeOptional<platform::String>(coder, "message"),
                                                       decodeOptional<platform::Array>(coder, "bubbledNullPaths"));
        });
  });
}

void XQGraphQLModelError::encodeWithCoder(platform::Coder& coder) const {
  coder.encodeObject(message_, "message");
  coder.encodeObject(bubbledNullPaths_, "bubbledNullPaths");
}

XQGraphQLResponseError::XQGraphQLResponseError(int32_t code, platform::Ref<platform::String> description,
                                               platform::Ref<platform::String> summary,
                                               platform::Ref<platform::String> additionalInfo)
    : code_(code), additionalInfo_(std::move(additionalInfo)) {
  // With code 0 both texts stay nil whatever was passed, while the additional info is kept for any
  // code.
  if (code != 0) {
    descriptionText_ = std::move(description);
    summary_ = std::move(summary);
  }
}

void XQGraphQLResponseError::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass(
        "XQGraphQLResponseError", "NSObject", [](const platform::Coder& coder) -> platform::Id {
          // The fields are filled in after construction because the constructor drops the
          // description and summary for code 0. An error whose code was set to 0 later can still
          // hold both, and this way they come back from the archive.
          auto error = std::make_shared<XQGraphQLResponseError>(0, nullptr, nullptr, nullptr);
          // The cast keeps the low 32 bits, so an archived 4294967297 reads as 1.
          error->code_ = static_cast<int32_t>(coder.decodeInt64("code"));
          error->descriptionText_ = decodeOptional<platform::String>(coder, "description");
          error->summary_ = decodeOptional<platform::String>(coder, "summary");
          error->additionalInfo_ =
              decodeOptional<platform::String>(coder, "additionalInfoFromRESTDoNotUseExceptForMigration");
          return error;
        });
  });
}

// Writes the fields as they stand, without looking at the code, so texts set through the setters
// are archived for code 0 too.
void XQGraphQLResponseError::encodeWithCoder(platform::Coder& coder) const {
  coder.encodeInt64(code_, "code");
  coder.encodeObject(descriptionText_, "description");
  coder.encodeObject(summary_, "summary");
  coder.encodeObject(additionalInfo_, "additionalInfoFromRESTDoNotUseExceptForMigration");
}

// The narrowing in the decoder means that an archived 65940 would read back as 404.
void XQGraphQLFibrelError::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass("XQGraphQLFibrelError", "NSObject",
                                            [](const platform::Coder& coder) -> platform::Id {
                                              // An integer archive entry is 64 bits wide; the
                                              // code keeps its low 16.
                                              return std::make_shared<XQGraphQLFibrelError>(
                                                  static_cast<int16_t>(coder.decodeInt64("code")));
                                            });
  });
}

// The 16-bit code is widened with its sign, so a negative code also survives the round trip.
void XQGraphQLFibrelError::encodeWithCoder(platform::Coder& coder) const { coder.encodeInt64(code_, "code"); }

// Can be called repeatedly, since each class guards its own registration with a once flag.
void XQGraphQLRegisterErrorClasses() {
  XQGraphQLModelError::registerCodingClass();
  XQGraphQLResponseError::registerCodingClass();
  XQGraphQLFibrelError::registerCodingClass();
}
