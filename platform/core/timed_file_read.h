// Reading a file named from outside (the bytes of a shared item, a share manifest) within a time,
// whatever kind of file the name turns out to be. Reads of the system's own files, and the
// descriptor read this one uses for streams, are in file_system.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/object.h"

namespace platform::fs {

/// The file at `path`, read within `timeoutNanos` and never waiting on the open itself. Its kind
/// is checked first: a regular file is read as readRegularFile reads it (at most `maxBytes`, else
/// EFBIG); a FIFO, pipe, socket or terminal is read as its bytes arrive, until its end, at most
/// `maxBytes` (EFBIG beyond) and at most `timeoutNanos` in all (ETIMEDOUT, `timedOut` set): a
/// FIFO nobody writes ends the wait then. A directory is EISDIR. Errors are in the POSIX domain.
[[nodiscard]] std::optional<std::string> readFileWithin(const std::string& path, uint64_t maxBytes,
                                                        uint64_t timeoutNanos, bool* timedOut = nullptr,
                                                        Ref<Error>* error = nullptr);

}  // namespace platform::fs
