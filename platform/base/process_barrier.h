// A memory barrier that runs on every thread of the process at once, paid for by the thread that
// asks for it: the rare side of an asymmetric protocol (a biased lock's revocation) calls it so
// that the common side needs no fence of its own.
#pragma once

namespace platform {

/// Sets the process up for `processBarrier` (once; later calls return at once). True when the
/// system offers it; a thread's common side may skip its fence only after this returned true.
bool prepareProcessBarrier();

/// A full barrier on this thread and, once `prepareProcessBarrier` succeeded, on every thread of
/// the process: each thread either finished what it stored before, or has not reached its next
/// load yet. Costs some microseconds.
void processBarrier();

}  // namespace platform
