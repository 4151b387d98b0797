// Plug-in functions of the model-layer tests' registry (model_test.manifest).
#pragma once

#include "platform/objects/object.h"
#include "registry/xplugins.h"

namespace graphqlmodel_test {

// The connection factory: a dictionary of what it was given and the plug-in index it ran under.
inline platform::Id makeConnection(const platform::Ref<platform::Array>& models, const platform::Id& state, bool hasNext,
                                   bool hasPrevious, bool pendingNext, bool pendingPrevious, const platform::Id& nextPage,
                                   const platform::Id& previousPage, const platform::Id& querySchema, bool hadError,
                                   const platform::Id& errorMessage) {
  // Replaces nil by the null object, so an argument that was not given still shows as an entry and
  // the two pages keep their places in the array.
  const auto orNull = [](const platform::Id& value) { return value ? value : platform::Null::null(); };
  // The models array must not be null, since it is asked for its count. In "flags" hadError comes
  // last, after the two pending flags: a call with just hasNext and hadError true gives true,
  // false, false, false, true. The plug-in index is read during the call, so it shows which
  // plug-in was current at that moment.
  return platform::dict({{"models", platform::num(static_cast<long long>(models->count()))},
                         {"state", orNull(state)},
                         {"flags", platform::arr({platform::boolean(hasNext), platform::boolean(hasPrevious), platform::boolean(pendingNext),
                                                  platform::boolean(pendingPrevious), platform::boolean(hadError)})},
                         {"pages", platform::arr({orNull(nextPage), orNull(previousPage)})},
                         {"schema", orNull(querySchema)},
                         {"error", orNull(errorMessage)},
                         {"index", platform::num(XPluginsCurrentPluginIndex)}});
}

}  // namespace graphqlmodel_test
