// The consistency service as trees and subscribers see it. The service itself (its queue, engine
// and snapshot) implements this interface; trees keep it weakly as the owner their scopes report
// newly read fields to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/active_fields.h"
#include "tessel/update.h"

namespace tessel::consistency {

class LayeredService {
 public:
  // Accompanies every write, subscription and lookup; copied into the task that carries it.
  struct Request {
    std::string sourceName;
    std::string secondName;
    int32_t updateKind = 0;  // see engineOperationForUpdateKind
    bool critical = false;
    bool isUpdateFromMutation = false;
    bool filterToActiveFields = false;
    int32_t filterOption = 0;  // projection mode of that filter
    bool lookUpFirst = false;
    bool carriedFlag = false;
    std::string debugSourceName;
    std::optional<NodeKey> nodeKey;
    ConnectionInfo connectionInfo;
    bool deliverChangedNodes = false;
    std::string sourceModule;
  };

  // What a subscriber's callback receives beside the update.
  struct UpdateSummary {
    std::vector<internal::UpdateSummaryEntry> entries;
    NodeStorePtr changedNodes;
  };

  virtual ~LayeredService() = default;

  // Widens the subscription of `update` to `provider`'s fields, supplementing it with `store`.
  virtual void updateSubscription(NodeStorePtr store, const ActiveFieldsProvider& provider,
                                  const std::shared_ptr<const Update>& update, const std::string& reason,
                                  const std::string& secondName) = 0;
};

}  // namespace tessel::consistency
