// The allocator of the memory tests' executable (heif_memory_test.cpp defines it): every library's
// malloc, calloc, realloc and aligned allocation counted at its usable size.
#pragma once

#include <cstdint>

namespace counting_allocator {
/// What is allocated now.
int64_t allocated();
/// Starts the peak over from what is allocated now.
void restartPeak();
/// The most allocated at once since restartPeak.
int64_t peak();
}  // namespace counting_allocator
