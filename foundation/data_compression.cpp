/*
 * Each function lends its input to a platform codec as a text view and turns the optional string
 * that comes back into a new data object, or null.
 */
#include "foundation/data_compression.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/checksum.h"

namespace foundation {
namespace {

// Borrows the buffer without copying, so the view must not outlive `bytes`; the explicit length
// keeps embedded zero bytes.
std::string_view view(const platform::Data& bytes) {
  return {reinterpret_cast<const char*>(bytes.bytes().data()), bytes.length()};
}

platform::Ref<platform::Data> toData(const std::optional<std::string>& bytes) {
  // Only a missing result means failure; an empty string still goes to `dataOf`.
  if (!bytes) return nullptr;
  return platform::dataOf(std::string_view(*bytes));
}

}  // namespace

platform::Ref<platform::Data> newDataByCompressingWithZlib(const platform::Data& bytes) {
  return toData(platform::zlibCompress(view(bytes), 9));
}

platform::Ref<platform::Data> newDataByCompressingWithGZIP(const platform::Data& bytes) {
  return toData(platform::gzipCompress(view(bytes)));
}

platform::Ref<platform::Data> newDataByDecompressingWithZlib(const platform::Data& bytes, size_t maxBytes) {
  return toData(platform::inflateStream(view(bytes), 15, maxBytes));
}

platform::Ref<platform::Data> newDataByDecompressingWithGZIP(const platform::Data& bytes, size_t maxBytes) {
  // 31 is 15 + 16: zlib's window bits for a gzip wrapper.
  return toData(platform::inflateStream(view(bytes), 31, maxBytes));
}

}  // namespace foundation
