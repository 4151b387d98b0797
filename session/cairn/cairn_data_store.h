// A user-defaults-shaped interface over a writable Cairn container, so that code written against
// user defaults runs over a layer stack. Reads go through the whole stack synchronously and drop
// errors (null, or the typed default); writes return before the value is stored and report
// nothing; `synchronize` flushes the stack and answers YES at once.
#pragma once

#include <memory>
#include <string_view>

#include "foundation/queue_scheduler.h"
#include "foundation/user_defaults_interface.h"
#include "session/cairn/cairn_container.h"

class QMCairnKeyValueDataStore final : public platform::Object, public foundation::KVUserDefaultsInterface {
 public:
  /// The flush scheduler is an eager scheduler on the main queue, made here.
  explicit QMCairnKeyValueDataStore(platform::Ref<QMCairnWritableKeyedContainer> container);

  [[nodiscard]] const platform::Ref<QMCairnWritableKeyedContainer>& container() const { return container_; }
  [[nodiscard]] const std::shared_ptr<_QMEagerQueueScheduler>& scheduler() const { return scheduler_; }

  [[nodiscard]] platform::Id objectForKey(std::string_view key) const override;
  void setObject(const platform::Id& value, std::string_view key) override;
  void removeObjectForKey(std::string_view key) override { setObject(nullptr, key); }
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const override;
  /// Flushes the container with the main-queue scheduler and no completion; YES at once.
  bool synchronize() override;

  [[nodiscard]] std::string className() const override { return "QMCairnKeyValueDataStore"; }

 private:
  const platform::Ref<QMCairnWritableKeyedContainer> container_;
  const std::shared_ptr<_QMEagerQueueScheduler> scheduler_;
};
