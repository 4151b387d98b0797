// Compression of byte buffers for what goes over the wire and into stores: zlib streams (the
// stored and Base64-sent upload payloads), gzip members (compressed request bodies), and the
// decoding of XZ data. Every
// inflate has an output cap, so a few hostile bytes cannot claim unbounded memory.
#pragma once

#include <cstddef>

#include "platform/objects/object.h"

namespace foundation {

/// The largest output an inflate produces unless the caller names another cap.
inline constexpr size_t kDefaultInflateCapBytes = 64u * 1024u * 1024u;

/// `bytes` as a zlib stream at level 9; null when compression fails.
[[nodiscard]] platform::Ref<platform::Data> newDataByCompressingWithZlib(const platform::Data& bytes);
/// `bytes` as one gzip member (default level, window bits 31, memory level 9, default strategy),
/// in one pass; null when compression fails.
[[nodiscard]] platform::Ref<platform::Data> newDataByCompressingWithGZIP(const platform::Data& bytes);
/// The inflated zlib stream; null when the stream is corrupt, ends early or would inflate beyond
/// `maxBytes`.
[[nodiscard]] platform::Ref<platform::Data> newDataByDecompressingWithZlib(const platform::Data& bytes,
                                                                           size_t maxBytes = kDefaultInflateCapBytes);
/// The inflated gzip member; null as for zlib.
[[nodiscard]] platform::Ref<platform::Data> newDataByDecompressingWithGZIP(const platform::Data& bytes,
                                                                           size_t maxBytes = kDefaultInflateCapBytes);

/// `newDataByDecompressingWithXZ`: empty data answers itself (the same object); otherwise the
/// decoded XZ stream, or null when it is corrupt, ends early or would decode beyond `maxBytes`.
/// (Its own file, data_compression_xz.cpp, so that only programs that decode XZ link liblzma.)
[[nodiscard]] platform::Ref<platform::Data> newDataByDecompressingWithXZ(const platform::Ref<platform::Data>& bytes,
                                                                         size_t maxBytes = kDefaultInflateCapBytes);

}  // namespace foundation
