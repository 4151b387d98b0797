// Posting the persistence file's write (persist.h).
#include "tessel/consistency/persist.h"

#include "tessel/serialize/node_serializer.h"

namespace tessel::persist {

void persistToDisk(const std::string& path, const NodeStore& store, const NodeKeySet& keys,
                   const std::shared_ptr<AsyncExecutor>& executor, PersistDone done) {
  if (!executor) return;
  auto copy = makeSharedNodeStoreCopy(store);
  auto keyCopy = std::make_shared<const NodeKeySet>(keys);
  executor->post(
      [path, copy, keyCopy, done = std::move(done)] {
        // Nobody but `done` hears of the result: a failed write leaves the previous file whole.
        std::string failure;  // filled when the write fails
        (void)serialize::writeNodeStoreFile(path, *copy, *keyCopy, &failure);
        if (done) done(failure);
      },
      kPersistTaskName);
}

}  // namespace tessel::persist
