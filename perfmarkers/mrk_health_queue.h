// The health queue: the engine's timings of its own calls (health records) wait here for the
// record processor, which puts them on the next record it hands to the delegates.
#pragma once

#include <atomic>
#include <cstdint>

#include "perfmarkers/mrk_record.h"

namespace halvern::perflogger::internal {

/// An unbounded multi-producer single-consumer queue of health records (lock-free; the consumer
/// is the record processor). A list of nodes behind a stub: `tail_` is the last node the consumer
/// took (its record already read), `head_` the last node a producer claimed.
///
/// A node's life:
///
///   | state   | where                  | moved on by                                | to      |
///   |---------|------------------------|--------------------------------------------|---------|
///   | new     | its producer's own     | `push`: exchanges `head_` to it            | claimed |
///   | claimed | `head_`, not linked    | that producer: the old head's `next` to it | linked  |
///   | linked  | reachable from `tail_` | `pop`: reads its record, makes it `tail_`  | stub    |
///   | stub    | `tail_`                | the next `pop`: deletes it                 | freed   |
///
/// A node claimed but not yet linked ends the list for the consumer: `pop` finds `next` null and
/// reports the queue empty until the producer links it, at once. `enqueued_` and `dequeued_` count
/// the records in and out; their difference is the backlog the processor sheds above a bound.
class HealthMetricStorage {
 public:
  HealthMetricStorage();
  ~HealthMetricStorage();
  HealthMetricStorage(const HealthMetricStorage&) = delete;
  HealthMetricStorage& operator=(const HealthMetricStorage&) = delete;

  void push(const MRKHealthRecord& record);
  /// Single consumer only.
  bool pop(MRKHealthRecord& out);
  [[nodiscard]] bool empty() const;
  [[nodiscard]] int64_t backlog() const { return enqueued_.load() - dequeued_.load(); }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    MRKHealthRecord record;
  };
  std::atomic<Node*> head_;  // producers
  Node* tail_;               // consumer
  std::atomic<int64_t> enqueued_{0};
  std::atomic<int64_t> dequeued_{0};
};

}  // namespace halvern::perflogger::internal
