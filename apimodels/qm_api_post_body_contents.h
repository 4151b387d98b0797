// The structured post body that a request may carry for the server-facing layers. Its fields
// belong to the API value objects; until those exist it is an opaque value that requests keep,
// copy and archive unchanged.
#pragma once

#include <string>

#include "platform/core/object.h"

class QMAPIPostBodyContents final : public platform::Object {
 public:
  explicit QMAPIPostBodyContents(platform::Ref<platform::Dictionary> fields = nullptr) : fields_(std::move(fields)) {}
  [[nodiscard]] const platform::Ref<platform::Dictionary>& fields() const { return fields_; }
  [[nodiscard]] std::string className() const override { return "QMAPIPostBodyContents"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override {
    auto* contents = dynamic_cast<const QMAPIPostBodyContents*>(&other);
    return contents != nullptr && platform::isEqual(fields_, contents->fields_);
  }

 private:
  platform::Ref<platform::Dictionary> fields_;
};
