// libFuzzer target: the reliability page-file reader on any bytes. A file left behind by a killed
// or foreign process is untrusted: the reader must answer a dictionary or null, never read out of
// bounds or allocate by a size the file names. The input goes through a real file, as the reader
// reads one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/reliability_store.h"
#include "tests/platform/files/scratch_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder for the whole run, removed with it when the fuzzer exits.
  static const platform::testing::ScratchDirectory scratch("kv-reliability-fuzz-");
  static const std::string path = [] {
    if (scratch.path().empty()) std::abort();
    return scratch.path() + "/store";
  }();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (auto reader = KVReliabilityKeyValueStoreReader::withPath(path)) {
    if (auto values = reader->readKeyValues()) (void)values->count();
  }
  return 0;
}
