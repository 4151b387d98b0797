// The serial executor over a dispatch queue (executor.h).
#include "tessel/consistency/executor.h"

#include "registry/socket_records.h"

namespace tessel {

using platform::dispatch::QoS;
using platform::dispatch::Queue;
using platform::dispatch::WorkItem;

SerialAsyncExecutor::SerialAsyncExecutor(const std::string& name) : queue_(Queue::createSerial(name)) {}

SerialAsyncExecutor::SerialAsyncExecutor(const std::string& name, platform::dispatch::QueuePtr target)
    : queue_(Queue::createSerial(name)) {
  // Set before the constructor returns, so no task can be posted to the queue without its target.
  queue_->setTarget(std::move(target));
}

QoS SerialAsyncExecutor::qosForPriority(int32_t priority) {
  // The consistency service posts with 0 or 1, so its tasks run at Utility or Default.
  switch (priority) {
    case 0:
      return QoS::Utility;
    case 2:
      return QoS::UserInitiated;
    default:
      return QoS::Default;
  }
}

void SerialAsyncExecutor::post(const Task& task, const std::string& name) {
  if (!task) return;
  // The first record found takes the task over and the return ends the loop, so a task is handed
  // on once, however many plug-ins are registered. Without a record the queue runs it.
  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x70F35313)) {
    XPluginsInvokeFunctionIndex<Scheduler>(record.function, queue_, task, name);
    return;
  }
  queue_->async(task);
}

void SerialAsyncExecutor::post(const Task& task, const std::string& name, int32_t priority) {
  if (!task) return;
  const QoS qos = qosForPriority(priority);
  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x6D5D8C84)) {
    XPluginsInvokeFunctionIndex<PriorityScheduler>(record.function, queue_, qos, task, name);
    return;
  }
  // The class travels with the work item, as the queue was created without one.
  queue_->async(WorkItem::createWithQoS(task, qos, /*enforced=*/true));
}

}  // namespace tessel
