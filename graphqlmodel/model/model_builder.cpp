// Model builders and the GraphQL tree updater (model_builder.h).
#include "graphqlmodel/model/model_builder.h"

#include <cstdio>

#include "graphqlmodel/model/scalar_fields.h"
#include "tessel/graphql/tree_scope.h"

namespace {

// Turns setter messages for a read-only GraphQL model into collected field values, then builds a
// new tree from them. XQGraphQLModelBuilder::invoke finds the field row for a selector, normalises
// the argument to that row's kind and passes it to XQGraphQLTreeUpdater, which wraps it and keeps
// it in args_ under a canonical name. Nested edges also add node stores to additionalSnapshots_.
// At the end buildWithModelInfo merges those stores, the nodes written from args_ and the base
// tree's store, if there is one. Finish a nested builder before setting it as an edge, because its
// gathered stores are copied at that moment.
constexpr std::string_view kStrongIdKey = "strong_id__";

// ---- Wrappers: nil when the value makes none ---------------------------------------------------

template <class Wrapper, platform::Ref<Wrapper> (*make)(const platform::Number&)>
platform::Id wrapNumber(const platform::Id& value) {
  // Only a platform number gets a wrapper here. Numeric strings are converted earlier, in
  // normaliseScalar, so a string passed straight to a numeric setter of the updater makes none and
  // the field stays as it was.
  const auto number = platform::cast<platform::Number>(value);
  return number ? platform::Id(make(*number)) : nullptr;
}
// Each instantiation is a plain function pointer of the one type that setScalar and setArray take,
// so the scalar and the array setter of a kind share the same conversion.
constexpr auto wrapBool = wrapNumber<XQBool, XQBoolFromNumber>;
constexpr auto wrapInteger = wrapNumber<XQInteger, XQIntegerFromNumber>;
constexpr auto wrapLong = wrapNumber<XQLong, XQLongFromNumber>;
constexpr auto wrapDouble = wrapNumber<XQDouble, XQDoubleFromNumber>;

platform::Id wrapString(const platform::Id& value) {
  if (const auto text = platform::cast<platform::String>(value)) return XQStringFromString(text);
  // A number written to a string field keeps its decimal text.
  if (const auto number = platform::cast<platform::Number>(value)) {
    return XQStringFromString(platform::str(number->stringValue()));
  }
  return nullptr;
}

// ---- Setter values, normalised for the field row -----------------------------------------------

// Kinds fall through to the next conversion when the value has no such form, as the accessors
// of integers, longs, doubles and strings are tried in turn.
platform::Id normaliseScalar(const platform::Id& value, const XQGraphQLModelFieldInfo& row) {
  // Nil stays nil for each kind, so that the tree builder can store it as an explicit null.
  if (!value) return nullptr;
  const auto number = platform::cast<platform::Number>(value);
  const auto text = platform::cast<platform::String>(value);
  const uint8_t kind = row.flags & kXQFieldKindMask;
  switch (kind) {
    case kXQFieldBool:
      if (number) return platform::boolean(number->boolValue());
      if (text) return platform::boolean(text->boolValue());
      return value;
    // A value that is neither number nor string drops through the double case and leaves the
    // string case unchanged, because kind is still the integer one. The wrapper then refuses it.
    case kXQFieldInt:
    case kXQFieldLong:
      // Numbers and strings both have a 64-bit integer form (the 32-bit cut is the wrapper's).
      if (number) return platform::num(static_cast<long long>(number->longLongValue()));
      if (text) return platform::num(static_cast<long long>(text->longLongValue()));
      [[fallthrough]];
    case kXQFieldDouble:
      if (number) return platform::num(number->doubleValue());
      if (text) return platform::num(text->doubleValue());
      [[fallthrough]];
    case kXQFieldString: {
      // The kind test is needed because integer, long and double rows also arrive here by falling
      // through; only a real string row may be treated as an enum.
      if (kind != kXQFieldString || row.enumClassName == nullptr) return value;
      const auto* encodeable = dynamic_cast<const XQGraphQLEncodeable*>(value.get());
      // The class name must match the row exactly. Anything else becomes nil, which setScalar
      // stores as an explicit null and normalise drops from a list.
      if (encodeable == nullptr || value->className() != row.enumClassName) return nullptr;
      return encodeable->graphQLString();
    }
    case kXQFieldDate:
      // A date becomes its seconds since 1970, as a double; invoke then sends it through the long
      // setters, which do the integer wrapping. A number is taken as already being in that form.
      if (const auto date = platform::cast<platform::Date>(value)) return platform::num(date->timeIntervalSince1970());
      return value;
    case kXQFieldModel:
      // Conversion blocks of "to" attributes are not carried by the model-info records, so the
      // value is taken as it is; a nested builder stands for its tree builder.
      if (const auto builder = platform::cast<XQGraphQLModelBuilder>(value)) return builder->treeBuilder();
      return value;
    default:
      return value;
  }
}

// The shape of the value, not the row's list flag, decides whether elements are converted one by
// one. A mismatch is settled later: setArray turns a lone value into null, while setScalar ignores
// an array.
platform::Id normalise(const platform::Id& value, const XQGraphQLModelFieldInfo& row) {
  const auto array = platform::cast<platform::Array>(value);
  if (!array) return normaliseScalar(value, row);
  std::vector<platform::Id> elements;
  elements.reserve(array->count());
  for (const platform::Id& element : *array) {
    // Elements that normalise to nil are left out, so the result can be shorter than the input and
    // positions can shift. An array inside the array is not opened, since elements go to
    // normaliseScalar.
    if (platform::Id normalised = normaliseScalar(element, row)) elements.push_back(std::move(normalised));
  }
  return std::make_shared<platform::Array>(std::move(elements));
}

std::string upperFirst(std::string_view name) {
  std::string text(name);
  // Only ASCII a to z is changed, whatever the locale: "username" gives "Username", while "_id"
  // and an empty name stay as they are.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

tessel::TreePtr graphQLTree(const tessel::NodeKey& root, tessel::NodeStorePtr store,
                            tessel::graphql::QueryVariablesPtr variables) {
  // The new tree gets a scope of its own, holding the finished store together with the query
  // variables, so that canonical names are worked out with the same variables that the values were
  // written under.
  auto update = std::make_shared<const tessel::consistency::Update>(tessel::consistency::Update{std::move(store), nullptr, {}});
  return tessel::Tree::create(root,
                              std::make_shared<tessel::graphql::TreeScopeWithGraphQL>(std::move(update), std::move(variables)));
}

}  // namespace

// ---- XQGraphQLTreeUpdater ----------------------------------------------------------------------

XQGraphQLTreeUpdater::XQGraphQLTreeUpdater(PrivateTag, platform::Ref<XQTesselTreeBase> baseTree, std::string rawType)
    : baseTree_(std::move(baseTree)), rawType_(std::move(rawType)), args_(platform::MutableDictionary::make()) {}

platform::Ref<XQGraphQLTreeUpdater> XQGraphQLTreeUpdater::rawBuilderWithType(std::string type) {
  // PrivateTag keeps construction to the class's own factories while still letting make_shared
  // reach the public constructor.
  return std::make_shared<XQGraphQLTreeUpdater>(PrivateTag{}, nullptr, std::move(type));
}

platform::Ref<XQGraphQLTreeUpdater> XQGraphQLTreeUpdater::updaterFromTree(platform::Ref<XQTesselTreeBase> tree) {
  return std::make_shared<XQGraphQLTreeUpdater>(PrivateTag{}, std::move(tree), std::string());
}

std::string XQGraphQLTreeUpdater::canonicalNameForField(std::string_view name) const {
  // Names must follow the base tree's scope, because a field whose arguments use query variables
  // is stored under a name that depends on their values. A different name would add a second field
  // instead of replacing the old one.
  if (baseTree_) return baseTree_->tree()->scope()->canonicalName(name);
  return tessel::graphql::canonicalNameForField(name, tessel::graphql::QueryVariables());
}

tessel::graphql::QueryVariablesPtr XQGraphQLTreeUpdater::queryVariables() const {
  if (baseTree_) return tessel::graphql::queryVariablesOfTree(*baseTree_->tree());
  return std::make_shared<const tessel::graphql::QueryVariables>();
}

void XQGraphQLTreeUpdater::setScalar(const platform::Id& value, std::string_view key,
                                     platform::Id (*wrap)(const platform::Id&)) {
  if (!value) {
    // Nil is written as a value of its own, so it overrides what the base tree holds; a field that
    // was never set has no entry in args_ at all.
    args_->setObject(XQNullValue(), canonicalNameForField(key));
    return;
  }
  // A value of no scalar form (an array, an object) leaves the field as it was rather than
  // writing something the caller did not ask for.
  if (platform::Id wrapped = wrap(value)) args_->setObject(std::move(wrapped), canonicalNameForField(key));
}

void XQGraphQLTreeUpdater::setArray(const platform::Id& value, std::string_view key,
                                    platform::Id (*wrap)(const platform::Id&)) {
  const auto array = platform::cast<platform::Array>(value);
  // Nil and non-array values both end up as null here, unlike setScalar, which ignores a value it
  // cannot wrap. An empty array is kept as an empty array.
  if (!array) {
    args_->setObject(XQNullValue(), canonicalNameForField(key));
    return;
  }
  std::vector<platform::Id> elements;
  elements.reserve(array->count());
  for (const platform::Id& element : *array) {
    if (platform::Id wrapped = wrap(element)) elements.push_back(std::move(wrapped));
  }
  args_->setObject(std::make_shared<platform::Array>(std::move(elements)), canonicalNameForField(key));
}

void XQGraphQLTreeUpdater::setBooleanValue(const platform::Id& value, std::string_view key) { setScalar(value, key, wrapBool); }
void XQGraphQLTreeUpdater::setIntegerValue(const platform::Id& value, std::string_view key) { setScalar(value, key, wrapInteger); }
void XQGraphQLTreeUpdater::setLongValue(const platform::Id& value, std::string_view key) { setScalar(value, key, wrapLong); }
void XQGraphQLTreeUpdater::setDoubleValue(const platform::Id& value, std::string_view key) { setScalar(value, key, wrapDouble); }

void XQGraphQLTreeUpdater::setStringValue(const platform::Id& value, std::string_view key) {
  // The raw key is compared, before it is made canonical. Without a base tree the value serves
  // twice: as the identity updater() uses for the root key, and as an ordinary field through
  // setScalar below.
  if (key == kStrongIdKey) {
    // The identity of an existing tree's root is fixed.
    if (baseTree_) return;
    const auto text = platform::cast<platform::String>(value);
    if (text) {
      strongIdValue_ = text->utf8();
    } else {
      // Only a string serves as identity, so setting nil later takes back an earlier one and
      // updater() falls back to a root made from the type alone.
      strongIdValue_.reset();
    }
  }
  setScalar(value, key, wrapString);
}

void XQGraphQLTreeUpdater::setBooleanArray(const platform::Id& value, std::string_view key) { setArray(value, key, wrapBool); }
void XQGraphQLTreeUpdater::setIntegerArray(const platform::Id& value, std::string_view key) { setArray(value, key, wrapInteger); }
void XQGraphQLTreeUpdater::setLongArray(const platform::Id& value, std::string_view key) { setArray(value, key, wrapLong); }
void XQGraphQLTreeUpdater::setDoubleArray(const platform::Id& value, std::string_view key) { setArray(value, key, wrapDouble); }
void XQGraphQLTreeUpdater::setStringArray(const platform::Id& value, std::string_view key) { setArray(value, key, wrapString); }

// Collects the nodes that a nested updater's tree needs in the final store; the edge value in
// args_ alone does not bring the nested base tree's store along.
void XQGraphQLTreeUpdater::gatherSnapshots(const XQGraphQLTreeUpdater& nested, const XQGraphQLModelInfo* modelInfo) {
  if (nested.baseTree_) {
    const tessel::Tree& tree = *nested.baseTree_->tree();
    const tessel::NodeStore& store = tree.scope()->store();
    tessel::NodeStore selected;
    // The walk uses this updater's variables, as the nodes will be read in a tree built with them.
    // It returns false on a null model info or an edge whose node is absent; the partial selection
    // is then dropped and the whole store copied.
    if (tessel::putReachableNodes(selected, modelInfo, tree.root(), store, queryVariables(), false, false)) {
      additionalSnapshots_.push_back(tessel::makeSharedNodeStoreMoved(std::move(selected)));
    } else {
      additionalSnapshots_.push_back(tessel::makeSharedNodeStoreCopy(store));
    }
  }
  // Stores the nested updater gathered from its own edges are passed up, so nodes from several
  // levels down reach the outermost build. The list is copied, so stores that it gathers later are
  // not seen here.
  additionalSnapshots_.insert(additionalSnapshots_.end(), nested.additionalSnapshots_.begin(),
                              nested.additionalSnapshots_.end());
}

void XQGraphQLTreeUpdater::setEdgeValue(const platform::Id& value, std::string_view key,
                                        const XQGraphQLModelInfo* modelInfo) {
  const auto nested = platform::cast<XQGraphQLTreeUpdater>(value);
  if (!nested) {
    args_->setObject(XQNullValue(), canonicalNameForField(key));
    return;
  }
  // The nested updater is turned into its tree-wrapper updater now, not at build time.
  args_->setObject(nested->updater(), canonicalNameForField(key));
  gatherSnapshots(*nested, modelInfo);
}

void XQGraphQLTreeUpdater::setEdgeArray(const platform::Id& value, std::string_view key,
                                        const XQGraphQLModelInfo* modelInfo) {
  const auto array = platform::cast<platform::Array>(value);
  if (!array) {
    args_->setObject(XQNullValue(), canonicalNameForField(key));
    return;
  }
  std::vector<platform::Id> updaters;
  std::vector<platform::Ref<XQGraphQLTreeUpdater>> nestedUpdaters;
  for (const platform::Id& element : *array) {
    if (auto nested = platform::cast<XQGraphQLTreeUpdater>(element)) {
      updaters.push_back(nested->updater());
      // The element's updater has been taken just before, since this move leaves nested empty. The
      // kept references are used for gathering once the array is stored.
      nestedUpdaters.push_back(std::move(nested));
    }
  }
  args_->setObject(std::make_shared<platform::Array>(std::move(updaters)), canonicalNameForField(key));
  for (const auto& nested : nestedUpdaters) gatherSnapshots(*nested, modelInfo);
}

platform::Ref<XQTesselTreeUpdater> XQGraphQLTreeUpdater::updater() const {
  // The three cases go from the most to the least specific root: an existing tree keeps its own, a
  // strong id gives a key made from type and id, and otherwise only the type is known. Type "User"
  // with id "42" gives the text "User", the separator, then "42".
  if (baseTree_) return baseTree_->createUpdaterWithArgs(*args_);
  if (strongIdValue_) {
    std::string keyText = rawType_;
    keyText += tessel::kKeyTextSeparator;
    keyText += *strongIdValue_;
    return XQTesselTreeUpdater::withBuilder(tessel::Node::Builder(tessel::emptyNodeKind(), keyText), *args_);
  }
  return XQTesselTreeUpdater::withTreeType(rawType_, *args_);
}

platform::Id XQGraphQLTreeUpdater::buildWithModelInfo(const XQGraphQLModelInfo* modelInfo) const {
  const platform::Ref<XQTesselTreeUpdater> root = updater();
  const tessel::graphql::QueryVariablesPtr variables = queryVariables();
  if (baseTree_) {
    const tessel::Tree& base = *baseTree_->tree();
    const tessel::NodeKey rootKey = base.root()->key();
    // Values written for another root cannot be merged under this one, so the caller gets the
    // unchanged base tree.
    if (root->nodeKey() != rootKey) return baseTree_;
    // This is a working copy; the base tree's own store stays as it was, so models already reading
    // it see no change.
    tessel::NodeStore merged = base.scope()->store();
    for (const tessel::NodeStorePtr& snapshot : additionalSnapshots_) XQMergeNodeStoreInto(merged, *snapshot);
    // The written values are merged last, after the base nodes and the gathered ones, in both
    // branches of this method.
    XQMergeNodeStoreInto(merged, root->nodeStore());
    tessel::NodeStore selected;
    // When the walk cannot finish (an edge to a node the store lacks), the root would be missing
    // from the selection; the merged store is kept whole instead of losing the tree.
    const bool complete =
        tessel::putReachableNodes(selected, modelInfo, merged.get(rootKey), merged, variables, false, false);
    // Only the chosen store is moved from. A null model info also makes the walk fail, and so
    // keeps the merged store whole.
    tessel::NodeStorePtr store = tessel::makeSharedNodeStoreMoved(complete ? std::move(selected) : std::move(merged));
    return XQTesselTree::withTreePtr(graphQLTree(rootKey, std::move(store), variables));
  }
  // With no base tree nothing is cut down to the model info: the new store holds all the gathered
  // nodes and all the written ones.
  tessel::NodeStore store;
  for (const tessel::NodeStorePtr& snapshot : additionalSnapshots_) XQMergeNodeStoreInto(store, *snapshot);
  XQMergeNodeStoreInto(store, root->nodeStore());
  return XQTesselTree::withTreePtr(
      graphQLTree(root->nodeKey(), tessel::makeSharedNodeStoreMoved(std::move(store)), variables));
}

// ---- XQGraphQLModelBuilder ---------------------------------------------------------------------

platform::Ref<XQGraphQLModelBuilder> XQGraphQLModelBuilder::withTreeBuilder(platform::Ref<XQGraphQLTreeUpdater> treeBuilder,
                                                                            const XQGraphQLModelInfo* modelInfo) {
  return std::make_shared<XQGraphQLModelBuilder>(PrivateTag{}, std::move(treeBuilder), modelInfo);
}

const XQGraphQLModelFieldInfo* XQGraphQLModelBuilder::setterRow(std::string_view selector) const {
  // Five characters are the shortest setter: "set", one letter and the colon. "set:" has four and
  // is refused, so the stem below is never empty.
  if (modelInfo_ == nullptr || selector.size() < 5 || !selector.starts_with("set") || !selector.ends_with(":")) {
    return nullptr;
  }
  // The count leaves out the three characters of "set" and the final colon: "setUsername:" has 12
  // characters, so 8 are taken from position 3, giving "Username".
  const std::string_view stem = selector.substr(3, selector.size() - 4);
  for (uint64_t i = 0; i < modelInfo_->fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& row = modelInfo_->fields[i];
    if (row.selectorName != nullptr && upperFirst(row.selectorName) == stem) return &row;
  }
  return nullptr;
}

std::optional<std::string> XQGraphQLModelBuilder::signature(std::string_view selector) const {
  if (setterRow(selector) != nullptr) return std::string("@@:@");
  return std::nullopt;
}

platform::Id XQGraphQLModelBuilder::invoke(std::string_view selector, std::span<const platform::Id> arguments) {
  const XQGraphQLModelFieldInfo* row = setterRow(selector);
  // The check comes before anything is written, so an unknown selector throws with the collected
  // values untouched.
  if (row == nullptr) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    throw platform::Exception(platform::kInvalidArgumentException,
                              "-[" + className() + " " + std::string(selector) +
                                  "]: unrecognized selector sent to instance " + address);
  }
  const std::string key = row->key != nullptr ? row->key : "";
  // Arguments after the first are ignored.
  const platform::Id value = normalise(arguments.empty() ? nullptr : arguments[0], *row);
  const bool list = (row->flags & kXQFieldList) != 0;
  // The tree builder is dereferenced without a test, so withTreeBuilder must be given a non-null
  // one before any setter is sent.
  XQGraphQLTreeUpdater& tree = *treeBuilder_;
  switch (row->flags & kXQFieldKindMask) {
    case kXQFieldBool:
      list ? tree.setBooleanArray(value, key) : tree.setBooleanValue(value, key);
      break;
    case kXQFieldString:
      list ? tree.setStringArray(value, key) : tree.setStringValue(value, key);
      break;
    case kXQFieldInt:
      list ? tree.setIntegerArray(value, key) : tree.setIntegerValue(value, key);
      break;
    case kXQFieldLong:
    // Dates share the long setters because normalise has already turned them into numbers.
    case kXQFieldDate:
      list ? tree.setLongArray(value, key) : tree.setLongValue(value, key);
      break;
    case kXQFieldDouble:
      list ? tree.setDoubleArray(value, key) : tree.setDoubleValue(value, key);
      break;
    case kXQFieldModel:
      // The row's model info, not the builder's, goes along, since it describes the nested model
      // and so selects which of its nodes are gathered.
      list ? tree.setEdgeArray(value, key, row->modelInfo) : tree.setEdgeValue(value, key, row->modelInfo);
      break;
    default:
      // Such a selector still has a row, so respondsTo is true and the call returns the builder
      // without storing anything.
      break;  // connections are never set
  }
  return self();
}

platform::Ref<XQGraphQLModel> XQGraphQLModelBuilder::getResult() const {
  // Building leaves the updater's collected values in place, so more setters can follow and a
  // later call builds again from all of them.
  return XQGraphQLModel::withTree(treeBuilder_->buildWithModelInfo(modelInfo_), modelInfo_);
}
