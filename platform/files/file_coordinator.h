// Coordinated writing of a file or directory that several processes may touch at once (the app
// group's event stores, which app extensions write while the host app drains them).
//
// A writer holds an exclusive advisory lock (`flock`) on a lock file beside the item,
// "<item>.coordination-lock", for the length of its block; a second writer, in this process or
// another, waits until the first has finished. The lock goes with the descriptor, so a process
// that dies while holding it releases it. The lock file stays (it is empty) and is never followed
// through a symbolic link.
#pragma once

#include <functional>
#include <string>

#include "platform/objects/object.h"

namespace platform {

/// The lock file's suffix.
inline constexpr const char* kFileCoordinatorLockSuffix = ".coordination-lock";

/// `coordinateWritingItemAtURL:options:error:byAccessor:`: runs `block` once while holding the
/// exclusive lock of `itemPath` and answers true. False (block not run, `error` filled in
/// "NSPOSIXErrorDomain") when the lock file cannot be opened or locked.
bool coordinateWriting(const std::string& itemPath, const std::function<void()>& block, Ref<Error>* error = nullptr);

}  // namespace platform
