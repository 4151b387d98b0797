// The persistence file's write (node_serializer.h). The file is replaced atomically, so a failed
// or interrupted write keeps the previous file whole instead of leaving a partial one behind.
#include <optional>
#include <string>

#include "platform/files/file_system.h"
#include "platform/files/locked_change.h"
#include "tessel/serialize/node_serializer.h"

namespace tessel::serialize {

bool writeNodeStoreFile(const std::string& path, const NodeStore& store, const NodeKeySet& keys,
                        std::string* failure) {
  const std::string bytes = writeNodeStoreFileBytes(store, keys);
  // Every writer of the file holds this lock while its temporary file exists, so a temporary file
  // seen under it was left by a writer that was killed mid-write: it goes before the next one.
  // A lock refused writes nothing: the file's writers take turns under it.
  platform::Ref<platform::Error> error;
  // The file's change lock, taken as it is: a missing folder is the caller's fault, never made here.
  const std::optional<platform::fs::FileLock> lock = platform::fs::FileLock::take(platform::fs::changeLockPath(path), &error);
  if (lock) {
    (void)platform::fs::removeAbandonedTemporaryFiles(path);
    if (platform::fs::writeFile(path, bytes, /*atomically=*/true, &error)) return true;
  }
  if (failure) *failure = error ? error->localizedDescription() : "cannot write " + path;
  return false;
}

}  // namespace tessel::serialize
