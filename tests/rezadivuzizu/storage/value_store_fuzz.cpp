// libFuzzer target over a value-store file as the extension opens it: the input becomes a file,
// mapped, put through the envelope rule and verification, then every read is made at slots in
// and out of range. Verified bytes must be readable without leaving the mapping.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "rezadivuzizu/storage/value_store.h"

namespace {
const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/rvz-store-fuzz-" + std::to_string(::getpid()) + ".mctable";
  }();
  static const bool cleanup = std::atexit([] { std::remove(scratchPath().c_str()); }) == 0;
  (void)cleanup;
  return path;
}

struct Sink : rezadivuzizu::KVRezadiVuzizuErrorLogger {
  size_t count = 0;
  void logError(const std::string& a, const std::string& b, const std::string& c) override {
    count += a.size() + b.size() + c.size();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rezadivuzizu;
  const std::string& path = scratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  auto sink = std::make_shared<Sink>();
  KVRezadiVuzizuValueStore store(path, sink, false, false, 0, /*deleteCorruptedFile=*/false);
  store.setDiagnosticLogger(sink);
  uint64_t total = store.getPayloadSize() + store.getSchemaHash().size() + store.getAppVersion().size() +
                            store.getDeviceId().size() + static_cast<uint64_t>(store.getCacheTimestamp()) +
                            store.getField22() + store.unitIds().size() + store.getFirstUnitId().size() +
                            store.epVersions().size() + static_cast<uint64_t>(store.getEpVersion(1));
  for (uint32_t slot : {0u, 1u, 2u, 7u, 255u, 65535u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    total += store.getBoolData(slot);
    for (uint32_t info : {store.getBoolInfo(slot), store.getInt64Info(slot), store.getDoubleInfo(slot),
                          store.getStringInfo(slot), 0u}) {
      total += static_cast<uint64_t>(store.getInt64Data(slot, info, 1));
      total += store.getDoubleData(slot, info, 1.0) != 0;
      total += store.getStringData(slot, info, "d").size();
      total += store.getLoggingId(info >> 8).size();
    }
    for (int32_t type : {0, 1, 2, 3, 4, 9}) total += store.getTier(type, slot);
  }
  // Kept observable, so the reads above are not optimised away.
  volatile uint64_t observed = total;
  (void)observed;
  return 0;
}
