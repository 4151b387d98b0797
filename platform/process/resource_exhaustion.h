// The end of a program that lacks what it cannot go on without: a thread that cannot be started,
// memory that cannot be had at start-up or in its main work. Such a program ends with one line on
// standard error, "<program>: <what>", and status 1: never by `terminate` or a signal. What the
// program already has to hand over (Pushmend: content it can deliver) it hands over first, through
// the hand-over it named at start-up; a hand-over that ends the process itself has the last word.
// The end allocates nothing from the moment it is entered (what it uses is made at start-up), so
// that a real shortage ends this way too. A lack of memory met where no exception may pass (a
// destructor, a noexcept call, a thread's body) reaches terminate, whose handler, set at start-up,
// brings it to the same end; any other cause of terminate goes on to the handler before it.
#pragma once

#include <functional>
#include <new>
#include <string_view>
#include <utility>

namespace platform {

/// The program's last hand-over before it ends for lack of resources (an empty function: none);
/// the latest one set is run. It runs at most once, on the thread that met the lack first, and may
/// end the process itself (with its own status); a lack met again on that thread while it runs
/// ends the process at once with the line and status 1.
void setLackOfResourcesHandOver(std::function<void()> handOver);

/// Runs the hand-over (once), then writes "<program>: <what>" (with " (<detail>)" when a detail is
/// given, the system's text) and ends the process with status 1,
/// without static destructors (work on other threads may still use process-wide objects). It
/// allocates nothing itself (the hand-over is swapped out, the line put together on the stack): it
/// may be called when no memory is left. A hand-over that meets the lack ends as described above.
/// The end is one step whoever calls it: a caller on another thread while the hand-over runs (two
/// shortages at once) waits for it to finish, at most 2 s from its start (the hand-over's bound),
/// and the line is told once, the first caller's unless the bound ran out.
[[noreturn]] void endForLackOfResources(std::string_view what, std::string_view detail = {});

/// True once the end for lack of resources has begun. What meets a lack meanwhile (a thread its
/// hand-over asks for and cannot have) goes without instead of ending the process again under it.
[[nodiscard]] bool endingForLackOfResources();

/// Notes that a line naming a lack of memory or threads has been told by work that met it and went
/// on without what it lacked (an image left out). A hand-over that would name the lack again then
/// tells nothing: the lack is named once a run.
void noteLackOfResourcesTold();
[[nodiscard]] bool lackOfResourcesTold();

/// What the end says for memory that could not be had, wherever the lack is met.
inline constexpr std::string_view kOutOfMemoryLine = "out of memory: the program cannot go on";

/// Runs `body`; memory it cannot have ends the process as endForLackOfResources does
/// (kOutOfMemoryLine). For work the lack must not unwind out of: a thread's whole body, a queued
/// job.
template <typename Body>
void endingOnLackOfMemory(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    endForLackOfResources(kOutOfMemoryLine);
  }
}

}  // namespace platform
