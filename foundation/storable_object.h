// What the foundation layer needs of a model object: its primary key. The object map
// (object_map.h) and object futures (queue_scheduler.h) hold model objects through this
// interface; the GraphQL model layer's storable objects derive from it.
//
// A storable object is identified by its key alone: two objects of one class (or of classes one
// derives from the other) with equal keys are equal, a copy is the object itself, and archives
// hold only the key, under "pk".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/objects/object.h"

namespace platform {
class Coder;
}

class QMStorableObject : public platform::Object {
 public:
  /// How the object came to be: made from a key, or decoded from an archive.
  enum InitReason : int64_t { InitReasonPk = 0, InitReasonDecoded = 1 };

  QMStorableObject() = default;
  explicit QMStorableObject(std::string pk, InitReason reason = InitReasonPk)
      : pk_(std::move(pk)), initReason_(reason) {}

  /// The primary key; the same for the object's whole life.
  [[nodiscard]] virtual std::string pk() const { return pk_; }
  [[nodiscard]] int64_t debugInitReason() const { return initReason_; }

  /// Whether `other` names this object once a suffix is stripped from it: nothing gives false, an
  /// equal key true; otherwise a key containing "_card" or "mccr" is compared whole, and any other
  /// key by its part before the first "_" (the whole key when that part is empty).
  [[nodiscard]] bool matchesPkEvenIfStripped(const std::optional<std::string>& other) const;

  /// Whether the object took a newer view of itself from `tree` (an `XQTesselTree`); the base
  /// class never does.
  virtual bool updateWithTreeIfFresh(const platform::Id& tree);

  /// The key of an archived storable object ("pk"); nothing when the archive has none.
  [[nodiscard]] static std::optional<std::string> decodePk(const platform::Coder& coder);
  /// Writes the key under "pk".
  void encodePk(platform::Coder& coder) const;

  /// Equal for the same object, or an object of this class or a subclass with an equal key.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  /// The receiver itself: a storable object is an identity, not a value.
  [[nodiscard]] platform::Id copy() const override { return self(); }

 private:
  std::string pk_;
  int64_t initReason_ = InitReasonPk;
};
