// Ending the process with its exit handlers from any thread. `std::exit` on the main thread (or a
// return from main) stops the dispatch pool first through a guard the main thread keeps
// (platform/dispatch/exit_quiesce.h); a pool thread keeps none, since registering one takes memory
// at every thread start (glibc ends the process on the spot when it has none), so code that may run
// on any thread ends the process through `exitProcess`, which stops the pool before the handlers
// and static destructors run.
#pragma once

namespace platform {

/// Sets what `exitProcess` does before it exits: the dispatch layer's pool stops starting jobs and
/// waits for the running ones (at most its grace). Set once, while static objects are made.
void setBeforeExit(void (*prepare)());

/// `std::exit(status)` from any thread, after what `setBeforeExit` set (nothing when it was not).
[[noreturn]] void exitProcess(int status);

}  // namespace platform
