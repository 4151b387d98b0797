// What the foundation layer needs of a model object: its primary key. The object map
// (object_map.h) and object futures (queue_scheduler.h) hold model objects through this
// interface; the GraphQL model layer's storable objects derive from it.
#pragma once

#include <string>

#include "platform/core/object.h"

class QMStorableObject : public platform::Object {
 public:
  /// The primary key; the same for the object's whole life.
  [[nodiscard]] virtual std::string pk() const = 0;
};
