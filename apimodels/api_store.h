// The API store as value objects meet it: it makes the storable objects (users, media) that values
// reference, and holds two parsing switches.
#pragma once

#include <memory>

#include "platform/core/object.h"

class XQTesselTree;

// Turns the sub-tree of one storable object into that object.
class QMAPIStorableObjectCreating {
 public:
  virtual ~QMAPIStorableObjectCreating() = default;
  // The object, or null with `error` (may be null) filled.
  [[nodiscard]] virtual platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                                                      platform::Ref<platform::Error>* error) = 0;
};

class QMAPIStore {
 public:
  virtual ~QMAPIStore() = default;
  // The creator for the storable class named `typeName`; null when there is none.
  [[nodiscard]] virtual std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(
      const char* typeName) = 0;
  // Whether a wrongly typed nullable field is dropped (true) or fails the whole value (false).
  [[nodiscard]] virtual bool shouldContinueOnNullableFieldErrors() const = 0;
  [[nodiscard]] virtual bool shouldCacheFieldsInValueObjects() const = 0;
};

class QMAPIStoreProviding {
 public:
  virtual ~QMAPIStoreProviding() = default;
  [[nodiscard]] virtual std::shared_ptr<QMAPIStore> APIStore() const = 0;
};
