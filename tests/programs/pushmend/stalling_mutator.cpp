// See stalling_mutator.h.
#include "stalling_mutator.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace pushmend_test {

void stallingRun(const platform::Ref<KVPushmendPluginContent>& content) {
  content->content()->setTitle("stalled draft");
  // Tells a watching test that the extension is now inside its run.
  std::fputs("stalling_mutator: running\n", stderr);
  std::fflush(stderr);
  // Kept so the completion is never dropped, and never called.
  static std::mutex mutex;
  static std::vector<platform::Ref<KVPushmendPluginContent>> kept;
  std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(content);
}

void stallingTimeWillExpire() { std::fputs("stalling_mutator: time will expire\n", stderr); }

}  // namespace pushmend_test
