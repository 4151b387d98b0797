// The health queue: an intrusive multi-producer single-consumer list with a stub node.
#include "perfmarkers/mrk_health_queue.h"

namespace halvern::perflogger::internal {

// Starts the list with one empty node that both ends share, so producers can swap in at `head_`
// while the consumer advances `tail_`, without a lock.
HealthMetricStorage::HealthMetricStorage() : head_(new Node), tail_(head_.load()) {}

HealthMetricStorage::~HealthMetricStorage() {
  // Frees the stub and any unread records; no producer may still be pushing.
  Node* node = tail_;
  while (node) {
    Node* next = node->next.load();
    delete node;
    node = next;
  }
}

void HealthMetricStorage::push(const MRKHealthRecord& record) {
  Node* node = new Node;
  node->record = record;
  Node* previous = head_.exchange(node, std::memory_order_acq_rel);
  // Until this store, `previous->next` is null, so `pop` can't advance past `previous` and delete
  // it.
  previous->next.store(node, std::memory_order_release);
  enqueued_.fetch_add(1);
}

bool HealthMetricStorage::pop(MRKHealthRecord& out) {
  Node* next = tail_->next.load(std::memory_order_acquire);
  if (!next) return false;
  out = next->record;
  delete tail_;
  tail_ = next;
  dequeued_.fetch_add(1);
  return true;
}

bool HealthMetricStorage::empty() const { return tail_->next.load(std::memory_order_acquire) == nullptr; }

}  // namespace halvern::perflogger::internal
