// Small shared values of the model layer: the string-pool holder, and one tree field as a
// platform object.
#pragma once

#include <memory>

#include "graphqlmodel/model/storable_map_fetching.h"  // the unset marker
#include "platform/objects/object.h"
#include "tessel/field.h"
#include "tessel/string_pool.h"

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
