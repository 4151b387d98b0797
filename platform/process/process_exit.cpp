// See process_exit.h.
#include "platform/process/process_exit.h"

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {
// A release store paired with an acquire load hands exitProcess one optional hook, run on the
// exiting thread before std::exit; setting again replaces it.
std::atomic<void (*)()> gBeforeExit{nullptr};
}  // namespace

void setBeforeExit(void (*prepare)()) { gBeforeExit.store(prepare, std::memory_order_release); }

void exitProcess(int status) {
  if (void (*prepare)() = gBeforeExit.load(std::memory_order_acquire)) prepare();
  std::exit(status);
}

}  // namespace platform
