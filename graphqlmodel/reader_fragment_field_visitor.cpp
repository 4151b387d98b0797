// List conversions of the reader-fragment field visitor (reader_fragment_field_visitor.h).
#include "graphqlmodel/reader_fragment_field_visitor.h"

#include <memory>

namespace {

// Calls make once per element, in order, and moves the finished items into a new array. An empty
// vector yields an empty array, not the null result that visitEmptyVector leaves.
template <class T, class Make>
platform::Id arrayOf(const std::vector<T>& values, Make make) {
  std::vector<platform::Id> items;
  items.reserve(values.size());
  // Iterating a const std::vector<bool> yields a plain bool by value; the const reference keeps
  // that temporary alive for the loop body, so one template serves all five element types.
  for (const auto& value : values) items.push_back(make(value));
  return std::make_shared<platform::MutableArray>(std::move(items));
}

}  // namespace

void TreeWithReaderFragmentFieldVisitor::visitBoolVector(std::string_view, const std::vector<bool>& value) {
  result_ = arrayOf(value, [](bool b) { return platform::Number::withBool(b); });
}

void TreeWithReaderFragmentFieldVisitor::visitIntVector(std::string_view, const std::vector<int32_t>& value) {
  result_ = arrayOf(value, [](int32_t i) { return platform::Number::withInt(i); });
}

void TreeWithReaderFragmentFieldVisitor::visitInt64Vector(std::string_view, const std::vector<int64_t>& value) {
  result_ = arrayOf(value, [](int64_t i) { return platform::Number::withLongLong(i); });
}

void TreeWithReaderFragmentFieldVisitor::visitDoubleVector(std::string_view, const std::vector<double>& value) {
  result_ = arrayOf(value, [](double d) { return platform::Number::withDouble(d); });
}

// A five-byte element made of "ab", a zero byte and "cd" becomes the two-byte string "ab"; an
// element that starts with a zero byte becomes an empty string.
void TreeWithReaderFragmentFieldVisitor::visitStringVector(std::string_view, const std::vector<std::string>& value) {
  // Each element's bytes up to a zero byte, as a C string would end.
  result_ = arrayOf(value, [](const std::string& s) { return platform::str(std::string(s.c_str())); });
}
