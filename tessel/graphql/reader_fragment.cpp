// Trees read through a reader fragment (reader_fragment.h).
#include "tessel/graphql/reader_fragment.h"

namespace tessel::graphql::ast {

namespace {

// Checks whether a tree's data satisfies a compiled selection set and names the paths where it
// does not. The check is mutually recursive: areAllSelectionsOptionalOrNonnull tests selections
// and conversions, spreads and conversions build a further tree with its own fragment, and that
// tree goes through the same check. collectBubbledNullPaths walks the same structure with the same
// predicates, so a change to what counts as acceptable affects both the verdict and the reported
// paths. Field reads share this helper so that presence checks and child lookups treat a response
// name alike.
bool skipsCanonicalizing(const Selection& selection) { return !selection.needsCanonicalName(); }

}  // namespace

std::shared_ptr<const TreeWithReaderFragment> TreeWithReaderFragment::create(TreePtr tree,
                                                                             const ReaderFragmentPtr& fragment) {
  // Code below dereferences the tree unchecked, so a missing child or a null sub-fragment has to
  // end here as a null result.
  if (!tree || !fragment) return nullptr;
  return std::make_shared<const TreeWithReaderFragment>(PrivateTag{}, std::move(tree), fragment);
}

bool hasField(const TreeWithReaderFragment& tree, const Selection* selection) {
  // The inclusion test comes first, so an excluded selection's field is not looked up at all.
  if (selection == nullptr || !selection->isIncluded(*tree.tree())) return false;
  const FieldPtr& field =
      lookupFieldWithPositionHint(*tree.tree(), selection->responseName(), skipsCanonicalizing(*selection), nullptr);
  // A field of type 'e' is an explicit null and counts the same as no field.
  return field && field->type() != 'e';
}

bool selectionIsOptionalOrNonnull(const TreeWithReaderFragment& tree, const Selection* selection) {
  // This must precede hasField, which also answers false for an excluded selection and would turn
  // it into a failure.
  if (selection == nullptr || !selection->isIncluded(*tree.tree())) return true;
  if (selection->isOptional()) return true;
  if (!hasField(tree, selection)) return false;
  // For other kinds presence is enough; only a spread has its nested selections checked.
  if (selection->kind() != Selection::kFragmentSpread) return true;
  return selection->isPlural() ? fragmentEntriesIfFulfilled(tree, *selection) != nullptr
                               : fragmentTreeIfFulfilled(tree, *selection) != nullptr;
}

bool conversionIsFulfilled(const TreeWithReaderFragment& tree, const Conversion* conversion) {
  // conversionTree returns null both when a conversion does not apply and when it is unfulfilled,
  // so the acceptable cases are settled before calling it.
  if (conversion == nullptr || !conversion->appliesTo(*tree.tree()) || conversion->isAlwaysFulfilled()) return true;
  return conversionTree(tree, conversion) != nullptr;
}

bool areAllSelectionsOptionalOrNonnull(const TreeWithReaderFragment& tree) {
  // Stops at the first failure; a fragment with no selections and no conversions passes.
  for (const SelectionPtr& selection : tree.readerFragment()->selections()) {
    if (!selectionIsOptionalOrNonnull(tree, selection.get())) return false;
  }
  for (const ConversionPtr& conversion : tree.readerFragment()->conversions()) {
    if (!conversionIsFulfilled(tree, conversion.get())) return false;
  }
  return true;
}

TreeWithReaderFragmentPtr childFragmentTree(const TreeWithReaderFragment& tree, const Selection& selection) {
  return TreeWithReaderFragment::create(
      childTreeForEdgeField(*tree.tree(), selection.responseName(), skipsCanonicalizing(selection)),
      selection.subFragment());
}

TreeWithReaderFragmentPtr fragmentTreeIfFulfilled(const TreeWithReaderFragment& tree, const Selection& selection) {
  // childFragmentTree does not test inclusion or a null field, so that is done here.
  if (!hasField(tree, &selection)) return nullptr;
  TreeWithReaderFragmentPtr child = childFragmentTree(tree, selection);
  return child && areAllSelectionsOptionalOrNonnull(*child) ? child : nullptr;
}

std::shared_ptr<const std::vector<TreeWithReaderFragmentPtr>> fragmentEntriesIfFulfilled(
    const TreeWithReaderFragment& tree, const Selection& selection) {
  if (!hasField(tree, &selection)) return nullptr;
  const std::vector<TreePtr> children =
      childTreesForEdgeListField(*tree.tree(), selection.responseName(), skipsCanonicalizing(selection));
  auto entries = std::make_shared<std::vector<TreeWithReaderFragmentPtr>>();
  entries->reserve(children.size());
  const ReaderFragmentPtr subFragment = selection.subFragment();
  for (const TreePtr& child : children) {
    TreeWithReaderFragmentPtr entry = TreeWithReaderFragment::create(child, subFragment);
    // One bad entry rejects the whole list: if the second of three fails, the third is not
    // examined. An empty list skips the loop and gives a non-null empty vector, which counts as
    // fulfilled.
    if (!entry || !areAllSelectionsOptionalOrNonnull(*entry)) return nullptr;
    entries->push_back(std::move(entry));
  }
  return entries;
}

TreeWithReaderFragmentPtr conversionTree(const TreeWithReaderFragment& tree, const Conversion* conversion) {
  if (conversion == nullptr || !conversion->appliesTo(*tree.tree())) return nullptr;
  // The tree stays the same and only the fragment changes, so a conversion does not descend to a
  // child.
  TreeWithReaderFragmentPtr converted = TreeWithReaderFragment::create(tree.tree(), conversion->fragment());
  return converted && areAllSelectionsOptionalOrNonnull(*converted) ? converted : nullptr;
}

std::vector<std::string> collectBubbledNullPaths(const TreeWithReaderFragment& tree) {
  std::vector<std::string> paths;
  if (!tree.readerFragment()) return paths;
  // If entry 1 of a spread "items" lacks a required "name", the nested call returns "name" and
  // "items[1].name" is added. A nested tree without failures adds nothing.
  const auto addNested = [&paths](const std::string& prefix, const TreeWithReaderFragment& nested) {
    for (const std::string& path : collectBubbledNullPaths(nested)) paths.push_back(prefix + "." + path);
  };
  for (const SelectionPtr& selection : tree.readerFragment()->selections()) {
    if (selectionIsOptionalOrNonnull(tree, selection.get())) continue;
    const std::string pathName(selection->pathName());
    // Asking hasField again separates an absent field, reported at its own path, from a present
    // spread whose failure lies deeper.
    if (selection->kind() != Selection::kFragmentSpread || !hasField(tree, selection.get())) {
      paths.push_back(pathName);
    } else if (!selection->isPlural()) {
      // A present field whose child cannot be read through the sub-fragment is reported at the
      // spread itself rather than dropped.
      if (TreeWithReaderFragmentPtr child = childFragmentTree(tree, *selection)) {
        addNested(pathName, *child);
      } else {
        paths.push_back(pathName);
      }
    } else {
      const std::vector<TreePtr> children =
          childTreesForEdgeListField(*tree.tree(), selection->responseName(), skipsCanonicalizing(*selection));
      const ReaderFragmentPtr subFragment = selection->subFragment();
      // Unlike fragmentEntriesIfFulfilled, this goes on past a failing entry, so failures in later
      // entries are reported too.
      for (std::size_t i = 0; i < children.size(); ++i) {
        const std::string entryPath = pathName + "[" + std::to_string(i) + "]";
        if (TreeWithReaderFragmentPtr entry = TreeWithReaderFragment::create(children[i], subFragment)) {
          addNested(entryPath, *entry);
        } else {
          paths.push_back(entryPath);
        }
      }
    }
  }
  // Conversion paths follow all selection paths, and nested ones are prefixed with the
  // conversion's name although they read the same tree.
  for (const ConversionPtr& conversion : tree.readerFragment()->conversions()) {
    if (conversionIsFulfilled(tree, conversion.get())) continue;
    const std::string name(conversion->name());
    if (TreeWithReaderFragmentPtr converted = TreeWithReaderFragment::create(tree.tree(), conversion->fragment())) {
      addNested(name, *converted);
    } else {
      paths.push_back(name);
    }
  }
  return paths;
}

}  // namespace tessel::graphql::ast
