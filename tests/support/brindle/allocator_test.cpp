// The reentrant allocator: block carving, large mappings, alignment and racing block creation.
#include "support/brindle/reentrant_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brindle {
namespace {

constexpr std::size_t kPage = 4096;

// Whether the page holding `p` is mapped (mincore fails with ENOMEM on unmapped pages).
bool isMapped(void* p) {
  auto page = reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1);
  unsigned char vec = 0;
  return ::mincore(reinterpret_cast<void*>(page), kPage, &vec) == 0;
}

TEST(ReentrantAllocatorTest, SmallRequestsShareABlockLargeOnesGetTheirOwnMapping) {
  ReentrantAllocatorBase alloc;
  EXPECT_EQ(alloc.blockCount(), 0u);

  // 4095 bytes: the first block, right after its 16-byte header.
  auto* small = static_cast<char*>(alloc.allocate(4095, 1));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % kPage, 16u);
  EXPECT_EQ(alloc.blockCount(), 1u);
  small[0] = small[4094] = 1;

  // 4096 bytes: a mapping of its own, page-aligned, gone after deallocate.
  void* large = alloc.allocate(4096, 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % kPage, 0u);
  EXPECT_EQ(alloc.blockCount(), 1u);
  EXPECT_TRUE(isMapped(large));
  alloc.deallocate(large, 4096);
  EXPECT_FALSE(isMapped(large));

  // Small memory stays until the allocator goes away.
  alloc.deallocate(small, 4095);
  EXPECT_TRUE(isMapped(small));
}

TEST(ReentrantAllocatorTest, ZeroBytesGiveOneFixedAddress) {
  ReentrantAllocatorBase a;
  ReentrantAllocatorBase b;
  void* p = a.allocate(0, 8);
  EXPECT_EQ(p, b.allocate(0, 1));
  EXPECT_EQ(a.blockCount(), 0u);
  a.deallocate(p, 0);
}

TEST(ReentrantAllocatorTest, AlignmentPaddingCountsAgainstTheBlock) {
  struct Case {
    std::size_t align;
    bool sameBlock;
  };
  // The block is filled to 65528 bytes; an 8-byte request fits only without padding.
  for (Case c : {Case{8, true}, Case{16, false}}) {
    SCOPED_TRACE(c.align);
    ReentrantAllocatorBase alloc;
    auto* first = static_cast<char*>(alloc.allocate(1, 1));
    char* block = first - ReentrantAllocatorBase::kBlockHeaderSize;
    for (int i = 0; i < 15; ++i) {
      alloc.allocate(4095, 1);
    }
    alloc.allocate(4086, 1);  // used: 16 + 1 + 15 * 4095 + 4086 = 65528
    auto* p = static_cast<char*>(alloc.allocate(8, c.align));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    if (c.sameBlock) {
      EXPECT_EQ(p, block + 65528);
      EXPECT_EQ(alloc.blockCount(), 1u);
    } else {
      EXPECT_TRUE(p < block || p >= block + ReentrantAllocatorBase::kBlockSize);
      EXPECT_EQ(alloc.blockCount(), 2u);
    }
  }
}

TEST(ReentrantAllocatorTest, CopiesShareBlocksUntilTheLastGoesAway) {
  char* p;
  {
    ReentrantAllocatorBase outer;
    {
      ReentrantAllocatorBase copy(outer);
      EXPECT_TRUE(copy == outer);
      p = static_cast<char*>(copy.allocate(64, 8));
    }
    // The copy is gone but the block it carved from is still the outer allocator's.
    EXPECT_TRUE(isMapped(p));
    EXPECT_EQ(outer.blockCount(), 1u);
    EXPECT_EQ(outer.allocate(64, 8), p + 64);
  }
  EXPECT_FALSE(isMapped(p));
}

// Threads racing to open blocks must link exactly one per full block and never hand out the
// same bytes twice: each 64-byte request fills 1023 per block (65520 usable bytes).
TEST(ReentrantAllocatorTest, RacingThreadsLinkExactlyTheBlocksNeeded) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  ReentrantAllocatorBase alloc;
  std::vector<std::vector<std::uintptr_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ReentrantAllocatorBase mine(alloc);
      for (int i = 0; i < kPerThread; ++i) {
        auto* p = static_cast<std::uint64_t*>(mine.allocate(64, 8));
        *p = static_cast<std::uint64_t>(t);
        got[t].push_back(reinterpret_cast<std::uintptr_t>(p));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::unordered_map<std::uintptr_t, int> owner;
  for (int t = 0; t < kThreads; ++t) {
    for (std::uintptr_t p : got[t]) {
      EXPECT_TRUE(owner.emplace(p, t).second);
      EXPECT_EQ(*reinterpret_cast<std::uint64_t*>(p), static_cast<std::uint64_t>(t));
    }
  }
  constexpr std::size_t kTotal = kThreads * kPerThread;
  EXPECT_EQ(alloc.blockCount(), (kTotal + 1022) / 1023);
}

TEST(ReentrantAllocatorTest, WorksAsAContainerAllocator) {
  std::vector<int, ReentrantAllocator<int>> v;
  for (int i = 0; i < 3000; ++i) {
    v.push_back(i);  // grows past the large-request threshold along the way
  }
  EXPECT_EQ(v[2999], 2999);
}

TEST(ReentrantAllocatorDeathTest, MisuseIsAFatalReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(detail::reentrant_allocate(0), "Message: zero-sized");
  EXPECT_DEATH(detail::reentrant_deallocate(nullptr, 8), "Message: null-pointer");
  ReentrantAllocatorBase alloc;
  void* zero = alloc.allocate(0, 1);
  EXPECT_DEATH(alloc.deallocate(zero, 1),
               "Assertion failure: n == 0\nMessage: unexpected non-zero size");
  EXPECT_DEATH(detail::reentrant_deallocate(reinterpret_cast<void*>(1), 4096),
               "Assertion failure: !err\nMessage: munmap failed(.|\n)*Error: 22 \\(EINVAL\\)");
}

}  // namespace
}  // namespace brindle
