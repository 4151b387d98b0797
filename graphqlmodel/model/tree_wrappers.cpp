// Tree wrappers (tree_wrappers.h).
#include "graphqlmodel/model/tree_wrappers.h"

#include <typeinfo>

#include "graphqlmodel/model/coercions.h"
#include "graphqlmodel/model/field_visitors.h"
#include "graphqlmodel/model/scalar_fields.h"
#include "tessel/graphql/tree_scope.h"

namespace ast = tessel::graphql::ast;

void XQMergeNodeStoreInto(tessel::NodeStore& into, const tessel::NodeStore& from) {
  for (const auto& [key, node] : from) {
    const tessel::NodePtr& existing = into.find(key);
    // The incoming node goes first because its fields win over the stored ones. The merged node is
    // built before put runs, so `existing`, which may refer into `into`, is not read once the
    // store changes. A node under a new key is put as it is, without copying its fields.
    into.put(existing ? tessel::mergeNodeFields(node, existing) : node);
  }
}

namespace {

// Null for a tree whose scope is a plain one, so callers must test the result. The pointer is
// borrowed from the tree's scope and must not outlive it.
const tessel::graphql::TreeScopeWithGraphQL* graphQLScope(const tessel::Tree& tree) {
  return dynamic_cast<const tessel::graphql::TreeScopeWithGraphQL*>(tree.scope().get());
}

// The variable's canonical text, or null when the tree has no GraphQL scope or no such variable.
const std::string* variableText(const tessel::Tree& tree, std::string_view name, bool transient) {
  const auto* scope = graphQLScope(tree);
  if (scope == nullptr || !scope->queryVariables()) return nullptr;
  // Transient variables sit in a map of their own, reached through `second`. The two maps are not
  // searched in turn: a name is looked up in the chosen one alone.
  const auto& parameters = transient ? scope->queryVariables()->second : scope->queryVariables()->variables;
  if (!parameters) return nullptr;
  const auto found = parameters->find(std::string(name));
  // The text is not copied: the pointer leads into the map held by the tree's query variables, so
  // use it while the tree is alive and do not keep it.
  return found != parameters->end() ? &found->second.canonicalText : nullptr;
}

// The provider's node key, for an edge field, with the provider's nodes merged into `store`.
tessel::NodeKey takeEdge(const XQTesselTreeUpdaterEdgeNodeProvider& provider, tessel::NodeStore& store) {
  // For a wrapper, nodeStore() is the whole store of its tree's scope, not just the nodes below
  // its root, so a single edge argument can bring in many nodes. When two edges bring a node of
  // the same key, the fields of the later one are laid over the earlier.
  XQMergeNodeStoreInto(store, provider.nodeStore());
  return provider.nodeKey();
}

// Being noreturn matters to withBuilder, which dereferences the key's string right after this call
// without a further check.
[[noreturn]] void invalidArgument(const platform::Id& key, const platform::Id& value) {
  throw platform::Exception(platform::kInternalInconsistencyException,
                            "Invalid argument passed to XQTesselTreeUpdater. " + platform::describe(key) + ", " +
                                platform::describe(value));
}

tessel::FieldPtr scalarField(std::string name, const XQScalarField& value) {
  if (const auto* v = dynamic_cast<const XQInteger*>(&value)) return tessel::makeIntFieldForName(name, v->fieldValue());
  if (const auto* v = dynamic_cast<const XQLong*>(&value)) return tessel::makeInt64FieldForName(name, v->fieldValue());
  if (const auto* v = dynamic_cast<const XQDouble*>(&value)) return tessel::makeDoubleFieldForName(name, v->fieldValue());
  if (const auto* v = dynamic_cast<const XQBool*>(&value)) return tessel::makeBoolFieldForName(name, v->fieldValue());
  // A date is stored as a 64-bit integer field, just as XQLong is, so the built node no longer
  // tells the two apart.
  if (const auto* v = dynamic_cast<const XQDate*>(&value)) return tessel::makeInt64FieldForName(name, v->fieldValue());
  if (const auto* v = dynamic_cast<const XQString*>(&value)) return tessel::makeStringFieldForName(name, v->fieldValue());
  // An explicit null becomes a field of its own, which isSet reports as present. That differs from
  // the null pointer below, which stands for no field at all.
  if (dynamic_cast<const XQNull*>(&value) != nullptr) return tessel::makeNullFieldForName(name);
  return nullptr;
}

// A list typed by its first element; elements of another class read as that type's zero value.
template <class Wrapper, class T>
std::vector<T> listOf(const platform::Array& array) {
  std::vector<T> values;
  values.reserve(array.count());
  for (const platform::Id& element : array) {
    const auto* wrapper = dynamic_cast<const Wrapper*>(element.get());
    // Positions are kept, so the list is as long as the array: an XQInteger 3, an XQString and an
    // XQInteger 5 give {3, 0, 5}.
    values.push_back(wrapper != nullptr ? static_cast<T>(wrapper->fieldValue()) : T{});
  }
  return values;
}

tessel::FieldPtr listField(std::string name, const platform::Array& array, tessel::NodeStore& store) {
  // This must come before the first element is read. With no element to take a type from, the
  // empty list gets a field kind of its own.
  if (array.empty()) return tessel::makeEmptyVectorFieldForName(std::move(name));
  const platform::Id& first = array.objectAtIndex(0);
  // The provider interface does not derive from platform::Object, so this is a cast across to
  // another base of the same object, which a static_cast could not do.
  if (dynamic_cast<const XQTesselTreeUpdaterEdgeNodeProvider*>(first.get()) != nullptr) {
    std::vector<tessel::NodeKey> keys;
    keys.reserve(array.count());
    for (const platform::Id& element : array) {
      const auto* provider = dynamic_cast<const XQTesselTreeUpdaterEdgeNodeProvider*>(element.get());
      // An element that provides no edge has no key to point at; it is left out rather than
      // pointing the list at the zero key.
      if (provider != nullptr) keys.push_back(takeEdge(*provider, store));
    }
    // Unlike the scalar lists, this one can be shorter than the array: a wrapper, an XQInteger and
    // another wrapper give two keys, and the second key no longer matches its array index.
    return tessel::makeNodeKeyVectorFieldForName(std::move(name), std::move(keys));
  }
  if (dynamic_cast<const XQInteger*>(first.get())) {
    return tessel::makeIntVectorFieldForName(std::move(name), listOf<XQInteger, int32_t>(array));
  }
  if (dynamic_cast<const XQLong*>(first.get())) {
    return tessel::makeInt64VectorFieldForName(std::move(name), listOf<XQLong, int64_t>(array));
  }
  if (dynamic_cast<const XQDate*>(first.get())) {
    return tessel::makeInt64VectorFieldForName(std::move(name), listOf<XQDate, int64_t>(array));
  }
  if (dynamic_cast<const XQDouble*>(first.get())) {
    return tessel::makeDoubleVectorFieldForName(std::move(name), listOf<XQDouble, double>(array));
  }
  if (dynamic_cast<const XQBool*>(first.get())) {
    std::vector<bool> values;
    for (const platform::Id& element : array) {
      const auto* wrapper = dynamic_cast<const XQBool*>(element.get());
      // An element of another class reads as false, in line with the zero value that listOf uses.
      values.push_back(wrapper != nullptr && wrapper->fieldValue());
    }
    return tessel::makeBoolVectorFieldForName(std::move(name), std::move(values));
  }
  if (dynamic_cast<const XQString*>(first.get())) {
    return tessel::makeStringVectorFieldForName(std::move(name), listOf<XQString, std::string>(array));
  }
  // Reached when the first element is of none of the classes above, for example an XQNull or a
  // nested array. withBuilder then sets no field for the argument.
  return nullptr;
}

}  // namespace

// ---- XQTesselTreeBase ------------------------------------------------------------------------

platform::Id XQTesselTreeBase::field_UNTYPED(std::string_view name) const {
  XQTesselTreeFieldVisitor visitor;
  tessel::visitFieldByName(*tree_, name, visitor);
  return visitor.result();
}

// A plain tree finds fields by name, so the hash is dropped. The call is virtual, and the
// reader-fragment wrapper overrides just the hash form, where the hash does select the field.
platform::Id XQTesselTreeBase::field_UNTYPED(std::string_view name, uint64_t) const { return field_UNTYPED(name); }

platform::Id XQTesselTreeBase::field_UNTYPEDWithCString(std::string_view name, int32_t* positionHint) const {
  XQTesselTreeFieldVisitor visitor;
  // The `false` says that the name is not known to be canonical yet; the reader-fragment read
  // passes !needsCanonicalName() in the same place. Passing true for a name that still needs
  // canonicalizing would look up the wrong key.
  tessel::visitFieldByName(*tree_, name, visitor, false, positionHint);
  return visitor.result();
}

tessel::FieldPtr XQTesselTreeBase::field(std::string_view name, int32_t* positionHint) const {
  // Since this returns the field and not its value, a field stored as null comes back as a
  // non-null pointer, while field_UNTYPED gives nil for it.
  return tessel::lookupFieldWithPositionHint(*tree_, name, false, positionHint);
}

platform::Id XQTesselTreeBase::preResolvedField_UNTYPED(std::string_view name, uint64_t) const {
  XQTesselTreeFieldVisitor visitor;
  tessel::visitPreResolvedField(*tree_, name, visitor);
  return visitor.result();
}

platform::Ref<platform::Array> XQTesselTreeBase::arrayField_UNTYPED(std::string_view name) const {
  return XQCoerceArray(field_UNTYPED(name));
}
platform::Ref<platform::Array> XQTesselTreeBase::arrayField_UNTYPED(std::string_view name, uint64_t hash) const {
  // Goes through the virtual hash form. That is how this final accessor, and the number and string
  // ones below, read the hash's selection in the reader-fragment wrapper without being overridden
  // there.
  return XQCoerceArray(field_UNTYPED(name, hash));
}
platform::Ref<platform::Number> XQTesselTreeBase::numberField(std::string_view name) const {
  return XQCoerceNumber(field_UNTYPED(name));
}
platform::Ref<platform::Number> XQTesselTreeBase::numberField(std::string_view name, uint64_t hash) const {
  return XQCoerceNumber(field_UNTYPED(name, hash));
}
platform::Ref<platform::Array> XQTesselTreeBase::numberArrayField(std::string_view name) const {
  return XQCoerceNumberArray(arrayField_UNTYPED(name));
}
platform::Ref<platform::Array> XQTesselTreeBase::numberArrayField(std::string_view name, uint64_t hash) const {
  return XQCoerceNumberArray(arrayField_UNTYPED(name, hash));
}
platform::Ref<platform::String> XQTesselTreeBase::stringField(std::string_view name) const {
  return XQCoerceString(field_UNTYPED(name));
}
platform::Ref<platform::String> XQTesselTreeBase::stringField(std::string_view name, uint64_t hash) const {
  return XQCoerceString(field_UNTYPED(name, hash));
}

bool XQTesselTreeBase::isSet(std::string_view name) const {
  return tessel::lookupFieldWithPositionHint(*tree_, name, false, nullptr) != nullptr;
}
bool XQTesselTreeBase::isSet(std::string_view name, uint64_t) const { return isSet(name); }

bool XQTesselTreeBase::hasFieldValue(std::string_view name) const {
  // A field stored as null is set but has no value, so isSet is true and this is false. This does
  // the full read and drops the result, which costs more than the lookup in isSet.
  return XQNullToNil(field_UNTYPED(name)) != nullptr;
}
bool XQTesselTreeBase::hasFieldValue(std::string_view name, uint64_t) const { return hasFieldValue(name); }

bool XQTesselTreeBase::booleanVariable(std::string_view name) const {
  const std::string* text = variableText(*tree_, name, false);
  // The comparison is exact: "TRUE" and "1" read as false, and so does a missing variable. Use
  // hasBooleanVariable to tell false from missing.
  return text != nullptr && *text == "true";
}

bool XQTesselTreeBase::hasBooleanVariable(std::string_view name) const {
  // The text is not examined, so a variable of another type, say one with the text "12", counts as
  // well.
  return variableText(*tree_, name, false) != nullptr;
}

bool XQTesselTreeBase::transientBooleanVariable(std::string_view name) const {
  // A name found only among the ordinary variables reads as false here, because the lookup does
  // not fall back to them.
  const std::string* text = variableText(*tree_, name, true);
  return text != nullptr && *text == "true";
}

platform::Ref<platform::String> XQTesselTreeBase::resolveField(std::string_view name) const {
  const tessel::TreeScope& scope = *tree_->scope();
  std::string canonical = scope.nameNeedsCanonicalizing(name) ? scope.canonicalName(name) : std::string(name);
  // A canonical name can differ from the given one, so it is checked before it becomes a platform
  // string. If it is not valid UTF-8, the name as given is used instead.
  if (!platform::isValidUTF8(canonical)) canonical = std::string(name);
  return platform::str(std::move(canonical));
}

bool XQTesselTreeBase::isDeepEqualTo(const platform::Id& other, const XQGraphQLModelInfo* modelInfo,
                                     const XQGraphQLModelInfo* otherModelInfo) const {
  const auto* that = dynamic_cast<const XQTesselTreeBase*>(other.get());
  // The exact class is compared, so a plain wrapper and a reader-fragment wrapper are unequal even
  // over the same tree. A null `other` fails the cast and is unequal too.
  if (that == nullptr || typeid(*that) != typeid(*this)) return false;
  // Collects the fields one model info covers, starting from that tree's root and using its own
  // store and variables. Each side needs its own set, because the model infos and the variables
  // may differ.
  const auto fieldsOf = [](const tessel::Tree& tree, const XQGraphQLModelInfo* info) {
    std::unique_ptr<tessel::ActiveFields> fields = tessel::newStringActiveFields();
    tessel::graphql::addActiveFieldsForModelInfo(*fields, info, tree.root()->key(), tree.scope()->store(),
                                                 tessel::graphql::queryVariablesOfTree(tree));
    return fields;
  };
  const auto mine = fieldsOf(*tree_, modelInfo);
  const auto theirs = fieldsOf(*that->tree_, otherModelInfo);
  return tessel::Tree::isDeepEqualTo(tree_, *mine, that->tree_, *theirs);
}

platform::Id XQTesselTreeBase::treeByMergingUpdater(const XQTesselTreeUpdaterEdgeNodeProvider* updater) const {
  const tessel::NodeKey root = tree_->root()->key();
  // A null updater counts as the zero key. It returns the receiver unless the root's own key is
  // zero, which is why the merge below tests for null again.
  if ((updater != nullptr ? updater->nodeKey() : tessel::NodeKey{}) != root) return self();
  // The merge works on a copy of the store. Wrappers are immutable and may be read from other
  // threads, so the scope's own store must stay as it is.
  tessel::NodeStore merged = tree_->scope()->store();
  if (updater != nullptr) XQMergeNodeStoreInto(merged, updater->nodeStore());
  tessel::NodeStorePtr store = tessel::makeSharedNodeStoreMoved(std::move(merged));
  std::shared_ptr<tessel::TreeScope> scope;
  if (const auto* graphQL = graphQLScope(*tree_)) {
    auto update = std::make_shared<const tessel::consistency::Update>(tessel::consistency::Update{store, nullptr, {}});
    // The new scope takes over the old query variables. A plain scope here would make the variable
    // accessors of the merged tree report every variable as missing.
    scope = std::make_shared<tessel::graphql::TreeScopeWithGraphQL>(std::move(update), graphQL->queryVariables());
  } else {
    scope = std::make_shared<tessel::TreeScope>(std::move(store));
  }
  tessel::TreePtr tree = tessel::Tree::create(root, std::move(scope));
  return tree ? wrapMergedTree(std::move(tree)) : nullptr;
}

platform::Ref<XQTesselTreeUpdater> XQTesselTreeBase::createUpdaterWithArgs(const platform::Dictionary& args) const {
  // The updater starts from the root's key, and that key is what treeByMergingUpdater compares
  // before it accepts an updater.
  return XQTesselTreeUpdater::withTreeRoot(tree_->root(), args);
}

// ---- The two wrappers ------------------------------------------------------------------------

platform::Ref<XQTesselTree> XQTesselTree::withTreePtr(tessel::TreePtr tree) {
  // Null is turned away here because the base's reads dereference the tree without testing it.
  if (!tree) return nullptr;
  return std::make_shared<XQTesselTree>(PrivateTag{}, std::move(tree));
}

platform::Id XQTesselTree::wrapMergedTree(tessel::TreePtr tree) const { return withTreePtr(std::move(tree)); }

// The base is initialised before the member, so tree->tree() is read while `tree` still holds its
// pointer; the move into fragmentTree_ comes after.
XQTesselTreeWithReaderFragment::XQTesselTreeWithReaderFragment(PrivateTag, ast::TreeWithReaderFragmentPtr tree)
    : XQTesselTreeBase(tree->tree()), fragmentTree_(std::move(tree)) {}

platform::Ref<XQTesselTreeWithReaderFragment> XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(
    ast::TreeWithReaderFragmentPtr tree) {
  // Both levels are tested: the constructor dereferences the outer pointer, and the base's reads
  // dereference the inner one.
  if (!tree || !tree->tree()) return nullptr;
  return std::make_shared<XQTesselTreeWithReaderFragment>(PrivateTag{}, std::move(tree));
}

platform::Id XQTesselTreeWithReaderFragment::wrapMergedTree(tessel::TreePtr tree) const {
  // The merged tree keeps the same reader fragment, so the field and conversion hashes a model
  // already uses still find their selections.
  return withTreeWithReaderFragment(ast::TreeWithReaderFragment::create(std::move(tree), fragmentTree_->readerFragment()));
}

platform::Id XQTesselTreeWithReaderFragment::field_UNTYPED(std::string_view, uint64_t hash) const {
  const ast::TreeWithReaderFragment& fragmentTree = *fragmentTree_;
  const ast::SelectionPtr selection = fragmentTree.readerFragment()->selectionForHash(hash);
  // The name parameter is ignored: the hash picks the selection, and inclusion is decided against
  // this tree. The same hash can therefore give a value on one tree and nil on another.
  if (!selection || !selection->isIncluded(*tree())) return nullptr;
  if (selection->kind() == ast::Selection::kFragmentSpread && selection->isOptional()) {
    // A plural spread is judged by its list of entries and a singular one by its single tree. Just
    // the null test of the result counts here; the value itself is read again below through the
    // visitor.
    const bool fulfilled = selection->isPlural() ? ast::fragmentEntriesIfFulfilled(fragmentTree, *selection) != nullptr
                                                 : ast::fragmentTreeIfFulfilled(fragmentTree, *selection) != nullptr;
    if (!fulfilled) return nullptr;
  }
  // The visitor is given the sub-fragment so that child trees come back as reader-fragment
  // wrappers, whose own hash reads then work in turn.
  TreeWithReaderFragmentFieldVisitor visitor(selection->subFragment());
  tessel::visitFieldByName(*tree(), selection->responseName(), visitor, !selection->needsCanonicalName());
  return visitor.result();
}

bool XQTesselTreeWithReaderFragment::isSet(std::string_view, uint64_t hash) const {
  const ast::SelectionPtr selection = fragmentTree_->readerFragment()->selectionForHash(hash);
  if (!selection || !selection->isIncluded(*tree())) return false;
  // Fulfilment of an optional fragment spread is not tested here, so this can be true where
  // field_UNTYPED returns nil for the same hash.
  return tessel::lookupFieldWithPositionHint(*tree(), selection->responseName(), !selection->needsCanonicalName(),
                                             nullptr) != nullptr;
}

bool XQTesselTreeWithReaderFragment::hasFieldValue(std::string_view, uint64_t hash) const {
  const ast::SelectionPtr selection = fragmentTree_->readerFragment()->selectionForHash(hash);
  // The local keeps the selection alive while its raw pointer is in use. A missing selection is
  // passed on as null, leaving the answer to ast::hasField.
  return ast::hasField(*fragmentTree_, selection.get());
}

platform::Id XQTesselTreeWithReaderFragment::conversionTree(uint64_t conversionHash) const {
  const ast::ConversionPtr conversion = fragmentTree_->readerFragment()->conversionForHash(conversionHash);
  // When ast::conversionTree yields null, the factory turns it into nil, so callers test just the
  // returned wrapper.
  return withTreeWithReaderFragment(ast::conversionTree(*fragmentTree_, conversion.get()));
}

bool XQTesselTreeWithReaderFragment::isFieldFulfilled(uint64_t hash) const {
  const ast::SelectionPtr selection = fragmentTree_->readerFragment()->selectionForHash(hash);
  // Tests that the selection exists and is included in this tree. Whether the field is present or
  // has a value is not looked at; isSet and hasFieldValue answer that.
  return selection && selection->isIncluded(*tree());
}

bool XQTesselTreeWithReaderFragment::isConversionFulfilled(uint64_t conversionHash) const {
  const ast::ConversionPtr conversion = fragmentTree_->readerFragment()->conversionForHash(conversionHash);
  return conversion && conversion->appliesTo(*tree());
}

bool XQTesselTreeWithReaderFragment::areAllSelectionsOptionalOrNonnulll() const {
  return ast::areAllSelectionsOptionalOrNonnull(*fragmentTree_);
}

platform::Ref<platform::MutableArray> XQTesselTreeWithReaderFragment::bubbledNullPaths() const {
  auto paths = std::make_shared<platform::MutableArray>();
  for (std::string& path : ast::collectBubbledNullPaths(*fragmentTree_)) {
    // A path that is not valid UTF-8 is left out, so the array can hold fewer paths than were
    // collected. It is a new array on each call, and changing it does not affect the wrapper.
    if (platform::isValidUTF8(path)) paths->addObject(platform::str(std::move(path)));
  }
  return paths;
}

// ---- XQTesselTreeUpdater ---------------------------------------------------------------------

platform::Ref<XQTesselTreeUpdater> XQTesselTreeUpdater::withBuilder(tessel::Node::Builder builder,
                                                                    const platform::Dictionary& args) {
  auto updater = std::make_shared<XQTesselTreeUpdater>(PrivateTag{});
  // The lambda captures locals by reference, so the enumeration has to finish before this call
  // returns. An exception thrown inside abandons the half-built updater, and the caller gets no
  // partial node.
  args.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    const auto name = platform::cast<platform::String>(key);
    if (!name) invalidArgument(key, value);
    tessel::FieldPtr field;
    // Edge providers are tested first, and takeEdge also merges their nodes into the updater's
    // store, so the key set on this node has its target at hand.
    if (const auto* provider = dynamic_cast<const XQTesselTreeUpdaterEdgeNodeProvider*>(value.get())) {
      field = tessel::makeNodeKeyFieldForName(name->utf8(), takeEdge(*provider, updater->store_));
    } else if (const auto* scalar = dynamic_cast<const XQScalarField*>(value.get())) {
      field = scalarField(name->utf8(), *scalar);
    } else if (const auto array = platform::cast<platform::Array>(value)) {
      field = listField(name->utf8(), *array, updater->store_);
    } else {
      invalidArgument(key, value);
    }
    // A null field means that scalarField or listField had no form for the value. The argument is
    // then skipped, and a field of that name already in the builder stays.
    if (field) builder.setField(std::move(field));
  });
  updater->node_ = builder.build();
  // The node goes into the store along with the nodes of its edges, so whoever merges nodeStore()
  // also receives the node that nodeKey() names.
  updater->store_.put(updater->node_);
  return updater;
}

platform::Ref<XQTesselTreeUpdater> XQTesselTreeUpdater::withTreeType(std::string_view,
                                                                     const platform::Dictionary& args) {
  return withBuilder(tessel::Node::Builder(tessel::emptyNodeKind()), args);
}

platform::Ref<XQTesselTreeUpdater> XQTesselTreeUpdater::withTreeRoot(const tessel::NodePtr& root,
                                                                     const platform::Dictionary& args) {
  if (!root) return withTreeType("", args);
  // Starting from the key alone keeps the update small: the root's other fields are not repeated,
  // and a merge into a store that holds the root leaves them as they were.
  tessel::Node::Builder builder = tessel::Node::Builder::keyOnly(*root);
  const tessel::FieldPtr& strongId = root->findField("strong_id__");
  // Type 'e' is the null type; a null id is not carried into the update. These two fields are set
  // before withBuilder goes through the arguments.
  if (strongId && strongId->type() != 'e') builder.setField(strongId);
  if (const tessel::FieldPtr& typeName = root->findField("__typename")) builder.setField(typeName);
  return withBuilder(std::move(builder), args);
}

// ---- XQGraphQLActiveFieldsProvider -----------------------------------------------------------

platform::Ref<XQGraphQLActiveFieldsProvider> XQGraphQLActiveFieldsProvider::withTreeActiveFields(tessel::TreePtr tree) {
  auto provider = std::make_shared<XQGraphQLActiveFieldsProvider>(PrivateTag{});
  provider->tree_ = std::move(tree);
  return provider;
}

platform::Ref<XQGraphQLActiveFieldsProvider> XQGraphQLActiveFieldsProvider::withProvider(
    ProviderFunc providerFunc, ReachableNodesProviderFunc reachableNodesProvider,
    std::shared_ptr<tessel::StringPool> stringPool) {
  auto provider = std::make_shared<XQGraphQLActiveFieldsProvider>(PrivateTag{});
  provider->providerFunc_ = std::move(providerFunc);
  provider->reachableNodesProviderFunc_ = std::move(reachableNodesProvider);
  provider->stringPool_ = std::move(stringPool);
  return provider;
}

std::shared_ptr<tessel::ActiveFieldsProvider> XQGraphQLActiveFieldsProvider::activeFieldsProviderWithQueryVariables(
    const tessel::graphql::QueryVariablesPtr& variables) const {
  // A tree takes precedence over the provider functions, and `variables` is not used in this
  // branch.
  if (tree_) {
    // The fields the subscription observes grown by the reads recorded since (both read under the
    // scope's mutex), else a new empty set.
    std::shared_ptr<tessel::ActiveFields> fields = tree_->scope()->activeFieldsCopy();
    if (!fields) {
      const auto& update = tree_->scope()->update();
      // The update's set is cloned because the new provider goes on recording reads into its set,
      // and those must not show up in the update that others may share.
      fields = update && update->activeFields ? std::shared_ptr<tessel::ActiveFields>(update->activeFields->clone())
                                              : tessel::makeStringActiveFields();
    }
    auto provider = std::make_shared<tessel::ActiveFieldsProvider>(std::move(fields), nullptr, nullptr);
    provider->reuseActiveFields = false;
    provider->recordTreeReads = true;
    return provider;
  }
  if (!providerFunc_) return nullptr;
  // The function and the variables are captured by value, so the returned provider does not depend
  // on this object staying alive.
  tessel::ActiveFieldsProvider::Record record = [func = providerFunc_, variables](
                                                    const std::shared_ptr<tessel::ActiveFields>& fields,
                                                    const tessel::ReadonlyNodeStore& store) { func(fields, store, variables); };
  tessel::ActiveFieldsProvider::Reachable reachable;
  // The wrapper is made only when there is a function to call. A lambda around an empty
  // std::function would look callable and throw std::bad_function_call when used.
  if (reachableNodesProviderFunc_) {
    reachable = [func = reachableNodesProviderFunc_, variables](const tessel::ReadonlyNodeStore& store) {
      return func(store, variables);
    };
  }
  std::shared_ptr<tessel::ActiveFields> fields =
      stringPool_ ? std::shared_ptr<tessel::ActiveFields>(tessel::newStringPooledActiveFields(stringPool_))
                  : tessel::makeStringActiveFields();
  return std::make_shared<tessel::ActiveFieldsProvider>(std::move(fields), std::move(record), std::move(reachable));
}
