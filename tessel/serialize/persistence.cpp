// The persistence file's write (node_serializer.h). The file is replaced atomically, so a failed
// or interrupted write keeps the previous file whole instead of leaving a partial one behind.
#include "platform/core/file_system.h"
#include "tessel/serialize/node_serializer.h"

namespace tessel::serialize {

bool writeNodeStoreFile(const std::string& path, const NodeStore& store, const NodeKeySet& keys) {
  return platform::fs::writeFile(path, writeNodeStoreFileBytes(store, keys), /*atomically=*/true);
}

}  // namespace tessel::serialize
