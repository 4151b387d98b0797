// The causes of a failed GraphQL delivery, carried in an error's user info under
// "XQGraphQLErrorKey": a model error (the response lacked required fields, with the paths where a
// null bubbled up), a response error (the server answered with a GraphQL error) and a
// network-stack error (the HTTP stack reported a status code). All three are keyed-archivable, so
// they survive being written out with the rest of a user-info dictionary. Decoding never fails the
// whole object: a value of the wrong class reads as nil and integers keep the low bits that fit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"

class XQGraphQLModelError final : public platform::Object, public platform::Coding {
 public:
  XQGraphQLModelError(platform::Ref<platform::String> message, platform::Ref<platform::Array> bubbledNullPaths)
      : message_(std::move(message)), bubbledNullPaths_(std::move(bubbledNullPaths)) {}

  // Makes the class known to the unarchiver (once per process); call before unarchiving.
  static void registerCodingClass();

  const platform::Ref<platform::String>& message() const { return message_; }
  void setMessage(platform::Ref<platform::String> message) { message_ = std::move(message); }
  // Strings.
  const platform::Ref<platform::Array>& bubbledNullPaths() const { return bubbledNullPaths_; }
  void setBubbledNullPaths(platform::Ref<platform::Array> paths) { bubbledNullPaths_ = std::move(paths); }

  std::string className() const override { return "XQGraphQLModelError"; }
  std::string classForCoder() const override { return className(); }
  void encodeWithCoder(platform::Coder& coder) const override;

 private:
  platform::Ref<platform::String> message_;
  platform::Ref<platform::Array> bubbledNullPaths_;
};

class XQGraphQLResponseError final : public platform::Object, public platform::Coding {
 public:
  // The description and summary are kept only for a non-zero code.
  XQGraphQLResponseError(int32_t code, platform::Ref<platform::String> description, platform::Ref<platform::String> summary,
                         platform::Ref<platform::String> additionalInfoFromRESTDoNotUseExceptForMigration);

  static void registerCodingClass();

  int32_t code() const { return code_; }
  void setCode(int32_t code) { code_ = code; }
  const platform::Ref<platform::String>& description_() const { return descriptionText_; }
  void setDescription_(platform::Ref<platform::String> value) { descriptionText_ = std::move(value); }
  const platform::Ref<platform::String>& summary() const { return summary_; }
  void setSummary(platform::Ref<platform::String> value) { summary_ = std::move(value); }
  const platform::Ref<platform::String>& additionalInfoFromRESTDoNotUseExceptForMigration() const { return additionalInfo_; }
  void setAdditionalInfoFromRESTDoNotUseExceptForMigration(platform::Ref<platform::String> value) {
    additionalInfo_ = std::move(value);
  }

  std::string className() const override { return "XQGraphQLResponseError"; }
  std::string classForCoder() const override { return className(); }
  void encodeWithCoder(platform::Coder& coder) const override;

 private:
  int32_t code_;
  platform::Ref<platform::String> descriptionText_;
  platform::Ref<platform::String> summary_;
  platform::Ref<platform::String> additionalInfo_;
};

// The network-stack error: an HTTP status code as the stack reports it (16 bits).
class XQGraphQLFibrelError final : public platform::Object, public platform::Coding {
 public:
  explicit XQGraphQLFibrelError(int16_t code) : code_(code) {}

  static void registerCodingClass();

  int16_t code() const { return code_; }
  void setCode(int16_t code) { code_ = code; }

  std::string className() const override { return "XQGraphQLFibrelError"; }
  std::string classForCoder() const override { return className(); }
  void encodeWithCoder(platform::Coder& coder) const override;

 private:
  int16_t code_;
};

// Registers all three classes with the unarchiver.
void XQGraphQLRegisterErrorClasses();
