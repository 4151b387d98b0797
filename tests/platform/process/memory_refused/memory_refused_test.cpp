// The end for lack of resources allocates nothing once it is entered: with every allocation
// refused from that moment on, the hand-over still runs and the process ends with one line and
// status 1 (or the hand-over's own status), never by terminate. Each case runs in a child process.
// Also: a failed file call tells its own error, whatever its message's allocations do to errno.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "platform/files/file_system.h"
#include "platform/process/resource_exhaustion.h"

namespace {
// Set in the child just before the end is entered: every allocation after it is refused.
std::atomic<bool> gRefusing{false};
// Every allocation sets errno to ENOMEM and succeeds, as malloc may when its first way to the
// memory failed: what a failed file call tells must not come from building its message.
std::atomic<bool> gAllocationsSetErrno{false};

void* allocate(std::size_t size, std::size_t alignment) {
  if (gRefusing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (gAllocationsSetErrno.load(std::memory_order_relaxed)) errno = ENOMEM;
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(size ? size : 1)
                                                   : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// The other forms (arrays, nothrow) come to these in the standard library.
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace platform {
namespace {

enum class HandOver { writes, allocates, ends };

// Written without allocating: the hand-over's own output.
void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::char_traits<char>::length(text)); }

// Where a job's shortage meets the end: a frame that may not throw (the pool's job guard, a
// thread's body), with every allocation refused from the end's first step on.
[[noreturn]] void endWithNoMemory(HandOver kind) noexcept {
  switch (kind) {
    case HandOver::writes: setLackOfResourcesHandOver([] { say("handed over\n"); }); break;
    case HandOver::allocates:
      setLackOfResourcesHandOver([] {
        say("handing over\n");
        std::string content(1000, 'x');  // refused: the hand-over meets the lack itself
        say(content.c_str());
      });
      break;
    case HandOver::ends:
      setLackOfResourcesHandOver([] {
        say("delivered\n");
        std::_Exit(0);
      });
      break;
  }
  gRefusing.store(true);
  endForLackOfResources("out of memory", "no more");
}

TEST(LackOfMemory, TheEndAllocatesNothingOnceEntered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    HandOver kind;
    int status;
    const char* output;
  } cases[] = {
      {HandOver::writes, 1, "^handed over\n[^\n]*: out of memory \\(no more\\)\n$"},
      {HandOver::allocates, 1, "^handing over\n[^\n]*: out of memory \\(no more\\)\n$"},
      {HandOver::ends, 0, "^delivered\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(endWithNoMemory(c.kind), ::testing::ExitedWithCode(c.status), c.output) << static_cast<int>(c.kind);
  }
}

// Memory refused in a frame no exception may leave reaches terminate: the process still ends with
// the hand-over and one line, status 1, not by abort.
[[gnu::noinline]] void allocateWhereNothingMayThrow() noexcept {
  gRefusing.store(true);
  std::string content(1000, 'x');
  say(content.c_str());
}

TEST(LackOfMemory, ALackWhereNothingMayThrowEndsTheSameWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setLackOfResourcesHandOver([] { say("handed over\n"); });
        allocateWhereNothingMayThrow();
      },
      ::testing::ExitedWithCode(1), "^handed over\n[^\n]*: out of memory: the program cannot go on\n$");
}

// A failed file call's error is the call's own, whatever building its message does to errno: a
// missing folder stays "no such file" (which callers act on: user defaults make the folder),
// never the ENOMEM an allocation left behind.
TEST(LackOfMemory, AFailedFileCallKeepsItsOwnError) {
  const std::string missing = "/nonexistent-folder-of-the-file-error-test/" + std::string(64, 'x');
  struct Call {
    const char* what;
    std::function<bool(Ref<Error>*)> run;
  } calls[] = {
      {"createDirectory", [&](Ref<Error>* e) { return fs::createDirectory(missing + "/a", false, e); }},
      {"moveItem", [&](Ref<Error>* e) { return fs::moveItem(missing + "/a", missing + "/b", e); }},
      {"removeItem", [&](Ref<Error>* e) { return fs::removeItem(missing + "/a", e); }},
      {"FileLock::take", [&](Ref<Error>* e) { return fs::FileLock::take(missing + "/a.lock", e).has_value(); }},
  };
  for (const Call& call : calls) {
    Ref<Error> error;
    gAllocationsSetErrno.store(true);
    const bool done = call.run(&error);
    gAllocationsSetErrno.store(false);
    EXPECT_FALSE(done) << call.what;
    ASSERT_TRUE(error) << call.what;
    EXPECT_EQ(error->code(), ENOENT) << call.what << ": " << error->localizedDescription();
  }
}

}  // namespace
}  // namespace platform
