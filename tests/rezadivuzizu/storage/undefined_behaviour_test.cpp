// The sanitizer build (KV_UNDEFINED_BEHAVIOUR_IS_FATAL) ends a process at its first undefined
// behaviour instead of printing a line and going on: a misaligned read made on purpose must kill
// the run, or the verifier's misaligned reads of value stores could pass every test unseen. Built
// only there; elsewhere the read would be undefined behaviour and nothing else.
#include <gtest/gtest.h>

#include <cstdint>

#if defined(KV_UNDEFINED_BEHAVIOUR_IS_FATAL)
namespace {

[[gnu::noinline]] uint32_t wordAt(const uint8_t* p) { return *reinterpret_cast<const uint32_t*>(p); }

TEST(UndefinedBehaviourDeathTest, AMisalignedReadEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(8) static uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  volatile size_t offset = 1;  // not known to the compiler
  EXPECT_DEATH((void)wordAt(bytes + offset), "misaligned address");
}

}  // namespace
#endif
