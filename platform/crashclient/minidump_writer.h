// The minidump writer: the standard minidump stream layout ("MDMP" header, stream directory,
// system, process, exception, thread, memory and module streams, and the Linux maps and status
// streams) for the current process. Writing is async-signal-safe once `prepareMinidumpWriter`
// has run: no allocation, no locks, no stdio; only system calls and buffers set aside ahead.
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace platform::crashclient {

/// What a dump describes: the thread that crashed (or asked for the dump) and why.
struct DumpCause {
  int signal = 0;            // 0: a report asked for by the program, not a crash
  int code = 0;              // the signal's si_code
  uint64_t faultAddress = 0;  // si_addr
  const ucontext_t* context = nullptr;  // registers of the crashing or calling thread
  pid_t threadId = 0;
};

/// Sets aside the writer's buffers and reads the facts it needs later (processor count, kernel
/// release). Call once before the first dump; idempotent.
void prepareMinidumpWriter();

/// Writes the dump to `fd` (an empty file open for writing). False when a write failed.
/// Async-signal-safe; one dump at a time per process (callers serialise).
bool writeMinidump(int fd, const DumpCause& cause);

/// The exception code of a dump the program asked for (no signal).
inline constexpr uint32_t kDumpRequestedCode = 0xFFFFFFFFu;

}  // namespace platform::crashclient
