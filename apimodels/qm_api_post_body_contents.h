// The structured post body that a request may carry for the server-facing layers. Its fields
// belong to the API value objects; until those exist it is an opaque value that requests keep,
// copy and archive unchanged.
#pragma once

#include <string>

#include "platform/archiving/keyed_archiver.h"
#include "platform/core/object.h"

/// Archived under "QMAPIPostBodyContents" with its fields (a property-list dictionary) under
/// "fields".
class QMAPIPostBodyContents final : public platform::Object, public platform::Coding {
 public:
  explicit QMAPIPostBodyContents(platform::Ref<platform::Dictionary> fields = nullptr) : fields_(std::move(fields)) {}
  [[nodiscard]] const platform::Ref<platform::Dictionary>& fields() const { return fields_; }

  /// Registers the class with the keyed unarchiver (once; any thread).
  static void registerCodingClass();
  [[nodiscard]] std::string classForCoder() const override { return "QMAPIPostBodyContents"; }
  void encodeWithCoder(platform::Coder& coder) const override;

  [[nodiscard]] std::string className() const override { return "QMAPIPostBodyContents"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override {
    auto* contents = dynamic_cast<const QMAPIPostBodyContents*>(&other);
    return contents != nullptr && platform::isEqual(fields_, contents->fields_);
  }

 private:
  platform::Ref<platform::Dictionary> fields_;
};
