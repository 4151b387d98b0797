// Process facts and the settable operating-system version and low-power flag.
#include "platform/process/process_info.h"

#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>  // program_invocation_name
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/process/executable_path.h"

// Answers questions about the running process from state kept in one ProcessState, from the live
// environment block and from the kernel. The version and the low-power flag are seeded from the
// environment when that state is first used, and afterwards change only through their setters.
// Environment lookups instead walk `environ` again on each call. Both test-run checks share one
// template and differ only in how a name is looked up, and processName is the last component of
// what executablePath finds.
extern char** environ;

namespace platform {

namespace {

// The mutex guards the three-part version, so a reader cannot see it half replaced; the flag is a
// single atomic and needs no lock.
struct ProcessState {
  platform::Mutex mutex;
  OperatingSystemVersion version;
  std::atomic<bool> lowPower{false};
  ProcessState() {
    version = ProcessInfo::kDefaultOperatingSystemVersion;
    OperatingSystemVersion parsed;
    // Text that does not parse leaves the default version in place.
    if (const char* env = std::getenv("KV_OS_VERSION"); env && ProcessInfo::parseVersion(env, parsed)) version = parsed;
    if (const char* env = std::getenv("KV_LOW_POWER_MODE"); env) lowPower = String(env).boolValue();
  }
};

ProcessState& processState() {
  static auto* s = new ProcessState();  // leaked: read until exit
  return *s;
}

}  // namespace

bool ProcessInfo::parseVersion(std::string_view text, OperatingSystemVersion& out) {
  long long parts[3] = {0, 0, 0};
  size_t index = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (true) {
    if (index >= 3) return false;
    auto r = std::from_chars(p, end, parts[index]);
    // from_chars accepts a minus sign, so negative parts need their own check.
    if (r.ec != std::errc() || parts[index] < 0) return false;
    ++index;
    p = r.ptr;
    if (p == end) break;
    if (*p != '.') return false;
    ++p;
  }
  // Written only after the whole text has parsed, which keeps `out` unchanged on failure.
  out = {parts[0], parts[1], parts[2]};
  return true;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() {
  platform::MutexLock lock(processState().mutex);
  return processState().version;
}

void ProcessInfo::setOperatingSystemVersion(OperatingSystemVersion version) {
  platform::MutexLock lock(processState().mutex);
  processState().version = version;
}

bool ProcessInfo::isOperatingSystemAtLeastVersion(OperatingSystemVersion v) {
  // One copy is compared throughout, so a concurrent set cannot mix two versions. Parts compare as
  // numbers: 17.10.0 is at least 17.4.0.
  OperatingSystemVersion c = operatingSystemVersion();
  if (c.majorVersion != v.majorVersion) return c.majorVersion > v.majorVersion;
  if (c.minorVersion != v.minorVersion) return c.minorVersion > v.minorVersion;
  return c.patchVersion >= v.patchVersion;
}

std::string ProcessInfo::operatingSystemVersionString() {
  OperatingSystemVersion v = operatingSystemVersion();
  return std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." + std::to_string(v.patchVersion);
}

bool ProcessInfo::isLowPowerModeEnabled() { return processState().lowPower.load(); }
void ProcessInfo::setLowPowerModeEnabled(bool enabled) { processState().lowPower.store(enabled); }

Ref<Dictionary> ProcessInfo::environment() {
  Dictionary::Entries entries;
  for (char** e = environ; e && *e; ++e) {
    // The first '=' ends the name, so "A=b=c" maps A to "b=c"; an entry without one is skipped.
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    entries.emplace_back(str(std::string(*e, static_cast<size_t>(eq - *e))), str(std::string(eq + 1)));
  }
  return Dictionary::make(entries);
}

namespace {

// Whether `valueOf(name)` (a String or null) marks a test run for one of the test switches.
template <class ValueOf>
bool testingIn(const ValueOf& valueOf) {
  for (const char* name : {"IS_TESTING", "IS_QUENNET_TESTING", "IS_BRISAL_TESTING"}) {
    Ref<String> value = valueOf(name);
    // An unset name or a value that reads as false does not settle the answer; the next name is
    // tried.
    if (value && value->boolValue()) return true;
  }
  return false;
}

}  // namespace

Ref<String> ProcessInfo::environmentValue(std::string_view name) {
  // The last of repeated entries, as in environment().
  const char* found = nullptr;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // The whole name must match, so looking up "PATH" does not pick up "PATHS=x".
    if (eq && std::string_view(*e, static_cast<size_t>(eq - *e)) == name) found = eq + 1;
  }
  return found ? str(std::string(found)) : nullptr;
}

bool ProcessInfo::isTestingEnvironment(const Dictionary& environment) {
  return testingIn([&](const char* name) { return cast<String>(environment.objectForKey(name)); });
}

bool ProcessInfo::isTestingEnvironment() { return testingIn([](const char* name) { return environmentValue(name); }); }

int ProcessInfo::processIdentifier() { return static_cast<int>(::getpid()); }

int ProcessInfo::activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask; a failed call counts as one processor.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// The folder the process started in, read before main runs (a later chdir does not move it), for
// a start name that is relative.
std::string gStartDirectory = fs::currentDirectoryPath();

}  // namespace

std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no terminator, so the string is built from the returned length.
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  // getauxval returns 0 when the entry is absent, which becomes the null pointer tested next.
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') started = program_invocation_name;
  if (started == nullptr || *started == '\0') return "";
  // A relative start name such as "bin/tool" is joined to the start folder, not to the current
  // one.
  std::string path = started[0] == '/' ? std::string(started) : fs::appendPathComponent(gStartDirectory, started);
  // "." and ".." components go; a link stays as the kernel would have resolved it.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  // If realpath failed, this is still the unresolved path, not an empty string.
  return path;
}

std::string ProcessInfo::processName() {
  const std::string path = executablePath();
  return path.empty() ? "" : fs::lastPathComponent(path);
}

}  // namespace platform
