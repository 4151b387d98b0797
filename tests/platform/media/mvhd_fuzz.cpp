// libFuzzer target of the movie-header reader (built and run by scripts/fuzz.sh media): box
// sizes from outside never lead outside the bytes, and a duration read is a valid media time.
#include <cstdint>
#include <cstdlib>

#include "platform/media/media_time.h"
#include "platform/media/movie_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<platform::MovieDuration> movie = platform::readMovieDuration(data, size);
  if (movie) {
    if (movie->timescale == 0 || movie->timescale > INT32_MAX || movie->duration > INT64_MAX) std::abort();
    const platform::CMTime time =
        platform::CMTimeMake(static_cast<int64_t>(movie->duration), static_cast<int32_t>(movie->timescale));
    if (!platform::CMTimeIsValid(time)) std::abort();
  }
  return 0;
}
