// Model infos built from a JSON description, for tools and tests (programs use the generated
// constant tables). The records are the same as generated ones: hashes from XQSelectorNameHash
// (the key hash too), rows sorted by ascending signed selector hash.
//
//   {"name":N,
//    "fields":[{"key":K, "selector":S (default K), "kind":0-7, "list":B, "nonNull":B, "nullable":B,
//               "model":M, "enum":C, "condition":{"variable":V,"type":0-3},
//               "to":[{"name":T,"conversion":C}]}],
//    "conversions":[{"name":C, "typeCondition":T, "model":M}]}
//
// M is a model description of the same shape, or the name of one given elsewhere in the document
// (which lets a model refer to itself).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphqlmodel/model/model_info.h"

class XQGraphQLModelInfoSet {
 public:
  // Throws std::invalid_argument naming what is wrong with the description.
  static std::shared_ptr<const XQGraphQLModelInfoSet> fromJSON(std::string_view text);

  // The document's top model; the records live as long as the set.
  const XQGraphQLModelInfo* root() const { return root_; }

  XQGraphQLModelInfoSet(const XQGraphQLModelInfoSet&) = delete;
  XQGraphQLModelInfoSet& operator=(const XQGraphQLModelInfoSet&) = delete;

 private:
  XQGraphQLModelInfoSet() = default;
  friend class XQGraphQLModelInfoBuilder;

  const XQGraphQLModelInfo* root_ = nullptr;
  std::deque<std::string> texts_;
  std::deque<XQGraphQLModelInfo> infos_;
  std::deque<std::vector<XQGraphQLModelFieldInfo>> fields_;
  std::deque<std::vector<XQGraphQLModelFieldAttribute>> attributes_;
  std::deque<std::vector<XQGraphQLModelConversionInfo>> conversions_;
};
