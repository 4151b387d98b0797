// For death tests that expect a process to die by the signal itself, through the crash client's
// handler: AddressSanitizer's own handlers would report the fault and exit with status 1 instead.
// Its runtime reads these options when the tests are built with it; otherwise nothing calls this.
// Include it once per test program.
#pragma once

extern "C" [[gnu::used]] inline const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0";
}
