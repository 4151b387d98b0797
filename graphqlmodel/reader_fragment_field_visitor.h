// The field visitor of trees with reader fragments: turns one field of a node into the Foundation
// object a model hands out. Lists become mutable arrays in list order, sized to the list: bools
// and integers as numbers, reals as double numbers, texts as strings. Each visit replaces the
// previous result.
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/object.h"
#include "tessel/field.h"

class TreeWithReaderFragmentFieldVisitor final : public tessel::Field::Visitor {
 public:
  /// What the last visit made; null before any and for the kinds models read otherwise (scalars,
  /// edges and nulls are read through the tree's typed accessors).
  [[nodiscard]] const platform::Id& result() const { return result_; }

  void visitNull(std::string_view) override { result_ = nullptr; }
  void visitBool(std::string_view, bool) override { result_ = nullptr; }
  void visitInt(std::string_view, int32_t) override { result_ = nullptr; }
  void visitInt64(std::string_view, int64_t) override { result_ = nullptr; }
  void visitDouble(std::string_view, double) override { result_ = nullptr; }
  void visitString(std::string_view, std::string_view) override { result_ = nullptr; }
  void visitNodeKey(std::string_view, const tessel::NodeKey&) override { result_ = nullptr; }
  void visitBoolVector(std::string_view name, const std::vector<bool>& value) override;
  void visitIntVector(std::string_view name, const std::vector<int32_t>& value) override;
  void visitInt64Vector(std::string_view name, const std::vector<int64_t>& value) override;
  void visitDoubleVector(std::string_view name, const std::vector<double>& value) override;
  void visitStringVector(std::string_view name, const std::vector<std::string>& value) override;
  void visitNodeKeyVector(std::string_view, const std::vector<tessel::NodeKey>&) override { result_ = nullptr; }
  void visitEmptyVector(std::string_view) override { result_ = nullptr; }

 private:
  platform::Id result_;
};
