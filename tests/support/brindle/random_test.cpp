// Secure random bytes, the per-thread buffered device and generator, and freshness after fork.
#include "support/brindle/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <thread>

namespace brindle {
namespace {

TEST(BufferedRandomDeviceTest, LargeRequestsBypassTheBufferSmallOnesRefillIt) {
  BufferedRandomDevice device;
  unsigned char bytes[200];
  device.get(bytes, 120);  // first use: fills the buffer and takes 120
  EXPECT_EQ(device.bytesLeftForTesting(), 8u);
  device.get(bytes, 200);  // straight from the device
  EXPECT_EQ(device.bytesLeftForTesting(), 8u);
  device.get(bytes, 10);  // 8 left over, a refill, then 2
  EXPECT_EQ(device.bytesLeftForTesting(), 126u);
  device.get(bytes, 0);
  EXPECT_EQ(device.bytesLeftForTesting(), 126u);
}

TEST(BufferedRandomDeviceTest, ThreadsHaveTheirOwnDevice) {
  BufferedRandomDevice* mine = &BufferedRandomDevice::forThisThread();
  BufferedRandomDevice* theirs = nullptr;
  std::thread([&] { theirs = &BufferedRandomDevice::forThisThread(); }).join();
  EXPECT_NE(mine, theirs);
}

// After a fork the child's first bytes come from a fresh device read, never from the buffer it
// inherited: the parent's next bytes from that buffer differ from the child's.
TEST(BufferedRandomDeviceTest, AForkedChildGetsFreshBytes) {
  BufferedRandomDevice& device = BufferedRandomDevice::forThisThread();
  unsigned char scratch[BufferedRandomDevice::kBufferSize];
  device.get(scratch, device.bytesLeftForTesting());  // empty whatever earlier use left
  device.get(scratch, 8);                              // a fresh buffer, 120 bytes left
  ASSERT_EQ(device.bytesLeftForTesting(), 120u);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned char report[17];
    device.get(report, 16);
    report[16] = static_cast<unsigned char>(device.bytesLeftForTesting());
    ssize_t written = ::write(pipeFds[1], report, sizeof(report));
    ::_exit(written == sizeof(report) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  unsigned char parentBytes[16];
  device.get(parentBytes, sizeof(parentBytes));

  unsigned char childReport[17];
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof(childReport))) {
    ssize_t n = ::read(pipeFds[0], childReport + got, sizeof(childReport) - got);
    if (n <= 0) {
      break;
    }
    got += n;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof(childReport)));
  EXPECT_NE(std::memcmp(childReport, parentBytes, 16), 0);
  EXPECT_EQ(childReport[16], BufferedRandomDevice::kBufferSize - 16);  // refilled in the child
}

TEST(RandomTest, SecureBytesFillTheWholeBuffer) {
  std::array<unsigned char, 4096> a{};
  std::array<unsigned char, 4096> b{};
  readSecureRandomBytes(a.data(), a.size());
  readSecureRandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  readSecureRandomBytes(nullptr, 0);
}

TEST(RandomTest, ThreadLocalGeneratorsAreSeededPerThread) {
  ThreadLocalPRNG prng;
  std::array<std::uint32_t, 4> mine{prng(), prng(), prng(), prng()};
  std::array<std::uint32_t, 4> theirs{};
  std::thread([&] {
    ThreadLocalPRNG other;
    for (auto& v : theirs) {
      v = other();
    }
  }).join();
  EXPECT_NE(mine, theirs);
  std::uniform_int_distribution<int> dist(1, 6);
  int roll = dist(prng);
  EXPECT_GE(roll, 1);
  EXPECT_LE(roll, 6);
}

}  // namespace
}  // namespace brindle
