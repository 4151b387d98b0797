// The MCF class registry: a bridge that gives a type described by a record of function pointers
// (laid out as a Core Foundation runtime class) objects of this object model whose lifetime,
// equality, hash and description call into that record. No type of these programs is registered
// with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// The class record: version, class name, then the functions in this order. Any function may be
/// null. The bridge calls init, finalize, equal, hash and the debug description.
struct MCFRuntimeClass {
  intptr_t version = 0;
  const char* className = nullptr;
  void (*init)(const void* object) = nullptr;
  const void* (*copy)(const void* allocator, const void* object) = nullptr;
  void (*finalize)(const void* object) = nullptr;
  unsigned char (*equal)(const void* object, const void* other) = nullptr;
  size_t (*hash)(const void* object) = nullptr;
  platform::Ref<platform::String> (*copyFormattingDesc)(const void* object, const void* options) = nullptr;
  platform::Ref<platform::String> (*copyDebugDesc)(const void* object) = nullptr;
};

/// `MCFObjCClassRegistryItem`: a class record (not owned), the class name of its objects and the
/// type id. Immutable.
class MCFObjCClassRegistryItem final : public platform::Object {
 public:
  MCFObjCClassRegistryItem(const MCFRuntimeClass* mcfClass, std::string objcClass, uint64_t typeID)
      : mcfClass_(mcfClass), objcClass_(std::move(objcClass)), typeID_(typeID) {}
  [[nodiscard]] const MCFRuntimeClass* mcfClass() const { return mcfClass_; }
  [[nodiscard]] const std::string& objcClass() const { return objcClass_; }
  [[nodiscard]] uint64_t typeID() const { return typeID_; }
  [[nodiscard]] std::string className() const override { return "MCFObjCClassRegistryItem"; }

 private:
  const MCFRuntimeClass* const mcfClass_;
  const std::string objcClass_;
  const uint64_t typeID_;
};

/// `MCFObjCClassRegistryContainer`: type id → registry item, replaced as a whole.
class MCFObjCClassRegistryContainer final : public platform::Object {
 public:
  using Registry = std::map<uint64_t, platform::Ref<MCFObjCClassRegistryItem>>;
  [[nodiscard]] std::shared_ptr<const Registry> immutableTypeIDRegistry() const;
  void setImmutableTypeIDRegistry(std::shared_ptr<const Registry> registry);
  [[nodiscard]] std::string className() const override { return "MCFObjCClassRegistryContainer"; }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const Registry> registry_ KV_GUARDED_BY(mutex_);
};

/// `MCFObject`: an object of a registered type. Made only with an item that has a class record
/// (anything else throws "NSInvalidArgumentException"), so the record is there for every later
/// call; the record's init runs at construction and its finalize at destruction.
class MCFObject : public platform::Object {
 public:
  explicit MCFObject(platform::Ref<MCFObjCClassRegistryItem> item);
  ~MCFObject() override;
  MCFObject(const MCFObject&) = delete;
  MCFObject& operator=(const MCFObject&) = delete;

  [[nodiscard]] const platform::Ref<MCFObjCClassRegistryItem>& mcfRuntimeClassRegistryItem() const { return item_; }

  /// The record's hash, else the identity hash.
  [[nodiscard]] size_t hash() const override;
  /// Identical → true; different type ids → false; the record's equal (non-zero → true), else
  /// identity.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  /// The record's debug description, else the base description.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;
  [[nodiscard]] std::string className() const override { return item_->objcClass(); }

 private:
  const platform::Ref<MCFObjCClassRegistryItem> item_;
};

/// The type id of any object: its registry item's for an `MCFObject`, else 1 (no type of its own).
[[nodiscard]] uint64_t MCFGetTypeID(const platform::Object& object);

/// `MCFWeak`: a weak reference to an object, null once the object is freed.
class MCFWeak final : public platform::Object {
 public:
  explicit MCFWeak(const platform::Id& target) : weakRef_(target) {}
  [[nodiscard]] platform::Id weakRef() const;
  void setWeakRef(const platform::Id& target);
  [[nodiscard]] std::string className() const override { return "MCFWeak"; }

 private:
  mutable platform::Mutex mutex_;
  std::weak_ptr<platform::Object> weakRef_ KV_GUARDED_BY(mutex_);
};
