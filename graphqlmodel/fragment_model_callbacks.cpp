// Fragment model callbacks and bubbled null paths (fragment_model_callbacks.h).
#include "graphqlmodel/fragment_model_callbacks.h"

#include <span>

#include "graphqlmodel/model/graphql_errors.h"
#include "graphqlmodel/model/tree_wrappers.h"

namespace tessel::graphql::ios {

namespace {

// Building a std::string from a null pointer is undefined, so null becomes empty text here.
std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Serves both field rows and conversion rows, which carry the same attribute array. The first
// attribute of the kind wins; null means there is none.
template <class Row>
const XQGraphQLModelFieldAttribute* firstAttribute(const Row& row, uint8_t kind) {
  for (int64_t i = 0; i < static_cast<int64_t>(row.attributeCount); ++i) {
    if (row.attributes[i].kind == kind) return &row.attributes[i];
  }
  return nullptr;
}

template <class Row>
bool markedNullable(const Row& row) {
  const XQGraphQLModelFieldAttribute* nullability = firstAttribute(row, kXQAttributeNullability);
  // Only the low byte counts, and it must be exactly 1: 0x101 marks the row nullable, 0x100 and
  // 0x02 do not.
  return nullability != nullptr && (nullability->word1.number & 0xFF) == 1;
}

// The order decides conflicts: a nullable mark beats the non-null flag, and the requirement
// attribute is asked only when neither settled it. Unlike nullability, any non-zero low byte of
// that attribute makes the field required.
bool isRequired(const XQGraphQLModelFieldInfo& row) {
  if (markedNullable(row)) return false;
  if ((row.flags & kXQFieldNonNull) != 0) return true;
  const XQGraphQLModelFieldAttribute* requirement = firstAttribute(row, kXQAttributeRequirement);
  return requirement != nullptr && (requirement->word1.number & 0xFF) != 0;
}

bool isNested(const XQGraphQLModelFieldInfo& row) {
  const uint8_t kind = row.flags & kXQFieldKindMask;
  return kind == kXQFieldModel || kind == kXQFieldConnection;
}

// Gives null both for an empty tree and for an object that is no XQGraphQLTree, so callers need
// one check for both.
const XQGraphQLTree* treeApiOf(const platform::Id& tree) {
  return tree ? dynamic_cast<const XQGraphQLTree*>(tree.get()) : nullptr;
}

// Declared early because rowUnsatisfied and modelSatisfied call each other, one level deeper for
// each nested model.
bool modelSatisfied(const platform::Id& tree, const XQGraphQLModelInfo* modelInfo);

// Optional rows and rows not fulfilled for this tree never count against it. After that a missing
// value fails at once, a present plain value is enough, and a nested value must itself satisfy its
// model.
bool rowUnsatisfied(const XQGraphQLTree& tree, const XQGraphQLModelFieldInfo& row) {
  if (!isRequired(row) || !XQGraphQLFieldIsFulfilled(tree, row)) return false;
  const std::string key = textOf(row.key);
  if (!tree.hasFieldValue(key, row.keyHash)) return true;
  if (!isNested(row)) return false;
  if ((row.flags & kXQFieldList) == 0) return !modelSatisfied(tree.field_UNTYPED(key, row.keyHash), row.modelInfo);
  const platform::Ref<platform::Array> elements = tree.arrayField_UNTYPED(key, row.keyHash);
  // One unsatisfied element fails the whole list, while an empty list passes.
  for (const platform::Id& element : *elements) {
    if (!modelSatisfied(element, row.modelInfo)) return true;
  }
  return false;
}

// A conversion reads the same tree through a second model info, so `tree` and `treeObject` are two
// views of one object. It counts only when fulfilled, not marked nullable and unsatisfied.
bool conversionContributes(const XQGraphQLTree& tree, const platform::Id& treeObject,
                           const XQGraphQLModelConversionInfo& conversion) {
  return XQGraphQLConversionIsFulfilled(tree, conversion) && !markedNullable(conversion) &&
         !modelSatisfied(treeObject, conversion.modelInfo);
}

bool modelSatisfied(const platform::Id& tree, const XQGraphQLModelInfo* modelInfo) {
  const XQGraphQLTree* api = treeApiOf(tree);
  if (api == nullptr) return false;  // nothing to read the required fields from
  // This test comes before the walk over the rows because the fragment gives its own answer and
  // `modelInfo` is then ignored.
  if (const auto* fragment = dynamic_cast<const XQGraphQLTreeWithReaderFragment*>(api)) {
    return fragment->areAllSelectionsOptionalOrNonnulll();
  }
  // Without a model info nothing is required, so any readable tree passes.
  if (modelInfo == nullptr) return true;
  for (uint64_t i = 0; i < modelInfo->fieldCount; ++i) {
    if (rowUnsatisfied(*api, modelInfo->fields[i])) return false;
  }
  for (uint64_t i = 0; i < modelInfo->conversionCount; ++i) {
    if (conversionContributes(*api, tree, modelInfo->conversions[i])) return false;
  }
  return true;
}

void append(std::vector<std::string>& into, std::vector<std::string>&& more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Paths that are not valid UTF-8 are left out, so the array can be shorter than `paths`.
platform::Ref<platform::Array> stringsOf(const std::vector<std::string>& paths) {
  std::vector<platform::Id> strings;
  strings.reserve(paths.size());
  for (const std::string& path : paths) {
    if (platform::isValidUTF8(path)) strings.push_back(platform::str(path));
  }
  return std::make_shared<platform::Array>(std::move(strings));
}

}  // namespace

// Applies the same row and conversion checks as modelSatisfied, but goes on after the first
// failure to collect the paths. For example, a model Story whose required field author holds a
// User without its required name starts with base "Story", recurses with prefix "Story.author" and
// yields "Story.author.User.name".
std::vector<std::string> bubbledNullPaths(const std::string& prefix, const platform::Id& tree,
                                          const XQGraphQLModelInfo* modelInfo) {
  std::vector<std::string> paths;
  if (const auto* fragment = dynamic_cast<const XQGraphQLTreeWithReaderFragment*>(tree.get())) {
    const platform::Ref<platform::MutableArray> fragmentPaths = fragment->bubbledNullPaths();
    for (const platform::Id& path : *fragmentPaths) {
      if (const auto text = platform::cast<platform::String>(path)) paths.push_back(text->utf8());
    }
    return paths;
  }
  const XQGraphQLTree* api = treeApiOf(tree);
  if (api == nullptr || modelInfo == nullptr) return paths;
  const std::string typeName = textOf(modelInfo->name);
  const std::string base = prefix.empty() ? typeName : prefix + "." + typeName;
  for (uint64_t i = 0; i < modelInfo->fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& row = modelInfo->fields[i];
    if (!rowUnsatisfied(*api, row)) continue;
    const std::string key = textOf(row.key);
    const std::string path = base + "." + key;
    if (!isNested(row)) {
      paths.push_back(path);
    } else if ((row.flags & kXQFieldList) != 0) {
      // A list that is missing altogether is reported under its own path; a present one is
      // searched element by element.
      if (!api->hasFieldValue(key, row.keyHash)) {
        paths.push_back(path);
        continue;
      }
      const platform::Ref<platform::Array> elements = api->arrayField_UNTYPED(key, row.keyHash);
      for (size_t j = 0; j < elements->count(); ++j) {
        // The index is the zero-based position in the list, so a title missing in the second Item
        // of Feed.items gives "Feed.items[1].Item.title".
        append(paths, bubbledNullPaths(path + "[" + std::to_string(j) + "]", elements->objectAtIndex(j), row.modelInfo));
      }
    } else {
      const platform::Id child = api->field_UNTYPED(key, row.keyHash);
      // A child that can be read as a tree reports its own missing fields; otherwise the field
      // itself is the missing place.
      if (treeApiOf(child) != nullptr) {
        append(paths, bubbledNullPaths(path, child, row.modelInfo));
      } else {
        paths.push_back(path);
      }
    }
  }
  for (uint64_t i = 0; i < modelInfo->conversionCount; ++i) {
    const XQGraphQLModelConversionInfo& conversion = modelInfo->conversions[i];
    if (!conversionContributes(*api, tree, conversion)) continue;
    // The recursion stays on the same tree and adds the conversion's model name itself: base
    // "Story", conversion Video and model Clip lacking url give "Story AS Video.Clip.url".
    append(paths, bubbledNullPaths(base + " AS " + textOf(conversion.name), tree, conversion.modelInfo));
  }
  return paths;
}

void FragmentModelCallbacks::onUpdate(std::shared_ptr<Tree> tree, const Summary& status) {
  if (!updateBlock_) return;
  platform::Id wrapper;
  if (readerFragment_) {
    wrapper = XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(
        ast::TreeWithReaderFragment::create(std::move(tree), readerFragment_));
  } else {
    wrapper = XQTesselTree::withTreePtr(std::move(tree));
  }
  // A wrapper that yields no model falls through to the path search. A null wrapper has no paths,
  // so then neither block is called.
  if (wrapper) {
    if (const auto model = XQGraphQLModel::withTree(wrapper, modelInfo_)) {
      updateBlock_(model, std::make_shared<XQTesselGraphQLServiceStatusImpl>(status));
      return;
    }
  }
  const std::vector<std::string> paths = bubbledNullPaths("", wrapper, modelInfo_);
  if (!errorBlock_ || paths.empty()) return;
  auto modelError = std::make_shared<XQGraphQLModelError>(platform::str(kModelErrorMessage), stringsOf(paths));
  errorBlock_(platform::Error::make(kGraphQLErrorDomain, 0, platform::dict({{kErrorKey, modelError}})));
}

void FragmentModelCallbacks::onError(const Error& error, const Summary& status) {
  if (!errorBlock_) return;
  platform::Id errorObject;
  std::optional<std::string> domain;
  long long code = 0;
  // The network layer takes precedence for error object, domain and code when both parts are set;
  // the response still fills the user info further down.
  if (error.networkLayer) {
    errorObject = std::make_shared<XQGraphQLFibrelError>(static_cast<int16_t>(error.networkLayer->statusCode));
    domain = error.networkLayer->domain;
    code = error.networkLayer->statusCode;
  } else if (error.response) {
    const Error::Response& response = *error.response;
    errorObject = std::make_shared<XQGraphQLResponseError>(response.code, platform::str(response.description),
                                                           platform::str(response.summary),
                                                           platform::str(response.additionalInfoFromREST));
    domain = response.domain;
    code = response.code;
  }
  // Runs after the layer choice so that a connection code replaces domain and code but leaves the
  // error object. Network status 503 with connection code 7 gives "AtConnection" and 7, with the
  // object still built from 503.
  if (error.connectionErrorCode != 0) {
    domain = kConnectionErrorDomain;
    code = error.connectionErrorCode;
  }
  const auto userInfo = platform::MutableDictionary::make();
  // Text that is not valid UTF-8 is replaced by the general failure message before it becomes a
  // platform string.
  const auto textOr = [](const std::string& text) {
    return platform::str(platform::isValidUTF8(text) ? text : std::string(kUnknownFailure));
  };
  if (error.response) {
    userInfo->setObject(textOr(error.response->description), platform::Error::kLocalizedDescriptionKey);
    userInfo->setObject(textOr(error.response->summary), kLocalizedFailureReasonKey);
    userInfo->setObject(platform::boolean(error.response->isSilent), kIsSilentKey);
    userInfo->setObject(platform::boolean(error.response->isTransient), kIsTransientKey);
    userInfo->setObject(platform::boolean(error.response->requiresReauthentication), kRequiresReauthenticationKey);
  } else {
    userInfo->setObject(textOr(error.message), kLocalizedFailureReasonKey);
  }
  // The request id gates both keys: without it the status code is not recorded either. A status
  // code of 0 is left out.
  if (const auto& fibrel = status.layerAnalyticsInfo.fibrelLayerInfo; fibrel && !fibrel->requestId.empty()) {
    userInfo->setObject(platform::str(fibrel->requestId), kRequestIdKey);
    if (fibrel->statusCode != 0) userInfo->setObject(platform::num(static_cast<unsigned>(fibrel->statusCode)), kStatusCodeKey);
  }
  if (errorObject) userInfo->setObject(errorObject, kErrorKey);
  // With no network layer, response or connection code, the error carries the unknown domain and
  // code 0.
  errorBlock_(platform::Error::make(domain ? *domain : std::string(kUnknownDomain), code, userInfo));
}

std::shared_ptr<FragmentModelCallbacks> makeFragmentModelCallbacks(FragmentModelCallbacks::UpdateBlock updateBlock,
                                                                   const XQGraphQLModelInfo* modelInfo) {
  // The null error block makes onError return at once, and a tree that makes no model ends without
  // a call.
  return std::make_shared<FragmentModelCallbacks>(std::move(updateBlock), nullptr, modelInfo);
}

}  // namespace tessel::graphql::ios
