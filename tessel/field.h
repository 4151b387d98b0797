// Fields: one named, immutable value of a node. Fourteen kinds, each with a one-character tag that
// every consumer switches on (the byte format in serialize/ writes the same tags, except that the
// null kind is written as 'n'):
//
//   'e' null          'b' bool        'i' int32        'l' int64        'd' double
//   's' string        'r' edge (NodeKey)
//   'B' bool list     'I' int32 list  'L' int64 list   'D' double list  'S' string list
//   'R' edge list     'E' empty list (no elements and no element type)
//
// Fields are made once by the factories below, in one allocation with their reference count, and
// are only ever held as std::shared_ptr<const Field>. A field's name is either a view (a literal
// with static storage, or text interned in the process's string pool) or owned by the field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/node_key.h"

namespace tessel {

class Field {
 public:
  class Visitor;

  virtual ~Field() = default;
  virtual std::string_view name() const = 0;
  // True when name() views text the field does not own (a literal or pooled text).
  virtual bool nameIsView() const = 0;
  virtual char type() const = 0;
  // Compares values only; `other` must be of the same kind (fieldsEqual checks that first).
  virtual bool equals(const Field& other) const = 0;
};

using FieldPtr = std::shared_ptr<const Field>;

// One operation per kind, in tag-table order; lists arrive by const reference.
class Field::Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void visitNull(std::string_view name) = 0;
  virtual void visitBool(std::string_view name, bool value) = 0;
  virtual void visitInt(std::string_view name, int32_t value) = 0;
  virtual void visitInt64(std::string_view name, int64_t value) = 0;
  virtual void visitDouble(std::string_view name, double value) = 0;
  virtual void visitString(std::string_view name, std::string_view value) = 0;
  virtual void visitNodeKey(std::string_view name, const NodeKey& value) = 0;
  virtual void visitBoolVector(std::string_view name, const std::vector<bool>& value) = 0;
  virtual void visitIntVector(std::string_view name, const std::vector<int32_t>& value) = 0;
  virtual void visitInt64Vector(std::string_view name, const std::vector<int64_t>& value) = 0;
  virtual void visitDoubleVector(std::string_view name, const std::vector<double>& value) = 0;
  virtual void visitStringVector(std::string_view name, const std::vector<std::string>& value) = 0;
  virtual void visitNodeKeyVector(std::string_view name, const std::vector<NodeKey>& value) = 0;
  virtual void visitEmptyVector(std::string_view name) = 0;
};

// Calls the visitor operation matching the field's tag; a tag outside the table calls nothing.
void visitField(const Field& field, Field::Visitor& visitor);

// False when `other` is null or of another kind; true for the same object; else the values
// compare (doubles by IEEE rules: NaN differs from NaN, +0 equals -0). Names are not compared.
bool fieldsEqual(const Field& field, const FieldPtr& other);

// The value of an int field; of an int64 field when it fits in 32 bits (else 0); 0 for all other
// kinds.
int32_t fieldIntValue(const Field& field);

// The text of a string field ('s'); null for other kinds.
const std::string* fieldStringValue(const Field& field);

// The key of an edge field ('r') and the keys of an edge-list field ('R'); null for other kinds.
const NodeKey* fieldNodeKey(const Field& field);
const std::vector<NodeKey>* fieldNodeKeys(const Field& field);

// ---- Factories with a name view (the caller keeps the text alive) ----------------------------
// Each list factory given an empty vector makes the empty-list field ('E').

FieldPtr makeNullField(std::string_view name);
FieldPtr makeEmptyVectorField(std::string_view name);
FieldPtr makeBoolField(std::string_view name, bool value);
FieldPtr makeIntField(std::string_view name, int32_t value);
FieldPtr makeInt64Field(std::string_view name, int64_t value);
FieldPtr makeDoubleField(std::string_view name, double value);
FieldPtr makeStringField(std::string_view name, std::string value);
FieldPtr makeNodeKeyField(std::string_view name, NodeKey value);
FieldPtr makeBoolVectorField(std::string_view name, std::vector<bool> value);
FieldPtr makeIntVectorField(std::string_view name, std::vector<int32_t> value);
FieldPtr makeInt64VectorField(std::string_view name, std::vector<int64_t> value);
FieldPtr makeDoubleVectorField(std::string_view name, std::vector<double> value);
FieldPtr makeStringVectorField(std::string_view name, std::vector<std::string> value);
FieldPtr makeNodeKeyVectorField(std::string_view name, std::vector<NodeKey> value);

// ---- Factories with an owned name ------------------------------------------------------------
// The pooling rule: a name longer than 22 bytes, or any name when poolShortNames is set, is
// interned when pooling is enabled and a pool is installed (the field then views the pooled text);
// otherwise the field owns the name.

FieldPtr makeNullFieldForName(std::string name);
FieldPtr makeEmptyVectorFieldForName(std::string name);
FieldPtr makeBoolFieldForName(std::string name, bool value);
FieldPtr makeIntFieldForName(std::string name, int32_t value);
FieldPtr makeInt64FieldForName(std::string name, int64_t value);
FieldPtr makeDoubleFieldForName(std::string name, double value);
FieldPtr makeStringFieldForName(std::string name, std::string value);
FieldPtr makeNodeKeyFieldForName(std::string name, NodeKey value);
FieldPtr makeBoolVectorFieldForName(std::string name, std::vector<bool> value);
FieldPtr makeIntVectorFieldForName(std::string name, std::vector<int32_t> value);
FieldPtr makeInt64VectorFieldForName(std::string name, std::vector<int64_t> value);
FieldPtr makeDoubleVectorFieldForName(std::string name, std::vector<double> value);
FieldPtr makeStringVectorFieldForName(std::string name, std::vector<std::string> value);
FieldPtr makeNodeKeyVectorFieldForName(std::string name, std::vector<NodeKey> value);

}  // namespace tessel
