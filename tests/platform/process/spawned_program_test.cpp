#include "platform/process/spawned_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using platform::ChildProcess;

/// Everything the child writes to its standard output until it ends (or 10 s pass).
std::string outputOf(ChildProcess& child) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t got = 0;
    const ChildProcess::ReadResult result = child.read(buffer, sizeof buffer, deadline, got);
    if (result != ChildProcess::ReadResult::bytes) {
      EXPECT_EQ(result, ChildProcess::ReadResult::end);
      return out;
    }
    out.append(buffer, got);
  }
}

TEST(ChildProcess, RunsTheProgramWithItsArgumentsAsGivenNoShellBetween) {
  std::string error;
  auto child = ChildProcess::start("/bin/echo", {"a  b", "$HOME", "`id`;"}, error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_EQ(outputOf(*child), "a  b $HOME `id`;\n");
  EXPECT_EQ(child->wait(), 0);
  // Its standard input is /dev/null: a reader of it ends at once.
  child = ChildProcess::start("/bin/cat", {}, error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_EQ(outputOf(*child), "");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, NoOtherDescriptorOfThisProcessReachesTheChild) {
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);  // not close-on-exec
  std::string error;
  // ls opens the folder it lists as descriptor 3: the child has 0, 1, 2 and that one only.
  auto child = ChildProcess::start("/bin/ls", {"/proc/self/fd"}, error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_EQ(outputOf(*child), "0\n1\n2\n3\n");
  EXPECT_EQ(child->wait(), 0);
  ::close(inherited[0]);
  ::close(inherited[1]);
}

TEST(ChildProcess, AHandedFileIsTheChildsDescriptorThreeAndItsWritesLandInIt) {
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);  // not close-on-exec: still kept from the child
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("head ", file), 0);
  ASSERT_EQ(std::fflush(file), 0);
  std::string error;
  auto child = ChildProcess::start("/bin/sh", {"-c", "ls /proc/self/fd; echo body >&3"}, error, ::fileno(file));
  ASSERT_NE(child, nullptr) << error;
  // ls's own listing of the folder is descriptor 4.
  EXPECT_EQ(outputOf(*child), "0\n1\n2\n3\n4\n");
  EXPECT_EQ(child->wait(), 0);
  std::rewind(file);
  char written[32] = {};
  EXPECT_EQ(std::fread(written, 1, sizeof written - 1, file), 10u);
  EXPECT_STREQ(written, "head body\n");
  std::fclose(file);
  ::close(inherited[0]);
  ::close(inherited[1]);
}

TEST(ChildProcess, AProgramThatCannotBeStartedIsToldWithItsPath) {
  std::string error;
  EXPECT_EQ(ChildProcess::start("/nonexistent/kv-program", {}, error), nullptr);
  EXPECT_NE(error.find("/nonexistent/kv-program"), std::string::npos) << error;
}

TEST(ChildProcess, ASilentChildTimesOutAndKillEndsIt) {
  std::string error;
  auto child = ChildProcess::start("/bin/sleep", {"30"}, error);
  ASSERT_NE(child, nullptr) << error;
  char buffer[16];
  size_t got = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(child->read(buffer, sizeof buffer, started + std::chrono::milliseconds(50), got),
            ChildProcess::ReadResult::timedOut);
  child->kill();
  EXPECT_EQ(child->wait(), 128 + 9);
  child->kill();  // once waited for, nothing is signalled
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
