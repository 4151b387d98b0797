// The session's API store; contract in api_store.h.
#include "widgetsupport/services/api_store.h"

#include <algorithm>
#include <cstring>

#include "platform/base/mutex.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/launcher_set.h"
#include "session/scoped_objects.h"

namespace {

// Answers the store's parsing flags and finds the creator of a storable type by name. Each flag
// getter takes flagsMutex_ and goes through cachedFlag, which asks the launcher set on the first
// call and keeps the answer as long as the store lives. The creator lookup is separate: it
// searches a sorted record table and touches neither the lock nor the cached flags.
constexpr uint64_t kShouldContinueOnNullableFieldErrors = 0x0081022C0003120FULL;
constexpr uint64_t kShouldCacheFieldsInValueObjects = 0x00810633000B29F5ULL;
constexpr uint64_t kShouldSkipPrimitiveProtocolConformanceCheck = 0x0081022C00051211ULL;

}  // namespace

std::shared_ptr<QMAPIStore> QMSessionAPIStore::APIStore() const {
  return std::dynamic_pointer_cast<QMSessionAPIStore>(self());
}

// The caller must hold flagsMutex_, because `cached` is one of the members it guards.
bool QMSessionAPIStore::cachedFlag(std::optional<bool>& cached, uint64_t specifier) const {
  if (!cached) {
    // False is stored like true: an empty optional, not false, means "not asked yet", so a later
    // change of configuration is not seen by this store.
    cached = launcherSet_ ? rezadiVuzizuBoolWithoutLogging(launcherSet_.get(), false, true, specifier) : false;
  }
  return *cached;
}

bool QMSessionAPIStore::shouldContinueOnNullableFieldErrors() const {
  platform::MutexLock lock(flagsMutex_);
  return cachedFlag(cachedShouldContinueOnNullableFieldErrors_, kShouldContinueOnNullableFieldErrors);
}

bool QMSessionAPIStore::shouldCacheFieldsInValueObjects() const {
  platform::MutexLock lock(flagsMutex_);
  return cachedFlag(cachedShouldCacheFieldsInValueObjects_, kShouldCacheFieldsInValueObjects);
}

bool QMSessionAPIStore::shouldSkipPrimitiveProtocolConformanceCheck() const {
  platform::MutexLock lock(flagsMutex_);
  return cachedFlag(cachedShouldSkipPrimitiveProtocolConformanceCheck_, kShouldSkipPrimitiveProtocolConformanceCheck);
}

std::shared_ptr<QMAPIStorableObjectCreating> QMSessionAPIStore::storableObjectCreatorWithTypeName(
    const char* typeName) {
  if (typeName == nullptr) return nullptr;
  // The records are sorted by name in byte order: the first not below the name must be the name.
  const auto records = socketRecords<ModelClassRecord>(523230685);
  // With records "A" and "C" and the name "B" the search stops at "C", so the name still has to be
  // compared below.
  const auto found = std::lower_bound(records.begin(), records.end(), typeName,
                                       [](const ModelClassRecord& record, const char* name) {
                                         return std::strcmp(record.name, name) < 0;
                                       });
  // The end test must come first, since `found` may not be dereferenced there. A record with
  // function -1 has nothing to invoke and counts as no record.
  if (found == records.end() || std::strcmp(found->name, typeName) != 0 || found->function == -1) return nullptr;
  return XPluginsInvokeFunctionIndex<QMStorableObjectCreatorFunction>(found->function, *this);
}

std::shared_ptr<QMSessionAPIStore> QMSessionAPIStoreCreate(const std::shared_ptr<QMUserSession>& session) {
  // `session` is dereferenced unchecked, so it must not be null.
  return std::make_shared<QMSessionAPIStore>(session->userSessionProvider(), session->launcherSet());
}
