// The product's application-level analytics class. In the app extensions it has no methods and
// adopts no logger interface; it exists because shared code names it as a logger (the landing
// functional-correctness event), and that code must find that it is not one.
#pragma once

#include <memory>
#include <string>

#include "platform/objects/object.h"

class QMAnalytics final : public platform::Object {
 public:
  /// The class object itself, as the object shared code passes around; created once, never null.
  /// It does not conform to `KVAnalyticsLogging`.
  [[nodiscard]] static platform::Id classObject() {
    static auto* object = new std::shared_ptr<QMAnalytics>(std::make_shared<QMAnalytics>());
    return *object;
  }

  [[nodiscard]] std::string className() const override { return "QMAnalytics"; }
};
