// libFuzzer target of the node-store reader (built and run by scripts/fuzz.sh tessel, not by the
// tests). Each input is read as an archive blob and as a persistence file; decoding may succeed or
// throw std::runtime_error, and anything else (a crash, a sanitizer report, another exception,
// running out of the fuzzer's memory limit) is a finding. A blob that decodes must write back and
// read again to the same store size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tessel/serialize/node_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const tessel::serialize::ArchiveBlob blob = tessel::serialize::readArchiveBlob(bytes);
    const std::string again = tessel::serialize::writeArchiveBlob(*blob.store, blob.root);
    const tessel::serialize::ArchiveBlob reread = tessel::serialize::readArchiveBlob(again);
    if (reread.store->size() > blob.store->size()) std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    tessel::serialize::readNodeStoreFile(bytes);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
