// Memory straight from the system, for structures whose size and first use matter more than the
// allocator's bookkeeping: zeroed pages that cost no page fault until touched.
#pragma once

#include <cstddef>

namespace platform {

/// Zeroed storage in pages of its own that stay untouched (and cost no page fault) until first
/// used, page-aligned; std::bad_alloc when there is none. Zeroed heap storage under
/// AddressSanitizer, whose leak checker does not scan pages mapped by hand.
[[nodiscard]] void* allocateZeroedPages(size_t bytes);
/// Gives back what `allocateZeroedPages(bytes)` returned.
void releaseZeroedPages(void* pages, size_t bytes) noexcept;

}  // namespace platform
