// The executors of the consistency stack: every consistency operation, subscriber callback and
// disk write runs as a task on one. A SerialAsyncExecutor is a named serial dispatch queue, so the
// tasks of one executor run one at a time in posting order, never inline and never blocking the
// caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace tessel {

class AsyncExecutor {
 public:
  using Task = std::function<void()>;

  virtual ~AsyncExecutor() = default;
  // `name` labels the task for a scheduling plug-in; the executor itself never reads it. An
  // empty task is dropped.
  virtual void post(const Task& task, const std::string& name) = 0;
  // `priority` 0 runs at utility class, 2 at user-initiated, anything else at default.
  virtual void post(const Task& task, const std::string& name, int32_t priority) = 0;
};

class SerialAsyncExecutor final : public AsyncExecutor {
 public:
  // Plug-in functions that take over scheduling (sockets 0x70F35313 and 0x6D5D8C84).
  using Scheduler = void(const platform::dispatch::QueuePtr& queue, Task task, const std::string& name);
  using PriorityScheduler = void(const platform::dispatch::QueuePtr& queue, platform::dispatch::QoS qos, Task task,
                                 const std::string& name);

  explicit SerialAsyncExecutor(const std::string& name);
  // The queue targets `target`, so it runs serialised with it.
  SerialAsyncExecutor(const std::string& name, platform::dispatch::QueuePtr target);

  void post(const Task& task, const std::string& name) override;
  void post(const Task& task, const std::string& name, int32_t priority) override;

  const platform::dispatch::QueuePtr& queue() const { return queue_; }

  static platform::dispatch::QoS qosForPriority(int32_t priority);

 private:
  platform::dispatch::QueuePtr queue_;
};

}  // namespace tessel
