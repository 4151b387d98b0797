// libFuzzer target: a report configuration file left by an earlier run is hostile input. Parsing
// must give a dictionary or nothing, never crash, and keep memory bounded by the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/crashclient/crash_client.h"
#include "tests/platform/files/scratch_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder for the whole run, removed with it when the fuzzer exits.
  static const platform::testing::ScratchDirectory scratch("crash-config-fuzz-");
  static const std::string path = [] {
    if (scratch.path().empty()) std::abort();
    return scratch.path() + "/Config-fuzz";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto result = BreakpadParseConfiguration(path);
  // A parsed file is deleted; a refused one stays.
  if (result && access(path.c_str(), F_OK) == 0) std::abort();
  unlink(path.c_str());
  return 0;
}
