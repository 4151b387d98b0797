// Executors for driving the consistency service by hand, and a subscriber that records what it
// is told.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/consistency/service.h"
#include "tests/tessel/consistency/engine_fixture.h"

namespace tessel::servicetest {

// Keeps posted tasks until the test runs them, so a test decides what the queue looks like.
class ManualExecutor final : public AsyncExecutor {
 public:
  struct Posted {
    Task task;
    std::string name;
    int32_t priority;  // -1 for the plain form
  };

  void post(const Task& task, const std::string& name) override { queue.push_back({task, name, -1}); }
  void post(const Task& task, const std::string& name, int32_t priority) override {
    queue.push_back({task, name, priority});
  }

  // Runs the oldest task (or the oldest of that name); false when there is none.
  bool runNext(const std::string& name = {}) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!name.empty() && it->name != name) continue;
      Task task = std::move(it->task);
      queue.erase(it);
      if (task) task();
      return true;
    }
    return false;
  }
  void runAll() {
    while (runNext()) {
    }
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const Posted& p : queue) n += p.name == name;
    return n;
  }

  std::deque<Posted> queue;
};

// Runs each task as it is posted.
class InlineExecutor final : public AsyncExecutor {
 public:
  void post(const Task& task, const std::string&) override {
    if (task) task();
  }
  void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
};

struct Received {
  NodeStorePtr store;
  std::vector<std::string> sources;
  std::string firstField;
  std::string debugSource;  // of the last entry
};

// Collects updates; safe to fill from one executor while the test reads after a barrier.
struct Inbox {
  std::mutex mutex;
  std::vector<Received> updates;

  consistency::LayeredService::UpdateCallback callback() {
    return [this](std::unique_ptr<consistency::Update> update, consistency::LayeredService::UpdateSummary&& summary) {
      Received received{update->store, {}, summary.entries.empty() ? "" : summary.entries.front().firstUpdatedFieldName, ""};
      for (const auto& entry : summary.entries) received.sources.push_back(entry.request.sourceName);
      if (!summary.entries.empty()) received.debugSource = summary.entries.back().request.debugSourceName;
      std::lock_guard<std::mutex> lock(mutex);
      updates.push_back(std::move(received));
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return updates.size();
  }
};

inline std::shared_ptr<ActiveFieldsProvider> fixedProvider(std::shared_ptr<ActiveFields> fields) {
  return std::make_shared<ActiveFieldsProvider>(std::move(fields), nullptr, nullptr);
}

inline NodeStorePtr shared(NodeStore store) { return makeSharedNodeStoreMoved(std::move(store)); }

inline consistency::LayeredService::Request request(const std::string& source, int32_t kind = 0,
                                                    bool critical = false) {
  consistency::LayeredService::Request r;
  r.sourceName = source;
  r.updateKind = kind;
  r.critical = critical;
  return r;
}

}  // namespace tessel::servicetest
