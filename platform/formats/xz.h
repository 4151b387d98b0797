// XZ (LZMA2) decompression of byte buffers, from liblzma (the only code that includes it). The
// compressing side is never needed on the device: XZ data only arrives from outside.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Decodes one complete XZ stream. Output is collected in chunks of 4 times the input's length
/// until the stream reports its end; a stream that ends early (truncated input), corrupt data,
/// a stream that would decode beyond `maxOutputBytes`, and any decoder error all give nothing.
/// Empty input gives nothing too (there is no stream); callers answer it themselves.
[[nodiscard]] std::optional<std::string> xzDecompress(std::string_view bytes, size_t maxOutputBytes);

}  // namespace platform
