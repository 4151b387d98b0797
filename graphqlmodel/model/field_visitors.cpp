// Field visitors of the tree wrappers (field_visitors.h).
#include "graphqlmodel/model/field_visitors.h"

#include <memory>

#include "graphqlmodel/model/tree_wrappers.h"

namespace {

// Builds the array for the typed list visits. `make` turns one element into an object, and a nil
// from it drops the element, so the array can be shorter than the list and its indexes need not
// match.
template <class T, class Make>
platform::Id arrayOf(const std::vector<T>& values, Make make) {
  std::vector<platform::Id> items;
  items.reserve(values.size());
  // For a vector<bool> the iterator yields a temporary rather than a reference to an element; the
  // const reference binds to it and keeps it alive for the pass.
  for (const auto& value : values) {
    if (platform::Id item = make(value)) items.push_back(std::move(item));
  }
  return std::make_shared<platform::MutableArray>(std::move(items));
}

}  // namespace

void XQTesselTreeFieldVisitor::visitBool(std::string_view, bool value) { result_ = platform::Number::withBool(value); }
void XQTesselTreeFieldVisitor::visitInt(std::string_view, int32_t value) { result_ = platform::Number::withInt(value); }
void XQTesselTreeFieldVisitor::visitInt64(std::string_view, int64_t value) {
  result_ = platform::Number::withLongLong(value);
}
void XQTesselTreeFieldVisitor::visitDouble(std::string_view, double value) {
  result_ = platform::Number::withDouble(value);
}
void XQTesselTreeFieldVisitor::visitString(std::string_view, std::string_view value) {
  // A string_view need not end in a zero byte, so the text is copied by its length, with any zero
  // bytes inside it.
  result_ = platform::str(std::string(value));
}
void XQTesselTreeFieldVisitor::visitTree(std::string_view, const std::shared_ptr<tessel::Tree>& child) {
  // wrapChild is virtual, so this visit and visitTreeVector serve both visitors; a subclass
  // changes only what an edge turns into.
  result_ = wrapChild(child);
}

void XQTesselTreeFieldVisitor::visitBoolVector(std::string_view, const std::vector<bool>& value) {
  result_ = arrayOf(value, [](bool b) { return platform::Number::withBool(b); });
}
void XQTesselTreeFieldVisitor::visitIntVector(std::string_view, const std::vector<int32_t>& value) {
  result_ = arrayOf(value, [](int32_t i) { return platform::Number::withInt(i); });
}
void XQTesselTreeFieldVisitor::visitInt64Vector(std::string_view, const std::vector<int64_t>& value) {
  result_ = arrayOf(value, [](int64_t i) { return platform::Number::withLongLong(i); });
}
void XQTesselTreeFieldVisitor::visitDoubleVector(std::string_view, const std::vector<double>& value) {
  result_ = arrayOf(value, [](double d) { return platform::Number::withDouble(d); });
}
void XQTesselTreeFieldVisitor::visitStringVector(std::string_view, const std::vector<std::string>& value) {
  // Each element's bytes up to a zero byte, as a C string would end.
  result_ = arrayOf(value, [](const std::string& s) { return platform::str(std::string(s.c_str())); });
}
void XQTesselTreeFieldVisitor::visitTreeVector(std::string_view,
                                               const std::vector<std::shared_ptr<tessel::Tree>>& children) {
  result_ = arrayOf(children, [this](const std::shared_ptr<tessel::Tree>& child) { return wrapChild(child); });
}
// The empty list comes without an element type, so it has a visit of its own. The array is new
// each time, and a caller that adds to it affects no other reader.
void XQTesselTreeFieldVisitor::visitEmptyVector(std::string_view) {
  result_ = std::make_shared<platform::MutableArray>();
}

platform::Id XQTesselTreeFieldVisitor::wrapChild(const std::shared_ptr<tessel::Tree>& child) const {
  return XQTesselTree::withTreePtr(child);
}

// Each child, single or in a list, is paired with the same subFragment_, so reads below the edge
// go on through the selection.
platform::Id TreeWithReaderFragmentFieldVisitor::wrapChild(const std::shared_ptr<tessel::Tree>& child) const {
  return XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(
      tessel::graphql::ast::TreeWithReaderFragment::create(child, subFragment_));
}
