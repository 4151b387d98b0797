// The step from delivered trees to generated models: FragmentModelCallbacks wraps each tree a
// subscription or lookup delivers, builds an XQGraphQLModel over it with the subscription's model
// info and hands model and status to the caller. When no model can be made it reports the places
// where a required field is missing (the bubbled null paths) as a model error; network and GraphQL
// failures become an error with a fixed set of user-info keys. Both callbacks run on the
// subscriber's executor, so the blocks are called there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/service_token.h"
#include "platform/objects/object.h"
#include "tessel/graphql/consistency.h"
#include "tessel/graphql/reader_fragment.h"

namespace tessel::graphql::ios {

// Error domains, messages and user-info keys of delivered failures.
inline constexpr const char* kGraphQLErrorDomain = "GraphQLErrorDomain";
inline constexpr const char* kConnectionErrorDomain = "AtConnection";
inline constexpr const char* kModelErrorMessage =
    "A root field is required but null, or is required and has a recursively required but null child field.";
inline constexpr const char* kUnknownFailure = "Unknown GraphQL Failure";
inline constexpr const char* kUnknownDomain = "Unknown GraphQL Domain";
inline constexpr const char* kErrorKey = "XQGraphQLErrorKey";
inline constexpr const char* kIsSilentKey = "KVAPIErrorIsSilentKey";
inline constexpr const char* kIsTransientKey = "KVAPIErrorIsTransientKey";
inline constexpr const char* kRequiresReauthenticationKey = "KVAPIErrorRequiresReauthenticationKey";
inline constexpr const char* kRequestIdKey = "KVGraphQLServiceErrorKVRequestID";
inline constexpr const char* kStatusCodeKey = "XQGraphQLFibrelLayerInfoStatusCodeKey";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";

class FragmentModelCallbacks final : public TreeCallbacks {
 public:
  using UpdateBlock =
      std::function<void(const platform::Ref<XQGraphQLModel>&, const platform::Ref<XQTesselGraphQLServiceStatusImpl>&)>;
  using ErrorBlock = std::function<void(const platform::Ref<platform::Error>&)>;

  // Either block may be empty; `modelInfo` is not owned. With a reader fragment, trees are read
  // through it.
  FragmentModelCallbacks(UpdateBlock updateBlock, ErrorBlock errorBlock, const XQGraphQLModelInfo* modelInfo,
                         ast::ReaderFragmentPtr readerFragment = nullptr)
      : updateBlock_(std::move(updateBlock)),
        errorBlock_(std::move(errorBlock)),
        modelInfo_(modelInfo),
        readerFragment_(std::move(readerFragment)) {}

  // Nothing without an update block. A tree that makes a model calls the update block; otherwise
  // the error block (when there is one) receives a model error with the bubbled null paths, if any.
  void onUpdate(std::shared_ptr<Tree> tree, const Summary& status) override;
  // Only with an error block: the failure as an error of its layer's domain and code.
  void onError(const Error& error, const Summary& status) override;

 private:
  UpdateBlock updateBlock_;
  ErrorBlock errorBlock_;
  const XQGraphQLModelInfo* modelInfo_;
  ast::ReaderFragmentPtr readerFragment_;
};

// The callbacks the facade makes: an update block and a model info, no error block.
std::shared_ptr<FragmentModelCallbacks> makeFragmentModelCallbacks(FragmentModelCallbacks::UpdateBlock updateBlock,
                                                                   const XQGraphQLModelInfo* modelInfo);

// Where a required field of `modelInfo` is missing in `tree` (a tree wrapper): "prefix.Model.key",
// list elements as "key[index]", conversions as "Model AS Conversion.Nested.key". A tree read
// through a reader fragment answers from its fragment. Fields first, then conversions; duplicates
// are kept.
std::vector<std::string> bubbledNullPaths(const std::string& prefix, const platform::Id& tree,
                                          const XQGraphQLModelInfo* modelInfo);

}  // namespace tessel::graphql::ios
