// The string pool that field names can be interned in, and the process-wide switches the
// owned-name field factories (field.h) consult.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include "platform/base/mutex.h"

namespace tessel {

// Interns field names so that one copy serves every node. Interned texts are never removed.
class StringPool {
 public:
  // The process-wide pooling settings, created zeroed on first use and never freed. Nothing in
  // this system installs a pool or sets the flags; the owned-name factories of field.h apply them.
  struct Settings {
    std::atomic<std::shared_ptr<StringPool>> pool;
    bool enabled = false;
    bool poolShortNames = false;  // also pool names of 22 bytes or fewer
  };

  virtual ~StringPool() = default;
  // A view of the pool's own copy of `text`, inserted when new; valid for the pool's lifetime.
  virtual std::string_view intern(std::string_view text) = 0;

  static Settings& instance();
  // {view into the installed pool, true}, or {{}, false} when no pool is installed. Does not look
  // at the flags: the factories do.
  static std::pair<std::string_view, bool> internIfEnabled(std::string_view name);
};

// A pool under a mutex.
class StringPoolImpl final : public StringPool {
 public:
  StringPoolImpl();
  std::string_view intern(std::string_view text) override;

 private:
  platform::Mutex mutex_;
  std::unordered_set<std::string> texts_ KV_GUARDED_BY(mutex_);
};

bool stringPoolEnabled();
bool stringPoolPoolsShortNames();

}  // namespace tessel
