// The requests a caller hands the access library (fetch, save, remove), the log context every
// request carries through rules, handlers and logging, and the result records the operations pass
// along. The queries a request wraps are in access_queries.h.
//
// Log data lifecycle: the instance key and the waterfall id are made on their first read (a drawn
// instance key of 0 is drawn again on the next read) and never change afterwards; the other
// fields are set by the caller, the rules and the handlers. Every field is read and written under
// the object's lock, so the library's queue and the calling thread may share it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "session/accesslibrary/access_items.h"
#include "session/accesslibrary/access_queries.h"

using FXErrors = std::vector<platform::Ref<platform::Error>>;

class FXAccessLibraryLogData final {
 public:
  FXAccessLibraryLogData(int64_t loggerFlow, std::optional<std::string> logLocation)
      : flow_(loggerFlow), logLocation_(std::move(logLocation)) {}
  explicit FXAccessLibraryLogData(std::optional<std::string> logLocation)
      : FXAccessLibraryLogData(0, std::move(logLocation)) {}

  /// The request marker's instance key: a random 32-bit value drawn on first read.
  [[nodiscard]] int32_t instanceKey();
  /// A new random UUID string on first read, the same one afterwards.
  [[nodiscard]] std::string waterfallID();

  [[nodiscard]] int64_t flow() const;
  void setFlow(int64_t flow);
  [[nodiscard]] std::optional<std::string> initiatorAccountID() const;
  void setInitiatorAccountID(std::optional<std::string> value);
  [[nodiscard]] std::optional<std::string> initiatorAccountType() const;
  void setInitiatorAccountType(std::optional<std::string> value);
  [[nodiscard]] std::optional<std::string> targetAccountID() const;
  void setTargetAccountID(std::optional<std::string> value);
  [[nodiscard]] std::optional<std::string> logLocation() const;
  void setLogLocation(std::optional<std::string> value);
  /// The last error a rule or handler attached.
  [[nodiscard]] platform::Ref<platform::Error> error() const;
  void setError(platform::Ref<platform::Error> error);
  /// The failures a fetch ended with.
  [[nodiscard]] FXErrors errors() const;
  void setErrors(FXErrors errors);
  [[nodiscard]] std::optional<std::string> callerName() const;
  void setCallerName(std::optional<std::string> value);

 private:
  mutable platform::Mutex lock_;
  int32_t instanceKey_ KV_GUARDED_BY(lock_) = 0;
  std::string waterfallID_ KV_GUARDED_BY(lock_);
  int64_t flow_ KV_GUARDED_BY(lock_);
  std::optional<std::string> initiatorAccountID_ KV_GUARDED_BY(lock_);
  std::optional<std::string> initiatorAccountType_ KV_GUARDED_BY(lock_);
  std::optional<std::string> targetAccountID_ KV_GUARDED_BY(lock_);
  std::optional<std::string> logLocation_ KV_GUARDED_BY(lock_);
  platform::Ref<platform::Error> error_ KV_GUARDED_BY(lock_);
  FXErrors errors_ KV_GUARDED_BY(lock_);
  std::optional<std::string> callerName_ KV_GUARDED_BY(lock_);
};

/// What every request is (`FXRequestProtocol` with its debugging switches).
class FXRequest : public platform::Object {
 public:
  [[nodiscard]] const platform::Ref<FXRequestQuery>& query() const { return query_; }
  /// Never null.
  [[nodiscard]] const std::shared_ptr<FXAccessLibraryLogData>& logData() const { return logData_; }

  /// Carried for callers; no operation reads it.
  bool skipFetchOwnDataWarning = false;
  /// Switches off the rule that lets a caller write only its own app's items.
  bool skipOperateCurrentAppRule = false;

 protected:
  FXRequest(platform::Ref<FXRequestQuery> query, std::optional<std::string> logLocation)
      : query_(std::move(query)), logData_(std::make_shared<FXAccessLibraryLogData>(std::move(logLocation))) {}

 private:
  platform::Ref<FXRequestQuery> query_;
  std::shared_ptr<FXAccessLibraryLogData> logData_;
};

class FXFetchRequest final : public FXRequest {
 public:
  /// The caller context is the log location; the caller name and context identify the calling
  /// feature to the access-control rule.
  FXFetchRequest(platform::Ref<FXRequestQuery> query, std::string callerName, std::string callerContext)
      : FXRequest(std::move(query), callerContext),
        callerName(std::move(callerName)),
        callerContext(std::move(callerContext)) {}

  std::string callerName;
  std::string callerContext;

  [[nodiscard]] std::string className() const override { return "FXFetchRequest"; }
};

/// For an account save the builder receives the current item (as read, or one holding only the
/// user id) and returns the item to store; for a device save it receives "" and returns the id
/// string to store.
using FXItemBuilder = std::function<platform::Id(const platform::Id& current)>;

class FXSaveRequest final : public FXRequest {
 public:
  FXSaveRequest(platform::Ref<FXRequestQuery> query, FXItemBuilder itemBuilder, std::optional<std::string> logLocation)
      : FXRequest(std::move(query), std::move(logLocation)), itemBuilder(std::move(itemBuilder)) {}

  FXItemBuilder itemBuilder;

  [[nodiscard]] std::string className() const override { return "FXSaveRequest"; }
};

class FXRemoveRequest final : public FXRequest {
 public:
  FXRemoveRequest(platform::Ref<FXRequestQuery> query, std::optional<std::string> logLocation)
      : FXRequest(std::move(query), std::move(logLocation)) {}

  [[nodiscard]] std::string className() const override { return "FXRemoveRequest"; }
};

struct FXFetchRequestResult {
  std::vector<platform::Ref<FXItem>> items;
  FXErrors errors;
};

/// The request that survived the rules (null when they rejected it) and the errors they added.
struct FXProcessedRequestResult {
  platform::Ref<FXRequest> request;
  FXErrors errors;
};
