#include "platform/objects/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

TEST(UUID, UpperCaseVersion4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = platform::newUUIDString();
    ASSERT_TRUE(platform::isUUIDString(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, RejectsOtherShapes) {
  for (const char* bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0+4F89-41D3-9A0C-0305E82C3301",
                          "3F2504E0-4F89-41D3-9A0C-0305E82C33G1"}) {
    EXPECT_FALSE(platform::isUUIDString(bad)) << bad;
  }
}

// Small draws share one block of kernel bytes: a forked child must not hand out the bytes its
// parent hands out next.
TEST(UUID, AForkedChildDrawsOtherBytesThanItsParent) {
  (void)platform::newUUIDString();  // the parent's block is fetched and partly used
  int pipeFDs[2];
  ASSERT_EQ(::pipe(pipeFDs), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string mine = platform::newUUIDString();
    _exit(::write(pipeFDs[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size()) ? 0 : 1);
  }
  ::close(pipeFDs[1]);
  const std::string parents = platform::newUUIDString();
  char childs[36] = {};
  EXPECT_EQ(::read(pipeFDs[0], childs, sizeof childs), 36);
  ::close(pipeFDs[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(std::string(childs, sizeof childs), parents);
}

// The block is shared by every thread: no two draws get the same bytes, and a fork while another
// thread draws leaves the child able to draw (the block's lock is not left held in it).
TEST(UUID, ThreadsDrawDistinctBytesAndForksWhileDrawingLeaveTheChildAbleToDraw) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&stop, &mine] {
      while (!stop.load() || mine.size() < 200) mine.push_back(platform::newUUIDString());
    });
  }
  for (int i = 0; i < 20; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(platform::isUUIDString(platform::newUUIDString()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t count = 0;
  for (const auto& mine : drawn) {
    count += mine.size();
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), count);
}
