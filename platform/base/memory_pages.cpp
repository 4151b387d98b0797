// Zeroed pages from the system (memory_pages.h).
#include "platform/base/memory_pages.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace platform {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, clang through __has_feature.
#define KV_PAGES_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_PAGES_ON_HEAP 1
#endif
#endif

#if defined(KV_PAGES_ON_HEAP)
void* allocateZeroedPages(size_t bytes) {
  void* pages = ::operator new(bytes, std::align_val_t{4096});
  // Fresh heap storage is not zeroed; this write touches every page at once.
  std::memset(pages, 0, bytes);
  return pages;
}
// The alignment must match the allocation's.
void releaseZeroedPages(void* pages, size_t) noexcept { ::operator delete(pages, std::align_val_t{4096}); }
#else
void* allocateZeroedPages(size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not null; zero bytes also fails.
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}
// A smaller size than was mapped could leave tail pages mapped.
void releaseZeroedPages(void* pages, size_t bytes) noexcept { munmap(pages, bytes); }
#endif

}  // namespace platform
