// The annotation blocks of memory points: the process's memory statistics ("dirty_mem_b",
// "remaining_memory_b", "compressed_mem_b", in that order) followed by the caller's extra data,
// or the caller's data alone.
#pragma once

#include "perfmarkers/mrk_annotation.h"

namespace halvern::perflogger {

/// Adds the three memory statistics, read when the block runs, then each entry of `extra` (keys
/// that are not strings have no annotation name and are skipped).
[[nodiscard]] MRKAnnotationAdderBlock mrkMemoryPointAnnotationsBlock(platform::Ref<platform::Dictionary> extra);
/// Adds each entry of `data`; no memory statistics.
[[nodiscard]] MRKAnnotationAdderBlock mrkDictionaryAnnotationsBlock(platform::Ref<platform::Dictionary> data);

}  // namespace halvern::perflogger
