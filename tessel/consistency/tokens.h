// Cancellation tokens of subscriptions.
#pragma once

#include <memory>

#include "tessel/update.h"

namespace halvern::mobile::graphstore {

class ServiceToken {
 public:
  virtual ~ServiceToken() = default;
  virtual void cancel() = 0;
};

// Stands for "no subscription": cancel does nothing.
class EmptyToken final : public ServiceToken {
 public:
  void cancel() override {}
};

}  // namespace halvern::mobile::graphstore

namespace tessel::data {

// Cancels the subscription its handle refers to, from any thread, any number of times; nothing
// once the subscriber is gone. Destroying the token does not cancel.
class ConsistencyUpdateToken final : public halvern::mobile::graphstore::ServiceToken {
 public:
  explicit ConsistencyUpdateToken(std::unique_ptr<consistency::Update> handle) : handle_(std::move(handle)) {}
  void cancel() override;
  const std::shared_ptr<consistency::Update>& handle() const { return handle_; }

 private:
  std::shared_ptr<consistency::Update> handle_;
};

}  // namespace tessel::data
