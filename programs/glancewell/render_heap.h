// How Glancewell sets up its allocator before it renders: the program at its start, and the render
// benchmark, so what it measures in process is what the program does.
//
// Page faults are most of a short render's time (each a trip through the hypervisor on a virtual
// machine). Memory freed stays in the heap for the next use (the decoded thumbnail, text layouts,
// PNG encoders, one presentation after another) instead of going back to the system and being
// faulted in afresh; Pango's helper threads share that heap; and the part of it a render uses
// anyway is mapped in one system call up front (advice: an older kernel refuses it).
#pragma once

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void prepareRenderHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 1);
  constexpr size_t kPrefaultedHeapBytes = 2 * 1024 * 1024;
  if (void* heap = std::malloc(kPrefaultedHeapBytes)) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(heap) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(heap) + kPrefaultedHeapBytes) & ~(kPage - 1);
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    std::free(heap);
  }
}
