// Hand-written reader fragments: selections, conversions and fragments whose answers are plain
// members, so tests spell out the selection set a tree is read through.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/field.h"
#include "tessel/graphql/reader_fragment.h"
#include "tessel/node.h"
#include "tessel/node_store.h"

namespace tessel::graphqltest {

// Builds the selection sets that fragment tests read trees through, plus a small store to read
// from. The three doubles answer interface queries from public members, so a test can change an
// answer after construction and before the object is used. A fragment owns lists of selections and
// conversions, and each of those may point to a further fragment, which is how nested reads are
// spelled out. The helper functions fill in the common shapes, and the sample store holds records
// whose ids match the key constants.
struct FakeSelection final : graphql::ast::Selection {
  // Stays 0 for a plain field; spreadSelection overwrites it with kFragmentSpread.
  int kindValue = 0;
  bool plural = false;
  bool optional = false;
  bool included = true;
  bool canonical = false;
  std::string response;
  std::string path;
  graphql::ast::ReaderFragmentPtr sub;

  int kind() const override { return kindValue; }
  bool isPlural() const override { return plural; }
  // The tree is ignored, so inclusion is whatever the test stored and does not depend on the
  // record being read.
  bool isIncluded(const Tree&) const override { return included; }
  bool isOptional() const override { return optional; }
  // The view borrows from the member string: it is valid only while this selection lives and
  // response is left unchanged. The same holds for pathName().
  std::string_view responseName() const override { return response; }
  bool needsCanonicalName() const override { return canonical; }
  graphql::ast::ReaderFragmentPtr subFragment() const override { return sub; }
  std::string_view pathName() const override { return path; }
};

// Whether it applies is a stored answer, independent of the record's type. The label names the
// conversion and selects nothing here.
struct FakeConversion final : graphql::ast::Conversion {
  bool applies = true;
  bool always = false;
  graphql::ast::ReaderFragmentPtr target;
  std::string label;

  bool appliesTo(const Tree&) const override { return applies; }
  bool isAlwaysFulfilled() const override { return always; }
  graphql::ast::ReaderFragmentPtr fragment() const override { return target; }
  std::string_view name() const override { return label; }
};

// Selections and conversions are found by hash = their index plus one.
struct FakeFragment final : graphql::ast::ReaderFragment {
  std::vector<graphql::ast::SelectionPtr> selectionList;
  std::vector<graphql::ast::ConversionPtr> conversionList;

  const std::vector<graphql::ast::SelectionPtr>& selections() const override { return selectionList; }
  const std::vector<graphql::ast::ConversionPtr>& conversions() const override { return conversionList; }
  graphql::ast::SelectionPtr selectionForHash(uint64_t hash) const override {
    // With two selections, hashes 1 and 2 give entries 0 and 1, while 0 and 3 give null. Testing
    // for 0 first keeps hash - 1 from wrapping around to a huge index.
    return hash >= 1 && hash <= selectionList.size() ? selectionList[hash - 1] : nullptr;
  }
  graphql::ast::ConversionPtr conversionForHash(uint64_t hash) const override {
    return hash >= 1 && hash <= conversionList.size() ? conversionList[hash - 1] : nullptr;
  }
};

// A required (or optional) field selection whose path name is its response name.
inline std::shared_ptr<FakeSelection> fieldSelection(std::string name, bool optional = false) {
  auto selection = std::make_shared<FakeSelection>();
  // Copied here and moved on the next line; in the other order response would receive a moved-from
  // string.
  selection->response = name;
  selection->path = std::move(name);
  selection->optional = optional;
  return selection;
}

// A fragment spread over the edge (or, when plural, edge-list) field `name`.
inline std::shared_ptr<FakeSelection> spreadSelection(std::string name, graphql::ast::ReaderFragmentPtr sub,
                                                      bool plural = false, bool optional = false) {
  // Starts from a field selection so that both names are already set, then turns it into a spread.
  auto selection = fieldSelection(std::move(name), optional);
  selection->kindValue = graphql::ast::Selection::kFragmentSpread;
  selection->plural = plural;
  selection->sub = std::move(sub);
  return selection;
}

// A null target is kept as it is. The always member stays false, so a test that wants it must set
// it on the returned object.
inline std::shared_ptr<FakeConversion> conversionTo(std::string label, graphql::ast::ReaderFragmentPtr target,
                                                    bool applies = true) {
  auto conversion = std::make_shared<FakeConversion>();
  conversion->label = std::move(label);
  conversion->target = std::move(target);
  conversion->applies = applies;
  return conversion;
}

// List order matters, since it fixes the hash each entry is found under. Null entries are kept,
// not filtered out.
inline std::shared_ptr<FakeFragment> fragmentOf(std::vector<graphql::ast::SelectionPtr> selections,
                                                std::vector<graphql::ast::ConversionPtr> conversions = {}) {
  auto fragment = std::make_shared<FakeFragment>();
  fragment->selectionList = std::move(selections);
  fragment->conversionList = std::move(conversions);
  return fragment;
}

// The kind part of the key comes from emptyNodeKind() and is 0, which is why id 1 is reached
// through the key {0, 1}.
inline NodePtr nodeWithId(uint64_t id, std::vector<FieldPtr> fields) {
  Node::Builder builder(emptyNodeKind());
  builder.setId(id);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

// Root 1 {name "ada", nothing null, friend -> 2, gone -> 99 (absent), pals -> [2, 3],
// some -> [2, 99]}; 2 {name "bo"}; 3 {nothing null}.
inline constexpr NodeKey kFragmentRoot{0, 1}, kFragmentFriend{0, 2}, kFragmentPal{0, 3}, kFragmentAbsent{0, 99};

// Edges are stored as keys only, so a link to an absent record can be built without error and
// shows up only when it is followed.
inline NodeStorePtr fragmentSampleStore() {
  NodeStore store;
  store.put(nodeWithId(1, {makeStringField("name", "ada"), makeNullField("nothing"),
                           makeNodeKeyField("friend", kFragmentFriend), makeNodeKeyField("gone", kFragmentAbsent),
                           makeNodeKeyVectorField("pals", {kFragmentFriend, kFragmentPal}),
                           makeNodeKeyVectorField("some", {kFragmentFriend, kFragmentAbsent})}));
  store.put(nodeWithId(2, {makeStringField("name", "bo")}));
  store.put(nodeWithId(3, {makeNullField("nothing")}));
  return makeSharedNodeStoreMoved(std::move(store));
}

}  // namespace tessel::graphqltest
