// The calling thread's kernel thread id, cached per thread.
//
// The cache carries the process-wide fork generation it was filled in; a child fork handler
// advances the generation, so the first call in a forked child fetches the (new) id again.
#pragma once

#include <cstdint>

namespace brindle::detail {

std::uint64_t currentThreadOsId();

}  // namespace brindle::detail
