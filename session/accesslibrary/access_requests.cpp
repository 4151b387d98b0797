// The request log context; the requests themselves are plain holders (access_requests.h).
#include "session/accesslibrary/access_requests.h"

#include "platform/base/mutex.h"
#include "platform/objects/uuid.h"
#include "support/brindle/random.h"

// Gives a request's log context its identity on first use and guards the rest of its fields. The
// instance key and the waterfall id are created under the same lock that covers the fields, so
// threads racing to ask first share one result. Zero marks a key not yet drawn.
int32_t FXAccessLibraryLogData::instanceKey() {
  platform::MutexLock guard(lock_);
  if (instanceKey_ == 0) {
    uint32_t drawn = 0;
    brindle::BufferedRandomDevice::forThisThread().get(&drawn, sizeof drawn);
    // All 32 bits are kept, so a key can be negative.
    instanceKey_ = static_cast<int32_t>(drawn);
  }
  return instanceKey_;
}

std::string FXAccessLibraryLogData::waterfallID() {
  platform::MutexLock guard(lock_);
  if (waterfallID_.empty()) waterfallID_ = platform::newUUIDString();
  return waterfallID_;
}

// Getters return a copy taken under the lock. Each call locks alone, so two fields read in turn
// may come from different moments. A type with a bare comma would split the macro's arguments.
#define FX_LOG_DATA_FIELD(Type, getter, setter, member)       \
  Type FXAccessLibraryLogData::getter() const {               \
    platform::MutexLock guard(lock_);                             \
    return member;                                            \
  }                                                           \
  void FXAccessLibraryLogData::setter(Type value) {           \
    platform::MutexLock guard(lock_);                             \
    member = std::move(value);                                \
  }

// The single error and the error list are separate fields; setting one leaves the other as it was.
FX_LOG_DATA_FIELD(int64_t, flow, setFlow, flow_)
FX_LOG_DATA_FIELD(std::optional<std::string>, initiatorAccountID, setInitiatorAccountID, initiatorAccountID_)
FX_LOG_DATA_FIELD(std::optional<std::string>, initiatorAccountType, setInitiatorAccountType, initiatorAccountType_)
FX_LOG_DATA_FIELD(std::optional<std::string>, targetAccountID, setTargetAccountID, targetAccountID_)
FX_LOG_DATA_FIELD(std::optional<std::string>, logLocation, setLogLocation, logLocation_)
FX_LOG_DATA_FIELD(platform::Ref<platform::Error>, error, setError, error_)
FX_LOG_DATA_FIELD(FXErrors, errors, setErrors, errors_)
FX_LOG_DATA_FIELD(std::optional<std::string>, callerName, setCallerName, callerName_)

#undef FX_LOG_DATA_FIELD
