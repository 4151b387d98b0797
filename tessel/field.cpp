// The field value classes, their two name holders and the factories (field.h). The value classes
// are private to this file: ScalarField<T>, VectorField<T>, NullField and EmptyVectorField, each
// wrapped either by StringKeyField (owns its name) or StringViewKeyFieldImpl (views it).
#include "tessel/field.h"

#include <limits>

#include "tessel/node_pool.h"
#include "tessel/string_pool.h"

namespace tessel {
namespace {

// Tag of each value type.
template <class T> struct Tag;
// Each letter belongs to exactly one value type, the list tag being the upper case of the scalar
// tag. The casts in this file rely on that: a letter shared by two types would let a field be cast
// to the wrong class.
template <> struct Tag<bool> { static constexpr char scalar = 'b', list = 'B'; };
template <> struct Tag<int32_t> { static constexpr char scalar = 'i', list = 'I'; };
template <> struct Tag<int64_t> { static constexpr char scalar = 'l', list = 'L'; };
template <> struct Tag<double> { static constexpr char scalar = 'd', list = 'D'; };
template <> struct Tag<std::string> { static constexpr char scalar = 's', list = 'S'; };
template <> struct Tag<NodeKey> { static constexpr char scalar = 'r', list = 'R'; };

template <class T>
class ScalarField : public Field {
 public:
  // Forwards the value straight to its member: a short string moved is copied, so each move saved
  // is a copy saved.
  template <class U>
  explicit ScalarField(U&& value) : value_(std::forward<U>(value)) {}
  char type() const override { return Tag<T>::scalar; }
  // == gives the IEEE rule for doubles, bytes for strings, kind and id for keys.
  bool equals(const Field& other) const override {
    // The cast is unchecked and holds only because fieldsEqual has already matched the tags. It
    // targets ScalarField<T>, not the name holder around it, so a field that owns its name
    // compares correctly with one that views it.
    return value_ == static_cast<const ScalarField&>(other).value_;
  }
  const T& value() const { return value_; }

 private:
  T value_;
};

template <class T>
class VectorField : public Field {
 public:
  explicit VectorField(std::vector<T> value) : value_(std::move(value)) {}
  char type() const override { return Tag<T>::list; }
  // Count first, then element-wise with the scalar rule.
  bool equals(const Field& other) const override {
    // Needs the same matching tags as the scalar case. A double list containing NaN is unequal to
    // a copy of itself, since the element comparison fails.
    return value_ == static_cast<const VectorField&>(other).value_;
  }
  const std::vector<T>& value() const { return value_; }

 private:
  std::vector<T> value_;
};

class NullField : public Field {
 public:
  char type() const override { return 'e'; }
  // The matching tag has already settled the question, as there is no value left to compare.
  bool equals(const Field&) const override { return true; }
};

class EmptyVectorField : public Field {
 public:
  char type() const override { return 'E'; }
  // Empty lists carry no element type, so one made from an int vector equals one made from a
  // string vector.
  bool equals(const Field&) const override { return true; }
};

// Adds an owned name to a value class by deriving from it, so type() and equals() come from Value
// and only the name methods differ between the two holders.
template <class Value>
class StringKeyField final : public Value {
 public:
  template <class... Args>
  explicit StringKeyField(std::string&& name, Args&&... args)
      : Value(std::forward<Args>(args)...), name_(std::move(name)) {}
  // The view points into this object and lasts only as long as the field does.
  std::string_view name() const override { return name_; }
  bool nameIsView() const override { return false; }

 private:
  std::string name_;
};

// Keeps just a pointer and a length, so the text must outlive every reference to the field.
// Literals and pooled text are the intended sources.
template <class Value>
class StringViewKeyFieldImpl final : public Value {
 public:
  template <class... Args>
  explicit StringViewKeyFieldImpl(std::string_view name, Args&&... args)
      : Value(std::forward<Args>(args)...), name_(name) {}
  std::string_view name() const override { return name_; }
  bool nameIsView() const override { return true; }

 private:
  std::string_view name_;
};

// Value is named by the caller and the remaining arguments are deduced; they go to Value's
// constructor, and there are none for the null and empty-list kinds.
template <class Value, class... Args>
FieldPtr viewField(std::string_view name, Args&&... args) {
  return makeShared<StringViewKeyFieldImpl<Value>>(name, std::forward<Args>(args)...);
}

// The owned-name factory: the length test comes first, so poolShortNames only matters for names
// of 22 bytes or fewer; without an installed pool the field owns its name even when enabled.
template <class Value, class... Args>
FieldPtr ownedField(std::string&& name, Args&&... args) {
  constexpr std::size_t kLongestUnpooledName = 22;
  const StringPool::Settings& settings = StringPool::instance();
  // With pooling enabled and poolShortNames off, a 23-byte name goes to the pool while a 22-byte
  // name falls through and is owned by the field.
  if ((name.size() > kLongestUnpooledName || settings.poolShortNames) && settings.enabled) {
    // The name is passed here without being moved, because it is still needed below when nothing
    // was interned. The value arguments are forwarded on just one of the two paths, so they are
    // never moved from twice.
    const auto [view, interned] = StringPool::internIfEnabled(name);
    if (interned) return viewField<Value>(view, std::forward<Args>(args)...);
  }
  return makeShared<StringKeyField<Value>>(std::move(name), std::forward<Args>(args)...);
}

template <class T>
FieldPtr viewVector(std::string_view name, std::vector<T> value) {
  // The element type is dropped here: an empty int vector yields tag 'E', not 'I', so visitors get
  // visitEmptyVector. Code that looks for 'I' or 'R' must expect an empty list to arrive under the
  // other tag.
  if (value.empty()) return viewField<EmptyVectorField>(name);
  return viewField<VectorField<T>>(name, std::move(value));
}

template <class T>
FieldPtr ownedVector(std::string&& name, std::vector<T> value) {
  // Same rule as viewVector. The early return also means the name is moved from only once.
  if (value.empty()) return ownedField<EmptyVectorField>(std::move(name));
  return ownedField<VectorField<T>>(std::move(name), std::move(value));
}

// Performs no check of its own: the caller must have seen the tag of T first. The reference points
// into the field and must not outlive it.
template <class T>
const T& scalar(const Field& field) {
  return static_cast<const ScalarField<T>&>(field).value();
}

// The same precondition as scalar(), with the list tag of T. An 'E' field must not come here,
// since it is not a VectorField.
template <class T>
const std::vector<T>& list(const Field& field) {
  return static_cast<const VectorField<T>&>(field).value();
}

}  // namespace

void visitField(const Field& field, Field::Visitor& visitor) {
  const std::string_view name = field.name();
  // The type argument in each case has to agree with the Tag table, because the tag is the only
  // evidence for the cast. A new kind also needs a case here, or its fields would be skipped
  // silently.
  switch (field.type()) {
    case 'e': return visitor.visitNull(name);
    case 'b': return visitor.visitBool(name, scalar<bool>(field));
    case 'i': return visitor.visitInt(name, scalar<int32_t>(field));
    case 'l': return visitor.visitInt64(name, scalar<int64_t>(field));
    case 'd': return visitor.visitDouble(name, scalar<double>(field));
    case 's': return visitor.visitString(name, scalar<std::string>(field));
    case 'r': return visitor.visitNodeKey(name, scalar<NodeKey>(field));
    case 'B': return visitor.visitBoolVector(name, list<bool>(field));
    case 'I': return visitor.visitIntVector(name, list<int32_t>(field));
    case 'L': return visitor.visitInt64Vector(name, list<int64_t>(field));
    case 'D': return visitor.visitDoubleVector(name, list<double>(field));
    case 'S': return visitor.visitStringVector(name, list<std::string>(field));
    case 'R': return visitor.visitNodeKeyVector(name, list<NodeKey>(field));
    case 'E': return visitor.visitEmptyVector(name);
    default: return;
  }
}

bool fieldsEqual(const Field& field, const FieldPtr& other) {
  if (!other) return false;
  // Besides saving work, this makes a NaN double field equal to itself, which comparing the values
  // would deny.
  if (other.get() == &field) return true;
  // Guards the unchecked casts inside equals(). It also makes int32 5 and int64 5 different, as
  // 'i' and 'l' do not match.
  if (other->type() != field.type()) return false;
  return field.equals(*other);
}

// The pointer refers to the string inside the field, so the caller must keep the field alive while
// using it.
const std::string* fieldStringValue(const Field& field) {
  return field.type() == 's' ? &scalar<std::string>(field) : nullptr;
}

int32_t fieldIntValue(const Field& field) {
  switch (field.type()) {
    case 'i': return scalar<int32_t>(field);
    case 'l': {
      const int64_t value = scalar<int64_t>(field);
      // The range is tested in 64 bits before narrowing: 2147483647 is returned as is, while
      // 2147483648 gives 0. A caller therefore cannot tell a stored 0 from a value that did not
      // fit.
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return 0;
      return static_cast<int32_t>(value);
    }
    default: return 0;
  }
}

const NodeKey* fieldNodeKey(const Field& field) {
  return field.type() == 'r' ? &scalar<NodeKey>(field) : nullptr;
}

// An edge list built from an empty vector also gives null, because it carries 'E'. Null therefore
// does not prove that the field was never meant to hold edges.
const std::vector<NodeKey>* fieldNodeKeys(const Field& field) {
  return field.type() == 'R' ? &list<NodeKey>(field) : nullptr;
}

// This group copies no name text, so passing a temporary std::string as the name would leave the
// field with a dangling view.
FieldPtr makeNullField(std::string_view name) { return viewField<NullField>(name); }
FieldPtr makeEmptyVectorField(std::string_view name) { return viewField<EmptyVectorField>(name); }
FieldPtr makeBoolField(std::string_view name, bool value) { return viewField<ScalarField<bool>>(name, value); }
FieldPtr makeIntField(std::string_view name, int32_t value) { return viewField<ScalarField<int32_t>>(name, value); }
FieldPtr makeInt64Field(std::string_view name, int64_t value) { return viewField<ScalarField<int64_t>>(name, value); }
FieldPtr makeDoubleField(std::string_view name, double value) { return viewField<ScalarField<double>>(name, value); }
// Only the name is viewed; the value is moved in and owned by the field.
FieldPtr makeStringField(std::string_view name, std::string value) {
  return viewField<ScalarField<std::string>>(name, std::move(value));
}
FieldPtr makeNodeKeyField(std::string_view name, NodeKey value) { return viewField<ScalarField<NodeKey>>(name, value); }
FieldPtr makeBoolVectorField(std::string_view name, std::vector<bool> value) { return viewVector(name, std::move(value)); }
FieldPtr makeIntVectorField(std::string_view name, std::vector<int32_t> value) { return viewVector(name, std::move(value)); }
FieldPtr makeInt64VectorField(std::string_view name, std::vector<int64_t> value) { return viewVector(name, std::move(value)); }
FieldPtr makeDoubleVectorField(std::string_view name, std::vector<double> value) { return viewVector(name, std::move(value)); }
FieldPtr makeStringVectorField(std::string_view name, std::vector<std::string> value) {
  return viewVector(name, std::move(value));
}
FieldPtr makeNodeKeyVectorField(std::string_view name, std::vector<NodeKey> value) {
  return viewVector(name, std::move(value));
}

// This group takes the name by value, so a temporary is fine here: its text ends up either in the
// pool or in the field.
FieldPtr makeNullFieldForName(std::string name) { return ownedField<NullField>(std::move(name)); }
FieldPtr makeEmptyVectorFieldForName(std::string name) { return ownedField<EmptyVectorField>(std::move(name)); }
FieldPtr makeBoolFieldForName(std::string name, bool value) { return ownedField<ScalarField<bool>>(std::move(name), value); }
FieldPtr makeIntFieldForName(std::string name, int32_t value) {
  return ownedField<ScalarField<int32_t>>(std::move(name), value);
}
FieldPtr makeInt64FieldForName(std::string name, int64_t value) {
  return ownedField<ScalarField<int64_t>>(std::move(name), value);
}
FieldPtr makeDoubleFieldForName(std::string name, double value) {
  return ownedField<ScalarField<double>>(std::move(name), value);
}
// Pooling applies to the name alone; the value is stored in the field whatever its length.
FieldPtr makeStringFieldForName(std::string name, std::string value) {
  return ownedField<ScalarField<std::string>>(std::move(name), std::move(value));
}
FieldPtr makeNodeKeyFieldForName(std::string name, NodeKey value) {
  return ownedField<ScalarField<NodeKey>>(std::move(name), value);
}
FieldPtr makeBoolVectorFieldForName(std::string name, std::vector<bool> value) {
  return ownedVector(std::move(name), std::move(value));
}
FieldPtr makeIntVectorFieldForName(std::string name, std::vector<int32_t> value) {
  return ownedVector(std::move(name), std::move(value));
}
FieldPtr makeInt64VectorFieldForName(std::string name, std::vector<int64_t> value) {
  return ownedVector(std::move(name), std::move(value));
}
FieldPtr makeDoubleVectorFieldForName(std::string name, std::vector<double> value) {
  return ownedVector(std::move(name), std::move(value));
}
FieldPtr makeStringVectorFieldForName(std::string name, std::vector<std::string> value) {
  return ownedVector(std::move(name), std::move(value));
}
// An empty vector takes the 'E' path here too, and its name still follows the pooling rule.
FieldPtr makeNodeKeyVectorFieldForName(std::string name, std::vector<NodeKey> value) {
  return ownedVector(std::move(name), std::move(value));
}

}  // namespace tessel
