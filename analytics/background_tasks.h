// The analytics stores' background tasks: the process-wide background task group "Analytics" and
// the three registry functions (socket 0x1E49EA7F) through which the stores hold background time
// for their operations. The group itself is foundation/background_task_group.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/background_task_group.h"
#include "platform/objects/object.h"

/// The group labelled "Analytics" (default debounce interval), created on first use and kept for
/// the life of the process.
[[nodiscard]] std::shared_ptr<KVBackgroundTaskGroup> sharedAnalyticsBackgroundTaskGroup();

/// Registry function 4: begins a task of the shared group; returns its identifier as a Number
/// (0 when no background time could be had).
platform::Id KVAnalyticsBackgroundTaskBegin(const std::string& name, const std::function<void()>& expirationHandler);
/// Registry function 5: ends the task whose identifier `token` holds; anything that is not a
/// Number, and 0, is ignored.
void KVAnalyticsBackgroundTaskEnd(const platform::Id& token);
/// Registry function 6: runs `block` synchronously inside a task of the shared group. The task is
/// ended exactly once: after the block, or earlier by its own expiry.
void KVAnalyticsRunInBackgroundTask(const std::string& name, const std::function<void()>& block);

/// `KVAnalyticsRunStoreOperationInBackgroundActivity`: runs a store operation synchronously inside
/// a background activity named `name`, through the perform function of socket 0x1E49EA7F; when
/// the socket (or its perform function) is empty the block runs directly.
void KVAnalyticsRunStoreOperationInBackgroundActivity(const std::string& name, const std::function<void()>& block);
