// Shared values of the model layer (model_values.h).
#include "graphqlmodel/model/model_values.h"

#include <vector>

using platform::Id;
using platform::Number;

namespace {

// Turns one tree field into a platform object. XQTesselFieldObject passes the field to visitField
// with a fresh visitor, and the visit method that runs leaves its answer in result. The result
// starts as nil, so a visit that does nothing, as for a null or a single edge, answers nil. It is
// not reset between visits, so a visitor serves one field.
class ObjectVisitor final : public tessel::Field::Visitor {
 public:
  Id result;

  void visitNull(std::string_view) override {}
  void visitBool(std::string_view, bool value) override { result = Number::withBool(value); }
  void visitInt(std::string_view, int32_t value) override { result = Number::withInt(value); }
  void visitInt64(std::string_view, int64_t value) override { result = Number::withLongLong(value); }
  void visitDouble(std::string_view, double value) override { result = Number::withDouble(value); }
  void visitString(std::string_view, std::string_view value) override { result = platform::str(std::string(value)); }
  void visitNodeKey(std::string_view, const tessel::NodeKey&) override {}
  void visitBoolVector(std::string_view, const std::vector<bool>& value) override {
    list(value, [](bool element) { return Number::withBool(element); });
  }
  void visitIntVector(std::string_view, const std::vector<int32_t>& value) override {
    list(value, [](int32_t element) { return Number::withInt(element); });
  }
  void visitInt64Vector(std::string_view, const std::vector<int64_t>& value) override {
    list(value, [](int64_t element) { return Number::withLongLong(element); });
  }
  void visitDoubleVector(std::string_view, const std::vector<double>& value) override {
    list(value, [](double element) { return Number::withDouble(element); });
  }
  void visitStringVector(std::string_view, const std::vector<std::string>& value) override {
    list(value, [](const std::string& element) { return platform::str(element); });
  }
  // Without elements there is no edge to convert, so the answer is an empty array; a list that
  // holds edges leaves nil.
  void visitNodeKeyVector(std::string_view, const std::vector<tessel::NodeKey>& value) override {
    if (value.empty()) result = std::make_shared<platform::Array>();
  }
  void visitEmptyVector(std::string_view) override { result = std::make_shared<platform::Array>(); }

 private:
  // Converts element by element in order, with make choosing the object type. An empty vector
  // gives an empty array, not nil.
  template <class Vector, class Make>
  void list(const Vector& values, Make make) {
    std::vector<Id> objects;
    objects.reserve(values.size());
    for (const auto& value : values) objects.push_back(make(value));
    result = std::make_shared<platform::Array>(std::move(objects));
  }
};

}  // namespace

Id XQTesselFieldObject(const tessel::FieldPtr& field) {
  // Checked before the dereference below; no field and a null field both answer nil.
  if (!field) return nullptr;
  ObjectVisitor visitor;
  tessel::visitField(*field, visitor);
  return visitor.result;
}
