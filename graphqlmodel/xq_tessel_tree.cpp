/*
 * Wraps store trees as objects and passes absence on as null: subTree relies on make to turn a
 * failed Tree::create into null.
 */
#include "graphqlmodel/xq_tessel_tree.h"

std::shared_ptr<XQTesselTree> XQTesselTree::make(tessel::TreePtr tree) {
  if (!tree) return nullptr;
  return std::make_shared<XQTesselTree>(std::move(tree));
}

std::shared_ptr<XQTesselTree> XQTesselTree::subTree(const tessel::NodeKey& key, const tessel::Tree& tree) {
  return make(tessel::Tree::create(key, tree.scope()));
}

bool XQTesselTree::isSet(std::string_view name) const {
  return tree_ && tessel::lookupFieldWithPositionHint(*tree_, name, true, nullptr) != nullptr;
}

const platform::Ref<QMAPITesselTreeUnsetNull>& QMAPITesselTreeUnsetNull::null() {
  // Allocated on first use and never freed, so the marker outlives static destruction at exit.
  static const auto* sentinel = new platform::Ref<QMAPITesselTreeUnsetNull>(
      std::make_shared<QMAPITesselTreeUnsetNull>(Private{}));
  return *sentinel;
}
