// Small shared values of the model layer: the unset marker of API value objects, the string-pool
// holder, and one tree field as a platform object.
#pragma once

#include <memory>

#include "platform/core/object.h"
#include "tessel/field.h"
#include "tessel/string_pool.h"

// Stands for a field that a tree does not set. One instance per process; value objects compare
// against it by identity.
class QMAPITesselTreeUnsetNull final : public platform::Object {
  struct PrivateTag {};

 public:
  explicit QMAPITesselTreeUnsetNull(PrivateTag) {}
  static const platform::Ref<QMAPITesselTreeUnsetNull>& null();
  std::string className() const override { return "QMAPITesselTreeUnsetNull"; }
};

// Holds a shared string pool; a new holder starts with a new empty pool.
class XQStringPool final : public platform::Object {
 public:
  XQStringPool() : stringPool_(std::make_shared<tessel::StringPoolImpl>()) {}
  std::shared_ptr<tessel::StringPool> stringPool() const { return stringPool_; }
  std::string className() const override { return "XQStringPool"; }

 private:
  std::shared_ptr<tessel::StringPool> stringPool_;
};

// A field as an object: nil for no field or a null; numbers for scalars (a boolean number for a
// boolean); a string; arrays of numbers or strings for lists; an empty array for the empty list.
// Edges are not turned into objects here (nil).
platform::Id XQTesselFieldObject(const tessel::FieldPtr& field);
