// What callers of the consistency facade hold: the subscription token (cancelled when released,
// unless bound to an object or told not to), the lifespan handle that cancels when the object it
// is bound to goes, and the status handed to update callbacks with its connection summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/object.h"
#include "tessel/consistency/tokens.h"
#include "tessel/graphql/consistency.h"

/// `KVGraphQLServiceToken`.
class KVGraphQLServiceToken final : public platform::Object,
                                    public std::enable_shared_from_this<KVGraphQLServiceToken> {
 public:
  using ServiceToken = halvern::mobile::graphstore::ServiceToken;

  /// `initWithToken:`.
  explicit KVGraphQLServiceToken(std::shared_ptr<ServiceToken> token) : token_(std::move(token)) {}
  /// A token over an `EmptyToken`: cancelling it does nothing.
  [[nodiscard]] static std::shared_ptr<KVGraphQLServiceToken> emptyToken();
  /// Cancels the subscription unless the token was bound or its automatic cancel disabled.
  ~KVGraphQLServiceToken() override;

  void cancel();
  /// Leaves the subscription running until `cancel`.
  KVGraphQLServiceToken& disableAutomaticCancel();
  /// Leaves the subscription alive as long as `object` (a null object attaches nothing).
  KVGraphQLServiceToken& bindToObject(const std::shared_ptr<platform::Object>& object);

  [[nodiscard]] const std::shared_ptr<ServiceToken>& token() const { return token_; }
  [[nodiscard]] std::string className() const override { return "KVGraphQLServiceToken"; }

 private:
  const std::shared_ptr<ServiceToken> token_;
  std::atomic<bool> bound_{false};
};

/// `KVGraphQLServiceTokenLifespanHandle`: cancels its token when destroyed.
class KVGraphQLServiceTokenLifespanHandle final {
 public:
  explicit KVGraphQLServiceTokenLifespanHandle(std::shared_ptr<halvern::mobile::graphstore::ServiceToken> token)
      : token_(std::move(token)) {}
  ~KVGraphQLServiceTokenLifespanHandle() {
    if (token_) token_->cancel();
  }
  KVGraphQLServiceTokenLifespanHandle(const KVGraphQLServiceTokenLifespanHandle&) = delete;
  KVGraphQLServiceTokenLifespanHandle& operator=(const KVGraphQLServiceTokenLifespanHandle&) = delete;

 private:
  const std::shared_ptr<halvern::mobile::graphstore::ServiceToken> token_;
};

/// `KVGraphQLConnectionSummary`.
class KVGraphQLConnectionSummary final : public platform::Object {
 public:
  std::string connectionFieldName;
  uint64_t updateStartIndex = 0;
  uint64_t updateEndIndex = 0;
  [[nodiscard]] std::string className() const override { return "KVGraphQLConnectionSummary"; }
};

/// `XQTesselGraphQLServiceStatusImpl` (a `KVGraphQLServiceStatus`).
class XQTesselGraphQLServiceStatusImpl final : public platform::Object {
 public:
  /// `initWithSummary:`: takes the summary over.
  explicit XQTesselGraphQLServiceStatusImpl(tessel::graphql::Summary summary) : summary_(std::move(summary)) {}

  [[nodiscard]] bool isFinal() const { return summary_.isFinal; }
  [[nodiscard]] bool isUpdateFromMutation() const { return summary_.isUpdateFromMutation; }
  /// 0 for source 0; 1 for 1 and 2; 2 for 3, 4 and 5; 3 for anything else.
  [[nodiscard]] int32_t source() const;
  /// True when the summary's source is 3 or above 4, else whether the update is final.
  [[nodiscard]] bool isNetworkComplete() const;
  /// Nothing for an empty name.
  [[nodiscard]] std::optional<std::string> optionalSourceName() const;
  [[nodiscard]] std::optional<std::string> optionalDebugSourceName() const;
  /// For connection updates (source 5) only.
  [[nodiscard]] std::shared_ptr<KVGraphQLConnectionSummary> tesselConnectionSummary() const;
  [[nodiscard]] const tessel::graphql::Summary& summary() const { return summary_; }
  [[nodiscard]] std::string className() const override { return "XQTesselGraphQLServiceStatusImpl"; }

 private:
  tessel::graphql::Summary summary_;
};
