// Every setting that holds for the whole process (the allocator, environment a library reads,
// signal dispositions, intervals of process-wide caches) is made here and nowhere else. Each
// program's main calls applyProcessSettings() once, first, with the settings it wants, before any
// thread exists and before any library the settings concern is loaded: the environment is not
// thread-safe to change, and a library reads it when it initialises.
//
// | Setting                         | Programs   | Why, and what it buys                          | Without it                               | Guarded by                                  |
// |---------------------------------|------------|------------------------------------------------|------------------------------------------|---------------------------------------------|
// | oneAllocatorArena               | Pushmend,  | Every thread allocates from the main arena.    | Each new thread's first allocation maps  | bench/pushmend-startup.sh (page faults,     |
// | (M_ARENA_MAX 1)                 | Glancewell | Pushmend plain push: @ARENA@                   | an arena of its own and faults it in.    | CPU); scripts/glancewell-budget.py          |
// | renderHeap (M_MMAP_THRESHOLD    | Glancewell | Freed memory stays in the heap for the next    | Each decode, layout and encode faults    | scripts/glancewell-budget.py (page faults), |
// | 32 MB, M_TRIM_THRESHOLD 64 MB,  |            | decode or layout instead of going back to the  | its memory in afresh.                    | bench/glancewell_render_bench               |
// | 2 MB of heap populated at once) |            | system; one render's heap is mapped in one     |                                          |                                             |
// |                                 |            | call. @RENDER@                                 |                                          |                                             |
// | GNUTLS_NO_EXPLICIT_INIT=1       | Pushmend   | libcurl brings GnuTLS along (for RTMP, never   | GnuTLS initialises itself when libcurl   | scripts/hostile-images.sh (peak resident    |
// | (kept when already set)         |            | spoken; TLS is OpenSSL's); told so, GnuTLS     | is opened, on every push with an image.  | memory of the image road)                   |
// |                                 |            | does not initialise itself. @GNUTLS@           |                                          |                                             |
// | SIGPIPE ignored                 | Pushmend   | A reader that went away makes the write of the | The signal ends the process silently,    | tests/programs/pushmend (a closed reader:   |
// |                                 |            | content fail with EPIPE, reported, status 1.   | with no message and no status 1.         | status 1 and the message)                   |
// | userDefaultsStatusInterval      | Pushmend   | A suite read trusts the file status it looked  | Every read of a key looks at the suite   | bench/pushmend-startup.sh (system calls);   |
// | (100 ms)                        |            | at less than the interval ago. @INTERVAL@      | file's status again (a system call).     | tests/platform/core/user_defaults_test      |
//
// Trimming: returnFreeHeapPages() gives the heap's free pages back to the system at a point where
// a run's memory peaks next (after a download, before its file is decoded). @TRIM@
//
// Left as the libraries have them: OpenSSL loads its error texts on first use (a failed
// handshake's description names its reason). Skipping them saved @OPENSSL@.
#pragma once

#include <chrono>

namespace platform {

struct ProcessSettings {
  bool oneAllocatorArena = false;
  bool renderHeap = false;
  bool gnutlsWithoutInitialisation = false;
  bool ignoreBrokenPipe = false;
  /// Zero: every user-defaults read looks at its suite file's status.
  std::chrono::nanoseconds userDefaultsStatusInterval{0};
};

/// Makes the settings for the whole process; once, at the start of main, before any thread.
void applyProcessSettings(const ProcessSettings& settings);

/// Returns the heap's free pages to the system (the allocator keeps them otherwise).
void returnFreeHeapPages();

}  // namespace platform
