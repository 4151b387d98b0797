// `newDataByDecompressingWithXZ` (data_compression.h), apart from the zlib and gzip functions so
// that a program linking those does not link the XZ decoder.
#include <string_view>

#include "foundation/data_compression.h"
#include "platform/formats/xz.h"

namespace foundation {

platform::Ref<platform::Data> newDataByDecompressingWithXZ(const platform::Ref<platform::Data>& bytes, size_t maxBytes) {
  if (!bytes) return nullptr;
  if (bytes->length() == 0) return bytes;
  auto decoded = platform::xzDecompress(
      std::string_view(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->length()), maxBytes);
  if (!decoded) return nullptr;
  return platform::dataOf(std::string_view(*decoded));
}

}  // namespace foundation
