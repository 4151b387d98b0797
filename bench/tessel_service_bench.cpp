// The consistency service's costs: a task's way from `post` to running on the serial executor,
// against a plain mutex + condition-variable queue with one worker thread (platform::Mutex, the
// platform's annotated standard mutex, and its platform::CondVar; goal: at most 1.5 times the
// peer's time), and a publish's way to the subscriber's callback on its own executor (reported).
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/dispatch/sync.h"
#include "tessel/consistency/service.h"

namespace {

constexpr int kBatch = 1000;

// The peer: one worker thread taking tasks from a locked deque.
class CondVarQueue {
 public:
  CondVarQueue() : worker_([this] { run(); }) {}
  ~CondVarQueue() {
    {
      platform::MutexLock<platform::Mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }
  void post(std::function<void()> task) {
    {
      platform::MutexLock<platform::Mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    platform::UniqueLock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this]() KV_REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  platform::Mutex mutex_;
  platform::CondVar ready_;
  std::deque<std::function<void()>> tasks_ KV_GUARDED_BY(mutex_);
  bool stopping_ KV_GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

// kBatch tasks posted one after another, timed until the last has run.
void BM_ExecutorPostToRun(benchmark::State& state) {
  tessel::SerialAsyncExecutor executor("tessel.consistency");
  const std::string name = "bench";
  int64_t ran = 0;
  for (auto _ : state) {
    platform::dispatch::Semaphore done;
    for (int i = 0; i < kBatch - 1; ++i) executor.post([&ran] { ++ran; }, name);
    executor.post([&] {
      ++ran;
      done.signal();
    }, name);
    (void)done.wait();
  }
  state.SetItemsProcessed(ran);
}
BENCHMARK(BM_ExecutorPostToRun)->UseRealTime();

void BM_CondVarQueuePostToRun(benchmark::State& state) {
  CondVarQueue queue;
  int64_t ran = 0;
  for (auto _ : state) {
    platform::dispatch::Semaphore done;
    for (int i = 0; i < kBatch - 1; ++i) queue.post([&ran] { ++ran; });
    queue.post([&] {
      ++ran;
      done.signal();
    });
    (void)done.wait();
  }
  state.SetItemsProcessed(ran);
}
BENCHMARK(BM_CondVarQueuePostToRun)->UseRealTime();

tessel::NodePtr nameNode(const std::string& value) {
  tessel::Node::Builder builder(tessel::emptyNodeKind());
  builder.setId(1);
  builder.setField(tessel::makeStringFieldForName("name", value));
  return builder.build();
}

// One publish that changes what the subscriber observes, timed until its callback has run.
void BM_PublishToSubscriberCallback(benchmark::State& state) {
  auto executor = std::make_shared<tessel::SerialAsyncExecutor>("tessel.consistency");
  auto callbacks = std::make_shared<tessel::SerialAsyncExecutor>("tessel.callbackQueue");
  auto service = tessel::consistency::Service::make(std::make_shared<tessel::internal::Engine>(), executor);
  auto fields = tessel::makeStringActiveFields();
  fields->addAllFields(tessel::NodeKey{0, 1});
  auto provider = std::make_shared<tessel::ActiveFieldsProvider>(fields, nullptr, nullptr);
  platform::dispatch::Semaphore delivered;
  tessel::consistency::LayeredService::Request subscribe;
  subscribe.updateKind = 2;
  auto handle = service->publishAndSubscribe(
      tessel::makeEmptyNodeStore(), provider,
      [&delivered](std::unique_ptr<tessel::consistency::Update>, tessel::consistency::LayeredService::UpdateSummary&&) {
        delivered.signal();
      },
      callbacks, subscribe);
  tessel::consistency::LayeredService::Request request;
  request.sourceName = "bench";
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tessel::NodeStore store;
    store.put(nameNode(std::to_string(++round)));
    auto shared = tessel::makeSharedNodeStoreMoved(std::move(store));
    state.ResumeTiming();
    service->publish(shared, request);
    (void)delivered.wait();
  }
  state.SetItemsProcessed(round);
}
BENCHMARK(BM_PublishToSubscriberCallback)->UseRealTime();

}  // namespace
