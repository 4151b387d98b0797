/* Preloaded into gcc's compiles (cmake/Project.cmake): gcc keeps its trees in a heap of its own,
 * mapped 2 MB at a time with mmap, which the kernel's transparent huge pages in their "madvise"
 * mode leave in 4 KB pages: a compile then takes tens of thousands of page faults, each costly on
 * a virtual machine, and as many TLB misses. This asks for huge pages on every anonymous mapping
 * of 2 MB or more; the compiler's output is the same. glibc's malloc does the same for its own
 * heap when told (glibc.malloc.hugetlb=1, scripts/lib/build.sh), but gcc's own mappings bypass it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *mmap_function(void *, size_t, int, int, int, off_t);

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  static mmap_function *next;
  if (!next) next = (mmap_function *)dlsym(RTLD_NEXT, "mmap");
  void *mapped = next(address, length, protection, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) && length >= ((size_t)2 << 20))
    madvise(mapped, length, MADV_HUGEPAGE);
  return mapped;
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
