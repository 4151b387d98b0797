/*
 * Puts a user-defaults style key-value interface on one container: each call is forwarded to it,
 * and a removal arrives as a write of null.
 */
#include "session/cairn/cairn_data_store.h"

QMCairnKeyValueDataStore::QMCairnKeyValueDataStore(platform::Ref<QMCairnWritableKeyedContainer> container)
    : container_(std::move(container)),
      scheduler_(_QMEagerQueueScheduler::initWithQueue(platform::dispatch::mainQueue())) {}

platform::Id QMCairnKeyValueDataStore::objectForKey(std::string_view key) const { return container_->objectForKey(key); }

void QMCairnKeyValueDataStore::setObject(const platform::Id& value, std::string_view key) {
  container_->sendValue(value, key);
}

platform::Ref<platform::Dictionary> QMCairnKeyValueDataStore::dictionaryRepresentation() const {
  return container_->dictionaryRepresentation();
}

bool QMCairnKeyValueDataStore::synchronize() {
  container_->flushWithCompletionScheduler(scheduler_);
  // Constant, since nothing here waits for the flush or learns its result.
  return true;
}
