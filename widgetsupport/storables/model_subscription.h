// Subscribing a GraphQL model to the session's consistency service. A model whose tree cannot
// carry query variables is subscribed by its root node (type name and strong id) when the facade
// allows it, its active fields computed from the current store under the model's info; any other
// model with a tree is subscribed by its tree. Updates reach the block on the given queue through
// a serial executor "tessel.callbackQueue".
#pragma once

#include <memory>

#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/service_token.h"
#include "graphqlmodel/session_consistency.h"
#include "platform/dispatch/queue.h"

/// `-[XQTesselGraphQLConsistency(Generated) subscribeWithXQGraphQLModel:updateCallback:callbackQueue:]`:
/// the subscription's token, or null (no model, model info, block or queue; or neither a root key
/// nor a tree to subscribe with; or no subscription made).
[[nodiscard]] std::shared_ptr<KVGraphQLServiceToken> XQTesselGraphQLConsistencySubscribeWithModel(
    const XQTesselGraphQLConsistency& consistency, const platform::Ref<XQGraphQLModel>& model,
    XQTesselGraphQLConsistency::UpdateBlock updateCallback, const platform::dispatch::QueuePtr& callbackQueue);

/// `-[XQGraphQLModel(Consistency) subscribeWithConsistency:updateCallback:callbackQueue:]`: null
/// without a consistency object, else the subscription above.
[[nodiscard]] std::shared_ptr<KVGraphQLServiceToken> XQGraphQLModelSubscribeWithConsistency(
    const platform::Ref<XQGraphQLModel>& model, const std::shared_ptr<XQTesselGraphQLConsistency>& consistency,
    XQTesselGraphQLConsistency::UpdateBlock updateCallback, const platform::dispatch::QueuePtr& callbackQueue);
