// Expiring activities: work that asks the system to let it finish, and is told when the time is
// up. Application background tasks are in application.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

/// Runs `block(false)` at once on a thread of the dispatch pool, named after `reason` while the
/// call runs, and returns. The activity lasts until that call returns. When the program calls
/// `expireActivities` while the activity lasts, `block(true)` is called once on another pool
/// thread (the first call may still be blocked, waiting for exactly that), or, when the pool can
/// have no thread for it, on the main thread while it runs the main queue. An activity that has
/// ended is never expired. An activity still blocked at process exit ends with the process. While
/// no pool thread can be had the first call waits for one (the activity lasts meanwhile); an
/// activity expired before it had one ends when its `block(true)` returns, without the first call.
void performExpiringActivity(std::string reason, std::function<void(bool expired)> block);

/// Expires every lasting activity not yet expired (the program deciding that time is up);
/// returns how many.
size_t expireActivities();

/// The same, each `block(true)` called on the calling thread, one after another, before this
/// returns: for a thread of the program's own that keeps the system's deadline, whose expiry must
/// not wait for the pool or the main thread (under a thread limit the pool may have no thread, and
/// the main thread be inside one long step, until long after the deadline).
size_t expireActivitiesOnThisThread();

/// Activities whose first call has not returned yet.
[[nodiscard]] size_t activeExpiringActivityCount();

}  // namespace platform
