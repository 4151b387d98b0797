// Trees read through a reader fragment: a tree paired with the compiled selection set its data was
// fetched with, answering whether the server fulfilled the selection (required fields present,
// fragment spreads and type-conditioned conversions complete) and, where not, which paths bubbled
// a null up.
//
// Reader fragments, selections and conversions are made by generated GraphQL code; the tree store
// only calls the operations below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/tree.h"

namespace tessel::graphql::ast {

class ReaderFragment;
using ReaderFragmentPtr = std::shared_ptr<const ReaderFragment>;

class Selection {
 public:
  // The kind of a fragment spread.
  static constexpr int kFragmentSpread = 6;

  virtual ~Selection() = default;
  virtual int kind() const = 0;
  // For a fragment spread: it resolves a list of entries.
  virtual bool isPlural() const = 0;
  // The selection's include / skip conditions hold for the tree's query variables.
  virtual bool isIncluded(const Tree& tree) const = 0;
  // A missing value is acceptable.
  virtual bool isOptional() const = 0;
  // The field name in the tree.
  virtual std::string_view responseName() const = 0;
  // The response name carries variable arguments and goes through the scope's canonical names.
  virtual bool needsCanonicalName() const = 0;
  // The fragment of the nested selection set (null for a scalar).
  virtual ReaderFragmentPtr subFragment() const = 0;
  // The selection's name in bubbled-null paths.
  virtual std::string_view pathName() const = 0;
};

class Conversion {
 public:
  virtual ~Conversion() = default;
  // The type (or spread) condition holds for the tree.
  virtual bool appliesTo(const Tree& tree) const = 0;
  virtual bool isAlwaysFulfilled() const = 0;
  virtual ReaderFragmentPtr fragment() const = 0;
  // The conversion's name in bubbled-null paths.
  virtual std::string_view name() const = 0;
};

using SelectionPtr = std::shared_ptr<const Selection>;
using ConversionPtr = std::shared_ptr<const Conversion>;

class ReaderFragment {
 public:
  virtual ~ReaderFragment() = default;
  // In selection order; an entry may be null (a missing selection).
  virtual const std::vector<SelectionPtr>& selections() const = 0;
  virtual const std::vector<ConversionPtr>& conversions() const = 0;
  // The selection a model's field key hash names, and the conversion of a conversion hash; null
  // when the fragment has none.
  virtual SelectionPtr selectionForHash(uint64_t hash) const = 0;
  virtual ConversionPtr conversionForHash(uint64_t hash) const = 0;
};

class TreeWithReaderFragment {
  struct PrivateTag {};

 public:
  TreeWithReaderFragment(PrivateTag, TreePtr tree, ReaderFragmentPtr fragment)
      : tree_(std::move(tree)), readerFragment_(std::move(fragment)) {}

  // Null when the tree or the fragment is null.
  static std::shared_ptr<const TreeWithReaderFragment> create(TreePtr tree, const ReaderFragmentPtr& fragment);

  const TreePtr& tree() const { return tree_; }
  const ReaderFragmentPtr& readerFragment() const { return readerFragment_; }

 private:
  TreePtr tree_;
  ReaderFragmentPtr readerFragment_;
};

using TreeWithReaderFragmentPtr = std::shared_ptr<const TreeWithReaderFragment>;

// The selection is included and its field (read under its response name, canonicalised only when
// it needs it) is present and not null. The read is recorded in the tree's scope; an edge to a
// node the store lacks, or an edge list with such a target, counts as missing.
bool hasField(const TreeWithReaderFragment& tree, const Selection* selection);
// Acceptable: missing, not included, optional, or present (and, for a spread, fulfilled).
bool selectionIsOptionalOrNonnull(const TreeWithReaderFragment& tree, const Selection* selection);
// True for a missing conversion, one that does not apply and one always fulfilled; otherwise
// whether conversionTree gives a tree.
bool conversionIsFulfilled(const TreeWithReaderFragment& tree, const Conversion* conversion);
// Every selection, then every conversion, in order, is acceptable.
bool areAllSelectionsOptionalOrNonnull(const TreeWithReaderFragment& tree);

// The child tree of the selection's edge field with the selection's sub-fragment (null when
// either is missing).
TreeWithReaderFragmentPtr childFragmentTree(const TreeWithReaderFragment& tree, const Selection& selection);
// childFragmentTree, kept only when the field is there and the child passes
// areAllSelectionsOptionalOrNonnull.
TreeWithReaderFragmentPtr fragmentTreeIfFulfilled(const TreeWithReaderFragment& tree, const Selection& selection);
// One entry per element of the selection's edge-list field, in order; null when the field is not
// there or any entry cannot be made or is not fulfilled.
std::shared_ptr<const std::vector<TreeWithReaderFragmentPtr>> fragmentEntriesIfFulfilled(
    const TreeWithReaderFragment& tree, const Selection& selection);
// The same tree read through the conversion's fragment; null when the conversion is missing, does
// not apply or is not fulfilled.
TreeWithReaderFragmentPtr conversionTree(const TreeWithReaderFragment& tree, const Conversion* conversion);

// The paths of the required selections that are not fulfilled: selections joined by ".", list
// positions written "[i]" (from 0), conversions by their name; duplicates kept.
std::vector<std::string> collectBubbledNullPaths(const TreeWithReaderFragment& tree);

}  // namespace tessel::graphql::ast
