// libFuzzer target: the readers of an earlier run's crash-resilient marker files on any bytes. The
// files a killed or foreign process left behind are untrusted: each reader must refuse them or
// read them back, never read outside the mapping or loop. The first byte chooses the reader (the
// record file, the ring-buffer file, the critical file, or all three cut from the rest of the
// input and read as one previous run); the bytes go through real files, as the readers map them.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "perfmarkers/resilient_attachments_storage.h"
#include "perfmarkers/resilient_critical_storage.h"
#include "platform/files/file_system.h"
#include "tests/platform/files/scratch_directory.h"

namespace {

using namespace halvern::perflogger::resilience;

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  (void)platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size),
                                /*atomically=*/false, nullptr, 0600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder for the whole run, removed with it when the fuzzer exits.
  static const platform::testing::ScratchDirectory scratch("kv-resilient-fuzz-");
  static const std::string dir = [] {
    if (scratch.path().empty()) std::abort();
    return scratch.path();
  }();
  static const ResilientRunFiles files{dir, dir + "/_cuckoohashfile.bin", dir + "/_ringbuffer.bin",
                                       dir + "/_memmappedfile.bin", dir + "/_critical.bin"};
  if (size == 0) return 0;
  const uint8_t choice = data[0] % 4;
  ++data;
  --size;
  // Small tables keep short inputs interesting for the record file.
  constexpr uint64_t kSlots = 4;
  switch (choice) {
    case 0: {
      writeFile(files.records, data, size);
      if (auto table = RecordStorageCuckooHashMap::open(files.records, kSlots, nullptr)) {
        for (const ResilientMarkerRecord& r : table->readAll()) (void)table->get(r.markerId, r.instanceKey);
      }
      break;
    }
    case 1: {
      writeFile(files.ring, data, size);
      if (auto ring = MmappedRingBuffer::open(files.ring, nullptr)) {
        ResilientMarkersStorageInRingBuffer attachments(std::move(ring));
        (void)attachments.readAll();
      }
      break;
    }
    case 2: {
      writeFile(files.critical, data, size);
      if (auto critical = ResilientCriticalStorage::open(crashResilientAllowList(), files.critical, nullptr)) {
        (void)critical->readReport();
      }
      break;
    }
    default: {
      const size_t third = size / 3;
      writeFile(files.records, data, third);
      writeFile(files.ring, data + third, third);
      writeFile(files.counter, data + 2 * third, size - 2 * third);
      if (auto storage = ResilientMarkerWithAttachmentsStorage::openPreviousRun(files, kSlots)) {
        (void)storage->readReport();
        (void)storage->markerIds();
      }
      break;
    }
  }
  return 0;
}
