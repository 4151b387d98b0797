// The field visitors of the tree wrappers: turn one field of a tree into the platform object a
// model hands out. Scalars become numbers and strings, lists mutable arrays in list order (edges
// to absent nodes left out), the empty list a new empty array, a null or missing field nil. Each
// visit replaces the previous result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"
#include "tessel/graphql/reader_fragment.h"
#include "tessel/tree.h"

// Edges become plain tree wrappers.
class XQTesselTreeFieldVisitor : public tessel::Tree::FieldVisitor {
 public:
  [[nodiscard]] const platform::Id& result() const { return result_; }

  void visitNull(std::string_view) override { result_ = nullptr; }
  void visitBool(std::string_view, bool value) override;
  void visitInt(std::string_view, int32_t value) override;
  void visitInt64(std::string_view, int64_t value) override;
  void visitDouble(std::string_view, double value) override;
  void visitString(std::string_view, std::string_view value) override;
  void visitTree(std::string_view, const std::shared_ptr<tessel::Tree>& child) override;
  void visitBoolVector(std::string_view, const std::vector<bool>& value) override;
  void visitIntVector(std::string_view, const std::vector<int32_t>& value) override;
  void visitInt64Vector(std::string_view, const std::vector<int64_t>& value) override;
  void visitDoubleVector(std::string_view, const std::vector<double>& value) override;
  void visitStringVector(std::string_view, const std::vector<std::string>& value) override;
  void visitTreeVector(std::string_view, const std::vector<std::shared_ptr<tessel::Tree>>& children) override;
  void visitEmptyVector(std::string_view) override;

 protected:
  // The object an edge's child tree becomes (nil for none).
  virtual platform::Id wrapChild(const std::shared_ptr<tessel::Tree>& child) const;

  platform::Id result_;
};

// Reads through a selection: edges become reader-fragment wrappers carrying the selection's
// sub-fragment.
class TreeWithReaderFragmentFieldVisitor final : public XQTesselTreeFieldVisitor {
 public:
  explicit TreeWithReaderFragmentFieldVisitor(tessel::graphql::ast::ReaderFragmentPtr subFragment)
      : subFragment_(std::move(subFragment)) {}

 protected:
  platform::Id wrapChild(const std::shared_ptr<tessel::Tree>& child) const override;

 private:
  tessel::graphql::ast::ReaderFragmentPtr subFragment_;
};
