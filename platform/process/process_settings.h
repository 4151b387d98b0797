// Every setting that holds for the whole process (the allocator, environment a library reads,
// signal dispositions) is made here and nowhere else. Each program's main calls
// applyProcessSettings() once, first, with the settings it wants, before any thread exists and
// before any library the settings concern is loaded: the environment is not thread-safe to change,
// and a library reads it when it initialises.
//
// | Setting                         | Programs   | Why, and what it buys                          | Without it                               | Guarded by                                  |
// |---------------------------------|------------|------------------------------------------------|------------------------------------------|---------------------------------------------|
// | oneAllocatorArena               | Glancewell,| Pango's helper threads share the render heap   | Each new thread's first allocation maps  | scripts/glancewell-budget.py (page faults   |
// | (M_ARENA_MAX 1; for every       | Sharewell; | that renderHeap keeps. Sharewell's image       | an arena of its own and faults it in;    | and peak), scripts/sharewell-budget.sh      |
// | program under an address-space  | every      | workers share one heap: what one frees,        | each of Sharewell's image workers keeps  | (peak of 100 photos),                       |
// | limit, ulimit -v)               | program    | the next takes (100 photos: 70 MB peak).       | what it freed (122 MB, 4 x the faults).  | scripts/memory-limit-sweep.py (a plain      |
// |                                 | under a    | Under a limit, each arena reserves 64 MB of    | Two arenas take 128 MB: a plain push at  | push at 180 MB: the extension's work was    |
// |                                 | limit      | the address space.                             | 180 MB loses the extension's work.       | left out in 4 runs of 8)                    |
// | renderHeap (M_MMAP_THRESHOLD    | Glancewell | Freed memory stays in the heap for the next    | Each decode, layout and encode faults    | scripts/glancewell-budget.py (page faults), |
// | 32 MB, M_TRIM_THRESHOLD 64 MB,  |            | decode or layout instead of going back to the  | its memory in afresh (a lock-screen      | bench/glancewell_render_bench               |
// | 2 MB of heap populated at once) |            | system; a render's heap is mapped in one call. | render: 1,507 page faults, not 742).     |                                             |
// | retainFreedMemory               | Sharewell  | A picture's memory freed stays in the heap for | Each bitmap and PNG writer is mapped     | bench/picture-writers.sh (the entry's CPU   |
// | (M_MMAP_THRESHOLD 32 MB,        |            | its next step and the next picture: the PNG    | alone and its pages faulted in afresh:   | time), scripts/sharewell-budget.sh (peak    |
// | M_TRIM_THRESHOLD 64 MB, as      |            | writer of the JPEG round trip takes the pages  | a 12 MP photo's entry 4,180 page faults, | of 100 photos), tests/platform/process      |
// | renderHeap)                     |            | the thumbnail held (a 12 MP photo's entry:     | 320 ms of CPU on a loaded machine.       | (24 MB freed stays in the heap)             |
// |                                 |            | 2,685 page faults, 277 ms of CPU). The image   |                                          |                                             |
// |                                 |            | workers still give freed memory back as each   |                                          |                                             |
// |                                 |            | decode ends (giveBackFreedMemory), so their    |                                          |                                             |
// |                                 |            | admission's figures hold. Pushmend measured    |                                          |                                             |
// |                                 |            | alike: no fewer faults (1,817 and 1,812).      |                                          |                                             |
// | GNUTLS_NO_EXPLICIT_INIT=1       | Pushmend   | libcurl brings GnuTLS along (for RTMP, never   | GnuTLS initialises itself when libcurl   | scripts/hostile-images.sh (peak resident    |
// | (kept when already set)         |            | spoken; TLS is OpenSSL's). A push with an      | is opened.                               | memory of the image road)                   |
// |                                 |            | image: 5 % of its peak (0.7 MB of 14 MB) and   |                                          |                                             |
// |                                 |            | 5 % of its page faults.                        |                                          |                                             |
// | SIGPIPE ignored                 | Pushmend   | A reader that went away makes the write of the | The signal ends the process silently,    | tests/programs/pushmend (a closed reader:   |
// |                                 |            | content fail with EPIPE, reported, status 1.   | with no message and no status 1.         | status 1 and the message)                   |
// | SIGXFSZ ignored (made by        | every      | A write past the file-size limit (ulimit -f)   | The signal ends the process at the first | tests/platform/process                      |
// | runTool, tool_main.h, before    | program    | fails with EFBIG, as a full disk fails with    | write past the limit, with no message,   | (a write past the limit in a program: its   |
// | anything else; not a field)     | and tool   | ENOSPC: one line names the file, the store is  | leaving what it wrote half-done.         | line and status; one under it untouched)    |
// |                                 |            | left out and the job goes on where it can.     |                                          |                                             |
// | lock waits within the budget    | Pushmend,  | A file lock another process holds (the         | A lock wait ends 5 s after it starts     | tests/programs/pushmend (the keychain's     |
// | (endLockWaitsWithinBudget, made | Sharewell  | keychain's, a defaults suite's) is waited for  | (lock_wait.h's default, the tools'):     | lock held past the budget: delivered, one   |
// | once the budget is read; not a  |            | until the budget's end less a reserve (a       | waits one after another can pass any     | line naming it), tests/platform/files       |
// | field)                          |            | quarter of it, at most 1 s), start-up          | budget, and the system ends the          | (LockWait: the deadline ends a wait)        |
// |                                 |            | included; past it the work that needs it is    | extension with nothing delivered.        |                                             |
// |                                 |            | left out with one line naming the lock file.   |                                          |                                             |
// | thread stacks of 512 KB         | every      | A thread's stack is address space reserved     | Each thread reserves RLIMIT_STACK's 8 MB | scripts/memory-limit-sweep.py (no end by    |
// | (kThreadStackBytes; made for    | program    | whole: under an address-space limit (ulimit    | of address space (20 threads: 160 MB),   | a signal from 60 to 250 MB), tests/         |
// | every program, not a field)     |            | -v) sixteen times as many threads fit. The     | and a thread Pango's font set-up asks    | platform/process/process_settings_test (a   |
// |                                 |            | size of a secondary thread's stack on the      | for and cannot have ends the process     | library's thread's stack)                   |
// |                                 |            | phone.                                         | by GLib's trap.                          |                                             |
// | curl_global_init                | Pushmend   | libcurl's own process-wide set-up (its TLS     | The first curl_easy_init makes it by     | tests/platform/urlsession (transfers on     |
// | (CURL_GLOBAL_DEFAULT; made      |            | library and sockets), made once, by the thread | itself, on whichever thread starts the   | the session's threads), scripts/            |
// | where libcurl is first opened,  |            | that opens libcurl while any other waits; a    | first transfer, unguarded against a      | hostile-images.sh (the image road)          |
// | not here)                       |            | run that never transfers never loads libcurl.  | second one starting at once.             |                                             |
//
// Two process-wide steps are not made here, since most runs never need them. libcurl's set-up
// (curl_global_init, in the table above) is made by platform/urlsession/url_session.cpp
// (`curlLibrary`) when the library is first opened. And the expedited memory barrier
// (membarrier) is registered by platform/base/process_barrier.h the first time a
// marker table lock is biased to one thread (perfmarkers/mrk_locks.cpp), which buys 8-16 % of a
// marker start + end (bench/mrk_bench); without it the lock stays a plain spin lock.
//
// Measured and left as the libraries have them (each bought under 5 % of a push's CPU time, page
// faults or peak): one allocator arena in Pushmend (2 % of a plain push's page faults), a
// 100 ms interval for which user defaults trust a suite file's status (11 of a plain push's system calls, no
// CPU time seen), and OpenSSL's error texts skipped (0.7 MB of an image push's 14 MB, which stays under
// its 18 MB goal; loaded, a failed handshake's description names its reason).
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>

namespace platform {

/// SIGXFSZ ignored (see the table): a header-only step, so that runTool makes it for every program
/// and tool, also those that link nothing of the platform layer.
inline void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

/// The stack of every thread made without a size of its own, once applyProcessSettings has run.
inline constexpr size_t kThreadStackBytes = 512 * 1024;

struct ProcessSettings {
  bool oneAllocatorArena = false;
  bool renderHeap = false;
  bool retainFreedMemory = false;
  bool gnutlsWithoutInitialisation = false;
  bool ignoreBrokenPipe = false;
};

/// Makes the settings for the whole process; once, at the start of main, before any thread.
void applyProcessSettings(const ProcessSettings& settings);

/// Gives the system back the whole pages the allocator holds free, in every arena (malloc_trim).
/// Glancewell, after a thumbnail's decode: its memory, several MB freed at once, would otherwise
/// stay beneath the rest of the render (renderHeap keeps freed memory on purpose): a 1080 x 1350
/// HEIC's render peaked at 25.6 MB, 21.5 MB with it. Pushmend, before an attachment's decode: what
/// the download freed is not beneath the decode's peak (0.25 MB of a 10-bit HEIC push's 22.9 MB,
/// the mean of 8 runs).
void giveBackFreedMemory();

/// Every file-lock wait of the process (platform/files/lock_wait.h) ends by lockDeadlineOfBudget:
/// a program calls it as soon as it has read its budget of `budgetSeconds` counted from `start`
/// (the start of main), before anything may take a lock.
void endLockWaitsWithinBudget(std::chrono::steady_clock::time_point start, double budgetSeconds);
/// The end of a program's lock waits: the budget's end less what the program needs to hand its
/// best attempt back without the lock (a quarter of the budget, at most 1 s).
[[nodiscard]] std::chrono::steady_clock::time_point lockDeadlineOfBudget(std::chrono::steady_clock::time_point start,
                                                                        double budgetSeconds);

}  // namespace platform
