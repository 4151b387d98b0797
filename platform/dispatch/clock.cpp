// Real clocks from clock_gettime, and the virtual clock that replaces them in tests.
#include "platform/dispatch/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/base/mutex.h"
#include "platform/dispatch/timer_service.h"

namespace platform {

namespace {

// Answers the monotonic, continuous and wall time either from the system's clocks or, while
// `gVirtual` is set, from three atomic counters that stand in for them. A `VirtualClock` seeds the
// counters before raising the flag and lowers it again when destroyed. Advancing it moves the
// counters from one timer deadline to the next and fires the due timers on the calling thread. The
// boot time is separate: it is read from the kernel's statistics unless a test has set an
// override.
uint64_t readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t realWallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

// The virtual clock's readings. Written only under gAdvanceMutex; read lock-free.
std::atomic<bool> gVirtual{false};
// Three separate counters because they can drift apart: a machine sleep moves the continuous and
// wall ones, and setting the wall time moves that one alone. Each is read atomically, but not as a
// group.
std::atomic<uint64_t> gVirtualMono{0};
std::atomic<uint64_t> gVirtualCont{0};
std::atomic<int64_t> gVirtualWall{0};
// Held for the whole of an advance, including while due timers are fired.
platform::Mutex gAdvanceMutex;

// Moves all three counters by the same amount; the caller holds `gAdvanceMutex`.
void moveVirtual(uint64_t nanos) {
  gVirtualMono.fetch_add(nanos);
  gVirtualCont.fetch_add(nanos);
  gVirtualWall.fetch_add(static_cast<int64_t>(nanos));
}

// Zero, negative and NaN inputs give 0, so time can't be moved backwards this way. Others are
// rounded to the nearest nanosecond: 1.5 gives 1500000000.
uint64_t secondsToNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::llround(seconds * 1e9));
}

}  // namespace

namespace detail {
uint64_t realMonotonicNanos() { return readClock(CLOCK_MONOTONIC); }
bool virtualClockInstalled() { return gVirtual.load(); }
}  // namespace detail

uint64_t monotonicNanos() {
  // The acquire load pairs with the release store in `installVirtual`: a thread that sees the flag
  // set also sees the seeded counters.
  return gVirtual.load(std::memory_order_acquire) ? gVirtualMono.load() : readClock(CLOCK_MONOTONIC);
}

uint64_t continuousNanos() {
  // CLOCK_BOOTTIME keeps counting while the machine is suspended, which CLOCK_MONOTONIC on Linux
  // does not.
  return gVirtual.load(std::memory_order_acquire) ? gVirtualCont.load() : readClock(CLOCK_BOOTTIME);
}

double mediaTime() { return static_cast<double>(monotonicNanos()) / 1e9; }

double continuousSeconds() { return static_cast<double>(continuousNanos()) / 1e9; }

static int64_t wallNanos() {
  return gVirtual.load(std::memory_order_acquire) ? gVirtualWall.load() : realWallNanos();
}

double wallSeconds() { return static_cast<double>(wallNanos()) / 1e9; }

int64_t wallMillis() {
  // For example, -1500000 ns gives -2, where plain division would give -1; exactly -1000000 ns
  // still gives -1.
  const int64_t ns = wallNanos();
  // Floor division, so that instants before 1970 round towards the past like the seconds do.
  return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
}

double absoluteTime() { return wallSeconds() - kAbsoluteTimeIntervalSince1970; }

int64_t markerMillis() { return static_cast<int64_t>(monotonicNanos() / 1000000); }

namespace {
void installVirtual(uint64_t mono, uint64_t cont) {
  platform::MutexLock lock(gAdvanceMutex);
  // Thrown before any counter is touched, so the clock already installed carries on undisturbed.
  if (gVirtual.load()) throw std::logic_error("VirtualClock: a virtual clock is already installed");
  gVirtualMono.store(mono);
  gVirtualCont.store(cont);
  gVirtualWall.store(realWallNanos());
  gVirtual.store(true, std::memory_order_release);
  dispatch::detail::TimerService::shared().wake();
}
}  // namespace

VirtualClock::VirtualClock() { installVirtual(readClock(CLOCK_MONOTONIC), readClock(CLOCK_BOOTTIME)); }

VirtualClock::VirtualClock(uint64_t originNanos) { installVirtual(originNanos, originNanos); }

// Readings return to the real clocks, so they may jump either way from the last virtual value.
VirtualClock::~VirtualClock() {
  {
    platform::MutexLock lock(gAdvanceMutex);
    gVirtual.store(false, std::memory_order_release);
  }
  dispatch::detail::TimerService::shared().wake();
}

void VirtualClock::advance(uint64_t nanos) {
  platform::MutexLock lock(gAdvanceMutex);
  auto& service = dispatch::detail::TimerService::shared();
  // The end point is fixed at the start. From 0, with a timer due each 10 ns, advancing by 25
  // stops at 10 and 20 and then moves the last 5. Work due exactly at the target is still fired.
  const uint64_t target = gVirtualMono.load() + nanos;
  // Stop at every wake-up point on the way, as the service thread would on the real clock, so
  // that a repeating timer fires once per period and earlier work is handed out first.
  for (;;) {
    const auto wake = service.nextWake();
    if (!wake || *wake > target) break;
    const uint64_t now = gVirtualMono.load();
    // A deadline already passed is fired without moving; the unsigned subtraction would otherwise
    // wrap to a huge step.
    if (*wake > now) moveVirtual(*wake - now);
    service.fireDue(gVirtualMono.load());
  }
  const uint64_t now = gVirtualMono.load();
  if (target > now) moveVirtual(target - now);
}

void VirtualClock::advanceSeconds(double seconds) { advance(secondsToNanos(seconds)); }

// Plays a suspended machine: the monotonic counter stands still, and no timers are fired here.
void VirtualClock::sleepMachine(uint64_t nanos) {
  platform::MutexLock lock(gAdvanceMutex);
  gVirtualCont.fetch_add(nanos);
  gVirtualWall.fetch_add(static_cast<int64_t>(nanos));
}

void VirtualClock::setWallSeconds(double seconds) {
  platform::MutexLock lock(gAdvanceMutex);
  gVirtualWall.store(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

namespace {
platform::Mutex gBootTimeMutex;
// The outer optional tells whether an override is set; an empty inner one plays a boot time that
// can't be found.
std::optional<std::optional<int64_t>> gBootTimeOverride KV_GUARDED_BY(gBootTimeMutex);

std::optional<int64_t> readBootTime() {
  FILE* file = std::fopen("/proc/stat", "re");
  if (file == nullptr) return std::nullopt;
  std::optional<int64_t> found;
  char line[512];
  // A line longer than the buffer arrives in pieces; those without the "btime " prefix are passed
  // over.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long long seconds = 0;
    if (std::strncmp(line, "btime ", 6) == 0 && std::sscanf(line + 6, "%lld", &seconds) == 1) {
      if (seconds > 0) found = seconds;
      break;
    }
  }
  std::fclose(file);
  return found;
}
}  // namespace

std::optional<int64_t> bootTimeSeconds() {
  {
    platform::MutexLock lock(gBootTimeMutex);
    if (gBootTimeOverride) {
      const auto& set = *gBootTimeOverride;
      // An override that is empty or not positive gives no value, rather than falling back to the
      // real boot time.
      return set && *set > 0 ? set : std::nullopt;
    }
  }
  return readBootTime();
}

void setBootTimeForTesting(std::optional<std::optional<int64_t>> bootTime) {
  platform::MutexLock lock(gBootTimeMutex);
  gBootTimeOverride = std::move(bootTime);
}

}  // namespace platform
