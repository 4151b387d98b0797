// The duration of an ISO base media / QuickTime file (".mp4", ".mov", ".m4v", ".3gp"): the
// movie header box `moov`/`mvhd` (versions 0 and 1), found by walking box headers only, so a
// large movie is never read whole.
//
// What holds for files from outside: every box size is checked against its container before it
// is used (sizes 0 "to the end" and 1 "64-bit size" included); the walk looks at no more than
// kMaxBoxesPerLevel boxes per level; a header whose timescale is 0 or above 2^31 - 1, or whose
// duration is all ones ("unknown") or above 2^63 - 1, gives no duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

inline constexpr size_t kMaxBoxesPerLevel = 4096;

struct MovieDuration {
  uint64_t duration = 0;   // in timescale units
  uint32_t timescale = 0;  // units per second
};

/// Reads up to `length` bytes at `offset` into `buffer`; returns how many it read (fewer only at
/// the end of the file or on an error).
using ReadAt = std::function<size_t(uint64_t offset, void* buffer, size_t length)>;

/// The duration of the movie in a file of `size` bytes read through `read`.
[[nodiscard]] std::optional<MovieDuration> readMovieDuration(const ReadAt& read, uint64_t size);
/// The same over bytes in memory.
[[nodiscard]] std::optional<MovieDuration> readMovieDuration(const uint8_t* bytes, size_t size);
/// The same for the regular file at `path` (anything else gives none).
[[nodiscard]] std::optional<MovieDuration> readMovieDurationOfFile(const std::string& path);

}  // namespace platform
