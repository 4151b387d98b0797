// The API store as value objects meet it: it makes the storable objects (users, media) that values
// reference, and holds two parsing switches.
#pragma once

#include <memory>
#include <string>

#include "platform/objects/object.h"

class XQTesselTree;

// Turns the sub-tree of one storable object into that object.
class QMAPIStorableObjectCreating {
 public:
  virtual ~QMAPIStorableObjectCreating() = default;
  // The object, or null with `error` (may be null) filled.
  [[nodiscard]] virtual platform::Id objectFromConvertingFragmentTree(const std::shared_ptr<XQTesselTree>& tree,
                                                                      platform::Ref<platform::Error>* error) = 0;
  // The storable object for `pk`, made with `initialTree` (an `XQTesselTree`, may be null) when
  // there is none yet; null when the creator makes none.
  [[nodiscard]] virtual platform::Id objectWithPk(const std::string& /*pk*/, const platform::Id& /*initialTree*/) {
    return nullptr;
  }
  // The storable object a JSON dictionary describes, or null.
  [[nodiscard]] virtual platform::Id objectWithDict(const platform::Id& /*json*/) { return nullptr; }
  // The storable object for one element of a list in a response dictionary (as `objectWithDict`,
  // without announcing it), or null.
  [[nodiscard]] virtual platform::Id edgeObjectWithDict(const platform::Id& /*json*/) { return nullptr; }
};

class QMLauncherSet;

class QMAPIStore {
 public:
  virtual ~QMAPIStore() = default;
  // The creator for the storable class named `typeName`; null when there is none.
  [[nodiscard]] virtual std::shared_ptr<QMAPIStorableObjectCreating> storableObjectCreatorWithTypeName(
      const char* typeName) = 0;
  // Whether a wrongly typed nullable field is dropped (true) or fails the whole value (false).
  [[nodiscard]] virtual bool shouldContinueOnNullableFieldErrors() const = 0;
  [[nodiscard]] virtual bool shouldCacheFieldsInValueObjects() const = 0;
  // The user's launcher set, whose configuration the storable objects read; null when none.
  [[nodiscard]] virtual std::shared_ptr<QMLauncherSet> userLauncherSet() const { return nullptr; }
};

class QMAPIStoreProviding {
 public:
  virtual ~QMAPIStoreProviding() = default;
  [[nodiscard]] virtual std::shared_ptr<QMAPIStore> APIStore() const = 0;
};

// What an unarchiver's delegate answers for the objects it decodes: the API store that decoded
// storable objects make their referenced storables with (null: none).
class QMUnarchivingDelegate {
 public:
  virtual ~QMUnarchivingDelegate() = default;
  [[nodiscard]] virtual std::shared_ptr<QMAPIStoreProviding> APIStore() const = 0;
};
