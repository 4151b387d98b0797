// Writing the engine's retained nodes to disk, off the engine's executor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tessel/consistency/executor.h"
#include "tessel/node_store.h"

namespace tessel::persist {

// The name of the posted write task.
inline constexpr const char* kPersistTaskName = "TesselNodePersister::persistToDisk";

// Told by the write task how the write went: an empty `failure` when the file was written, else
// why it was not (a full disk: "... No space left on device").
using PersistDone = std::function<void(const std::string& failure)>;

// Posts to `executor` a task that writes the persistence file of `store` restricted to `keys`
// (all of it when `keys` is empty) to `path`. The task owns copies of all three, so it reads
// nothing of the caller's. The file is replaced atomically (a temporary file beside it, renamed
// over it); a failed write keeps the previous file and is reported to `done` alone, when given
// (it runs on the executor, after the write).
void persistToDisk(const std::string& path, const NodeStore& store, const NodeKeySet& keys,
                   const std::shared_ptr<AsyncExecutor>& executor, PersistDone done = {});

}  // namespace tessel::persist
