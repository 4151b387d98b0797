// Helpers of the Cairn tests: a completion that records its result, and a layer double whose
// writes can be held back or made to fail.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "session/cairn/cairn_layers.h"

namespace cairn_testing {

/// A completion and the error it received (null on success), once it ran.
struct Recorded {
  std::shared_ptr<std::promise<platform::Ref<platform::Error>>> promise =
      std::make_shared<std::promise<platform::Ref<platform::Error>>>();
  std::shared_future<platform::Ref<platform::Error>> result = promise->get_future().share();

  [[nodiscard]] QMCairnCompletion completion() const {
    return [promise = promise](const platform::Ref<platform::Error>& error) { promise->set_value(error); };
  }
  [[nodiscard]] bool done() const { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  /// Waits for the completion (a stuck stack fails the test by its timeout).
  [[nodiscard]] platform::Ref<platform::Error> error() const { return result.get(); }
};

/// A dictionary layer whose writes fail, or whose write completions are kept until `release`.
class ScriptedLayer final : public QMCairnLayer {
 public:
  ScriptedLayer() : QMCairnLayer(""), store_(std::make_shared<QMCairnDictionaryStoringLayer>("")) {}

  bool failWrites = false;
  bool holdCompletions = false;

  void sendValue(const platform::Id& value, const platform::Id& key, const QMCairnAttributionRef& attribution,
                 QMCairnCompletion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes.push_back(value);
    }
    if (failWrites) return QMCairnComplete(completion, decorate(platform::Error::make("Test", 9), key));
    store_->sendValue(value, key, attribution, {});
    if (holdCompletions) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(std::move(completion));
      return;
    }
    QMCairnComplete(completion, nullptr);
  }
  platform::Id receiveValueForKey(const platform::Id& key, const QMCairnAttributionRef& attribution,
                                  platform::Ref<platform::Error>* error) override {
    return store_->receiveValueForKey(key, attribution, error);
  }
  bool containsKey(const platform::Id& key, const QMCairnAttributionRef& attribution) override {
    return store_->containsKey(key, attribution);
  }
  platform::Ref<platform::Set> allKeysAttributedTo(const QMCairnAttributionRef& attribution) override {
    return store_->allKeysAttributedTo(attribution);
  }
  void flushAttributedTo(const QMCairnAttributionRef&, QMCairnCompletion completion) override {
    QMCairnComplete(completion, nullptr);
  }
  /// Runs the held completions with success.
  void release() {
    std::vector<QMCairnCompletion> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& completion : held) QMCairnComplete(completion, nullptr);
  }
  [[nodiscard]] std::string className() const override { return "ScriptedLayer"; }

  std::vector<platform::Id> writes;  // every value sent, in order (null for removals)

 private:
  std::mutex mutex_;
  std::shared_ptr<QMCairnDictionaryStoringLayer> store_;
  std::vector<QMCairnCompletion> held_;
};

inline platform::Ref<QMCairnAttribution> testAttribution() {
  return QMCairnAttribution::make(QMCairnContainerIdentifier::zero(), "test", "test", "test");
}

}  // namespace cairn_testing
